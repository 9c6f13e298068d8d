#include "mcp_manage/account_context.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "models/key_store.hpp"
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

// The accounts of a space as the host lists them: the personal space has
// the usual login and an added account with a folder of its own; a team
// has its team account.
struct RunAccountWorld {
  test::TempDir dir;
  bool claude_here = true;

  McpRouteDeps deps() {
    ModelsStore store = make_models_store(dir.path(), FileKeyStore{dir / "model-keys.json"});
    std::string added_folder = (dir / "added").string();
    store.claude_accounts = [added_folder](const std::optional<SpaceTeam>& team) {
      if (team) return usual_login_only(team);
      ModelProfile added;
      added.id = "acct:added";
      added.label = "Work";
      added.config_dir = added_folder;
      return std::vector<ModelProfile>{builtin_profile(), added};
    };
    ClaudeProbeDeps d;
    d.claude_path_setting = [] { return std::optional<std::string>(); };
    d.profiles = [] { return std::vector<ClaudeProfile>(); };
    d.has_profile_key = [](std::string) -> Task<bool> { co_return false; };
    d.child_env = [](std::string, ClaudeProfile) -> Task<ChildEnv> { co_return ChildEnv{}; };
    d.search = [this](std::optional<std::string>) -> Task<std::optional<ClaudeLocation>> {
      if (!claude_here) co_return std::nullopt;
      co_return ClaudeLocation{"/usr/bin/true", "path"};
    };
    return McpRouteDeps{store, std::make_shared<ClaudeProbeState>(d), TeamLookups{}, dir.path()};
  }

  std::expected<McpAccountContext, RouteFailure> resolve(Json body, bool fallback) {
    ApiRequest request;
    request.method = "GET";
    request.body = std::move(body);
    McpRouteDeps d = deps();
    return fallback ? test::run_task(resolve_run_account_or_usual(request, d))
                    : test::run_task(resolve_mcp_account_context(request, d));
  }
};

TEST(ResolveRunAccountOrUsual, AnAccountTheSpaceLacksRunsOnTheUsualLogin) {
  struct Case {
    Json body;
    std::string id, label;
    std::optional<std::string> config_dir;
  };
  RunAccountWorld world;
  const std::string added = (world.dir / "added").string();
  const std::vector<Case> cases = {
      {Json::object(), "claude", "Usual login", std::nullopt},
      {Json{{"profile", "acct:added"}}, "acct:added", "Work", added},
      {Json{{"profile", "acct:gone"}}, "claude", "Usual login", std::nullopt},
      // A team's request for an account of the personal space: still the
      // usual login, never the team's account.
      {Json{{"space", "team1"}, {"spaceName", "Team One"}, {"profile", "acct:added"}}, "claude", "Usual login",
       std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = world.resolve(c.body, true);
    ASSERT_TRUE(got) << dump_compact(c.body) << ": " << got.error().code;
    EXPECT_EQ(got->account_id, c.id) << dump_compact(c.body);
    EXPECT_EQ(got->label, c.label) << dump_compact(c.body);
    EXPECT_EQ(got->config_dir, c.config_dir) << dump_compact(c.body);
    EXPECT_EQ(got->claude, "/usr/bin/true");
    auto folder = got->env.find("CLAUDE_CONFIG_DIR");
    if (c.config_dir) {
      EXPECT_TRUE(folder != got->env.end() && folder->second == *c.config_dir) << dump_compact(c.body);
    }
  }
  // Without the fallback the missing account is refused.
  auto refused = world.resolve(Json{{"profile", "acct:gone"}}, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "no_account");
  EXPECT_EQ(refused.error().status, 404);
}

TEST(ResolveRunAccountOrUsual, NoClaudeIsRefusedWithOrWithoutTheFallback) {
  RunAccountWorld world;
  world.claude_here = false;
  for (const Json& body : {Json::object(), Json{{"profile", "acct:gone"}}}) {
    auto got = world.resolve(body, true);
    ASSERT_FALSE(got) << dump_compact(body);
    EXPECT_EQ(got.error().status, 409);
    EXPECT_EQ(got.error().code, "claude_not_found");
    EXPECT_EQ(got.error().message,
              "Claude Code wasn't found on this computer. Install it, or set its path in Settings → Models.");
  }
}

}  // namespace
}  // namespace ax
