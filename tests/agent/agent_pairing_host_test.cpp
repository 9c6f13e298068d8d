// Two built hosts signed in as one person on the stand-in relay: A has
// remote access on, B pairs with it as a screen through the agent-host
// routes, is introduced, and is removed again from A.
#include <gtest/gtest.h>

#include "support/fake_relay.hpp"
#include "support/fake_team_service.hpp"
#include "vq/vq_host_fixture.hpp"

namespace ax {
namespace {

struct TwoHosts {
  test::FakeRelay relay;
  test::FakeTeamService team;
  test::VqHost a, b;
  std::string a_id;

  TwoHosts() {
    for (test::VqHost* h : {&a, &b}) {
      test::put_text(h->data / "account.json",
                     dump_compact(Json{{"token", "acct-1"}, {"user", {{"id", "user-1"}, {"email", "pat@example.com"}}}}));
      h->start({{"PELORCAST_RELAY", relay.url()}, {"AMBRODYN_SITE", team.url()}});
    }
    EXPECT_TRUE(test::poll_until([&] { return a.call("GET", "/api/relay").body.value("connected", false); }))
        << a.host->err();
    a_id = a.call("GET", "/api/relay").body["hostId"].get<std::string>();
  }
  std::string pair_path() const { return "/api/agent/hosts/" + a_id + "/pair"; }
  Json pairing() { return b.call("GET", pair_path()).body; }
  bool pairing_reaches(const std::string& status) {
    return test::poll_until([&] { return pairing().value("status", "") == status; });
  }
  Json device(test::VqHost& h) { return Json::parse(test::read_text(h.data / "device.json")); }
  Json trusted_a() {
    auto text = test::read_text(b.data / "trust.json");
    auto trust = parse_lenient(text);
    if (!trust || !(*trust)["hosts"].contains(a_id)) return nullptr;
    return (*trust)["hosts"][a_id];
  }
  // The pairing started on B, up to the code both computers show.
  std::string start_to_code() {
    auto started = b.call("POST", pair_path(), "{}");
    EXPECT_EQ(started.status, 200);
    EXPECT_EQ(started.body, (Json{{"status", "connecting"}, {"state", "connecting"}, {"code", nullptr}}));
    EXPECT_TRUE(pairing_reaches("code")) << dump_compact(pairing()) << b.host->err();
    Json pairings;
    EXPECT_TRUE(test::poll_until([&] {
      pairings = a.call("GET", "/api/relay").body["pairings"];
      return pairings.size() == 1;
    }));
    if (pairings.size() != 1) return {};
    EXPECT_EQ(pairings[0]["code"], pairing()["code"]);
    return pairings[0]["id"].get<std::string>();
  }
};

TEST(AgentPairingHost, PairsIsIntroducedAndIsRemovedAgain) {
  TwoHosts t;
  std::string request = t.start_to_code();
  ASSERT_FALSE(request.empty());
  ASSERT_EQ(t.a.call("POST", "/api/pairing/" + request + "/allow", "{}").status, 200);
  auto confirmed = t.b.call("POST", t.pair_path() + "/confirm", "{}");
  ASSERT_EQ(confirmed.status, 200);
  ASSERT_TRUE(t.pairing_reaches("done")) << dump_compact(t.pairing()) << t.b.host->err();
  EXPECT_EQ(t.pairing()["error"], nullptr);

  Json trusted = t.trusted_a();
  ASSERT_TRUE(trusted.is_object());
  EXPECT_EQ(trusted["pub"], t.device(t.a)["pub"]);
  // Introduced: A's name and platform here, B's name there.
  ASSERT_TRUE(test::poll_until([&] { return t.trusted_a().value("registered", false); })) << t.b.host->err();
  EXPECT_EQ(t.trusted_a()["name"], t.a.call("GET", "/api/relay").body["hostName"]);
  EXPECT_EQ(t.trusted_a()["platform"], "linux");
  const std::string b_id = t.device(t.b)["id"].get<std::string>();
  const Json b_name = t.b.call("GET", "/api/relay").body["hostName"];
  Json listed;
  ASSERT_TRUE(test::poll_until([&] {
    Json devices = t.a.call("GET", "/api/relay").body["devices"];
    for (const Json& d : devices)
      if (d["id"] == b_id) listed = d;
    return listed.is_object() && listed["name"] == b_name;
  })) << dump_compact(listed);

  // A removes B: B notes who did, and forgets A.
  ASSERT_EQ(t.a.call("DELETE", "/api/devices/" + b_id).status, 200);
  ASSERT_TRUE(test::poll_until([&] { return t.trusted_a().is_null(); })) << t.b.host->err();
  Json notes = Json::parse(test::read_text(t.b.data / "client" / "removed-hosts.json"));
  ASSERT_TRUE(notes.contains(t.a_id)) << dump_compact(notes);
  EXPECT_EQ(notes[t.a_id]["source"], "host");
  EXPECT_EQ(notes[t.a_id]["by"], "computer");
  EXPECT_EQ(notes[t.a_id]["pub"], t.device(t.a)["pub"]);
  // Without trust there is nothing to remove but the answer is still ok.
  auto removed = t.b.call("DELETE", "/api/agent/hosts/" + t.a_id);
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body, (Json{{"ok", true}}));
}

TEST(AgentPairingHost, FailedPairingsSayWhy) {
  TwoHosts t;
  {
    std::string request = t.start_to_code();
    ASSERT_FALSE(request.empty());
    ASSERT_EQ(t.a.call("POST", "/api/pairing/" + request + "/deny", "{}").status, 200);
    ASSERT_TRUE(t.pairing_reaches("failed"));
    EXPECT_EQ(t.pairing()["error"], "Not allowed on the computer.");
  }
  {
    t.relay.clear_events();
    ASSERT_FALSE(t.start_to_code().empty());
    auto cancelled = t.b.call("POST", t.pair_path() + "/cancel", "{}");
    EXPECT_EQ(cancelled.status, 200);
    auto gone = t.b.call("GET", t.pair_path());
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.body["error"], "no_pairing");
    ASSERT_TRUE(test::poll_until([&] { return !t.relay.events_of("client-close").empty(); }));
    EXPECT_EQ(t.relay.events_of("client-close")[0]["reason"], "pairing ended");
    EXPECT_TRUE(test::poll_until([&] { return t.a.call("GET", "/api/relay").body["pairings"].empty(); }));
  }
  {
    auto started = t.b.call("POST", "/api/agent/hosts/host-9999/pair", R"({"name":"attic"})");
    ASSERT_EQ(started.status, 200);
    ASSERT_TRUE(test::poll_until([&] {
      return t.b.call("GET", "/api/agent/hosts/host-9999/pair").body.value("status", "") == "failed";
    }));
    EXPECT_EQ(t.b.call("GET", "/api/agent/hosts/host-9999/pair").body["error"], "unknown host");
  }
  {
    ASSERT_EQ(t.a.call("PUT", "/api/relay", R"({"enabled":false})").status, 200);
    ASSERT_TRUE(test::poll_until([&] {
      for (const Json& h : t.relay.hosts())
        if (h["hostId"] == t.a_id) return !h["online"].get<bool>();
      return false;
    }));
    t.relay.set_host_name(t.a_id, "studio");
    ASSERT_EQ(t.b.call("POST", t.pair_path(), "{}").status, 200);
    ASSERT_TRUE(t.pairing_reaches("failed"));
    EXPECT_EQ(t.pairing()["error"], "studio is offline.");
  }
  struct Case {
    std::string method, path;
    int status;
    std::string error;
  } cases[] = {
      {"GET", "/api/agent/hosts/abcde/pair", 404, "no_route"},
      {"GET", "/api/agent/hosts/host.9999/pair", 404, "no_route"},
      {"PUT", "/api/agent/hosts/host-9999/pair", 404, "no_route"},
      {"POST", "/api/agent/hosts/host-8888/pair/confirm", 404, "no_pairing"},
      {"GET", "/api/agent/hosts/host-8888/pair", 404, "no_pairing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = t.b.call(c.method, c.path, c.method == "GET" ? "" : "{}");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body["error"], c.error);
  }
}

}  // namespace
}  // namespace ax
