// The folder view of the MCP servers through the built ax-host: the real
// claude lists a fixture folder's servers in the background, the first
// answer comes at once and `wait=1` brings the statuses; the host's own
// servers, a connected product's server held back, names the machine's
// own configuration already uses. The scripted claude plays servers that
// only a running Claude Code knows, and a listing that fails.
#include <signal.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "claude_stream/mcp_status.hpp"
#include "common/encoding.hpp"
#include "support/node_fake.hpp"
#include "support/running_host.hpp"
#include "support/test_models.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;

// A stdio MCP server that answers initialize and an empty tool list.
constexpr std::string_view kStdioServer = R"(const rl = require('readline').createInterface({input: process.stdin});
const out = (o) => process.stdout.write(JSON.stringify(o) + '\n');
rl.on('line', (l) => {
  let m; try { m = JSON.parse(l); } catch { return; }
  if (m.method === 'initialize')
    out({jsonrpc: '2.0', id: m.id, result: {protocolVersion: m.params.protocolVersion, capabilities: {tools: {}},
                                            serverInfo: {name: 'fixture', version: '1'}}});
  else if (m.method === 'tools/list') out({jsonrpc: '2.0', id: m.id, result: {tools: []}});
  else if (m.id !== undefined) out({jsonrpc: '2.0', id: m.id, result: {}});
});
)";

class McpFolderViewHost : public ::testing::Test {
 protected:
  void SetUp() override {
    repo = fs::path(rig.dir.path()) / "repo";
    fs::create_directories(repo);
    repo = fs::canonical(repo);
    test::write_text(repo / "server.js", kStdioServer);
  }
  void TearDown() override {
    if (!rig.host) return;
    rig.host->signal(SIGTERM);
    EXPECT_EQ(rig.host->wait_exit(std::chrono::seconds(30)), 0) << rig.host->err();
  }

  void write_models(const fs::path& program) {
    Json models = Json::object();
    models["claudePath"] = program.string();
    models["claudeEnv"] = Json{{"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                               {"IS_SANDBOX", "1"},
                               {"CLAUDE_CODE_MAX_RETRIES", "0"}};
    test::put_text(rig.data / "models.json", dump_compact(models));
  }
  void write_user_file(const Json& config) { test::put_text(rig.dir / "claude" / ".claude.json", dump_compact(config)); }
  Json stdio_server() const { return Json{{"command", "node"}, {"args", Json::array({(repo / "server.js").string()})}}; }

  Json get(const std::string& query, int status = 200) {
    test::HostAnswer a = rig.call("GET", "/api/mcp/folder?" + query);
    EXPECT_EQ(a.status, status) << query << ": " << dump_compact(a.body);
    return a.body;
  }
  std::string folder_query(const fs::path& folder) { return "folder=" + percent_encode_component(folder.string()); }

  static const Json* entry(const Json& answer, std::string_view name) {
    for (const Json& e : answer["servers"])
      if (e["name"] == name) return &e;
    return nullptr;
  }
  static std::vector<std::string> names(const Json& answer) {
    std::vector<std::string> out;
    for (const Json& e : answer["servers"]) out.push_back(e["name"].get<std::string>());
    return out;
  }

  test::RunningHost rig{test::RunningHost::Later{}};
  fs::path repo;
};

TEST_F(McpFolderViewHost, AnswersAtOnceThenWithClaudesStatuses) {
  write_models(test::real_claude_program());
  Json config = Json::object();
  config["mcpServers"] = Json::object();
  config["mcpServers"]["pcst"] = stdio_server();
  config["mcpServers"]["vlch"] = stdio_server();
  config["mcpServers"]["design"] = Json{{"type", "http"}, {"url", "http://127.0.0.1:9/mcp/personal"}};
  // Claude Code starts a folder's stdio servers only where it is trusted.
  config["projects"] = Json::object();
  config["projects"][repo.string()] = Json{{"hasTrustDialogAccepted", true}, {"mcpServers", Json{{"loc", stdio_server()}}}};
  write_user_file(config);
  test::write_text(repo / ".mcp.json", dump_compact(Json{{"mcpServers", Json{
      {"shared", Json{{"type", "http"}, {"url", "http://127.0.0.1:8/shared"}}},
      {"pend", stdio_server()},
      {"off", stdio_server()}}}}));
  test::put_text(repo / ".claude" / "settings.local.json",
                 R"({"enabledMcpjsonServers":["shared"],"disabledMcpjsonServers":["off"]})");
  // Vellichord is connected in the personal space.
  test::put_text(rig.data / "connectors" / "personal.vellichord.json",
                 R"({"state":{"resource":"http://127.0.0.1:9/mcp/personal","space":"personal"}})");
  ASSERT_TRUE(rig.start_host({{"PELORCAST_VELLICHORD_MCP", "http://127.0.0.1:9/mcp"}})) << rig.host->err();

  // At once: the host's own first, then the configured servers as unknown.
  Json first = get(folder_query(repo));
  EXPECT_EQ(first["checking"], true) << dump_compact(first);
  EXPECT_EQ(first["checkedAt"], nullptr);
  EXPECT_EQ(first["problem"], nullptr);
  EXPECT_EQ(first["folder"], repo.string());
  EXPECT_EQ(first["account"], Json::parse(R"({"id":"claude","label":"Usual login"})")) << dump_compact(first);
  EXPECT_EQ(names(first), (std::vector<std::string>{"pcst_browser", "design", "loc", "pcst", "pend", "shared", "vlch"}))
      << dump_compact(first);
  EXPECT_EQ(*entry(first, "pcst_browser"),
            Json::parse(R"({"name":"pcst_browser","status":"connected","source":"dynamic","origin":"pelorcast","note":null})"));
  EXPECT_EQ((*entry(first, "loc"))["status"], "unknown");
  EXPECT_EQ((*entry(first, "loc"))["source"], "local");
  EXPECT_EQ((*entry(first, "pcst"))["note"], "This machine's own pcst (Pelorcast's tools not added under the same name).");
  EXPECT_EQ((*entry(first, "vlch"))["note"],
            "This machine's own vlch (Pelorcast's connector not added under the same name).");
  EXPECT_EQ((*entry(first, "pend"))["status"], "pending");
  EXPECT_EQ((*entry(first, "pend"))["note"],
            "In the repo's .mcp.json, not approved yet: approve it in Settings → Machines → MCP servers.");
  const Json held = Json::parse(R"({"name":"design","status":"held","source":"user","origin":"machine",
      "note":"Your own Vellichord server is left out: sessions in Personal use its connection (vlch)."})");
  EXPECT_EQ(*entry(first, "design"), held);

  // Waiting: claude's own statuses.
  Json checked = get(folder_query(repo) + "&wait=1");
  EXPECT_EQ(checked["checking"], false) << dump_compact(checked);
  ASSERT_TRUE(checked["checkedAt"].is_number()) << dump_compact(checked);
  EXPECT_EQ(checked["problem"], nullptr);
  EXPECT_EQ(names(checked)[0], "pcst_browser");
  EXPECT_EQ(entry(checked, "off"), nullptr);
  EXPECT_EQ((*entry(checked, "loc"))["status"], "connected") << dump_compact(checked);
  EXPECT_EQ((*entry(checked, "pcst"))["status"], "connected");
  EXPECT_EQ((*entry(checked, "pcst"))["note"], (*entry(first, "pcst"))["note"]);
  EXPECT_EQ((*entry(checked, "shared"))["status"], "failed");
  EXPECT_EQ((*entry(checked, "shared"))["source"], "project");
  EXPECT_EQ((*entry(checked, "pend"))["status"], "pending");
  EXPECT_EQ(*entry(checked, "design"), held);

  // Fresh for a minute: no new check; `fresh=1` makes one.
  Json again = get(folder_query(repo));
  EXPECT_EQ(again["checking"], false);
  EXPECT_EQ(again["checkedAt"], checked["checkedAt"]);
  Json renewed = get(folder_query(repo) + "&fresh=1&wait=1");
  EXPECT_EQ(renewed["checking"], false);
  EXPECT_GT(renewed["checkedAt"].get<std::int64_t>(), checked["checkedAt"].get<std::int64_t>());

  // A profile that names no account of the space falls back to its usual one.
  EXPECT_EQ(get(folder_query(repo) + "&profile=nobody")["account"]["id"], "claude");

  // Another folder, gone or never there; a folder that is no path.
  Json gone = get(folder_query(repo / "gone"));
  EXPECT_EQ(gone, Json({{"servers", Json::array()}, {"checkedAt", nullptr}, {"checking", false},
                        {"problem", (repo / "gone").string() + " is not on this machine."},
                        {"folder", (repo / "gone").string()}}));
  EXPECT_EQ(get("folder=relative/path", 400)["error"], "bad_folder");
}

// An approval made through the host shows in the folder's view at once:
// the view's check from before it no longer says "pending".
TEST_F(McpFolderViewHost, AnApprovalThroughTheHostRefreshesTheFoldersView) {
  write_models(test::real_claude_program());
  Json config = Json::object();
  config["projects"] = Json::object();
  config["projects"][repo.string()] = Json{{"hasTrustDialogAccepted", true}};
  write_user_file(config);
  test::write_text(repo / ".mcp.json", dump_compact(Json{{"mcpServers", Json{{"pend", stdio_server()}}}}));
  ASSERT_TRUE(rig.start_host()) << rig.host->err();
  Json checked = get(folder_query(repo) + "&wait=1");
  ASSERT_NE(entry(checked, "pend"), nullptr) << dump_compact(checked);
  EXPECT_EQ((*entry(checked, "pend"))["status"], "pending") << dump_compact(checked);

  test::HostAnswer approved =
      rig.call("POST", "/api/mcp/servers/pend/approve", dump_compact(Json{{"folder", repo.string()}}));
  ASSERT_EQ(approved.status, 200) << dump_compact(approved.body);
  ASSERT_EQ(approved.body["status"], "connected") << dump_compact(approved.body);
  Json after = get(folder_query(repo));
  ASSERT_NE(entry(after, "pend"), nullptr) << dump_compact(after);
  EXPECT_EQ((*entry(after, "pend"))["status"], "connected") << dump_compact(after);
  EXPECT_EQ((*entry(after, "pend"))["note"], nullptr) << dump_compact(after);
  // The check from before the approval is no longer taken as fresh: a new
  // one, asked for by no one, agrees.
  Json waited = get(folder_query(repo) + "&wait=1");
  EXPECT_GT(waited["checkedAt"].get<std::int64_t>(), checked["checkedAt"].get<std::int64_t>()) << dump_compact(waited);
  EXPECT_EQ((*entry(waited, "pend"))["status"], "connected") << dump_compact(waited);
}

// A check that began before the approval and ends after it, with no view
// made before: every read of the view after the approval's answer shows
// what the approval's own check found, until a check begun after it ends.
TEST_F(McpFolderViewHost, EveryViewAfterAnApprovalShowsItsCheckThoughACheckFromBeforeEndsLater) {
  write_models(test::fakes_dir() / "fake_claude.js");
  test::write_text(repo / ".mcp.json", dump_compact(Json{{"mcpServers", Json{{"demo", stdio_server()}}}}));
  const fs::path go = rig.dir / "go", listed = rig.dir / "listed.txt";
  // `claude mcp list` waits for the test, then says what the listing file
  // holds; `claude mcp get` finds the server connected.
  test::write_text(listed, "demo: node server.js - ⏸ Pending approval\n");
  test::write_text(rig.dir / "script.json", dump_compact(Json::array({
      Json{{"if_arg", "list"}, {"sh", "while [ ! -f '" + go.string() + "' ]; do sleep 0.02; done"}},
      Json{{"if_arg", "list"}, {"file", listed.string()}},
      Json{{"if_arg", "get"}, {"out", "demo:\n  Scope: Project config\n  Status: ✓ Connected"}},
      Json{{"exit", 0}}})));
  const fs::path starts = rig.dir / "starts.jsonl";
  ASSERT_TRUE(rig.start_host({{"FAKE_CLAUDE_SCRIPT", (rig.dir / "script.json").string()},
                              {"FAKE_CLAUDE_RECORD_LOG", starts.string()},
                              {"FAKE_CLAUDE_VERSION", "2.1.0"}}))
      << rig.host->err();
  Json first = get(folder_query(repo));
  EXPECT_EQ(first["checking"], true) << dump_compact(first);
  ASSERT_NE(entry(first, "demo"), nullptr) << dump_compact(first);
  EXPECT_EQ((*entry(first, "demo"))["status"], "pending");
  // The check has begun: its `claude mcp list` runs.
  ASSERT_TRUE(test::poll_until([&] { return test::read_text(starts).find(R"("list")") != std::string::npos; }));

  test::HostAnswer approved = rig.call("POST", "/api/mcp/servers/demo/approve?" + folder_query(repo), "{}");
  ASSERT_EQ(approved.status, 200) << dump_compact(approved.body);
  ASSERT_EQ(approved.body, (Json{{"where", "folder"}, {"status", "connected"}}));
  auto shown = [&](const std::string& query) {
    Json view = get(folder_query(repo) + query);
    const Json* demo = entry(view, "demo");
    EXPECT_NE(demo, nullptr) << dump_compact(view);
    return demo ? (*demo)["status"].get<std::string>() + " " + dump_compact((*demo)["note"]) : "missing";
  };
  // While the check from before runs, and once it has ended.
  EXPECT_EQ(shown(""), "connected null");
  test::write_text(go, "");
  EXPECT_EQ(shown("&wait=1"), "connected null");
  EXPECT_EQ(shown(""), "connected null");
  // A check begun after the approval says what it finds.
  test::write_text(listed, "demo: node server.js - ✓ Connected\n");
  Json after = get(folder_query(repo) + "&wait=1");
  ASSERT_NE(entry(after, "demo"), nullptr) << dump_compact(after);
  EXPECT_EQ((*entry(after, "demo"))["status"], "connected") << dump_compact(after);
  EXPECT_GT(after["checkedAt"].get<std::int64_t>(), 0);
}

TEST_F(McpFolderViewHost, BrowserOffAndAFailedListing) {
  write_models(test::fakes_dir() / "fake_claude.js");
  test::put_text(rig.data / "browser.json", R"({"enabled":false,"window":"auto"})");
  write_user_file(Json{{"mcpServers", Json{{"files", stdio_server()}}}});
  test::write_text(rig.dir / "script.json", R"([{"err":"Error: the listing broke"},{"exit":3}])");
  ASSERT_TRUE(rig.start_host({{"FAKE_CLAUDE_SCRIPT", (rig.dir / "script.json").string()},
                              {"FAKE_CLAUDE_VERSION", "2.1.0"}}))
      << rig.host->err();
  Json checked = get(folder_query(repo) + "&wait=1");
  EXPECT_EQ(checked["checking"], false) << dump_compact(checked);
  EXPECT_TRUE(checked["checkedAt"].is_number());
  EXPECT_NE(checked["problem"].get<std::string>().find("the listing broke"), std::string::npos)
      << dump_compact(checked);
  EXPECT_EQ(names(checked), (std::vector<std::string>{"pcst"})) << dump_compact(checked);
}

// What `claude mcp list` and `claude mcp get` print past what is read of
// one (5 MB each) is named, not read: the folder's view and the machine's
// checked list say "Claude Code's list of MCP servers is not read: it is
// larger than 4 MiB." and list no server that only the listing names, and
// the server checked is "unknown", with "What Claude Code says of demo is
// not read: it is larger than 4 MiB.".
TEST_F(McpFolderViewHost, ClaudesOutputPastWhatIsReadOfOneIsNamedNotRead) {
  write_models(test::fakes_dir() / "fake_claude.js");
  test::write_text(repo / ".mcp.json", dump_compact(Json{{"mcpServers", Json{{"demo", stdio_server()}}}}));
  test::write_text(rig.dir / "script.json", dump_compact(Json::array({
      Json{{"if_arg", "list"}, {"lines", 200000}, {"line", "more: node server.js - ✓ Connected"}},
      Json{{"if_arg", "get"}, {"lines", 250000}, {"line", "  Status: ✓ Connected"}},
      // Each management run prints 5 MB and, past it, what came of it.
      Json{{"if_arg", "remove"}, {"lines", 250000}, {"line", "  Removing the server"}},
      Json{{"if_arg", "remove"}, {"lines", 1}, {"line", "Error: No MCP server named demo"}},
      Json{{"if_arg", "remove"}, {"exit", 1}},
      Json{{"if_arg", "logout"}, {"lines", 250000}, {"line", "  Signing the server out"}},
      Json{{"if_arg", "logout"}, {"lines", 1}, {"line", "Error: demo doesn't use OAuth"}},
      Json{{"if_arg", "logout"}, {"exit", 1}},
      Json{{"if_arg", "add-json"}, {"lines", 250000}, {"line", "  Adding the server..."}},
      Json{{"if_arg", "add-json"}, {"lines", 1}, {"line", "Error: added is already there"}},
      Json{{"if_arg", "add-json"}, {"exit", 1}},
      Json{{"if_arg", "install"}, {"lines", 250000}, {"line", R"({"ok":true}         )"}},
      Json{{"if_arg", "install"}, {"lines", 1}, {"line", R"({"error":"The plugin is locked."})"}},
      Json{{"exit", 0}}})));
  ASSERT_TRUE(rig.start_host({{"FAKE_CLAUDE_SCRIPT", (rig.dir / "script.json").string()},
                              {"FAKE_CLAUDE_VERSION", "2.1.0"}}))
      << rig.host->err();
  const std::string listing = "Claude Code's list of MCP servers is not read: it is larger than 4 MiB.";
  Json view = get(folder_query(repo) + "&wait=1");
  EXPECT_EQ(view["checking"], false) << dump_compact(view).substr(0, 300);
  EXPECT_EQ(view["problem"], listing);
  ASSERT_NE(entry(view, "demo"), nullptr) << dump_compact(view).substr(0, 300);
  EXPECT_EQ(entry(view, "more"), nullptr);

  test::HostAnswer listed = rig.call(
      "GET", "/api/mcp?check=1&folders=" + percent_encode_component(dump_compact(Json::array({repo.string()}))));
  ASSERT_EQ(listed.status, 200) << dump_compact(listed.body).substr(0, 300);
  EXPECT_EQ(listed.body["problems"], Json::array({listing}));
  std::vector<Json> servers(listed.body["servers"].begin(), listed.body["servers"].end());
  ASSERT_EQ(servers.size(), 1u) << dump_compact(listed.body).substr(0, 300);
  EXPECT_EQ(servers[0]["name"], "demo");
  EXPECT_EQ(servers[0]["status"], "unknown");
  EXPECT_EQ(servers[0]["detail"], "What Claude Code says of demo is not read: it is larger than 4 MiB.");

  // A removal, a sign-out, an add and a plugin's action whose output is
  // past what is kept say so, where the sentence was taken from what was
  // kept ("Removing the server") or the action's first line taken for its
  // verdict (ok, where the line past the bound said it failed).
  const std::string unread = "What Claude Code printed is not read: it is larger than 4 MiB.";
  struct Action {
    std::string method, target;
    Json body;
    std::string error, message;
  } actions[] = {
      {"DELETE", "/api/mcp/servers/demo?scope=user", nullptr, "remove_failed", unread},
      {"POST", "/api/mcp/servers/demo/logout", Json::object(), "logout_failed", unread},
      {"POST", "/api/mcp", Json{{"json", dump_compact(Json{{"mcpServers", Json{{"added", stdio_server()}}}})}},
       "add_failed", "added: " + unread},
      {"POST", "/api/plugins/install", Json{{"folder", repo.string()}, {"plugin", "linter@localmk"}}, "plugin_failed",
       unread},
  };
  for (const Action& a : actions) {
    test::HostAnswer got = a.body.is_null() ? rig.call(a.method, a.target) : rig.call_json(a.method, a.target, a.body);
    EXPECT_EQ(got.status, 409) << a.target << ": " << dump_compact(got.body).substr(0, 300);
    EXPECT_EQ(got.body, Json({{"error", a.error}, {"message", a.message}})) << a.target;
  }
}

// A host that runs without spaces lists no product of the request's space:
// connected Vellichord adds no server of its own and holds back none.
TEST_F(McpFolderViewHost, AHostWithoutSpacesLeavesTheSpacesProductsOut) {
  write_models(test::fakes_dir() / "fake_claude.js");
  Json servers = Json::object();
  servers["vlch"] = stdio_server();
  servers["design"] = Json{{"type", "http"}, {"url", "http://127.0.0.1:9/mcp/personal"}};
  write_user_file(Json{{"mcpServers", servers}});
  test::put_text(rig.data / "connectors" / "personal.vellichord.json",
                 R"({"state":{"resource":"http://127.0.0.1:9/mcp/personal","space":"personal"}})");
  // The check stays under way: the answer shows the configured servers.
  test::write_text(rig.dir / "script.json", R"([{"sleep":60000},{"exit":0}])");
  ASSERT_TRUE(rig.start_host({{"PELORCAST_VELLICHORD_MCP", "http://127.0.0.1:9/mcp"},
                              {"PELORCAST_NO_SPACES", "1"},
                              {"FAKE_CLAUDE_SCRIPT", (rig.dir / "script.json").string()},
                              {"FAKE_CLAUDE_VERSION", "2.1.0"}}))
      << rig.host->err();
  Json first = get(folder_query(repo));
  EXPECT_EQ(names(first), (std::vector<std::string>{"pcst", "pcst_browser", "design", "vlch"})) << dump_compact(first);
  EXPECT_EQ(*entry(first, "vlch"),
            Json::parse(R"({"name":"vlch","status":"unknown","source":"user","origin":"machine","note":null})"));
  EXPECT_EQ((*entry(first, "design"))["status"], "unknown");
  EXPECT_EQ((*entry(first, "design"))["note"], nullptr);
}

TEST_F(McpFolderViewHost, ManyWaitersShareOneCheck) {
  write_models(test::fakes_dir() / "fake_claude.js");
  write_user_file(Json{{"mcpServers", Json{{"files", stdio_server()}}}});
  fs::path starts = rig.dir / "starts.txt";
  test::write_text(rig.dir / "script.json", dump_compact(Json::array({
      Json{{"sh", "echo start >> '" + starts.string() + "'"}},
      Json{{"sleep", 1500}},
      Json{{"out", "files: node server.js - ✔ Connected"}},
  })));
  ASSERT_TRUE(rig.start_host({{"FAKE_CLAUDE_SCRIPT", (rig.dir / "script.json").string()},
                              {"FAKE_CLAUDE_VERSION", "2.1.0"}}))
      << rig.host->err();
  std::vector<std::future<Json>> waiters;
  for (int i = 0; i < 4; ++i)
    waiters.push_back(std::async(std::launch::async, [this] { return get(folder_query(repo) + "&wait=1"); }));
  std::vector<Json> answers;
  for (auto& w : waiters) answers.push_back(w.get());
  for (const Json& a : answers) {
    EXPECT_EQ(a["checking"], false) << dump_compact(a);
    EXPECT_EQ(a["checkedAt"], answers[0]["checkedAt"]);
    const Json* files = entry(a, "files");
    ASSERT_NE(files, nullptr) << dump_compact(a);
    EXPECT_EQ((*files)["status"], "connected");
  }
  EXPECT_EQ(test::read_text(starts), "start\n");
}

// A work folder's .mcp.json whose bytes are not UTF-8 is named so, and its
// servers are listed as the real claude lists them (a byte that is no
// character read as U+FFFD): project servers awaiting approval with their
// note, the same in the folder's view and the machine's list. Before, both
// said the file is not JSON, and the view listed claude's names as the
// person's own ("source":"user", pending without a note).
TEST_F(McpFolderViewHost, AMcpFileThatIsNotUtf8IsNamedAndListedAsClaudeReadsIt) {
  write_models(test::real_claude_program());
  write_user_file(Json{{"projects", Json{{repo.string(), Json{{"hasTrustDialogAccepted", true}}}}}});
  test::write_text(repo / ".mcp.json", "{\"mcpServers\":{\"caf\xe9\":{\"command\":\"node\"},\"plain\":{\"command\":\"node\"}}}");
  ASSERT_TRUE(rig.start_host()) << rig.host->err();
  const std::string named = (repo / ".mcp.json").string() + " is not UTF-8.";
  const std::string cafe = "caf\xEF\xBF\xBD";

  Json view = get(folder_query(repo) + "&wait=1");
  ASSERT_TRUE(view["checkedAt"].is_number()) << dump_compact(view);
  EXPECT_EQ(view["problem"], nullptr) << dump_compact(view);
  EXPECT_EQ(view["problems"], Json::array({named})) << dump_compact(view);
  for (const std::string& name : {cafe, std::string("plain")}) {
    const Json* e = entry(view, name);
    ASSERT_NE(e, nullptr) << name << ": " << dump_compact(view);
    EXPECT_EQ((*e)["source"], "project") << dump_compact(*e);
    EXPECT_EQ((*e)["status"], "pending") << dump_compact(*e);
    EXPECT_EQ((*e)["note"], kPendingProjectServerNote) << dump_compact(*e);
  }

  for (const char* check : {"0", "1"}) {
    test::HostAnswer list = rig.call(
        "GET", std::string("/api/mcp?check=") + check + "&folders=" + percent_encode_component(dump_compact(Json::array({repo.string()}))));
    ASSERT_EQ(list.status, 200) << dump_compact(list.body);
    EXPECT_EQ(list.body["problems"], Json::array({named})) << dump_compact(list.body);
    std::vector<std::string> ids;
    for (const Json& e : list.body["servers"]) ids.push_back(e.value("id", ""));
    EXPECT_EQ(ids, (std::vector<std::string>{"project:" + repo.string() + ":" + cafe, "project:" + repo.string() + ":plain"}))
        << "check=" << check << ": " << dump_compact(list.body);
  }
}

TEST_F(McpFolderViewHost, TheMachineListShowsServersOnlyClaudeReports) {
  write_models(test::fakes_dir() / "fake_claude.js");
  write_user_file(Json{{"mcpServers", Json{{"files", stdio_server()}}}});
  test::write_text(rig.dir / "script.json", dump_compact(Json::array({
      Json{{"out", "Checking MCP server health…"}},
      Json{{"out", "files: node server.js - ✔ Connected"}},
      Json{{"out", "claude.ai Gmail: https://gmail.test/mcp?token=a1b2c3d4e5f6g7h8i9j0k1l2m3n4 - ! Needs authentication"}},
      Json{{"out", "plugin:tools:srv: npx tools - ✔ Connected"}},
      Json{{"out", "claude.aix: node x.js - ✘ Failed to connect"}},
  })));
  ASSERT_TRUE(rig.start_host({{"FAKE_CLAUDE_SCRIPT", (rig.dir / "script.json").string()},
                              {"FAKE_CLAUDE_VERSION", "2.1.0"}}))
      << rig.host->err();
  test::HostAnswer plain = rig.call("GET", "/api/mcp");
  ASSERT_EQ(plain.status, 200) << dump_compact(plain.body);
  for (const Json& e : plain.body["servers"]) EXPECT_NE(e["scope"], "other") << dump_compact(e);

  test::HostAnswer checked = rig.call("GET", "/api/mcp?check=1");
  ASSERT_EQ(checked.status, 200) << dump_compact(checked.body);
  std::vector<Json> others;
  for (const Json& e : checked.body["servers"])
    if (e["scope"] == "other") others.push_back(e);
  ASSERT_EQ(others.size(), 3u) << dump_compact(checked.body);
  EXPECT_EQ(others[0]["id"], "other::claude.ai Gmail");
  EXPECT_EQ(others[0]["source"], "claude.ai");
  EXPECT_EQ(others[0]["status"], "needs_auth");
  EXPECT_EQ(others[0]["target"], "https://gmail.test/mcp?token=PCSTMASKED") << dump_compact(others[0]);
  EXPECT_EQ(others[1]["id"], "other::plugin:tools:srv");
  EXPECT_EQ(others[1]["source"], "plugin");
  EXPECT_EQ(others[2]["name"], "claude.aix");
  EXPECT_EQ(others[2]["source"], "other");
  EXPECT_EQ(others[2]["status"], "failed");
}

}  // namespace
}  // namespace ax
