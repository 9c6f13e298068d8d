// Changing a running session's MCP servers: the route against a claude
// played by the test (what it is asked, an old claude remembered), and
// against the real claude (connectors and the browser going in and out
// while it runs, and a run started with a connector).
#include <future>

#include <gtest/gtest.h>

#include "common/random.hpp"
#include "runner/live_mcp.hpp"
#include "runner/runner_fixture.hpp"
#include "browser/session_browsers.hpp"
#include "sessions/run_mcp.hpp"
#include "sessions/session_connectors.hpp"
#include "sessions_fixture.hpp"

namespace ax {
namespace {

using namespace ax::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kToken = "run-token-0123456789abcdefghij";
const std::string kAccessToken = "tok-0123456789abcdefghijklmnop";

Json connection(const std::string& name, const std::string& resource) {
  return Json{{"server", name}, {"kind", "connection"}, {"resource", resource}, {"accessToken", kAccessToken}};
}

Answer call_route(SessionsContext& context, IoThreads& io, const std::string& id, Json body) {
  ApiRequest request;
  request.method = "POST";
  request.path = "/api/sessions/" + id + "/mcp";
  request.body = std::move(body);
  auto shared = std::shared_ptr<SessionsContext>(&context, [](SessionsContext*) {});
  return boost::asio::co_spawn(io.executor(), route_sessions_api(shared, request), boost::asio::use_future).get();
}

// A run whose claude is played by the test, entered in a context of its
// own, in a folder whose user and project scopes have servers.
struct PlayedFolders {
  TempDir dir;
};

struct PlayedRun : PlayedFolders, QueueRun {
  SessionsContext context;
  std::string id = uuid_v4();

  PlayedRun() : QueueRun(config(), kRunIdle) {
    for (const char* sub : {"data", "config", "work"}) fs::create_directories(dir / sub);
    write_text(dir / "config" / ".claude.json", R"({"mcpServers":{"mine":{"type":"stdio","command":"mine"}}})");
    write_text(dir / "work" / ".mcp.json", R"({"mcpServers":{"proj":{"type":"stdio","command":"proj"}}})");
    context.executor = io.executor();
    context.data_dir = dir / "data";
    context.port = [] { return std::uint16_t{4630}; };
    context.mcp_endpoints = [] { return HostMcpEndpoints{true, true, true}; };  // as a host answering them all
    install_host_connectors(context, "/opt/ax host");
    context.runs->insert_run(id, run);
    std::lock_guard lock(run->mcp_mutex);
    run->mcp.run_token = kToken;
    run->mcp.uses_host_server = true;
    run->mcp.applied_servers = Json{{"pcst", host_mcp_server_entry(4630, kToken)}};
    run->mcp.host_server_names = {"pcst"};
  }
  SessionRunConfig config() {
    SessionRunConfig cfg;
    cfg.key = "played";
    cfg.cwd = (dir / "work").string();
    cfg.environment = {{"CLAUDE_CONFIG_DIR", (dir / "config").string()}, {"ANTHROPIC_API_KEY", "sk"}};
    return cfg;
  }
  Answer call(Json body) { return call_route(context, io, id, std::move(body)); }
};

TEST(SessionMcpChange, TheSetClaudeIsGivenAndAnOldClaudeRemembered) {
  PlayedRun p;
  EXPECT_EQ(call_route(p.context, p.io, uuid_v4(), Json::object()).body["error"], "not_running");

  auto answer = std::async(std::launch::async, [&] {
    return p.call(Json{{"connectors", Json::array({connection("gh", "https://mcp.example.com/gh"),
                                                   connection("gh", "https://mcp.example.com/other"),
                                                   Json{{"server", "BAD NAME"}, {"kind", "connection"}}})},
                       {"browser", Json{{"session", "prof-1"}, {"enabled", true}}}});
  });
  // The hooks first: the connection's tool calls go through the host.
  Json hooks = p.next_written();
  ASSERT_EQ(hooks["request"]["subtype"], "apply_flag_settings") << hooks;
  const Json& group = hooks["request"]["settings"]["hooks"]["PreToolUse"][0];
  EXPECT_EQ(group["matcher"], "^mcp__(gh)__.*");
  EXPECT_NE(group["hooks"][0]["command"].get<std::string>().find("'/opt/ax host' conn-hook"), std::string::npos);
  p.answer(hooks, R"({"subtype":"success"})");

  Json set = p.next_written();
  ASSERT_EQ(set["request"]["subtype"], "mcp_set_servers") << set;
  const Json& servers = set["request"]["servers"];
  std::vector<std::string> names;
  for (auto it = servers.begin(); it != servers.end(); ++it) names.push_back(it.key());
  // The connector (the first of its name), the browser, the host's own
  // server, then the folder's own servers claude starts ("proj" awaits
  // the person's approval).
  EXPECT_EQ(names, (std::vector<std::string>{"gh", "pcst_browser", "pcst", "mine"}));
  EXPECT_EQ(servers["gh"]["url"], "https://mcp.example.com/gh");
  EXPECT_EQ(servers["gh"].dump().find(kAccessToken), std::string::npos) << "the token stays with the host";
  EXPECT_EQ(servers["pcst_browser"]["url"], "http://127.0.0.1:4630/mcp/browser");
  EXPECT_EQ(servers["pcst_browser"]["headers"]["Authorization"], "Bearer " + kToken);
  ASSERT_TRUE(p.context.browsers->has(kToken)) << "registered while the change runs";
  p.answer(set, R"({"subtype":"error","error":"Unsupported control request subtype: mcp_set_servers."})");

  Answer first = answer.get();
  EXPECT_EQ(first.status, 409);
  EXPECT_EQ(first.body["error"], "old_claude");
  EXPECT_EQ(first.body["message"],
            "This Claude Code can't change its MCP servers while it runs (Unsupported control request subtype: "
            "mcp_set_servers): it comes with the session's next start.");
  EXPECT_FALSE(p.context.browsers->has(kToken)) << "a failed change takes its browser back";
  EXPECT_TRUE(list_session_connectors(*p.run).empty()) << "the connector state is rolled back";

  // Remembered: the next call does not ask claude again.
  Answer second = p.call(Json::object());
  EXPECT_EQ(second.body["error"], "old_claude");
  EXPECT_EQ(second.body["message"],
            "This Claude Code can't change its MCP servers while it runs (This Claude Code can't change its MCP "
            "servers while it runs): it comes with the session's next start.");
  EXPECT_TRUE(p.written().empty());
}

TEST(SessionMcpChange, ARunWithoutTokenOrEndedIsNotRunningHere) {
  PlayedRun p;
  {
    std::lock_guard lock(p.run->mcp_mutex);
    p.run->mcp.run_token.clear();
  }
  Answer a = p.call(Json::object());
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body["message"], "This session's Claude Code isn't running here.");
}

TEST(SessionBrowsers, RecordsByTokenAndTheChildEnvironment) {
  ChildEnv env = {{"ANTHROPIC_API_KEY", "k"}, {"CLAUDE_CODE_ENTRYPOINT", "x"}, {"PLAYWRIGHT_MCP_PORT", "1"},
                  {"DEBUG", "1"},           {"NODE_OPTIONS", "-r x"},      {"MCP_CLIENT_SECRET", "s"},
                  {"PATH", "/bin"},         {"CLAUDE_CONFIG_DIR", "/c"},   {"HOME", "/h"}};
  EXPECT_EQ(browser_child_environment(env), (ChildEnv{{"CLAUDE_CONFIG_DIR", "/c"}, {"HOME", "/h"}, {"PATH", "/bin"}}));

  IoThreads io{1};
  auto run = make_session_run(io.executor(), SessionRunConfig{});
  auto other = make_session_run(io.executor(), SessionRunConfig{});
  SessionBrowsers browsers;
  BrowserChoice choice{"prof", true, true};
  browsers.register_session_browser("a", run, choice, "/w", env);
  browsers.register_session_browser("b", other, choice, "/w", env);
  auto first = browsers.find("a");
  browsers.register_session_browser("a", run, BrowserChoice{"prof2", true, false}, "/w", env);
  EXPECT_EQ(browsers.size(), 2u);
  EXPECT_NE(browsers.find("a"), first) << "a new record replaces the one under the same token";
  EXPECT_FALSE(browsers.find("a")->headless.load());
  browsers.set_headless_for_run(run.get(), true);
  EXPECT_TRUE(browsers.find("a")->headless.load());
  browsers.set_headless_for_run(other.get(), false);
  EXPECT_FALSE(browsers.find("b")->headless.load());
  browsers.unregister_session_browser("a");
  browsers.unregister_session_browser("a");
  EXPECT_FALSE(browsers.has("a"));
  EXPECT_TRUE(browsers.has("b"));
}

std::string token_of(SessionRun& run) {
  std::lock_guard lock(run.mcp_mutex);
  return run.mcp.run_token;
}

Json mcp_entry(const Json& list, const std::string& name) {
  for (const Json& e : list)
    if (e["name"] == name) return e;
  return Json();
}

// The real claude: a run started with a connection gets its entry and hook;
// then the browser comes in and the connection goes while claude runs.
TEST(SessionMcpChange, ConnectorsAndTheBrowserChangeWhileClaudeRuns) {
  SessionsWorld w(Json::parse(R"([{"text":["ready"]}])"));
  install_host_connectors(*w.context, host_binary().string());
  const std::string closed = "http://127.0.0.1:9/mcp";
  Answer created = w.call("POST", "/api/sessions",
                          Json{{"cwd", (w.dir / "work").string()},
                               {"prompt", "hello"},
                               {"connectors", Json::array({connection("gh", closed)})}});
  ASSERT_EQ(created.status, 201) << created.body;
  std::string id = created.body["session"];
  ASSERT_TRUE(w.wait_run_state(id, "idle"));
  auto run = w.run_of(id);
  std::string token = token_of(*run);
  ASSERT_FALSE(token.empty());

  // Started with it: the MCP file names the connector's address, the
  // settings carry its hook, the run keeps the connector.
  std::string mcp_file = read_text(*run->config().mcp_config);
  EXPECT_NE(mcp_file.find(closed), std::string::npos);
  EXPECT_EQ(mcp_file.find(kAccessToken), std::string::npos);
  EXPECT_EQ(run->config().settings["hooks"]["PreToolUse"][0]["matcher"], "^mcp__(gh)__.*");
  ASSERT_EQ(list_session_connectors(*run).size(), 1u);

  Answer added = w.call("POST", "/api/sessions/" + id + "/mcp",
                        Json{{"browser", Json{{"session", "prof-1"}, {"enabled", true}}}});
  ASSERT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(added.body["live"], true);
  EXPECT_EQ(added.body["changed"], true);
  EXPECT_TRUE(w.context->browsers->has(token));
  EXPECT_TRUE(mcp_entry(added.body["run"]["mcp"], "pcst_browser").is_object()) << added.body["run"]["mcp"];
  EXPECT_EQ(mcp_entry(added.body["run"]["mcp"], "gh")["origin"], "pelorcast") << added.body["run"]["mcp"];
  EXPECT_EQ(list_session_connectors(*run).size(), 1u) << "no connectors key: the run's own stay";
  // Members of the wrong type count as absent: the connector and the
  // browser stay.
  Answer kept = w.call("POST", "/api/sessions/" + id + "/mcp",
                       Json{{"connectors", "none"}, {"browser", "off"}, {"events", 1}});
  ASSERT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(list_session_connectors(*run).size(), 1u);
  EXPECT_TRUE(w.context->browsers->has(token));

  Answer removed = w.call("POST", "/api/sessions/" + id + "/mcp",
                          Json{{"connectors", Json::array()}, {"browser", Json{{"session", "prof-1"}, {"enabled", false}}}});
  ASSERT_EQ(removed.status, 200) << removed.body;
  std::vector<std::string> gone = removed.body["removed"];
  EXPECT_NE(std::find(gone.begin(), gone.end(), "gh"), gone.end()) << removed.body;
  EXPECT_NE(std::find(gone.begin(), gone.end(), "pcst_browser"), gone.end()) << removed.body;
  EXPECT_FALSE(w.context->browsers->has(token));
  EXPECT_TRUE(list_session_connectors(*run).empty());
  EXPECT_TRUE(mcp_entry(removed.body["run"]["mcp"], "gh").is_null()) << removed.body["run"]["mcp"];

  // A body that is no object counts as empty: nothing left to change.
  Answer again = w.call("POST", "/api/sessions/" + id + "/mcp", Json::array({1, 2}));
  ASSERT_EQ(again.status, 200) << again.body;
}

// A server whose headers carry secrets: the run's MCP file gets an entry
// that asks the host for them, and the host fills them from the secrets
// the run was given, only for the server's host, and only on this computer.
TEST(SessionMcpChange, SecretServersGetTheirHeadersFromTheHost) {
  SessionsWorld w(Json::parse(R"([{"text":["ready"]}])"));
  install_host_connectors(*w.context, host_binary().string());
  write_text(w.dir / "data" / "mcp-secret-servers.json", dump_compact(Json::parse(R"({"servers":[
    {"name":"svc","account":"local","scope":"user","transport":"http","url":"https://api.example.com/mcp",
     "headers":{"X-Plain":"p"},
     "secretHeaders":{"Authorization":"Bearer {{secret:API_KEY}}","X-Other":"{{secret:OTHER}}"}}]})")));
  Json secrets = Json::parse(R"({"API_KEY":{"value":"s3cr3t","domains":["api.example.com"]},
                                 "OTHER":{"value":"o","domains":["elsewhere.org"]}})");
  Answer created = w.call("POST", "/api/sessions",
                          Json{{"cwd", (w.dir / "work").string()}, {"prompt", "hello"}, {"mcpSecrets", secrets}});
  ASSERT_EQ(created.status, 201) << created.body;
  std::string id = created.body["session"];
  auto run = w.run_of(id);
  std::string token = token_of(*run);

  Json file = Json::parse(read_text(*run->config().mcp_config));
  const Json& entry = file["mcpServers"]["svc"];
  ASSERT_TRUE(entry.is_object()) << file;
  EXPECT_EQ(entry["headers"]["X-Plain"], "p");
  // The helper's command line names the run by its reference, never by
  // its token.
  const std::string helper = entry["headersHelper"];
  EXPECT_NE(helper.find(" mcp-headers "), std::string::npos) << helper;
  EXPECT_NE(helper.find(" --secrets '" + run_reference(token) + "' 'svc'"), std::string::npos) << helper;
  EXPECT_EQ(helper.find(token), std::string::npos) << helper;
  EXPECT_EQ(file.dump().find("s3cr3t"), std::string::npos) << "no secret in claude's configuration";

  // The secrets family's routes, as the dispatcher hands them over.
  auto secrets_call = [&](ApiRequest request) {
    auto answer = w.on_world(route_secret_server_api(w.context, request));
    return answer ? *answer : Answer{};
  };
  auto request = [](std::string method, std::string path, Json body, QueryMap query = {}) {
    ApiRequest r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.body = std::move(body);
    r.query = std::move(query);
    return r;
  };
  // The reference and the token both name the run to the route (which
  // answers only callers with the access token).
  for (const std::string& run_named : {run_reference(token), token}) {
    Answer headers = secrets_call(request("POST", "/api/secrets/headers", Json{{"run", run_named}, {"server", "svc"}}));
    ASSERT_EQ(headers.status, 200) << headers.body;
    EXPECT_EQ(dump_compact(headers.body),
              R"({"headers":{"Authorization":"Bearer s3cr3t"},"missing":["OTHER has no value here."]})");
  }
  Answer unknown = secrets_call(request("POST", "/api/secrets/headers", Json{{"run", "nope"}, {"server", "svc"}}));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(dump_compact(unknown.body), R"({"error":"no_run","headers":{}})");

  ApiRequest relayed = request("POST", "/api/secrets/headers", Json{{"run", token}, {"server", "svc"}});
  relayed.headers = {{"X-Pelorcast-Device", "phone-1"}};
  Answer refused = secrets_call(std::move(relayed));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body["error"], "local_only");

  Answer needs = secrets_call(request("GET", "/api/secrets/mcp-needs", Json::object(), {{"profile", "local"}}));
  EXPECT_EQ(dump_compact(needs.body),
            R"({"servers":[{"name":"svc","url":"https://api.example.com/mcp","secrets":["API_KEY","OTHER"]}]})");
  EXPECT_EQ(dump_compact(secrets_call(request("GET", "/api/secrets/mcp-needs", Json::object())).body),
            R"({"servers":[]})");
  EXPECT_EQ(w.on_world(route_secret_server_api(w.context, request("GET", "/api/secrets/list", Json::object()))),
            std::nullopt);
}

}  // namespace
}  // namespace ax
