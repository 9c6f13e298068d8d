// The design-system routes of the built host, Vellichord connected through
// the stand-in site's OAuth side and played by the stand-in service: the
// overview (not connected: no call; a stale guide fetched again and the
// space's notice cleared), the personal choice and its refusals, and the
// sample page; the personal choice carried to the person's other computer.
#include <gtest/gtest.h>

#include "page_routes/pages_host.hpp"
#include "page_store/page_records.hpp"
#include "remote_kit/crypto.hpp"
#include "support/fake_relay.hpp"
#include "support/fake_team_service.hpp"
#include "support/node_fake.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;

struct DesignsHost {
  test::FakeTeamService site;
  test::NodeFake vellichord{test::fakes_dir() / "vellichord" / "server.js", {"401"}};
  test::PagesHost h;

  void start() {
    h.sign_in("u-me");
    h.start({}, false,
            {{"AMBRODYN_SITE", site.url() + "/"},
             {"PELORCAST_VELLICHORD_MCP", vellichord.url() + "/mcp/"},
             {"PELORCAST_DS_RECHECK_MS", "-1"}});
  }
  void configure(const char* config) {
    test::post_fake_control(vellichord.port(), "/_fake/configure", Json::parse(config));
  }
  // Rules make chosen tools of the service fail; an empty list lifts them again.
  void modes(const char* rules) { test::post_fake_control(vellichord.port(), "/_fake/modes", Json::parse(rules)); }
  std::size_t tool_calls() {
    std::size_t n = 0;
    // Recorded requests that call no tool have a null `tool` and are left out, so the count tells
    // whether the host asked the service for anything about designs.
    for (const Json& r : test::recorded_requests(vellichord.port())) n += r["tool"].is_null() ? 0 : 1;
    return n;
  }
  void connect(const std::string& space) {
    auto started = h.call("POST", "/api/connectors/" + space + "/vellichord/connect", "{}");
    ASSERT_EQ(started.status, 200) << started.body;
    auto page = test::FakeTeamService::browse(started.body.value("url", ""));
    // `browse` can come back without a page, so that is tested before the status is read.
    ASSERT_TRUE(page && page->status == 200) << (page ? page->body : "no page");
  }
};

// Two designs that part at the kit: "abc" has a guide, CSS and an example, while "bare" has a
// guide but no files, which is why choosing it is refused later.
const char* kDesigns = R"({
  "designs": [{"id": "abc", "name": "Harbour", "space": "Studio", "latestVersion": 3},
              {"id": "bare", "name": "Bare"}],
  "guides": {"abc": {"name": "Harbour", "version": 3, "guide": "Use hb-page.", "example": "wren/example.html"},
             "bare": {"name": "Bare", "version": 1}},
  "files": {"abc": {"wren/artifact.css": ".hb{color:red}",
                    "wren/example.html": "<!doctype html><html><head><title>Ex</title></head><body><main class=\"hb-page\">Example</main></body></html>"}}})";

TEST(PageDesignsHost, OverviewChoiceAndSampleThroughTheConnectedService) {
  DesignsHost d;
  // The service has its designs before the host starts, so the empty list below comes from the
  // missing connection and not from an empty service.
  d.configure(kDesigns);
  d.start();

  // Not connected: nothing asked of the service.
  auto overview = d.h.call("GET", "/api/pages/designs?space=");
  ASSERT_EQ(overview.status, 200) << overview.body;
  // An empty `space` in the query is read as the personal space.
  EXPECT_EQ(overview.body["space"], "personal");
  EXPECT_EQ(overview.body["connected"], false);
  // Not being connected is a normal state and is not reported as an error.
  EXPECT_TRUE(overview.body["error"].is_null());
  EXPECT_EQ(overview.body["designs"], Json::array());
  EXPECT_EQ(overview.body["setting"]["kind"], "builtin");
  EXPECT_EQ(overview.body["settings"]["personal"]["kind"], "builtin");
  // Compared as text, so the order of the keys is checked along with their values.
  EXPECT_EQ(dump_compact(overview.body["builtin"]), R"({"name":"Pelorcast","version":1,"label":"Pelorcast (built-in) · v1"})");
  EXPECT_EQ(d.tool_calls(), 0u);

  // The choices refused, and the built-in one for an empty body.
  struct Refusal {
    const char* path;
    const char* body;
    int status;
    // Both texts are compared with an empty string when the answer lacks them, as the last row
    // does for its message.
    std::string error;
    std::string message;
  };
  // These rows must run before connect(): "abc" exists in the service, and its row is refused just
  // because the space has no connection yet. A missing design and an unknown kind share one
  // message. The slash in "a/b" adds a path segment, so that row finds no route instead of naming
  // a team.
  const Refusal refusals[] = {
      {"/api/pages/designs/spaces/t1", R"({"kind":"builtin"})", 409, "design_system",
       "A team's design system for pages is set by the team's admins in Vellichord (its default design system): it "
       "can't be changed here."},
      {"/api/pages/designs/spaces/personal", R"({"kind":"vellichord"})", 400, "design_system",
       "Choose Pelorcast (built-in) or a Vellichord design system."},
      {"/api/pages/designs/spaces/personal", R"({"kind":"other","design":"abc"})", 400, "design_system",
       "Choose Pelorcast (built-in) or a Vellichord design system."},
      {"/api/pages/designs/spaces/personal", R"({"kind":"vellichord","design":"abc"})", 400, "design_system",
       "Vellichord isn't connected in this space."},
      {"/api/pages/designs/spaces/a/b", "{}", 404, "not_found", ""},
  };
  for (const Refusal& r : refusals) {
    auto got = d.h.call("PUT", r.path, r.body);
    EXPECT_EQ(got.status, r.status) << r.path << " " << r.body << " " << got.body;
    EXPECT_EQ(got.body.value("error", ""), r.error) << r.path << " " << r.body;
    EXPECT_EQ(got.body.value("message", ""), r.message) << r.path << " " << r.body;
  }
  // Unlike "t1", which is taken for a team and gets 409, a space name of 81 characters is answered
  // with 404.
  auto long_space = d.h.call("PUT", "/api/pages/designs/spaces/" + std::string(81, 'a'), "{}");
  EXPECT_EQ(long_space.status, 404);
  auto builtin = d.h.call("PUT", "/api/pages/designs/spaces/personal", "");
  ASSERT_EQ(builtin.status, 200) << builtin.body;
  EXPECT_EQ(builtin.body["setting"]["kind"], "builtin");

  d.connect("personal");
  auto bare = d.h.call("PUT", "/api/pages/designs/spaces/personal", R"({"kind":"vellichord","design":"bare"})");
  // The design is listed and its guide can be read; it is the lack of CSS that rules it out, and
  // the message names it by its title, not its id.
  EXPECT_EQ(bare.status, 400) << bare.body;
  EXPECT_EQ(bare.body["message"], "\u201cBare\u201d has no artifact CSS.");
  auto chosen = d.h.call("PUT", "/api/pages/designs/spaces/personal", R"({"kind":"vellichord","design":"abc"})");
  ASSERT_EQ(chosen.status, 200) << chosen.body;
  EXPECT_EQ(chosen.body["setting"]["kind"], "vellichord");
  EXPECT_EQ(chosen.body["setting"]["name"], "Harbour");
  // The setting records the version it was chosen at, 3, which the later steps see move to 4.
  EXPECT_EQ(chosen.body["setting"]["version"], 3);
  EXPECT_EQ(chosen.body["setting"]["vellichordSpace"], nullptr);

  overview = d.h.call("GET", "/api/pages/designs");
  ASSERT_EQ(overview.status, 200);
  EXPECT_EQ(overview.body["connected"], true);
  EXPECT_EQ(overview.body["email"], "pat@example.com");
  // An ASSERT, since the lines below index into the list.
  ASSERT_EQ(overview.body["designs"].size(), 2u) << overview.body;
  EXPECT_EQ(overview.body["designs"][0]["kitVersion"], 3);
  EXPECT_EQ(overview.body["designs"][1]["read"], true);

  // The sample: the kit's example with the CSP meta and the kit inlined.
  auto sample = d.h.call("GET", "/api/pages/designs/sample");
  ASSERT_EQ(sample.status, 200) << sample.body;
  const std::string html = sample.body["html"];
  EXPECT_NE(html.find("Content-Security-Policy"), std::string::npos);
  // The rule comes from wren/artifact.css and the word "Example" from wren/example.html, so
  // finding both shows that the two files were joined into one page.
  EXPECT_NE(html.find(".hb{color:red}"), std::string::npos);
  EXPECT_NE(html.find("Example"), std::string::npos);
  EXPECT_EQ(sample.body["ds"]["label"], "Harbour (Vellichord) · v3");
  EXPECT_TRUE(sample.body["notice"].is_null());

  // The design gone: the built-in sample (its own example) with the notice,
  // which the overview shows until a newer guide is fetched.
  d.modes(R"([{"tool":"design_guide","isError":"Deleted."}])");
  // Only the guide tool fails now. The fallback to the built-in system applies to the answer; the
  // stored choice stays, as the overview further down shows.
  sample = d.h.call("GET", "/api/pages/designs/sample?space=personal");
  ASSERT_EQ(sample.status, 200);
  EXPECT_EQ(sample.body["ds"]["label"], "Pelorcast (built-in) · v1");
  const std::string gone =
      "\u201cHarbour\u201d is no longer available in Vellichord (deleted, no longer ready for pages, or you can't open "
      "it any more): new pages use Pelorcast (built-in) until you choose again in Settings \u2192 Pages.";
  EXPECT_EQ(sample.body["notice"], gone);
  // Lifted before the fresh overview, whose guide fetch would otherwise fail again and leave the
  // notice standing.
  d.modes("[]");
  d.configure(R"({"guides": {"abc": {"name": "Harbour", "version": 4, "example": "wren/example.html"}}})");
  overview = d.h.call("GET", "/api/pages/designs?fresh=1");
  ASSERT_EQ(overview.status, 200);
  EXPECT_EQ(overview.body["designs"][0]["kitVersion"], 4);
  EXPECT_TRUE(overview.body["setting"]["notice"].is_null()) << overview.body["setting"];
  // No new choice was made since the failure: the setting kept "abc" and moved from version 3 to 4
  // through the overview alone.
  EXPECT_EQ(overview.body["setting"]["version"], 4);

  // A Markdown sample for a kit without an example: the built-in rollout plan.
  d.configure(R"({"guides": {"abc": {"name": "Harbour", "version": 5}},
                  "files": {"abc": {"vellichord/artifact.css": ".plain{}"}}})");
  // The same design may be chosen again. Its kit now has its CSS in another folder than before and
  // names no example, so the sample has to bring its own content and still use the kit's CSS.
  ASSERT_EQ(d.h.call("PUT", "/api/pages/designs/spaces/personal", R"({"kind":"vellichord","design":"abc"})").status, 200);
  sample = d.h.call("GET", "/api/pages/designs/sample");
  const std::string plan = sample.body["html"];
  // On failure the first 600 characters are printed, enough to show the title without the whole
  // page.
  EXPECT_NE(plan.find("<title>Billing API: rollout plan</title>"), std::string::npos) << plan.substr(0, 600);
  EXPECT_NE(plan.find(".plain{}"), std::string::npos);
  EXPECT_NE(plan.find("Content-Security-Policy"), std::string::npos);
}

// Bodies and queries of other shapes: each answered as the routes say, the
// host unharmed, no team record made for an odd space.
TEST(PageDesignsHost, BodiesAndQueriesOfOtherShapesAnswerAsTheRoutesSay) {
  DesignsHost d;
  // Never connected in this test, so the count of tool calls at its end must still be zero.
  d.start();
  struct Row {
    const char* method;
    std::string target;
    const char* body;
    int status;
    std::string answer;  // the start of the compact body
  };
  const std::string choose = "/api/pages/designs/spaces/personal";
  const std::string refused =
      R"({"error":"design_system","message":"Choose Pelorcast (built-in) or a Vellichord design system."})";
  // Valid JSON that is not an object, such as [1,2] or a bare string, counts as an empty body and
  // picks the built-in system; an object with a `kind` or `design` of the wrong type is refused.
  // "personal.x" is not the personal space and is treated as a team. The encoded slashes in a
  // query are decoded, giving "../../x" as a plain space name.
  const Row rows[] = {
      {"PUT", choose, "[1,2]", 200, R"({"setting":{"space":"personal","kind":"builtin")"},
      {"PUT", choose, R"("vellichord")", 200, R"({"setting":{"space":"personal","kind":"builtin")"},
      {"PUT", choose, R"({"kind":5})", 400, refused},
      {"PUT", choose, R"({"kind":"vellichord","design":7})", 400, refused},
      {"PUT", choose, R"({"kind":"vellichord","design":""})", 400, refused},
      {"PUT", "/api/pages/designs/spaces/personal.x", "{}", 409, R"({"error":"design_system")"},
      {"GET", "/api/pages/designs?space=..%2F..%2Fx", "", 200, R"({"space":"../../x","connected":false,"email":null)"},
      {"GET", "/api/pages/designs/sample?space=..%2Fx&design=%00", "", 200, R"({"html":"<!doctype html>)"},
      {"GET", "/api/pages/designs/sample?design=vlch%3A", "", 200, R"({"html":"<!doctype html>)"},
  };
  for (const Row& r : rows) {
    auto got = d.h.call(r.method, r.target, r.body);
    EXPECT_EQ(got.status, r.status) << r.method << " " << r.target << " " << r.body << ": " << got.body;
    // Just the start is compared, because the rest of a sample or setting is long; an answer
    // shorter than expected fails as well.
    EXPECT_EQ(dump_compact(got.body).substr(0, r.answer.size()), r.answer) << r.method << " " << r.target << " " << r.body;
  }
  auto odd = d.h.call("GET", "/api/pages/designs/sample?space=..%2Fx");
  EXPECT_EQ(odd.body["ds"]["label"], "Pelorcast (built-in) · v1");
  EXPECT_NE(odd.body["notice"].get<std::string>().find("connect Vellichord in this space"), std::string::npos);
  // The prefix is there but no id follows it, so the request falls back to the built-in system and
  // says so.
  auto hint = d.h.call("GET", "/api/pages/designs/sample?design=vlch%3A");
  EXPECT_EQ(hint.body["notice"], "There is no design system \u201cvlch:\u201d you can use: used Pelorcast (built-in) · v1.");
  // The one entry is "personal": the odd names used above, "../x" and "personal.x" among them,
  // left no setting behind.
  EXPECT_EQ(d.h.call("GET", "/api/pages/designs").body["settings"].size(), 1u);
  EXPECT_EQ(d.tool_calls(), 0u);
}

// Mia chooses on her first computer; her second one takes the choice from
// her sync log, since it is newer than its own.
TEST(PageDesignsHost, APersonalChoiceReachesThePersonsOtherComputer) {
  // Declared before the two hosts, so it is destroyed after them and stays reachable while they
  // run.
  test::FakeRelay relay;
  relay.set_people(Json{{"t-me", "u-me"}});
  test::PagesHost first, second;
  const std::string key = remote_kit::encode_base64url(std::vector<std::uint8_t>(32, 9));
  // Both computers get the same person, token and key, and get them before they start.
  for (test::PagesHost* h : {&first, &second}) {
    h->sign_in("u-me", "t-me");
    test::put_text(h->data / "sessions-key.json", dump_compact(Json{{"sessions-key", key}}));
  }
  // Gives the second computer a different choice with the oldest possible time. Without it the
  // wait at the end would pass at once, since a space without a choice already reads as built-in.
  second.seed([](PageStore& store) {
    ASSERT_TRUE(put_page_kv(store, "ds.setting.personal", R"({"kind":"vellichord","design":"abc","at":1})").has_value());
  });
  first.start(relay.url());
  second.start(relay.url());
  auto chosen = first.call("PUT", "/api/pages/designs/spaces/personal", R"({"kind":"builtin"})");
  ASSERT_EQ(chosen.status, 200) << chosen.body;
  // Waits until the choice is in the person's log, so a failure tells whether the first computer
  // never sent it or the second never took it. Records marked deleted do not count.
  ASSERT_TRUE(test::poll_until([&] {
    for (const Json& r : relay.log("t-me"))
      if (r["id"] == "ds.personal" && !r.value("deleted", false)) return true;
    return false;
  }, 60s)) << relay.log("t-me");
  // Each round asks for a sync and then looks, as one sync need not have brought the choice in by
  // the time it is read.
  ASSERT_TRUE(test::poll_until([&] {
    second.call("POST", "/api/vq/sync/now", "{}");
    return second.call("GET", "/api/pages/designs").body["settings"]["personal"]["kind"] == "builtin";
  }, 90s)) << second.host->err();
}

}  // namespace
}  // namespace ax
