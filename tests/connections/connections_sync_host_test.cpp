// Two built hosts of one person on the stand-in relay: a connection added
// on one computer reaches the other through the person's log, and so do
// its later changes and its disconnection.
#include <gtest/gtest.h>

#include "support/fake_relay.hpp"
#include "vq/vq_host_fixture.hpp"

namespace ax {
namespace {

using test::VqHost;

std::optional<Json> listed(VqHost& h, const std::string& id) {
  auto list = h.call("GET", "/api/connections");
  for (const Json& c : list.body.value("connections", Json::array()))
    if (c.value("id", "") == id) return c;
  return std::nullopt;
}

// The other computer's copy once its sync brought the record in and
// `ready` holds for it.
std::optional<Json> synced(VqHost& h, const std::string& id, const std::function<bool(const Json&)>& ready) {
  std::optional<Json> got;
  test::poll_until([&] {
    (void)h.call("POST", "/api/vq/sync/now", "{}");
    got = listed(h, id);
    return got && ready(*got);
  });
  return got;
}

class TwoComputers : public ::testing::Test {
 protected:
  void SetUp() override {
    std::map<std::string, std::string> env{{"PELORCAST_RELAY", relay.url()}};
    for (VqHost* h : {&a, &b}) {
      std::filesystem::create_directories(h->data);
      h->sign_in("u-1");
    }
    a.start(env);
    // B takes A's sessions key, as a paired computer does.
    auto key = a.call("GET", "/api/vq/sync/key");
    ASSERT_EQ(key.status, 200) << key.body;
    test::write_text(b.data / "sessions-key.json", dump_compact(Json{{"sessions-key", key.body["key"]}}));
    b.start(env);
    ASSERT_TRUE(test::poll_until([&] { return a.call("GET", "/api/connections").status == 200; }));
  }
  test::FakeRelay relay;
  VqHost a, b;
};

TEST_F(TwoComputers, AnAddedConnectionReachesTheOtherComputer) {
  auto added = a.call("POST", "/api/connections/personal/add",
                      R"({"service":"mcp","name":"srv","url":"https://mcp.example.com/mcp","label":"Mine",)"
                      R"("headers":{"Authorization":"Bearer {{secret:TOKEN}}"}})");
  ASSERT_EQ(added.status, 200) << added.body;
  const std::string id = added.body["connection"]["id"];
  auto copy = synced(b, id, [](const Json&) { return true; });
  ASSERT_TRUE(copy) << b.host->err();
  EXPECT_EQ((*copy)["name"], "srv");
  EXPECT_EQ((*copy)["label"], "Mine");
  EXPECT_EQ((*copy)["auth"], "header");
  EXPECT_EQ((*copy)["secrets"], Json::parse(R"(["TOKEN"])"));
  EXPECT_EQ((*copy)["url"], "https://mcp.example.com/mcp");
}

TEST_F(TwoComputers, AChangeAndADisconnectReachTheOtherComputer) {
  auto added = a.call("POST", "/api/connections/personal/add",
                      R"({"service":"api","name":"stripe","secret":"STRIPE_KEY","domains":["api.stripe.com"]})");
  ASSERT_EQ(added.status, 200) << added.body;
  const std::string id = added.body["connection"]["id"];
  const std::string path = "/api/connections/personal/" + id;
  ASSERT_TRUE(synced(b, id, [](const Json&) { return true; }));

  auto changed = a.call("PATCH", path, R"({"label":"  Payments  ","defaultOn":false,"readOnly":true})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.body["connection"]["label"], "Payments");
  EXPECT_EQ(changed.body["connection"]["defaultOn"], false);
  EXPECT_EQ(changed.body["connection"]["readOnly"], false);  // the service has no read-only mode
  auto copy = synced(b, id, [](const Json& c) { return c["label"] == "Payments"; });
  ASSERT_TRUE(copy);
  EXPECT_EQ((*copy)["defaultOn"], false);

  // Another space's or an unknown connection is not there; the methods.
  auto other = a.call("PATCH", "/api/connections/team-1/" + id, R"({"label":"x"})");
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.body, Json::parse(R"({"error":"no_connection","message":"There is no such connection in this space."})"));
  EXPECT_EQ(a.call("POST", path, "{}").status, 405);
  EXPECT_EQ(a.call("PATCH", path + "/disconnect", "{}").status, 405);

  auto gone = a.call("POST", path + "/disconnect", "{}");
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(gone.body, Json::parse(R"({"ok":true})"));
  EXPECT_FALSE(listed(a, id));
  EXPECT_TRUE(test::poll_until([&] {
    (void)b.call("POST", "/api/vq/sync/now", "{}");
    return !listed(b, id);
  })) << b.host->err();
  auto again = a.call("POST", path + "/disconnect", "{}");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body["error"], "no_connection");
}

}  // namespace
}  // namespace ax
