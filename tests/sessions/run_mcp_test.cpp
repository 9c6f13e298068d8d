#include "sessions/run_mcp.hpp"

#include <gtest/gtest.h>

#include "common/regex.hpp"
#include "service/host_log.hpp"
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
  auto written = write_run_mcp_file(dir.path(), servers);
  ASSERT_TRUE(written) << written.error().message;
  fs::path file = *written;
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

// The reference that helper command lines carry leads back to its token
// in the table alone, and only while the token lives; the token is kept out
// of the logs for as long.
TEST(RunMcp, AReferenceLeadsToItsTokenWhileTheTokenLives) {
  RunTokenTable table;
  const std::string token = make_run_token(), other = make_run_token();
  const std::string reference = run_reference(token);
  static const RE2 shape(R"(^[A-Za-z0-9_-]{43}$)");
  EXPECT_TRUE(regex_search(shape, reference));
  EXPECT_EQ(reference, run_reference(token));
  EXPECT_NE(reference, run_reference(other));
  EXPECT_EQ(reference.find(token), std::string::npos);
  EXPECT_FALSE(table.token_of_reference(reference));
  table.insert(token, RunTokenEntry{});
  table.insert(other, RunTokenEntry{});
  EXPECT_EQ(table.token_of_reference(reference), token);
  EXPECT_FALSE(table.token_of_reference(token)) << "a token is no reference";
  EXPECT_FALSE(table.find(reference)) << "a reference is no token";
  EXPECT_EQ(redact_tokens_in_text("run " + token), "run \u2026");
  table.forget(token);
  EXPECT_FALSE(table.token_of_reference(reference));
  EXPECT_EQ(table.token_of_reference(run_reference(other)), other);
  EXPECT_EQ(redact_tokens_in_text("run " + token), "run " + token);
  table.forget(other);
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

// Claude Code's walk up the folder tree: every `.mcp.json` above the
// folder counts, the nearer one shadowing; approvals come from the user's
// settings and from the folder and each folder that held a `.mcp.json`,
// never from a folder between them that held none.
TEST(RunMcp, ProjectFilesAndApprovalsUpTheTree) {
  TempDir dir;
  fs::path config = dir / "config";
  fs::path repo = dir / "repo";
  fs::path folder = repo / "sub" / "deeper";
  for (const fs::path& f : {config, repo / ".claude", repo / "sub" / ".claude", folder / ".claude"})
    fs::create_directories(f);
  write_text(config / ".claude.json", R"({"mcpServers":{"docs":{"v":"user"},"mine":{}}})");
  write_text(repo / ".mcp.json", R"({"mcpServers":{"docs":{"v":"far"},"far":{},"offuser":{},"both":{},"idle":{}}})");
  write_text(repo / "sub" / ".mcp.json", "not json");  // counts as absent
  write_text(folder / ".mcp.json", R"({"mcpServers":{"near":{},"docs":{"v":"near"}}})");
  write_text(config / "settings.json", R"({"disabledMcpjsonServers":["offuser",7],"enabledMcpjsonServers":"both"})");
  write_text(repo / ".claude" / "settings.json", R"({"enabledMcpjsonServers":["far","both"]})");
  write_text(repo / ".claude" / "settings.local.json", R"({"disabledMcpjsonServers":["both"]})");
  // A folder on the way that held no (readable) `.mcp.json` has no say.
  write_text(repo / "sub" / ".claude" / "settings.json", R"({"enableAllProjectMcpServers":true})");
  write_text(folder / ".claude" / "settings.local.json", R"({"enabledMcpjsonServers":["near"]})");

  // Given with "." and ".." parts, which are taken as written.
  OwnMcpServers found = read_folder_mcp_servers(config.string(), (folder / "." / ".." / "deeper").string());
  EXPECT_EQ(found.names, (std::vector<std::string>{"near", "docs", "far", "offuser", "both", "idle", "mine"}));
  EXPECT_EQ(dump_compact(found.entries["docs"]), R"({"v":"near"})");
  EXPECT_EQ(found.scopes["docs"], "project");
  EXPECT_EQ(found.scopes["far"], "project");
  EXPECT_EQ(found.scopes["mine"], "user");
  EXPECT_EQ(found.awaiting_approval, (std::vector<std::string>{"docs", "idle"}));
  // Turned down wins over approved.
  EXPECT_EQ(found.switched_off, (std::vector<std::string>{"both", "offuser"}));

  // Approve-all in the folder's own local settings approves every project
  // server that is not turned down.
  write_text(folder / ".claude" / "settings.local.json", R"({"enableAllProjectMcpServers":true})");
  found = read_folder_mcp_servers(config.string(), folder.string());
  EXPECT_TRUE(found.awaiting_approval.empty());
  EXPECT_EQ(found.switched_off, (std::vector<std::string>{"both", "offuser"}));
}

// The folder's local servers are found under its `projects` key as given,
// else under its path resolved on disk; a user file that is not an object
// is no user file.
TEST(RunMcp, LocalServersUnderTheResolvedFolder) {
  TempDir dir;
  fs::path config = dir / "config";
  fs::path real = dir / "real";
  fs::create_directories(config);
  fs::create_directories(real / "inner");
  fs::create_directory_symlink(real, dir / "link");
  write_text(config / ".claude.json", R"({"mcpServers":{"s":{"v":"user"}},"projects":{")" + real.string() +
                                          R"(":{"mcpServers":{"s":{"v":"local"}}},")" + (dir / "other").string() +
                                          R"(":7}})");
  for (const fs::path& given : {real, dir / "link", dir / "link" / "inner" / ".."}) {
    SCOPED_TRACE(given.string());
    OwnMcpServers found = read_folder_mcp_servers(config.string(), given.string());
    EXPECT_EQ(found.names, std::vector<std::string>{"s"});
    EXPECT_EQ(found.scopes["s"], "local");
    EXPECT_EQ(dump_compact(found.entries["s"]), R"({"v":"local"})");
  }
  // An entry that is not an object, or no entry, leaves the user's server.
  for (const fs::path& given : {dir / "other", dir / "missing"}) {
    OwnMcpServers found = read_folder_mcp_servers(config.string(), given.string());
    EXPECT_EQ(found.scopes["s"], "user") << given;
  }
  write_text(config / ".claude.json", "[1]");
  OwnMcpServers found = read_folder_mcp_servers(config.string(), real.string());
  EXPECT_TRUE(found.names.empty());
  EXPECT_TRUE(found.awaiting_approval.empty());
  EXPECT_TRUE(found.switched_off.empty());
}

// Of Claude Code's user file only the servers are built: its own and, of
// the projects asked for (all when none are named), each one's; so too
// when its history holds half of a cut emoji.
TEST(RunMcp, TheUserFileIsReadForItsServersAlone) {
  TempDir dir;
  const fs::path file = dir / ".claude.json";
  write_text(file, R"({"numStartups":3,"mcpServers":{"u":{"command":"u","args":["a"]}},"projects":{)"
                   R"("/a":{"history":[{"display":"x\ud83d"}],"mcpServers":{"la":{"v":1}},"allowedTools":[]},)"
                   R"("/b":{"mcpServers":{"lb":{}}},"/c":7}})");
  auto all = read_claude_user_servers(file);
  ASSERT_TRUE(all.object);
  EXPECT_EQ(all.problems, std::vector<std::string>());
  EXPECT_EQ(dump_compact(*all.object), R"({"mcpServers":{"u":{"command":"u","args":["a"]}},"projects":{)"
                                       R"("/a":{"mcpServers":{"la":{"v":1}}},"/b":{"mcpServers":{"lb":{}}},"/c":7}})");
  const std::vector<std::string> folders{"/b"};
  auto one = read_claude_user_servers(file, &folders);
  ASSERT_TRUE(one.object);
  EXPECT_EQ(dump_compact(*one.object),
            R"({"mcpServers":{"u":{"command":"u","args":["a"]}},"projects":{"/b":{"mcpServers":{"lb":{}}}}})");
  auto missing = read_claude_user_servers(dir / "none.json");
  EXPECT_FALSE(missing.object);
  EXPECT_EQ(missing.problems, std::vector<std::string>());
}

// A .mcp.json or settings file past what is read of one is named in the
// problems, and its servers are not there.
TEST(RunMcp, FilesPastTheBoundAreNamed) {
  TempDir dir;
  fs::path config = dir / "config", folder = dir / "repo";
  fs::create_directories(config);
  fs::create_directories(folder / ".claude");
  write_text(folder / ".mcp.json", R"({"mcpServers":{"near":{}},"pad":")" + std::string(5u << 20, 'x') + "\"}");
  write_text(folder / ".claude" / "settings.json", "[" + std::string(5u << 20, ' ') + "]");
  OwnMcpServers found = read_folder_mcp_servers(config.string(), folder.string());
  EXPECT_TRUE(found.names.empty());
  EXPECT_EQ(found.problems, (std::vector<std::string>{
                                (folder / ".mcp.json").string() + " is not read: it is larger than 4 MiB.",
                                (folder / ".claude" / "settings.json").string() + " is not read: it is larger than 4 MiB."}));
}

}  // namespace
}  // namespace ax
