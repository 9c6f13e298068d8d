// POST /api/mcp through the built ax-host: what is refused before anything
// is added, servers whose headers use secrets kept by the host (never given
// to claude), plain servers handed to the scripted claude stand-in (every
// start recorded) and to the real claude, which then knows them.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "support/node_fake.hpp"
#include "support/running_host.hpp"
#include "support/test_models.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;

// Holds one host and the files that show where a server ended up. A test writes models.json,
// starts the host, posts to /api/mcp, then reads two places: the log of claude starts for servers
// handed to claude, and mcp-secret-servers.json for those the host keeps. The order matters, since
// models.json names the claude program and its environment and so has to be there before the
// start.
class AddServersHost : public ::testing::Test {
 protected:
  // The host with the claude stand-in, which runs `script` at every start
  // and records each start in `runs_log`.
  void start_with_stand_in(std::string_view script = "[]", std::map<std::string, std::string> env = {}) {
    // With the default `[]` there are no steps to play, and the run counts as a successful add.
    test::write_text(rig.dir / "steps.json", script);
    Json models = Json::object();
    models["claudePath"] = (test::fakes_dir() / "fake_claude.js").string();
    // These two variables travel in `claudeEnv` and so reach the claude runs. The `env` parameter
    // is something else: it goes to the host process itself.
    models["claudeEnv"] = Json{{"FAKE_CLAUDE_RECORD_LOG", runs_log.string()},
                               {"FAKE_CLAUDE_SCRIPT", (rig.dir / "steps.json").string()}};
    write_models(models);
    ASSERT_TRUE(rig.start_host(std::move(env))) << rig.host->err();
  }
  void write_models(const Json& models) {
    // Runs before the host is started, so it makes the data directory itself.
    fs::create_directories(rig.data);
    test::write_text(rig.data / "models.json", dump_compact(models));
  }

  // The stand-in's `claude mcp add-json` starts, in order.
  std::vector<Json> add_runs() const {
    std::vector<Json> out;
    // No log file means no recorded start, which is what a test expecting no runs relies on, so
    // this is an empty result and not an error.
    if (!fs::exists(runs_log)) return out;
    std::string text = test::read_text(runs_log);
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t end = text.find('\n', at);
      Json run = Json::parse(text.substr(at, end - at));
      // A last line without a newline still counts. For "A\nB" the first pass moves `at` to 2; the
      // second finds no newline, takes "B" to the end and sets `at` to 3, which ends the loop.
      at = end == std::string::npos ? text.size() : end + 1;
      const Json& args = run["args"];
      // The size is tested before the indexes, so starts with other or fewer arguments are passed
      // over. `args` refers into `run` and must not be used once `run` has been moved.
      if (args.size() >= 2 && args[0] == "mcp" && args[1] == "add-json") out.push_back(std::move(run));
    }
    return out;
  }

  test::HostAnswer add(const Json& body) { return rig.call_json("POST", "/api/mcp", body); }
  // The "json" field is text, as a person would paste it, so the servers are dumped to a string
  // inside the body: {"json":"{\"mcpServers\":{…}}"}.
  static Json paste(const Json& servers) { return Json{{"json", dump_compact(Json{{"mcpServers", servers}})}}; }

  // The host's own records in file order; a file that was never written reads as an empty list.
  Json secret_records() const {
    fs::path file = rig.data / "mcp-secret-servers.json";
    if (!fs::exists(file)) return Json::array();
    return Json::parse(test::read_text(file))["servers"];
  }

  test::RunningHost rig{test::RunningHost::Later{}};
  // Must stay declared after `rig`: members are initialised in declaration order and this path is
  // built from the rig's directory.
  fs::path runs_log = rig.dir / "claude-runs.jsonl";
};

// A placeholder that names the secret TOKEN, not a secret value. It is also the default header of
// `remote`, so a server built without explicit headers belongs to the host and not to claude.
const Json kSecretHeader = Json{{"Authorization", "Bearer {{secret:TOKEN}}"}};

Json remote(std::string_view type, std::string_view url, Json headers = kSecretHeader) {
  return Json{{"type", type}, {"url", url}, {"headers", std::move(headers)}};
}

// The form's server with an OAuth client and its secret.
Json oauth_form(std::string_view name, std::string_view url) {
  // No type is given, and the host settles on http from the URL alone. The client secret is a
  // recognisable word, so that tests can search for it wherever it must or must not appear.
  return Json{{"name", name}, {"url", url}, {"clientId", "cid"}, {"clientSecret", "shh-client-secret"}};
}

TEST_F(AddServersHost, RefusesBeforeAddingAnything) {
  start_with_stand_in();
  Json many = Json::object();
  // s0 to s20 make 21 servers, one more than a request may hold. Each is valid alone, so only the
  // count can be refused.
  for (int i = 0; i < 21; ++i) many["s" + std::to_string(i)] = Json{{"command", "node"}};
  fs::path project = rig.dir / "project";
  // Only this folder exists, not `gone` below it, so the local-scope cases differ in the folder
  // alone.
  fs::create_directories(project);
  struct Case {
    Json body;
    std::string error;
    std::string message;
  };
  // Shared by two hosts that are not this machine: a private network address, and
  // 127.0.0.1.example.test, which merely begins like the loopback address. Comparing the start of
  // the URL would let the second one through.
  const std::string https_only =
      "A server whose headers use a secret is reached over https (http only on this machine).";
  // The name becomes an argument of `claude mcp add-json`, where a leading dash would read as an
  // option. The cases try every way a name arrives: a key under mcpServers, the form's name, and
  // the "name" beside pasted JSON.
  const std::string option = "A server name can't begin with “-”.";
  const std::vector<Case> cases = {
      {paste(many), "bad_server", "At most 20 servers at once."},
      {Json{{"json", "{\"mcpServers\": {"}}, "bad_server",
       "That is not JSON. Paste the \"mcpServers\" entry from the server’s README."},
      {Json{{"json", "[1, 2]"}}, "bad_server", "Paste a JSON object."},
      {Json{{"json", R"({"type": "http", "url": "https://a.example.test/mcp"})"}}, "bad_server", "Give it a name."},
      {Json{{"json", R"({"name": "x", "port": 3})"}}, "bad_server",
       "No server in that JSON (it needs a \"command\" or a \"url\")."},
      {paste(Json{{"-x", Json{{"command", "node"}}}}), "bad_server", option},
      {Json{{"server", Json{{"name", "--help"}, {"command", "node"}}}}, "bad_server", option},
      {Json{{"json", R"({"command": "node"})"}, {"name", "-s"}}, "bad_server", option},
      {paste(Json{{"my server", Json{{"command", "node"}}}}), "bad_server",
       "A name uses letters, numbers, - and _ only (Claude Code’s rule)."},
      {paste(Json{{"tok", Json{{"type", "stdio"},
                               {"command", "node"},
                               {"env", Json{{"TOKEN", "{{secret:TOKEN}}"}}}}}}),
       "bad_server",
       "Secrets go in an HTTP or SSE server's headers: a command's environment can't name one (use a header, or "
       "the session's secret_run)."},
      {paste(Json{{"lan", remote("http", "http://10.0.0.5/mcp")}}), "bad_server", https_only},
      {paste(Json{{"lan", remote("http", "http://127.0.0.1.example.test/mcp")}}), "bad_server", https_only},
      {paste(Json{{"both", Json{{"type", "http"},
                                {"url", "https://a.example.test/mcp"},
                                {"headers", kSecretHeader},
                                {"oauth", Json{{"clientId", "c"}, {"clientSecret", "s"}}}}}}),
       "bad_server", "A server whose headers use secrets has no OAuth client here."},
      {paste(Json{{"noheader", Json{{"type", "http"},
                                    {"url", "https://a.example.test/mcp"},
                                    {"oauth", Json{{"clientId", "{{secret:ID}}"}}}}}}),
       "bad_server", "No header names a secret."},
      {paste(Json{{"bad", remote("http", "https://a.example.test/mcp", Json{{"X-Key", "{{secret:bad-name}}"}})}}),
       "bad_server", "“{{secret:bad-name}}” is not a secret name (letters, digits and _, as an environment variable)."},
      {Json{{"scope", "local"}, {"server", Json{{"name", "files"}, {"command", "node"}}}}, "bad_folder",
       "Choose a folder on that machine for a server that belongs to one folder."},
      {Json{{"scope", "local"},
            {"folder", (project / "gone").string()},
            {"server", Json{{"name", "f"}, {"command", "n"}}}},
       "bad_folder", "Choose a folder on that machine for a server that belongs to one folder."},
      // Cut at the NUL, the name would be the project's folder.
      {Json{{"scope", "local"},
            {"folder", project.string() + std::string(1, '\0') + "/x"},
            {"server", Json{{"name", "f"}, {"command", "n"}}}},
       "bad_folder", "Choose a folder on that machine for a server that belongs to one folder."},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch; the dumped body says
  // which one failed.
  for (const Case& c : cases) {
    test::HostAnswer got = add(c.body);
    EXPECT_EQ(got.status, 400) << dump_compact(c.body);
    EXPECT_EQ(got.body["error"], c.error) << dump_compact(c.body) << " " << dump_compact(got.body);
    EXPECT_EQ(got.body["message"], c.message) << dump_compact(c.body);
  }
  // The log and the record file outlive each request, so one look after the loop covers all the
  // cases.
  EXPECT_TRUE(add_runs().empty());
  EXPECT_FALSE(fs::exists(rig.data / "mcp-secret-servers.json"));
}

// Follows secret-bearing servers from the pasted text into the record file and on to the list.
// Headers are split one by one: a value that names a secret goes to `secretHeaders`, another such
// as X-Team to `headers`.
TEST_F(AddServersHost, SecretHeadersStayWithTheHost) {
  start_with_stand_in();
  // Pasted as a README shows it, trailing commas included.
  std::string pasted = R"({"mcpServers": {
      "api": {"type": "http", "url": "https://mcp.example.test/mcp",
              "headers": {"Authorization": "Bearer {{secret:TOKEN}}", "X-Team": "blue",},},
      "events": {"url": "https://events.example.test/sse", "headers": {"X-Key": "{{ secret:EVENTS_KEY }}"}},
    },})";
  test::HostAnswer got = add(Json{{"json", pasted}});
  ASSERT_EQ(got.status, 201) << dump_compact(got.body);
  EXPECT_EQ(got.body, Json::parse(R"({"added":["api","events"]})"));
  Json records = secret_records();
  ASSERT_EQ(records.size(), 2u) << dump_compact(records);
  Json api = records[0];
  // The time differs on each run, so only its type is checked; it is then removed to let the rest
  // of the record be compared whole.
  EXPECT_TRUE(api["at"].is_number_integer());
  api.erase("at");
  EXPECT_EQ(api, Json::parse(R"({"name":"api","account":"claude","scope":"user","folder":null,"transport":"http",)"
                             R"("url":"https://mcp.example.test/mcp","headers":{"X-Team":"blue"},)"
                             R"("secretHeaders":{"Authorization":"Bearer {{secret:TOKEN}}"}})"))
      << dump_compact(api);
  // This server was pasted without a type; its URL ends in /sse, which makes it an SSE server. Its
  // placeholder is stored as written, inner spaces included.
  EXPECT_EQ(records[1]["transport"], "sse");
  EXPECT_EQ(records[1]["secretHeaders"], Json::parse(R"({"X-Key":"{{ secret:EVENTS_KEY }}"})"));

  // Plain http is taken on this machine; the same key again replaces its record.
  fs::path project = rig.dir / "project";
  fs::create_directories(project);
  // The trailing slash is deliberate: the record has to hold the folder without it, or the same
  // folder could be written in two ways.
  Json local = Json{{"scope", "local"}, {"folder", project.string() + "/"}};
  local["json"] = dump_compact(Json{{"mcpServers", Json{{"api", remote("http", "http://localhost:3000/mcp")}}}});
  ASSERT_EQ(add(local).status, 201);
  // A lone server object this time, without the mcpServers wrapper, so its name comes from the
  // "name" field beside it.
  local["json"] = dump_compact(Json{{"type", "http"},
                                    {"url", "http://localhost:3001/mcp"},
                                    {"headers", Json{{"X-Key", "{{secret:OTHER}}"}}}});
  local["name"] = "api";
  test::HostAnswer again = add(local);
  ASSERT_EQ(again.status, 201) << dump_compact(again.body);
  records = secret_records();
  // Four servers were added but three records remain: user `api`, `events` and local `api`. The
  // scope is part of the key, so the local server leaves the user's `api` alone, and port 3001
  // shows that the later of the two local ones stayed.
  ASSERT_EQ(records.size(), 3u) << dump_compact(records);
  EXPECT_EQ(records[0]["scope"], "user");
  EXPECT_EQ(records[2]["scope"], "local");
  EXPECT_EQ(records[2]["folder"], project.string());
  EXPECT_EQ(records[2]["url"], "http://localhost:3001/mcp");

  // Claude was never asked; the list shows the host's servers, values masked.
  EXPECT_TRUE(add_runs().empty());
  test::HostAnswer listed = rig.call("GET", "/api/mcp");
  ASSERT_EQ(listed.status, 200) << dump_compact(listed.body);
  std::map<std::string, Json> shown;
  // Keyed by id so that the checks don't depend on the order of the list.
  for (const Json& e : listed.body["servers"]) shown[e["id"]] = e;
  ASSERT_TRUE(shown.contains("pelorcast::api")) << dump_compact(listed.body);
  EXPECT_EQ(shown["pelorcast::api"]["secrets"], Json::parse(R"(["TOKEN"])"));
  EXPECT_EQ(shown["pelorcast::api"]["headers"][0], Json::parse(R"({"name":"X-Team","value":"••••••"})"));
  EXPECT_EQ(shown["pelorcast::events"]["transport"], "sse");
  EXPECT_EQ(shown["pelorcast::events"]["secrets"], Json::parse(R"(["EVENTS_KEY"])"));
}

TEST_F(AddServersHost, PlainServersGoToClaudeWithTheClientSecretInItsEnvironment) {
  // A stray MCP_CLIENT_SECRET in the host's own environment reaches no run.
  start_with_stand_in("[]", {{"MCP_CLIENT_SECRET", "from-the-host"}});
  // One server with an OAuth client, then one without, so that the two runs can be compared for
  // what each is given.
  test::HostAnswer got = add(Json{{"server", oauth_form("remote", "https://r.example.test/mcp")}});
  ASSERT_EQ(got.status, 201) << dump_compact(got.body);
  EXPECT_EQ(got.body, Json::parse(R"({"added":["remote"]})"));
  fs::path project = rig.dir / "project";
  fs::create_directories(project);
  Json local = paste(Json{{"files", Json{{"command", "node"}, {"args", Json::array({"server.js"})}}}});
  local["scope"] = "local";
  local["folder"] = project.string();
  ASSERT_EQ(add(local).status, 201);

  std::vector<Json> runs = add_runs();
  ASSERT_EQ(runs.size(), 2u);
  // `--client-secret` stands without a value: the secret goes in the environment of that run, not
  // on its command line. The configuration is compared as a string, so the order of its keys
  // counts too.
  EXPECT_EQ(runs[0]["args"],
            Json::array({"mcp", "add-json", "-s", "user", "--client-secret", "remote",
                         R"({"type":"http","url":"https://r.example.test/mcp","oauth":{"clientId":"cid"}})"}));
  EXPECT_EQ(runs[0]["env"]["MCP_CLIENT_SECRET"], "shh-client-secret");
  // A user-scope add runs in the rig's directory, a local one in the project folder. Both sides
  // are made canonical because a temporary directory may be reached through a symbolic link.
  EXPECT_EQ(fs::canonical(runs[0]["cwd"].get<std::string>()), fs::canonical(rig.dir.path()));
  EXPECT_EQ(runs[1]["args"], Json::array({"mcp", "add-json", "-s", "local", "files",
                                          R"({"type":"stdio","command":"node","args":["server.js"]})"}));
  // Would fail if the host's own value were inherited, or if the first server's secret were
  // carried over to the next run.
  EXPECT_FALSE(runs[1]["env"].contains("MCP_CLIENT_SECRET")) << dump_compact(runs[1]["env"]);
  EXPECT_EQ(fs::canonical(runs[1]["cwd"].get<std::string>()), fs::canonical(project));
  EXPECT_FALSE(fs::exists(rig.data / "mcp-secret-servers.json"));
}

TEST_F(AddServersHost, AFailedAddNamesWhatWasAddedBefore) {
  // Both steps apply only to a start that has the argument `c`, so the adds of a and b succeed and
  // the third fails with exit code 1.
  start_with_stand_in(R"([{"if_arg": "c", "err": "Error: c could not be added\n"}, {"if_arg": "c", "exit": 1}])");
  Json servers = Json::object();
  for (const char* name : {"a", "b", "c", "d"}) servers[name] = Json{{"command", "node"}};
  test::HostAnswer got = add(paste(servers));
  EXPECT_EQ(got.status, 409);
  // The "Error: " prefix is dropped from claude's sentence, and the failing server's name is put
  // before it.
  EXPECT_EQ(got.body, Json::parse(R"({"error":"add_failed","message":"Added a, b; c: c could not be added"})"))
      << dump_compact(got.body);
  std::vector<std::string> names;
  // Index 4 is the name in `mcp add-json -s user <name>`; with `--client-secret` it would be one
  // further.
  for (const Json& run : add_runs()) names.push_back(run["args"][4]);
  // `d` is missing because the first failure ends the adding.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(AddServersHost, TheRealClaudeKnowsWhatWasAdded) {
  Json models = Json::object();
  models["claudePath"] = test::real_claude_program().string();
  models["claudeEnv"] = Json{{"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}, {"IS_SANDBOX", "1"}};
  write_models(models);
  ASSERT_TRUE(rig.start_host()) << rig.host->err();
  Json form = Json{{"name", "notes"}, {"command", "node"}, {"args", Json::array({"notes-server.js"})}};
  test::HostAnswer got = add(Json{{"server", form}});
  ASSERT_EQ(got.status, 201) << dump_compact(got.body);
  test::HostAnswer signed_in = add(Json{{"server", oauth_form("signed", "https://signed.example.test/mcp")}});
  ASSERT_EQ(signed_in.status, 201) << dump_compact(signed_in.body);
  test::HostAnswer secret = add(paste(Json{{"vaulted", remote("http", "https://vaulted.example.test/mcp")}}));
  ASSERT_EQ(secret.status, 201) << dump_compact(secret.body);

  test::HostAnswer shown = rig.call("POST", "/api/mcp/servers/notes/test", "{}");
  ASSERT_EQ(shown.status, 200) << dump_compact(shown.body);
  EXPECT_EQ(shown.body["found"], true) << dump_compact(shown.body);
  EXPECT_EQ(shown.body["scope"], "user") << dump_compact(shown.body);
  // The host accepted `vaulted` but kept it to itself, so claude does not find it.
  test::HostAnswer unknown = rig.call("POST", "/api/mcp/servers/vaulted/test", "{}");
  EXPECT_EQ(unknown.body["found"], false) << dump_compact(unknown.body);

  std::string config = test::read_text(rig.dir / "claude" / ".claude.json");
  // Finding the two plain servers first proves that this is the file claude wrote; only then do
  // the absences below mean anything.
  EXPECT_NE(config.find("notes-server.js"), std::string::npos);
  EXPECT_NE(config.find("signed.example.test"), std::string::npos);
  EXPECT_EQ(config.find("vaulted"), std::string::npos) << config;
  EXPECT_EQ(config.find("shh-client-secret"), std::string::npos) << config;
  EXPECT_EQ(secret_records().size(), 1u);
}

}  // namespace
}  // namespace ax
