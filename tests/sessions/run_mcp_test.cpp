#include "sessions/run_mcp.hpp"

#include <gtest/gtest.h>

#include "common/regex.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

using namespace ax::test;

namespace fs = std::filesystem;

TEST(RunMcp, TokensAreFreshAndUrlSafe) {
  static const RE2 shape(R"(^[A-Za-z0-9_-]{32}$)");
  std::string a = make_run_token(), b = make_run_token();
  EXPECT_TRUE(regex_search(shape, a));
  EXPECT_NE(a, b);
}

TEST(RunMcp, FileIsPrivateHoldsTheTokenAndGoesWithIt) {
  TempDir dir;
  RunTokenTable table;
  std::string token = make_run_token();
  Json servers = Json::object();
  servers["pcst"] = host_mcp_server_entry(4630, token);
  fs::path file = write_run_mcp_file(dir.path(), servers);
  static const RE2 name(R"(^[0-9a-f]{16}\.json$)");
  EXPECT_TRUE(regex_search(name, file.filename().string()));
  EXPECT_EQ(file.parent_path(), dir / "mcp");
  EXPECT_EQ(file_mode(file) & 0777, 0600u);
  EXPECT_EQ(file_mode(dir / "mcp") & 0777, 0700u);
  EXPECT_EQ(read_text(file), R"({"mcpServers":{"pcst":{"type":"http","url":"http://127.0.0.1:4630/mcp","headers":{"Authorization":"Bearer )" +
                                 token + R"("}}}})");
  table.insert(token, RunTokenEntry{file, nullptr});
  ASSERT_TRUE(table.find(token));
  table.forget(token);
  EXPECT_FALSE(table.find(token));
  EXPECT_FALSE(fs::exists(file));
  table.forget(token);  // already gone: nothing happens
}

TEST(RunMcp, FolderServersAndPlan) {
  TempDir dir;
  fs::path config = dir / "config";
  fs::path folder = dir / "work";
  fs::create_directories(config);
  fs::create_directories(folder / ".claude");
  write_text(config / ".claude.json",
             R"({"mcpServers":{"mine":{},"a":{"url":"https://user.example/"}},"projects":{")" + folder.string() + R"(":{"mcpServers":{"local1":{}}}}})");
  write_text(folder / ".mcp.json", R"({"mcpServers":{"b":{},"a":{},"c":{}}})");
  write_text(folder / ".claude" / "settings.json", R"({"enabledMcpjsonServers":["a"]})");
  write_text(folder / ".claude" / "settings.local.json", R"({"disabledMcpjsonServers":["c"]})");
  OwnMcpServers found = read_folder_mcp_servers(config.string(), folder.string());
  // Local scope first, then the folder's file, then the user's.
  EXPECT_EQ(found.names, (std::vector<std::string>{"local1", "b", "a", "c", "mine"}));
  EXPECT_EQ(found.scopes["local1"], "local");
  EXPECT_EQ(found.scopes["a"], "project");  // the folder's "a" shadows the user's
  EXPECT_EQ(dump_compact(found.entries["a"]), "{}");
  EXPECT_EQ(found.scopes["mine"], "user");
  EXPECT_EQ(found.awaiting_approval, std::vector<std::string>{"b"});
  EXPECT_EQ(found.switched_off, std::vector<std::string>{"c"});

  RunMcpPlan plan = plan_run_mcp(found, 9, "tok", true);
  EXPECT_TRUE(plan.host_server);
  EXPECT_EQ(plan.allowed_tools, std::vector<std::string>{"mcp__pcst"});
  EXPECT_EQ(plan.server_names, std::vector<std::string>{"pcst"});
  EXPECT_EQ(dump_compact(*plan.settings), R"({"disabledMcpjsonServers":["b","c"]})");

  // A host whose tool server does not answer hands out no entry for it.
  plan = plan_run_mcp(found, 9, "tok", false);
  EXPECT_FALSE(plan.host_server);
  EXPECT_TRUE(plan.servers.empty());
  EXPECT_TRUE(plan.allowed_tools.empty());

  found.names.push_back("pcst");
  found.awaiting_approval.clear();
  found.switched_off.clear();
  plan = plan_run_mcp(found, 9, "tok", true);
  EXPECT_FALSE(plan.host_server);
  EXPECT_TRUE(plan.servers.empty());
  EXPECT_TRUE(plan.allowed_tools.empty());
  EXPECT_FALSE(plan.settings);
}

}  // namespace
}  // namespace ax
