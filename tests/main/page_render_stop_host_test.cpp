// The host's stop ends a page render in flight through the built host: a
// team session publishes while Vellichord, connected in the team's space,
// holds back the team's design kit; the host is stopped meanwhile. The
// publish ends at once with "Pelorcast is stopping." and nothing of its
// page is in the pages store afterwards.
#include <signal.h>

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "main/tools_host.hpp"
#include "page_store/page_records.hpp"
#include "page_store/page_store.hpp"
#include "support/fake_team_service.hpp"
#include "support/host_mcp_call.hpp"
#include "support/node_fake.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;

TEST(PageRenderStopOnTheHost, ARenderInFlightEndsAtTheStopAndWritesNothing) {
  test::FakeTeamService site;
  test::NodeFake vellichord{test::fakes_dir() / "vellichord" / "server.js", {"401"}};
  test::post_fake_control(vellichord.port(), "/_fake/configure", Json::parse(R"({
    "designs": [{"id": "abc", "name": "Harbour", "team": "t1"}], "list": {"defaultDesignSystem": "abc"},
    "guides": {"abc": {"name": "Harbour", "version": 3, "guide": "Use hb-page."}}})"));
  test::ToolsHost h(Json::parse(R"([{"text":["Hi."]}])"),
                    {{"AMBRODYN_SITE", site.url() + "/"}, {"PELORCAST_VELLICHORD_MCP", vellichord.url() + "/mcp/"}},
                    Json::array({"personal", "t1"}));
  ASSERT_NO_FATAL_FAILURE(test::connect_team_vellichord(h, site));

  // The team's kit comes only after an hour.
  test::post_fake_control(vellichord.port(), "/_fake/modes",
                          Json::parse(R"([{"tool":"design_guide","delayMs":3600000}])"));
  const Json team{{"id", "t1"}, {"name", "Crew"}, {"slug", "crew"}};
  h.start_session(Json{{"agentSpace", team}, {"secretSession", {{"id", "s-t"}, {"title", "Team"}, {"space", team}}}});
  const std::string token = h.run_token();
  auto published = std::async(std::launch::async, [&] {
    return test::host_mcp_tool_call(h.host->port(), token, "page_publish",
                                    Json{{"html", "# Plan\n\nSteps."}, {"slug", "plan"}}, 60s);
  });
  auto asked_for_kit = [&] {
    auto r = test::http_request(vellichord.port(), "GET", "/_fake/requests");
    return r && r->body.find("\"design_guide\"") != std::string::npos;
  };
  ASSERT_TRUE(test::poll_until(asked_for_kit)) << h.host->err();

  h.host->signal(SIGTERM);
  ASSERT_EQ(published.wait_for(120s), std::future_status::ready);
  const Json result = published.get();
  ASSERT_TRUE(result.is_object()) << h.host->err();
  EXPECT_NE(dump_compact(result).find("Pelorcast is stopping."), std::string::npos) << result;
  ASSERT_EQ(h.host->wait_exit(30s), 0) << h.host->err();

  auto store = open_pages_store(h.dir / "data");
  ASSERT_TRUE(store.has_value());
  EXPECT_TRUE(list_pages(**store).empty());
}

}  // namespace
}  // namespace ax
