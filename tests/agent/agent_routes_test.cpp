// The agent family's own answers, without a relay: its failures in their
// one shape, and "starting" while the agent-host registry is not there.
#include "agent/agent_routes.hpp"

#include <gtest/gtest.h>

#include "server/fake_host.hpp"

namespace ax {
namespace {

using remote_kit::LinkError;

// Status and code fall back independently of each other: a missing status becomes 502 and a
// missing code becomes "agent". So "Sign in first." with 401 and no code keeps 401 but says
// "agent", while "host_offline" without a status keeps its code and gets 502.
TEST(AgentRoutes, AFailureKeepsItsStatusAndCodeElse502Agent) {
  struct Case {
    LinkError failure;
    std::uint16_t status;
    Json body;
  } cases[] = {
      {{"The relay cannot be reached.", std::nullopt, std::nullopt}, 502,
       Json{{"error", "agent"}, {"message", "The relay cannot be reached."}}},
      {{"Nothing here.", "not_found", 404}, 404, Json{{"error", "not_found"}, {"message", "Nothing here."}}},
      {{"Sign in first.", std::nullopt, 401}, 401, Json{{"error", "agent"}, {"message", "Sign in first."}}},
      {{"It is offline.", "host_offline", std::nullopt}, 502,
       Json{{"error", "host_offline"}, {"message", "It is offline."}}},
  };
  for (const auto& c : cases) {
    ApiAnswer a = agent_failure_answer(c.failure);
    EXPECT_EQ(a.status, c.status) << c.failure.message;
    EXPECT_EQ(a.body, c.body) << c.failure.message;
  }
}

TEST(AgentRoutes, StartingUntilTheRegistryIsThere) {
  test::FakeHost host;
  // The getter returns an empty pointer, so the handler must test what it gets before using the
  // registry.
  install_agent_routes(host, [] { return std::shared_ptr<AgentHosts>(); });
  auto handler = host.api_handlers().find(ApiFamily::agent);
  ASSERT_TRUE(handler);
  // The last path is arbitrary on purpose: it too must get 503, so the registry check has to come
  // before any refusal of an unknown route.
  for (const char* path : {"/api/agent", "/api/agent/hosts", "/api/agent/anything/else"}) {
    ApiRequest request;
    request.method = "GET";
    request.path = path;
    request.body = Json::object();
    auto answer = test::run_task((*handler)(request, {}));
    ASSERT_TRUE(answer) << path;
    EXPECT_EQ(answer->status, 503) << path;
    EXPECT_EQ(answer->body, (Json{{"error", "starting"}})) << path;
  }
}

}  // namespace
}  // namespace ax
