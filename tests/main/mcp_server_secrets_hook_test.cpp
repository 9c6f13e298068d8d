// The hook the host installs for the secrets of a session's MCP servers:
// nothing while the secrets service has not started or once the host is
// stopping, the vault's answer in between, in the form a run keeps.
#include "main/mcp_server_secrets_hook.hpp"

#include <gtest/gtest.h>

#include "secrets/secrets_world.hpp"
#include "server/shared_state.hpp"
#include "store/session_record.hpp"

namespace ax {
namespace {

TEST(McpServerSecretsHook, TheVaultsAnswerOnlyWhileTheHostRuns) {
  test::SecretsWorld world;
  world.sign_in("alice");
  world.put(world.mine("DOCS", "d-1", {"*.docs.example"}));
  auto state = std::make_shared<SharedState>(StartSettings{}, "token");
  install_mcp_server_secrets_hook(state);
  std::shared_ptr<McpServerSecretsHook> hook = state->mcp_server_secrets.get();
  ASSERT_TRUE(hook && *hook);
  const Json servers = Json::parse(R"([{"name":"docs","url":"https://mcp.docs.example/","secrets":["DOCS"]},
                                       {"name":"two","url":"https://two.docs.example/","secrets":["DOCS"]},
                                       {"name":"lan","url":"http://10.0.0.7/","secrets":["DOCS"]}])");
  Session session;
  session.id = "s-1";
  session.title = "Docs";
  auto ask = [&] { return test::run_task((*hook)(secret_context_of(session), servers)); };

  EXPECT_TRUE(ask().empty()) << "the secrets service has not started";
  EXPECT_TRUE(world.contents().uses.empty());

  state->secrets.set(world.service);
  McpServerSecrets given = ask();
  EXPECT_EQ(dump_compact(mcp_secrets_run_json(given)),
            R"({"DOCS":{"value":"d-1","domains":["mcp.docs.example","two.docs.example"]}})");
  const std::vector<UseRow> uses = world.contents().uses;
  ASSERT_EQ(uses.size(), 3u);
  EXPECT_EQ(uses[0].session, "s-1");
  EXPECT_EQ(uses[0].sessionTitle, "Docs");
  EXPECT_EQ(uses[2].detail, "MCP server lan (10.0.0.7)");
  EXPECT_FALSE(uses[2].ok);

  // The hook holds the state weakly: a stopping host gives nothing.
  state.reset();
  EXPECT_TRUE(ask().empty());
  EXPECT_EQ(world.contents().uses.size(), 3u);
}

// The session's space picks the secrets it may use.
TEST(McpServerSecretsHook, TheSessionsSpaceDecides) {
  test::SecretsWorld world;
  world.sign_in("alice");
  SecretRow crew = world.mine("DOCS", "crew-1", {"*.docs.example"});
  crew.spaces = std::vector<std::string>{"t-crew"};
  world.put(crew);
  auto state = std::make_shared<SharedState>(StartSettings{}, "token");
  state->secrets.set(world.service);
  McpServerSecretsHook hook = mcp_server_secrets_hook(state);
  const Json servers = Json::parse(R"([{"name":"docs","url":"https://mcp.docs.example/","secrets":["DOCS"]}])");
  Session session;
  session.id = "s-2";
  EXPECT_TRUE(test::run_task(hook(secret_context_of(session), servers)).empty());
  session.space = SpaceRef{"t-crew", "Crew", "crew"};
  EXPECT_EQ(test::run_task(hook(secret_context_of(session), servers))["DOCS"].value, "crew-1");
}

}  // namespace
}  // namespace ax
