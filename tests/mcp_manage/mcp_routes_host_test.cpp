// The /api/mcp routes through the built ax-host with the real claude on a
// HOME of its own: the servers of the machine with their scopes and masked
// values, removal, sign-out, the check and approvals.
#include <sys/stat.h>

#include <future>
#include <string>
#include <vector>

#include "common/encoding.hpp"
#include "model_routes/models_host.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;
using test::ModelsHost;

class McpRoutesHost : public ModelsHost {
 protected:
  void SetUp() override {
    ModelsHost::SetUp();
    repo = folder("repo");
    sub = folder("repo/sub");
    Json config = Json::object();
    config["mcpServers"] = Json::parse(
        R"({"files":{"type":"stdio","command":"node","args":["server.js","--api-key","hunter2"],)"
        R"("env":{"API_TOKEN":"abc"}},"remote":{"type":"streamable-http","url":"http://u:pw@127.0.0.1:9/mcp"}})");
    config["projects"] = Json::object();
    config["projects"][sub.string()] = Json{
        {"hasTrustDialogAccepted", true},
        {"mcpServers", Json::parse(R"({"loc":{"command":"node","args":["a1b2c3d4e5f6g7h8i9j0k1l2m3n4"]}})")}};
    test::write_text(home / ".claude.json", dump_compact(config));
    test::write_text(repo / ".mcp.json",
                     R"({"mcpServers":{"shared":{"type":"http","url":"http://127.0.0.1:9/mcp",)"
                     R"("headers":{"Authorization":"Bearer abc"}}}})");
    write_models();
  }

  static const Json* entry(const Json& answer, std::string_view id) {
    for (const Json& e : answer["servers"])
      if (e["id"] == id) return &e;
    return nullptr;
  }

  fs::path repo, sub;
};

TEST_F(McpRoutesHost, ListsTheMachinesServersMasked) {
  test::write_text(data / "mcp-secret-servers.json",
                   R"({"servers":[{"account":"claude","name":"kept","scope":"user","transport":"http",)"
                   R"("url":"https://kept.test/mcp","headers":{},"secretHeaders":{"X-Key":"{{secret:KEY}}"},)"
                   R"("secrets":["KEY"]}]})");
  start();
  std::string folders = percent_encode_component("[\"" + sub.string() + "\",1,\"relative\"]");
  Json got = expect(200, "GET", "/api/mcp?folders=" + folders);
  EXPECT_EQ(got["account"], Json::parse(R"({"id":"claude","label":"Usual login","configDir":null})"))
      << dump_compact(got["account"]);
  EXPECT_EQ(got["platform"], "linux");
  EXPECT_EQ(got["home"], home.string());
  EXPECT_EQ(got["checked"], false);
  EXPECT_EQ(got["configFile"], (home / ".claude.json").string());

  const Json* files = entry(got, "user::files");
  ASSERT_NE(files, nullptr) << dump_compact(got);
  EXPECT_EQ((*files)["target"], "node server.js --api-key ••••••");
  EXPECT_EQ((*files)["env"], Json::parse(R"([{"key":"API_TOKEN","value":"••••••"}])"));
  const Json* remote = entry(got, "user::remote");
  ASSERT_NE(remote, nullptr);
  EXPECT_EQ((*remote)["transport"], "http");
  EXPECT_EQ((*remote)["url"], "http://u:PCSTMASKED@127.0.0.1:9/mcp");
  const Json* loc = entry(got, "local:" + sub.string() + ":loc");
  ASSERT_NE(loc, nullptr);
  EXPECT_EQ((*loc)["args"], Json::parse(R"(["••••••"])"));
  const Json* shared = entry(got, "project:" + repo.string() + ":shared");
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ((*shared)["headers"], Json::parse(R"([{"name":"Authorization","value":"Bearer ••••••"}])"));
  const Json* kept = entry(got, "pelorcast::kept");
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ((*kept)["source"], "pelorcast");
  EXPECT_EQ((*kept)["secrets"], Json::parse(R"(["KEY"])"));

  // The checks ask the real claude: the repo's server awaits approval.
  Json checked = expect(200, "GET", "/api/mcp?check=1&folders=" + folders);
  EXPECT_EQ(checked["checked"], true);
  const Json* shared_checked = entry(checked, "project:" + repo.string() + ":shared");
  ASSERT_NE(shared_checked, nullptr);
  EXPECT_EQ((*shared_checked)["status"], "pending") << dump_compact(*shared_checked);
  EXPECT_EQ((*entry(checked, "user::remote"))["status"], "failed") << dump_compact(checked);

  EXPECT_EQ(expect(400, "POST", "/api/mcp", Json::object())["error"], "bad_server");
  EXPECT_EQ(expect(404, "PUT", "/api/mcp", Json::object())["error"], "no_route");
  EXPECT_EQ(expect(404, "GET", "/api/mcp?profile=")["error"], "no_account");
}

TEST_F(McpRoutesHost, RemovesSignsOutAndChecks) {
  test::write_text(data / "mcp-secret-servers.json",
                   R"({"servers":[{"account":"claude","name":"kept","scope":"user","url":"https://k.test/"}]})");
  start();
  EXPECT_EQ(expect(400, "DELETE", "/api/mcp/servers/shared?scope=project")["error"], "project");
  EXPECT_EQ(expect(400, "DELETE", "/api/mcp/servers/files")["error"], "bad_scope");
  EXPECT_EQ(expect(400, "DELETE", "/api/mcp/servers/a%2Fb?scope=user")["error"], "bad_name");
  EXPECT_EQ(expect(405, "GET", "/api/mcp/servers/files")["error"], "method");

  // Kept by the host: removed without claude.
  EXPECT_EQ(expect(200, "DELETE", "/api/mcp/servers/kept?scope=user"), Json::parse(R"({"removed":"kept"})"));
  EXPECT_EQ(Json::parse(test::read_text(data / "mcp-secret-servers.json"))["servers"], Json::array());

  Json refused = expect(409, "POST", "/api/mcp/servers/files/logout");
  EXPECT_EQ(refused["error"], "logout_failed");
  EXPECT_NE(refused["message"].get<std::string>().find("doesn't use OAuth"), std::string::npos)
      << dump_compact(refused);

  EXPECT_EQ(expect(200, "DELETE", "/api/mcp/servers/files?scope=user"), Json::parse(R"({"removed":"files"})"));
  Json config = Json::parse(test::read_text(home / ".claude.json"));
  EXPECT_FALSE(config["mcpServers"].contains("files")) << dump_compact(config["mcpServers"]);
  Json again = expect(409, "DELETE", "/api/mcp/servers/files?scope=user");
  EXPECT_EQ(again["error"], "remove_failed");
  EXPECT_NE(again["message"].get<std::string>().find("No MCP server"), std::string::npos) << dump_compact(again);

  EXPECT_EQ(expect(200, "DELETE", "/api/mcp/servers/loc", Json{{"scope", "local"}, {"folder", sub.string()}}),
            Json::parse(R"({"removed":"loc"})"));

  Json test = expect(200, "POST", "/api/mcp/servers/shared/test", Json{{"folder", sub.string()}});
  EXPECT_EQ(test, Json::parse(R"({"found":true,"scope":"project","status":"pending","detail":null})"))
      << dump_compact(test);
  Json missing = expect(200, "POST", "/api/mcp/servers/nothing/test", Json{{"folder", sub.string()}});
  EXPECT_EQ(missing["found"], false);
  EXPECT_EQ(missing["detail"], "Claude Code has no server by that name here.");
}

TEST_F(McpRoutesHost, ApprovalsLandTogetherAndKeepTheFile) {
  fs::path settings = repo / ".claude" / "settings.local.json";
  test::put_text(settings, R"({"disabledMcpjsonServers":["shared","other"],"keep":1})");
  ::chmod(settings.c_str(), 0640);
  // Claude Code reads a folder's approvals only where the folder is trusted.
  Json config = Json::parse(test::read_text(home / ".claude.json"));
  config["projects"][repo.string()] = Json{{"hasTrustDialogAccepted", true}};
  test::write_text(home / ".claude.json", dump_compact(config));
  fs::path untrusted = folder("untrusted");
  test::write_text(untrusted / ".mcp.json", R"({"mcpServers":{"far":{"type":"http","url":"http://127.0.0.1:9/"}}})");
  start();
  Json approved = expect(200, "POST", "/api/mcp/servers/shared/approve", Json{{"folder", repo.string()}});
  EXPECT_EQ(approved, Json::parse(R"({"where":"folder","status":"failed"})"));
  Json file = Json::parse(test::read_text(settings));
  EXPECT_EQ(file["enabledMcpjsonServers"], Json::parse(R"(["shared"])"));
  EXPECT_EQ(file["disabledMcpjsonServers"], Json::parse(R"(["other"])"));
  EXPECT_EQ(file["keep"], 1);
  EXPECT_EQ(test::file_mode(settings), 0640u);

  // Ten at once: every name lands, none lost to another's write.
  std::vector<std::future<std::pair<int, Json>>> calls;
  for (int i = 0; i < 10; ++i)
    calls.push_back(std::async(std::launch::async, [this, i] {
      return call("POST", "/api/mcp/servers/s" + std::to_string(i) + "/approve", Json{{"folder", repo.string()}});
    }));
  for (auto& c : calls) EXPECT_EQ(c.get().first, 200);
  Json after = Json::parse(test::read_text(settings));
  for (int i = 0; i < 10; ++i) {
    bool listed = false;
    for (const Json& n : after["enabledMcpjsonServers"]) listed = listed || n == "s" + std::to_string(i);
    EXPECT_TRUE(listed) << i << " " << dump_compact(after);
  }
  EXPECT_EQ(test::file_mode(settings), 0640u);

  // Still awaiting approval there: the account's own settings approve it.
  Json far = expect(200, "POST", "/api/mcp/servers/far/approve", Json{{"folder", untrusted.string()}});
  EXPECT_EQ(far["where"], "account") << dump_compact(far);
  EXPECT_EQ(Json::parse(test::read_text(untrusted / ".claude" / "settings.local.json"))["enabledMcpjsonServers"],
            Json::parse(R"(["far"])"));
  EXPECT_EQ(Json::parse(test::read_text(home / ".claude" / "settings.json"))["enabledMcpjsonServers"],
            Json::parse(R"(["far"])"));

  test::write_text(settings, "{not json");
  Json broken = expect(409, "POST", "/api/mcp/servers/shared/approve", Json{{"folder", repo.string()}});
  EXPECT_EQ(broken["message"], settings.string() + " is not valid JSON: fix it first.");
  EXPECT_EQ(test::read_text(settings), "{not json");
  EXPECT_EQ(expect(400, "POST", "/api/mcp/servers/shared/approve", Json{{"folder", sub.string()}})["error"],
            "bad_server");
}

// A repository that ships `.claude`, or its settings.local.json, as a link
// to another place: the approval is refused and nothing is written there.
TEST_F(McpRoutesHost, AnApprovalWritesThroughNoLinkOfTheRepository) {
  const fs::path elsewhere = folder("elsewhere");
  test::write_text(elsewhere / "settings.local.json", "{}");
  fs::create_directory_symlink(elsewhere, repo / ".claude");
  fs::path other = folder("other");
  test::write_text(other / ".mcp.json", test::read_text(repo / ".mcp.json"));
  fs::create_directories(other / ".claude");
  fs::create_symlink(elsewhere / "settings.local.json", other / ".claude" / "settings.local.json");
  start();
  struct Case {
    fs::path folder;
    fs::path link;
  } cases[] = {{repo, repo / ".claude"}, {other, other / ".claude" / "settings.local.json"}};
  for (const Case& c : cases) {
    Json refused = expect(409, "POST", "/api/mcp/servers/shared/approve", Json{{"folder", c.folder.string()}});
    EXPECT_EQ(refused["message"],
              c.link.string() + " is a link: Pelorcast writes nothing through a link in a session's folder.")
        << dump_compact(refused);
  }
  EXPECT_EQ(test::read_text(elsewhere / "settings.local.json"), "{}");
  EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1);

  // A named pipe in the settings file's place is refused at once, not waited on.
  fs::path piped = folder("piped");
  test::write_text(piped / ".mcp.json", test::read_text(repo / ".mcp.json"));
  fs::create_directories(piped / ".claude");
  const fs::path fifo = piped / ".claude" / "settings.local.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Json refused = expect(409, "POST", "/api/mcp/servers/shared/approve", Json{{"folder", piped.string()}});
  EXPECT_EQ(refused["message"], fifo.string() + " is not a regular file.") << dump_compact(refused);
  EXPECT_TRUE(fs::is_fifo(fifo));
}

}  // namespace
}  // namespace ax
