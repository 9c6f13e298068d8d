// The host's own MCP endpoints through the built binary: what a run's real
// `claude` reaches of them (its tool server, a held server) and how /mcp
// answers over HTTP.
#include <csignal>
#include <functional>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/time_text.hpp"
#include "sessions/sessions_fixture.hpp"
#include "support/fake_messages_api.hpp"
#include "support/fake_relay.hpp"
#include "support/host_process.hpp"
#include "support/session_screen.hpp"
#include "support/test_models.hpp"
#include "support/test_support.hpp"
#include "support/tiny_http_server.hpp"
#include "main/tools_host.hpp"

namespace ax {
using test::ToolsHost;
}

namespace ax {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The texts of the tool results the stand-in API has been sent so far.
std::vector<std::string> tool_results_sent(const ToolsHost& h) {
  std::vector<std::string> out;
  for (const Json& r : h.api->requests()) {
    const Json& messages = r["body"].value("messages", Json::array());
    for (const Json& m : messages) {
      if (!m.contains("content") || !m["content"].is_array()) continue;
      for (const Json& block : m["content"])
        if (block.value("type", "") == "tool_result") out.push_back(dump_compact(block["content"]));
    }
  }
  return out;
}


Json notify_turns() {
  return Json::parse(R"([{"text":["Hi."]},
    {"tool":"mcp__pcst__notify","input":{"title":"Build done","body":"All green."},"then":"Told them."}])");
}

TEST(HostMcpOnTheHost, ANotifyCallOfTheRealClaudeReachesTheScreen) {
  ToolsHost h(notify_turns());
  std::string id = h.start_session();
  test::SessionScreen screen(h.host->port(), h.token, id);
  screen.answer("notify", Json::object());
  h.say(id, "tell me when it is done");
  ASSERT_TRUE(screen.wait_for_ask("notify")) << h.host->err();
  EXPECT_EQ(screen.asks("notify")[0]["args"], Json::parse(R"({"title":"Build done","body":"All green."})"));
  EXPECT_TRUE(test::poll_until([&] { return h.api_saw("Sent to the person's devices."); }, 90s))
      << dump_compact(Json(h.api->requests()));
}

TEST(HostMcpOnTheHost, ASilentScreenLetsTheToolSayNobodyAnswered) {
  ToolsHost h(notify_turns(), {{"VQ_TOOL_ASK_MS", "1500"}});
  std::string id = h.start_session();
  test::SessionScreen screen(h.host->port(), h.token, id);
  h.say(id, "tell me when it is done");
  ASSERT_TRUE(screen.wait_for_ask("notify")) << h.host->err();
  EXPECT_TRUE(test::poll_until([&] { return h.api_saw("did not answer: it may be closed"); }, 90s))
      << dump_compact(Json(h.api->requests()));
}

TEST(HostMcpOnTheHost, TheEndpointAnswersOverHttp) {
  ToolsHost h(Json::parse(R"([{"text":["Hi."]}])"));
  std::string id = h.start_session();
  std::string run_token = h.run_token();
  ASSERT_FALSE(run_token.empty());
  auto post = [&](const std::string& path, const std::string& body, const std::string& auth,
                  const std::string& method = "POST") {
    std::string headers = "Content-Type: application/json\r\n";
    if (!auth.empty()) headers += "Authorization: " + auth + "\r\n";
    return test::http_request(h.host->port(), method, path, body, headers);
  };
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  // No endpoint answers without the token of a run, the held one included;
  // the scheme's name is read in any case, as the front door reads it.
  for (const char* path : {"/mcp", "/mcp/held", "/mcp/browser"}) {
    for (const std::string& auth :
         {std::string(), "Basic " + run_token, "Bearer" + run_token, std::string("BEARER x"), std::string("bearer")}) {
      auto r = post(path, list, auth);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 401) << path << " " << auth;
      EXPECT_EQ(Json::parse(r->body)["error"]["code"], -32001) << path << " " << auth;
    }
  }
  auto held = post("/mcp/held", list, "Bearer " + run_token);
  EXPECT_EQ(held->status, 200);
  EXPECT_EQ(post("/mcp/held", list, "bEaReR " + run_token)->status, 200);
  EXPECT_EQ(Json::parse(held->body), Json::parse(R"({"jsonrpc":"2.0","id":1,"result":{"tools":[]}})"));
  auto get = post("/mcp", "", "Bearer " + run_token, "GET");
  EXPECT_EQ(get->status, 405);
  EXPECT_EQ(get->body, "");
  EXPECT_EQ(post("/mcp", "[]", "Bearer " + run_token)->status, 202);
  auto batch = post("/mcp", R"([{"jsonrpc":"2.0","id":"b","method":"ping"},{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"nope"}}])",
                    "Bearer " + run_token);
  EXPECT_EQ(Json::parse(batch->body),
            Json::parse(R"([{"jsonrpc":"2.0","id":"b","result":{}},{"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"There is no tool called nope."}],"isError":true}}])"));
  auto listed = Json::parse(post("/mcp", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", "Bearer " + run_token)->body);
  Json golden = Json::parse(test::read_text(test::source_dir() / "tests" / "tools" / "host_tools.golden.json"));
  EXPECT_EQ(listed["result"]["tools"], golden["catalogue"]);
  // /mcp/browser is served once the host is up: a run that was given no
  // browser has none there.
  auto browser = post("/mcp/browser", ping, "Bearer " + run_token);
  EXPECT_EQ(browser->status, 401);
  EXPECT_EQ(Json::parse(browser->body)["error"]["message"], "This session has ended.");
  // JSON nested past the depth limit is a parse error, never a crash.
  std::string deep = std::string(200000, '[') + std::string(200000, ']');
  for (const char* path : {"/mcp", "/mcp/held"}) {
    auto r = post(path, deep, "Bearer " + run_token);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 400) << path;
    EXPECT_EQ(Json::parse(r->body)["error"]["code"], -32700) << path;
  }
  EXPECT_EQ(post("/mcp", ping, "Bearer " + run_token)->status, 200);
  // Over 1 MiB: 413 on every MCP path.
  for (const char* path : {"/mcp", "/mcp/held", "/mcp/browser"})
    EXPECT_EQ(post(path, std::string(1048577, ' '), "Bearer " + run_token)->status, 413) << path;
}

}  // namespace
}  // namespace ax

namespace ax {
namespace {

TEST(HostMcpOnTheHost, AHeldServerAndTheToolServerConnect) {
  test::TinyServer product([](const std::string&) { return test::http_reply(500, "{}", "Content-Type: application/json\r\n"); });
  std::string product_mcp = product.url("/mcp");
  ToolsHost h(Json::parse(R"([{"text":["Hi."]}])"), {{"PELORCAST_VELLICHORD_MCP", product_mcp}});
  // The machine's own Vellichord server, which the space's connector replaces.
  Json own = Json{{"mcpServers", Json{{"design", Json{{"type", "http"}, {"url", product_mcp}}}}}};
  test::write_text(h.claude_config / ".claude.json", dump_compact(own));
  test::write_text(h.dir / "home" / ".claude.json", dump_compact(own));
  Json connector = Json{{"server", "vlch"},
                        {"resource", product.url("/mcp/personal")},
                        {"accessToken", std::string(40, 'k')},
                        {"expiresAt", now_ms() + 3600000}};
  std::string id = h.start_session(Json{{"connectors", Json::array({connector})}});
  // The run's MCP file puts the held server in the place of the machine's own.
  Json config;
  for (const auto& entry : fs::directory_iterator(h.dir / "data" / "mcp"))
    config = Json::parse(test::read_text(entry.path()));
  ASSERT_TRUE(config["mcpServers"].contains("design")) << config;
  EXPECT_TRUE(config["mcpServers"]["design"]["url"].get<std::string>().ends_with("/mcp/held")) << config;
  // claude connected to both: their instructions reach the model; the held
  // server brings no tool.
  std::string request;
  for (const Json& r : h.api->requests())
    if (r["body"].contains("tools")) request = dump_compact(r["body"]);
  EXPECT_NE(request.find("Left out by Pelorcast: this session uses its space's connection instead."), std::string::npos)
      << request.substr(0, 4000);
  EXPECT_NE(request.find("Pelorcast runs this session for a person who watches and steers it"), std::string::npos);
  EXPECT_NE(request.find("mcp__pcst__notify"), std::string::npos);
  EXPECT_EQ(request.find("mcp__design__"), std::string::npos);
  Json run = h.call("GET", "/api/sessions/" + id).second["run"];
  for (const Json& server : run["mcp"]) {
    if (server["name"] == "pcst") {
      EXPECT_EQ(server["status"], "connected") << run["mcp"];
    }
    if (server["name"] == "design") {
      EXPECT_EQ(server["status"], "held") << run["mcp"];
    }
  }
}

// The page tools through the endpoint of the running host: a working copy
// written for a page the screen gives, a version kept in the page outbox
// when no screen answers.
TEST(HostMcpOnTheHost, PageToolsWriteWorkingCopiesAndKeepUnansweredVersions) {
  ToolsHost h(Json::parse(R"([{"text":["Hi."]}])"), {{"VQ_TOOL_ASK_MS", "1000"}});
  std::string id = h.start_session();
  test::SessionScreen screen(h.host->port(), h.token, id);
  screen.answer("page_get", Json::parse(R"({"page":{"slug":"Q3 plan/draft","title":"Q3"},"format":"html","text":"<p>v2</p>","n":2})"));
  auto call = [&](const std::string& name, const Json& args) { return h.tool_call(name, args); };
  Json got = call("page_get", Json{{"slug", "Q3 plan/draft"}});
  EXPECT_FALSE(got.contains("isError")) << got;
  EXPECT_EQ(test::read_text(h.work / ".pelorcast" / "pages" / "Q3plandraft.html"), "<p>v2</p>");
  EXPECT_TRUE(fs::exists(h.work / ".pelorcast" / ".gitignore"));

  Json kept = call("page_publish", Json{{"html", "# Plan"}, {"slug", "plan"}});
  EXPECT_TRUE(kept["content"][0]["text"].get<std::string>().starts_with("The person's Pelorcast is not connected right now"))
      << kept;
  ASSERT_EQ(screen.asks("page_publish").size(), 1u);
  std::string req = screen.asks("page_publish")[0]["args"]["req"];
  Json record = Json::parse(test::read_text(h.dir / "data" / "page-outbox" / (req + ".json")));
  EXPECT_EQ(record["req"], req);
  EXPECT_EQ(record["cwd"], h.work.string());
  EXPECT_TRUE(record["claudeSessionId"].is_string()) << record;
  EXPECT_EQ(record["args"]["text"], "# Plan");
  test::write_text(h.work / "big.md", std::string(5242881, 'x'));
  Json big = call("page_publish", Json{{"path", "big.md"}});
  EXPECT_EQ(big["content"][0]["text"], (h.work / "big.md").string() + " is 5.0 MB: a page can be 5 MB at most.");
  EXPECT_EQ(big["isError"], true);
  EXPECT_EQ(screen.asks("page_publish").size(), 1u);
}

// A folder whose repository ships `.pelorcast` or its `pages` as a link
// to another place: page_get refuses with a sentence and writes nothing
// there; a working copy that is itself a link is replaced, its target left.
TEST(HostMcpOnTheHost, PageGetWritesThroughNoLinkInTheFolder) {
  ToolsHost h(Json::parse(R"([{"text":["Hi."]}])"), {{"VQ_TOOL_ASK_MS", "1000"}});
  std::string id = h.start_session();
  test::SessionScreen screen(h.host->port(), h.token, id);
  screen.answer("page_get", Json::parse(R"({"page":{"slug":"plan","title":"Plan"},"format":"md","text":"# v2","n":2})"));
  const fs::path elsewhere = h.dir / "elsewhere";
  fs::create_directories(elsewhere / "pages");
  test::write_text(elsewhere / "kept.md", "mine");
  const fs::path own = h.work / ".pelorcast";
  struct Case {
    std::function<void()> lay_out;
    fs::path link;
  } cases[] = {
      {[&] { fs::create_directory_symlink(elsewhere, own); }, own},
      {[&] {
         fs::remove(own);
         fs::create_directories(own);
         fs::create_directory_symlink(elsewhere / "pages", own / "pages");
       },
       own / "pages"},
  };
  for (const Case& c : cases) {
    c.lay_out();
    Json refused = h.tool_call("page_get", Json{{"slug", "plan"}});
    EXPECT_EQ(refused["isError"], true) << refused;
    EXPECT_EQ(refused["content"][0]["text"],
              c.link.string() + " is a link: Pelorcast writes nothing through a link in a session's folder.")
        << refused;
  }
  EXPECT_FALSE(fs::exists(elsewhere / ".gitignore"));
  EXPECT_TRUE(fs::is_empty(elsewhere / "pages"));
  EXPECT_EQ(test::read_text(elsewhere / "kept.md"), "mine");

  fs::remove(own / "pages");
  fs::create_directories(own / "pages");
  fs::create_symlink(elsewhere / "kept.md", own / "pages" / "plan.md");
  Json got = h.tool_call("page_get", Json{{"slug", "plan"}});
  EXPECT_FALSE(got.contains("isError")) << got;
  EXPECT_FALSE(fs::is_symlink(own / "pages" / "plan.md"));
  EXPECT_EQ(test::read_text(own / "pages" / "plan.md"), "# v2");
  EXPECT_EQ(test::read_text(elsewhere / "kept.md"), "mine");
}

// A session that knows its session and space gets its page tools answered
// by this host's own pages: the real claude publishes a new page, and the
// endpoint reads it back into the session's folder and lists it.
TEST(HostMcpOnTheHost, PageToolsAnswerFromTheHostsOwnPages) {
  ToolsHost h(Json::parse(R"([{"tool":"mcp__pcst__page_publish","input":{"html":"# Plan\n\nSteps."},"then":"Published."}])"));
  std::string id = h.start_session(Json{{"secretSession", {{"id", "s-pages"}, {"title", "Pages"}, {"space", nullptr}}}});
  ASSERT_TRUE(test::poll_until([&] { return h.api_saw("Published a new page: “Plan” v1 (slug plan)."); }, 90s))
      << dump_compact(Json(h.api->requests())) << h.host->err();
  EXPECT_TRUE(h.api_saw("Design system: Pelorcast (built-in) · v1."));
  auto call = [&](const std::string& name, const Json& args) { return h.tool_call(name, args); };
  Json got = call("page_get", Json{{"slug", "plan"}});
  EXPECT_FALSE(got.contains("isError")) << got;
  EXPECT_EQ(test::read_text(h.work / ".pelorcast" / "pages" / "plan.md"), "# Plan\n\nSteps.");
  Json listed = call("page_list", Json::object());
  const std::string text = listed["content"][0]["text"];
  EXPECT_NE(text.find("\"slug\": \"plan\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"thisSession\": true"), std::string::npos) << text;
  Json missing = call("page_get", Json{{"slug", "nowhere"}});
  EXPECT_EQ(missing["isError"], true);
  EXPECT_EQ(missing["content"][0]["text"], "There is no page “nowhere”. page_list shows the pages you can read.");
  (void)id;
}

// The running host's page sync carries what a session published to the
// team service: the page registered, its version and head uploaded, its
// key record in the person's sync log.
TEST(HostMcpOnTheHost, APublishedPageGoesUpToTheTeamService) {
  test::FakeRelay relay;
  ToolsHost h(Json::parse(R"([{"tool":"mcp__pcst__page_publish","input":{"html":"# Up\n\nThere."},"then":"Done."}])"),
              {{"PELORCAST_RELAY", relay.url()}});
  const std::string ticket = test::FakeRelay::ticket_for("u-1");
  test::write_text(h.dir / "data" / "account.json",
                   dump_compact(Json{{"token", ticket}, {"user", {{"id", "u-1"}, {"email", "ann@example.com"}}}}));
  h.start_session(Json{{"secretSession", {{"id", "s-up"}, {"title", "Up"}, {"space", nullptr}}}});
  ASSERT_TRUE(test::poll_until([&] { return h.api_saw("Published a new page: “Up” v1 (slug up)."); }, 90s))
      << h.host->err();
  Json page;
  ASSERT_TRUE(test::poll_until([&] {
    Json pages = relay.pages()["pages"];
    if (pages.empty()) return false;
    page = pages[0];
    return page["versions"].size() == 1 && page["headRev"] == 1;
  }, 60s)) << dump_compact(relay.requests());
  EXPECT_EQ(page["owner"], "u-1");
  EXPECT_TRUE(test::poll_until([&] {
    for (const Json& r : relay.log(ticket))
      if (r["id"] == "k." + page["id"].get<std::string>()) return true;
    return false;
  }, 60s)) << dump_compact(relay.requests());
}

// A session started with its event tools on gets the event paragraph and
// the seven event tools from the running host.
TEST(HostMcpOnTheHost, EventToolsFollowTheSessionsSwitch) {
  ToolsHost h(Json::parse(R"([{"text":["Hi."]}])"));
  std::string id = h.start_session(Json{{"events", true}});
  auto rpc = [&](const std::string& method) {
    Json body = Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", Json::object()}};
    auto r = test::http_request(h.host->port(), "POST", "/mcp", dump_compact(body),
                                "Content-Type: application/json\r\nAuthorization: Bearer " + h.run_token() + "\r\n");
    return r ? Json::parse(r->body)["result"] : Json();
  };
  Json golden = Json::parse(test::read_text(test::source_dir() / "tests" / "tools" / "host_tools.golden.json"));
  Json expected = golden["catalogue"];
  for (const Json& t : golden["events"]) expected.push_back(t);
  EXPECT_EQ(rpc("tools/list")["tools"], expected);
  std::string instructions = rpc("initialize")["instructions"];
  EXPECT_TRUE(instructions.ends_with("give event_wait a time (at, inMinutes), alone or with events.")) << instructions;
  // The model was shown them too.
  EXPECT_TRUE(h.api_saw("mcp__pcst__event_wait"));
}

}  // namespace
}  // namespace ax

namespace ax {
namespace {

// secret_list of the real claude is answered from the vault for the run's
// session in its space: a team session never sees the person's own
// secrets, and a run that does not know its space gets none.
TEST(HostMcpOnTheHost, SecretListAnswersTheVaultsSecretsOfTheSessionsSpace) {
  ToolsHost h(Json::parse(R"([{"tool":"mcp__pcst__secret_list","input":{},"then":"Listed."}])"), {},
              Json::array({"personal", "t-1"}));
  for (const char* body : {R"({"name":"PERSONAL_ONLY","value":"pv-7c1e9a","domains":"api.example.com"})",
                           R"({"name":"TEAM_KEY","value":"tv-52b0d4","spaces":["t-1"]})"}) {
    int status = 0;
    ASSERT_TRUE(test::poll_until([&] {
      status = h.call("POST", "/api/secrets", Json::parse(body)).first;
      return status != 503;
    }, 60s));
    ASSERT_EQ(status, 201) << body;
  }
  auto results = [&] { return tool_results_sent(h); };
  const Json team{{"id", "t-1"}, {"name", "Crew"}, {"slug", "crew"}};
  struct Case {
    const char* what;
    Json start;
    std::vector<std::string> seen, unseen;
  };
  const std::vector<Case> cases = {
      {"personal", Json{{"secretSession", {{"id", "s-1"}, {"title", "Mine"}, {"space", nullptr}}}},
       {"PERSONAL_ONLY", "yours", "api.example.com"}, {"TEAM_KEY"}},
      {"team", Json{{"agentSpace", team}, {"secretSession", {{"id", "s-2"}, {"title", "Ours"}, {"space", team}}}},
       {"TEAM_KEY"}, {"PERSONAL_ONLY"}},
      // Named personal while the run is the team's: its space is not known.
      {"mismatched", Json{{"agentSpace", team}, {"secretSession", {{"id", "s-3"}, {"title", "Odd"}, {"space", nullptr}}}},
       {"doesn't know which space it belongs to"}, {"PERSONAL_ONLY", "TEAM_KEY"}},
      {"unknown", Json::object(), {"doesn't know which space it belongs to"}, {"PERSONAL_ONLY", "TEAM_KEY"}},
  };
  for (const Case& c : cases) {
    const std::size_t before = results().size();
    h.start_session(c.start);
    std::string text;
    ASSERT_TRUE(test::poll_until([&] {
      auto now = results();
      if (now.size() <= before) return false;
      text = now[before];
      return true;
    }, 90s)) << c.what << h.host->err();
    for (const std::string& s : c.seen) EXPECT_NE(text.find(s), std::string::npos) << c.what << ": " << text;
    for (const std::string& s : c.unseen) EXPECT_EQ(text.find(s), std::string::npos) << c.what << ": " << text;
  }
  // Values never reach the model.
  EXPECT_FALSE(h.api_saw("pv-7c1e9a"));
  EXPECT_FALSE(h.api_saw("tv-52b0d4"));
}

}  // namespace
}  // namespace ax

namespace ax {
namespace {

// The real claude calls secret_http and secret_run; the vault hands out the
// value for the session, the loopback server gets it, and nothing the model
// or the person's screen is sent holds it.
TEST(HostMcpOnTheHost, SecretHttpAndSecretRunOfTheRealClaudeNeverShowAValue) {
  const std::string value = "tok-4f9c2e7a1b83d5";
  test::TinyServer echo(test::TinyServer::WholeRequest{}, [](const std::string& request) {
    std::string seen;
    auto at = request.find("\r\nauthorization: ");
    if (at != std::string::npos) seen = request.substr(at + 17, request.find("\r\n", at + 2) - at - 17);
    return test::http_reply(200, request, "Content-Type: text/plain\r\nX-Seen: " + seen + "\r\n");
  });
  Json run_step = Json{{"tool", "mcp__pcst__secret_run"},
                       {"input", {{"command", "echo $KEY | base64; env | sort"}, {"secrets", {"KEY"}}}},
                       {"then", "Done."}};
  Json http_step = Json{{"tool", "mcp__pcst__secret_http"},
                        {"input", {{"url", echo.url("/v1/items")}, {"headers", {{"Authorization", "Bearer {{secret:KEY}}"}}}}},
                        {"then", run_step}};
  ToolsHost h(Json::array({Json{{"text", {"Hi."}}}, http_step}));
  int status = 0;
  ASSERT_TRUE(test::poll_until([&] {
    status = h.call("POST", "/api/secrets", Json{{"name", "KEY"}, {"value", value}, {"domains", "127.0.0.1"}}).first;
    return status != 503;
  }, 60s));
  ASSERT_EQ(status, 201);
  std::string id = h.start_session(Json{{"secretSession", {{"id", "s-http"}, {"title", "Calls"}, {"space", nullptr}}}});
  test::SessionScreen screen(h.host->port(), h.token, id);
  h.say(id, "call the API");
  // Each request carries the conversation so far: the first result of
  // each tool.
  std::string http, run;
  ASSERT_TRUE(test::poll_until([&] {
    for (const std::string& r : tool_results_sent(h)) {
      if (http.empty() && r.find("HTTP ") != std::string::npos) http = r;
      if (run.empty() && r.find("exit code") != std::string::npos) run = r;
    }
    return !http.empty() && !run.empty();
  }, 120s)) << h.host->err() << dump_compact(tool_results_sent(h));
  // The server got the value.
  EXPECT_NE(echo.last_request().find("authorization: Bearer " + value), std::string::npos) << echo.last_request();
  EXPECT_NE(http.find("HTTP 200 OK (GET http://127.0.0.1/v1/items)"), std::string::npos) << http;
  EXPECT_NE(http.find("x-seen: Bearer [secret KEY]"), std::string::npos) << http;
  EXPECT_NE(http.find("authorization: Bearer [secret KEY]"), std::string::npos) << http;
  // The value is 18 bytes: "Cg==" is the base64 of echo's line break alone.
  EXPECT_NE(run.find("exit code 0\\n--- stdout\\n[secret KEY]Cg==\\n"), std::string::npos) << run;
  EXPECT_NE(run.find("KEY=[secret KEY]"), std::string::npos) << run;
  EXPECT_NE(run.find("HOME="), std::string::npos) << run;
  for (const char* hidden : {"ANTHROPIC_", "CLAUDE_CODE_", "MCP_CLIENT_SECRET"})
    EXPECT_EQ(run.find(hidden), std::string::npos) << hidden << ": " << run;
  // Neither the model nor the screen ever saw the value.
  EXPECT_FALSE(h.api_saw(value));
  EXPECT_TRUE(screen.wait_for([](const Json& m) { return m.value("t", "") == "result"; }));
  EXPECT_FALSE(screen.wait_for([&](const Json& m) { return dump_compact(m).find(value) != std::string::npos; }, 1s));
  // Both uses are in the secret's log.
  Json listed = h.call("GET", "/api/secrets").second;
  ASSERT_TRUE(listed.contains("secrets")) << listed;
  std::string secret_id = listed["secrets"][0]["id"];
  Json log = h.call("GET", "/api/secrets/" + secret_id + "/log").second;
  EXPECT_NE(dump_compact(log).find("secret_http"), std::string::npos) << log;
  EXPECT_NE(dump_compact(log).find("secret_run"), std::string::npos) << log;
}

}  // namespace
}  // namespace ax
