// A team space's design system through the built host: a session of the
// team publishes with the page tools while Vellichord, connected in the
// team's space through the stand-in site's OAuth side, cannot give the
// team's kit (the built-in kit and the stored notice, which the designs
// overview shows) and then can (the kit inlined, the notice gone).
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "main/tools_host.hpp"
#include "support/fake_team_service.hpp"
#include "support/node_fake.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;

TEST(PageDesignsOnTheHost, ATeamsPagesGetItsKitOrTheBuiltInOneWithTheNotice) {
  test::FakeTeamService site;
  test::NodeFake vellichord{test::fakes_dir() / "vellichord" / "server.js", {"401"}};
  test::post_fake_control(vellichord.port(), "/_fake/configure", Json::parse(R"({
    "designs": [{"id": "abc", "name": "Harbour", "team": "t1"}], "list": {"defaultDesignSystem": "abc"},
    "guides": {"abc": {"name": "Harbour", "version": 3, "guide": "Use hb-page.", "example": "wren/example.html"}},
    "files": {"abc": {"wren/artifact.css": ".hb{color:red}", "wren/example.html": "<main class=\"hb-page\">x</main>"}}})"));
  test::ToolsHost h(Json::parse(R"([{"text":["Hi."]}])"),
                    {{"AMBRODYN_SITE", site.url() + "/"}, {"PELORCAST_VELLICHORD_MCP", vellichord.url() + "/mcp/"}},
                    Json::array({"personal", "t1"}));
  ASSERT_NO_FATAL_FAILURE(test::connect_team_vellichord(h, site));

  test::post_fake_control(vellichord.port(), "/_fake/modes", Json::parse(R"([{"tool":"design_guide","status":404}])"));
  const Json team{{"id", "t1"}, {"name", "Crew"}, {"slug", "crew"}};
  h.start_session(Json{{"agentSpace", team}, {"secretSession", {{"id", "s-t"}, {"title", "Team"}, {"space", team}}}});
  const std::string notice =
      "\u201cHarbour\u201d, this team's design system in Vellichord, could not be had (Vellichord answered 404): new "
      "pages use Pelorcast (built-in) until it can.";
  Json first = h.tool_call("page_publish", Json{{"html", "# Plan\n\nSteps."}, {"slug", "plan"}});
  std::string text = first["content"][0]["text"];
  EXPECT_NE(text.find("Design system: Pelorcast (built-in) · v1."), std::string::npos) << text;
  EXPECT_NE(text.find("Note: " + notice), std::string::npos) << text;
  auto [seen, overview] = h.call("GET", "/api/pages/designs?space=t1");
  ASSERT_EQ(seen, 200) << overview;
  EXPECT_EQ(overview["connected"], true);
  EXPECT_EQ(overview["setting"]["setBy"], "admins");
  EXPECT_EQ(overview["setting"]["notice"]["text"], notice) << overview["setting"];
  EXPECT_EQ(overview["settings"]["t1"]["design"], "abc");

  // The service gives the kit again: the next version has it inlined.
  test::post_fake_control(vellichord.port(), "/_fake/modes", Json::array());
  Json second = h.tool_call("page_publish", Json{{"html", "# Plan\n\nMore steps."}, {"slug", "plan"}, {"base", 1}});
  text = second["content"][0]["text"];
  EXPECT_NE(text.find("Design system: Harbour (Vellichord) · v3."), std::string::npos) << text;
  EXPECT_EQ(text.find("Note:"), std::string::npos) << text;
  std::tie(seen, overview) = h.call("GET", "/api/pages/designs?space=t1");
  EXPECT_TRUE(overview["setting"]["notice"].is_null()) << overview["setting"];
  auto [listed, pages] = h.call("GET", "/api/pages?space=t1");
  ASSERT_EQ(listed, 200) << pages;
  ASSERT_FALSE(pages["pages"].empty()) << pages;
  const std::string id = pages["pages"][0]["id"];
  auto [got, version] = h.call("GET", "/api/pages/" + id + "/versions/2/html");
  ASSERT_EQ(got, 200) << version;
  const std::string html = version["html"];
  EXPECT_NE(html.find(".hb{color:red}"), std::string::npos);
  EXPECT_NE(html.find("class=\"hb-page pq-md\""), std::string::npos) << html.substr(0, 2000);

  // The guide a session reads is the team's kit.
  Json guide = h.tool_call("page_guide", Json::object());
  text = guide["content"][0]["text"];
  EXPECT_NE(text.find("Design system: Harbour (Vellichord) · v3"), std::string::npos) << text.substr(0, 400);
}

}  // namespace
}  // namespace ax
