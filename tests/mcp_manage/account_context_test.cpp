#include "mcp_manage/account_context.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "support/node_fake.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

TEST(ParseMcpListStatus, TheFirstMatchingRuleDecides) {
  struct Case {
    std::string text;
    std::string status;
    std::optional<std::string> detail;
  };
  const std::vector<Case> cases = {
      {"✔ Connected", "connected", std::nullopt},
      {"  ✓ ok  ", "connected", std::nullopt},
      {"⚠ Needs authentication", "needs_auth", std::nullopt},
      {"✘ Failed, needs auth", "needs_auth", std::nullopt},
      {"Pending approval", "pending", std::nullopt},
      {"Rejected by you", "rejected", std::nullopt},
      {"disabled", "disabled", std::nullopt},
      {"✘ Failed to connect — timeout — after 30s", "failed", "timeout — after 30s"},
      {"✘ Failed to connect", "failed", std::nullopt},
      {"✘ Failed — key a1b2c3d4e5f6g7h8i9j0k1l2m3n4", "failed", "key ••••••"},
      {"… Still (starting)", "unknown", "Still (starting)"},
      {"⏳ (checking)", "unknown", "(checking)"},
  };
  for (const Case& c : cases) {
    McpListStatus got = parse_mcp_list_status(c.text);
    EXPECT_EQ(got.status, c.status) << c.text;
    EXPECT_EQ(got.detail, c.detail) << c.text;
  }
}

TEST(McpFolderPath, AbsoluteTextsOnly) {
  EXPECT_EQ(mcp_folder_path(Json("  /a/./b/../c ")), "/a/c");
  EXPECT_EQ(mcp_folder_path(Json("a/b")), std::nullopt);
  EXPECT_EQ(mcp_folder_path(Json(3)), std::nullopt);
  EXPECT_EQ(mcp_folder_path(Json()), std::nullopt);
}

// `claude mcp get` played by the scripted stand-in.
Json check_with(std::string_view steps, std::string name = "files") {
  test::TempDir dir;
  test::write_text(dir / "steps.json", steps);
  McpAccountContext ctx;
  ctx.claude = (test::fakes_dir() / "fake_claude.js").string();
  ctx.env = {{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
             {"FAKE_CLAUDE_SCRIPT", (dir / "steps.json").string()}};
  auto r = test::run_task(check_mcp_server(ctx, std::move(name), Json(dir.path().string())));
  if (!r) return Json{{"failure", r.error().code}};
  return *r;
}

TEST(CheckMcpServer, ReadsScopeStatusAndIssue) {
  EXPECT_EQ(check_with(R"([{"out":"files:\r\n  Scope: Local config (private to you in this project)\r\n)"
                       R"(  Status: \u001b[31m✘ Failed to connect\u001b[0m\r\n  Issue: refused at https://u:pw@h.test/\r\n"}])"),
            Json::parse(R"({"found":true,"scope":"local","status":"failed",)"
                        R"("detail":"refused at https://u:PCSTMASKED@h.test/"})"));
  EXPECT_EQ(check_with(R"([{"out":"  Scope: Elsewhere\n  Status: ✔ Connected\n"}])"),
            Json::parse(R"({"found":true,"scope":null,"status":"connected","detail":null})"));
  EXPECT_EQ(check_with(R"([{"err":"No MCP server named files found"},{"exit":1}])"),
            Json::parse(R"({"found":false,"scope":null,"status":"unknown",)"
                        R"("detail":"Claude Code has no server by that name here."})"));
  EXPECT_EQ(check_with(R"([{"signal":"SIGKILL"}])"),
            Json::parse(R"({"found":false,"scope":null,"status":"unknown","detail":null})"));
  EXPECT_EQ(check_with("[]", "my server@x.test"),
            Json::parse(R"({"found":false,"scope":null,"status":"unknown","detail":null})"));
  EXPECT_EQ(check_with("[]", "a/b"), Json::parse(R"({"failure":"bad_name"})"));
}

}  // namespace
}  // namespace ax
