// The /api/vq/ routes of the built host over HTTP.
#include <gtest/gtest.h>

#include "common/time_text.hpp"
#include "store/session_rows.hpp"
#include "vq/vq_host_fixture.hpp"

namespace ax {
namespace {

constexpr const char* kMine = "11111111-2222-4333-8444-000000000001";
constexpr const char* kForeign = "11111111-2222-4333-8444-000000000002";
constexpr const char* kLeftTeam = "11111111-2222-4333-8444-000000000003";

Json team(const std::string& id, const std::string& name) {
  return Json{{"id", id}, {"name", name}, {"slug", id}};
}

TEST(VqOnTheHost, AccessIsCheckedBeforeAnyRoute) {
  test::VqHost h;
  {
    auto store = h.store();
    std::int64_t now = now_ms();
    create_session_record(*store, Json{{"id", kMine}, {"owner", "u-1"}, {"lastActivityAt", now}});
    create_session_record(*store, Json{{"id", kForeign}, {"owner", "u-2"}, {"lastActivityAt", now}});
    create_session_record(*store, Json{{"id", kLeftTeam},
                                       {"owner", "u-1"},
                                       {"space", team("t-old", "Old Crew")},
                                       {"lastActivityAt", now}});
  }
  h.sign_in("u-1", Json::array({team("t-now", "Now Crew")}));
  h.start();

  const std::string foreign = std::string("/api/vq/sessions/") + kForeign;
  // A foreign owner's session is not found, whatever the route (even a
  // row that does not exist).
  for (auto [method, tail] : {std::pair{"GET", ""}, std::pair{"DELETE", "/x"}, std::pair{"POST", "/messages"},
                              std::pair{"PATCH", "/connections"}}) {
    auto a = h.call(method, foreign + tail, method == std::string("GET") ? "" : "{}");
    EXPECT_EQ(a.status, 404) << method << tail;
    EXPECT_EQ(dump_compact(a.body), R"({"error":"not_found"})") << method << tail;
  }
  // The person's own session passes and reaches the table.
  auto own = h.call("DELETE", std::string("/api/vq/sessions/") + kMine + "/x", "{}");
  EXPECT_EQ(own.status, 404);
  EXPECT_EQ(dump_compact(own.body), R"({"error":"no_route"})");
  auto refused = h.call("PATCH", std::string("/api/vq/sessions/") + kMine + "/connections", "{}");
  EXPECT_EQ(refused.status, 405);
  EXPECT_EQ(dump_compact(refused.body), R"({"error":"method"})");

  // A change to a left team's session is refused, naming the team twice;
  // reading and deleting it go on.
  const std::string left = std::string("/api/vq/sessions/") + kLeftTeam;
  auto change = h.call("POST", left + "/messages", R"({"text":"hi"})");
  EXPECT_EQ(change.status, 409);
  EXPECT_EQ(change.body["error"], "former_team");
  EXPECT_EQ(change.body["message"],
            "You're no longer in Old Crew (or Old Crew no longer gives you Pelorcast): this session is read-only. "
            "Read it, or delete it when you no longer need it.");
  EXPECT_NE(h.call("DELETE", left).status, 409);
  EXPECT_NE(h.call("POST", left + "/details", "{}").status, 409);
  // An unknown session passes the check; its route answers for it.
  auto unknown = h.call("POST", "/api/vq/sessions/" + std::string(36, '-') + "/messages/x", "{}");
  EXPECT_EQ(dump_compact(unknown.body), R"({"error":"no_route"})");
}

TEST(VqOnTheHost, TheSweepRowExistsOnlyInTestModeAndSyncRowsFallThrough) {
  for (bool test_mode : {false, true}) {
    test::VqHost h;
    std::map<std::string, std::string> env;
    if (test_mode) env["PELORCAST_TEST"] = "1";
    else env["PELORCAST_TEST"] = "yes";
    h.start(env);
    auto sweep = h.call("POST", "/api/vq/sweep", "{}");
    if (test_mode) {
      EXPECT_EQ(sweep.status, 200);
      EXPECT_EQ(dump_compact(sweep.body), R"({"archived":[],"deleted":[]})");
    } else {
      EXPECT_EQ(sweep.status, 404);
      EXPECT_EQ(dump_compact(sweep.body), R"({"error":"no_route"})");
    }
    for (auto [method, path] : {std::pair{"GET", "/api/vq/sync"}, std::pair{"POST", "/api/vq/sync/now"},
                                std::pair{"GET", "/api/vq/sync/key"}}) {
      auto a = h.call(method, path, method == std::string("GET") ? "" : "{}");
      EXPECT_EQ(a.status, 404) << path;
      EXPECT_EQ(dump_compact(a.body), R"({"error":"no_route"})") << path;
    }
    // Hand-over rows wait for their component.
    auto inbox = h.call("GET", "/api/vq/handovers");
    EXPECT_EQ(inbox.status, 503);
    EXPECT_EQ(dump_compact(inbox.body), R"({"error":"starting"})");
  }
}

}  // namespace
}  // namespace ax
