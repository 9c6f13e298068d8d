// The agent-host routes of built hosts on the stand-in relay: what B shows
// of the person's computers as it pairs with A, A changes its key or its
// registration, drops B, or B removes A.
#include <gtest/gtest.h>

#include "agent/two_hosts.hpp"
#include "remote_kit/crypto.hpp"

namespace ax {
namespace {

namespace rk = remote_kit;

// The decode result is dereferenced unchecked, so the text must be valid base64url. The tests pass
// only keys a host reported, never the broken one they plant on the relay.
std::string groups_of(const std::string& key_text) { return rk::fingerprint_groups(*rk::decode_base64url(key_text)); }

// One answer of the list route, kept as a snapshot: later changes on the relay or on B show only
// in a new list(). The status is dropped, so tests of refusals call the route themselves.
struct Listed {
  Json body;
  // Null when the id is not listed, which is why a test that depends on the entry first asserts
  // is_object().
  Json host(const std::string& id) const {
    for (const Json& h : body["hosts"])
      if (h["id"] == id) return h;
    return nullptr;
  }
};

// The base starts both hosts before these members are initialised, so they can already ask them.
// a_pub is read once from A itself and stays its real key while the tests make the relay list
// others.
struct Computers : test::TwoHosts {
  std::string a_pub = device(a)["pub"].get<std::string>();
  std::string b_id = b.call("GET", "/api/agent").body["device"]["id"].get<std::string>();
  Listed list() { return Listed{b.call("GET", "/api/agent/hosts").body}; }
  // Read from B's disk rather than through a route, so it shows what is stored: an object keyed by
  // host id.
  Json trust_hosts() { return Json::parse(test::read_text(b.data / "trust.json"))["hosts"]; }
};

TEST(AgentRoutesHost, TheComputersOfThePersonAsThisScreenKnowsThem) {
  Computers t;
  ASSERT_TRUE(test::poll_until([&] { return t.b.call("GET", "/api/relay").body.value("connected", false); }));
  // B goes by two ids: this host id as a computer in the list, and its device id as a screen.
  // Mixing them up makes the lookups below miss.
  const std::string b_host = t.b.call("GET", "/api/relay").body["hostId"].get<std::string>();
  const Json b_device = t.device(t.b);

  auto agent = t.b.call("GET", "/api/agent");
  ASSERT_EQ(agent.status, 200);
  EXPECT_EQ(agent.body["device"]["id"], b_device["id"]);
  EXPECT_EQ(agent.body["device"]["fingerprint"], groups_of(b_device["pub"].get<std::string>()));
  EXPECT_EQ(agent.body["device"]["fingerprintDigits"].get<std::string>().size(), 12u);
  EXPECT_EQ(agent.body["relay"], t.relay.url());
  EXPECT_EQ(agent.body["mount"], t.relay.url() + "/v1/remote");
  EXPECT_EQ(agent.body["signedIn"], true);
  EXPECT_EQ(agent.body["selfHostId"], b_host);

  // Not paired yet; an older device of the person published beside them.
  auto phone = test::http_request(t.relay.port(), "PUT", "/v1/me/devices/phone-1",
                                  dump_compact(Json{{"name", "Phone"}, {"platform", "ios"},
                                                    {"pk", rk::encode_base64url(rk::generate_key_pair().pub)}}),
                                  "Authorization: Bearer acct-1\r\n");
  ASSERT_TRUE(phone && phone->status == 200);
  // Three means the phone and at least two other devices. The legacy list below must hold the
  // phone alone, so it also shows that the others are left out.
  ASSERT_TRUE(test::poll_until([&] { return t.relay.devices().size() >= 3; })) << dump_compact(t.relay.devices());
  Listed before = t.list();
  ASSERT_TRUE(before.host(t.a_id).is_object()) << dump_compact(before.body);
  EXPECT_EQ(before.host(t.a_id)["paired"], false);
  EXPECT_EQ(before.host(t.a_id)["online"], true);
  EXPECT_EQ(before.host(t.a_id)["fingerprint"], groups_of(t.a_pub));
  EXPECT_EQ(before.host(t.a_id)["self"], false);
  EXPECT_EQ(before.host(b_host)["self"], true);
  EXPECT_EQ(before.body["legacy"],
            Json::array({Json{{"id", "phone-1"}, {"name", "Phone"}, {"platform", "ios"}, {"online", false},
                              {"lastSeen", nullptr}}}));
  EXPECT_EQ(before.body["user"], (Json{{"id", "user-1"}}));

  t.pair();
  Listed paired = t.list();
  const Json a = paired.host(t.a_id);
  EXPECT_EQ(a["paired"], true);
  EXPECT_EQ(a["keyChanged"], false);
  EXPECT_EQ(a["name"], t.trusted_a()["name"]);
  EXPECT_EQ(a["platform"], "linux");
  EXPECT_EQ(a["fingerprintDigits"], rk::fingerprint_digits(*rk::decode_base64url(t.a_pub)));
  EXPECT_EQ(a["pairing"], "done");
  EXPECT_EQ(a["removed"], nullptr);

  // The relay lists another key for A; then one that is not base64url.
  t.relay.set_host_key(t.a_id, rk::encode_base64url(rk::generate_key_pair().pub));
  // A differing key is flagged but does not end the pairing: the entry stays paired in the next
  // answer.
  EXPECT_EQ(t.list().host(t.a_id)["keyChanged"], true);
  EXPECT_EQ(t.list().host(t.a_id)["paired"], true);
  t.relay.set_host_key(t.a_id, "not a key!");
  // A key that does not decode gives empty fingerprints, and the list still answers with the
  // entry.
  EXPECT_EQ(t.list().host(t.a_id)["fingerprint"], "");
  EXPECT_EQ(t.list().host(t.a_id)["fingerprintDigits"], "");
  // The real key goes back because the steps below expect a_pub under whichever id holds the
  // record.
  t.relay.set_host_key(t.a_id, t.a_pub);

  // A listed id that is not a host id's form never receives the record.
  t.relay.set_modes(Json::array({Json{{"path", "^/v1/remote/me$"},
                                      {"status", 200},
                                      {"body", {{"hosts", Json::array({Json{{"id", "x/../../y"}, {"pk", t.a_pub}}})}}}}}));
  // This entry carries A's real key while A's own id is missing from the answer, just the state in
  // which a record moves further down. Only the form of the id keeps it in place.
  EXPECT_EQ(t.list().host("x/../../y")["paired"], false);
  EXPECT_TRUE(t.trust_hosts().contains(t.a_id));
  EXPECT_EQ(t.trust_hosts().size(), 1u);
  t.relay.set_modes(Json::array());

  // A registered again under a new id: nothing moves while the old id is
  // listed; once it is gone the record moves and the old link closes.
  const std::string moved = t.relay.clone_host(t.a_id);
  Listed both = t.list();
  EXPECT_EQ(both.host(moved)["paired"], false);
  EXPECT_TRUE(t.trust_hosts().contains(t.a_id));
  // Earlier closes are cleared so that the one awaited at the end comes from this move.
  t.relay.clear_events();
  t.relay.host_forget(t.a_id);
  // This request brings the move about: its own answer already shows the new id as paired, and
  // trust.json is checked without polling.
  Listed after = t.list();
  EXPECT_EQ(after.host(moved)["paired"], true);
  EXPECT_EQ(after.host(moved)["keyChanged"], false);
  EXPECT_FALSE(t.trust_hosts().contains(t.a_id));
  EXPECT_EQ(t.trust_hosts()[moved]["pub"], t.a_pub);
  // The close reaches the relay on its own time, so it is polled for, unlike the record.
  EXPECT_TRUE(test::poll_until([&] {
    for (const Json& e : t.relay.events_of("client-close"))
      if (e["hostId"] == t.a_id) return true;
    return false;
  })) << dump_compact(t.relay.events());
}

TEST(AgentRoutesHost, ARemovedScreenSeesWhoRemovedIt) {
  Computers t;
  t.pair();
  ASSERT_EQ(t.a.call("DELETE", "/api/devices/" + t.b_id).status, 200);
  // The removal was asked of A and has to reach B first, hence the wait.
  ASSERT_TRUE(test::poll_until([&] { return t.trusted_a().is_null(); }));
  Json a = t.list().host(t.a_id);
  EXPECT_EQ(a["paired"], false);
  ASSERT_TRUE(a["removed"].is_object()) << dump_compact(a);
  EXPECT_EQ(a["removed"]["by"], "computer");
  EXPECT_EQ(a["removed"]["source"], "host");
  EXPECT_TRUE(a["removed"]["at"].is_number_integer());
  // The entry still has a name although B's trust record of A is gone.
  EXPECT_FALSE(a["name"].is_null());
  // Paired again: the note is gone.
  t.pair();
  EXPECT_EQ(t.list().host(t.a_id)["removed"], nullptr);
  // A search of the raw text, so the id may not remain anywhere in the file, as a key or inside a
  // value.
  EXPECT_FALSE(test::read_text(t.b.data / "client" / "removed-hosts.json").contains(t.a_id));
}

TEST(AgentRoutesHost, RemovingAComputerOnlineAndOffline) {
  Computers t;
  t.pair();
  // Asks A anew on each call, so it serves to wait both for B to appear and for B to go.
  auto listed_on_a = [&] {
    const Json devices = t.a.call("GET", "/api/relay").body["devices"];
    for (const Json& d : devices)
      if (d["id"] == t.b_id) return true;
    return false;
  };
  // Without this wait the check for B's absence could pass before A had ever listed it, proving
  // nothing about the removal.
  ASSERT_TRUE(test::poll_until(listed_on_a));
  auto removed = t.b.call("DELETE", "/api/agent/hosts/" + t.a_id);
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body, (Json{{"ok", true}}));
  // B's own record is gone by the time the answer arrives; A's side follows later and is polled.
  EXPECT_TRUE(t.trusted_a().is_null());
  EXPECT_TRUE(test::poll_until([&] { return !listed_on_a(); }));

  // Paired again, then A goes offline: the removal still answers ok and
  // the record goes here.
  t.pair();
  ASSERT_EQ(t.a.call("PUT", "/api/relay", R"({"enabled":false})").status, 200);
  // The default of true makes an entry without the field count as online, so the wait ends only on
  // an explicit false.
  ASSERT_TRUE(test::poll_until([&] { return t.list().host(t.a_id).value("online", true) == false; }));
  removed = t.b.call("DELETE", "/api/agent/hosts/" + t.a_id);
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body, (Json{{"ok", true}}));
  EXPECT_TRUE(t.trusted_a().is_null());
}

TEST(AgentRoutesHost, FailuresOfTheListAndThePairingRoutes) {
  Computers t;
  struct Case {
    std::string name;
    Json modes;
    int status;
    std::string error, message;
  } cases[] = {
      {"relay refuses the token", Json::array({Json{{"path", "^/v1/remote/me$"}, {"status", 401}}}), 401, "relay",
       "The relay did not answer."},
      {"relay fails", Json::array({Json{{"path", "^/v1/remote/me$"}, {"status", 500}}}), 502, "relay",
       "The relay did not answer."},
      {"not JSON", Json::array({Json{{"path", "^/v1/remote/me$"}, {"status", 200}, {"nonJson", true}}}), 502, "relay",
       "The relay did not answer."},
      {"relay away", Json::array({Json{{"path", "^/v1/remote/me$"}, {"drop", true}}}), 502, "agent",
       "The relay cannot be reached."},
  };
  // A 401 from the relay is passed on as 401, while its 500 and a 200 that is not JSON both become
  // 502. A dropped connection is also 502 but with error "agent" and its own message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    t.relay.set_modes(c.modes);
    auto r = t.b.call("GET", "/api/agent/hosts");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, (Json{{"error", c.error}, {"message", c.message}}));
  }
  // The devices request failing leaves the legacy list empty.
  t.relay.set_modes(Json::array({Json{{"path", "^/v1/me$"}, {"status", 500}}}));
  // The failing pattern is anchored to /v1/me, so /v1/remote/me still answers and the list itself
  // succeeds.
  auto listed = t.b.call("GET", "/api/agent/hosts");
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body["legacy"], Json::array());
  t.relay.set_modes(Json::array());

  // A pairing whose relay socket hangs stays "connecting", confirmed or not.
  t.relay.set_upgrade(Json{{"hang", true}});
  // The body is an array, not an object, and the pairing starts all the same.
  ASSERT_EQ(t.b.call("POST", t.pair_path(), R"([1])").status, 200);
  auto confirmed = t.b.call("POST", t.pair_path() + "/confirm", "{}");
  EXPECT_EQ(confirmed.status, 200);
  EXPECT_EQ(confirmed.body["status"], "connecting");
  EXPECT_EQ(t.list().host(t.a_id)["pairing"], "connecting");
  // PUT is answered on the pairing path itself but not on its confirm step.
  EXPECT_EQ(t.b.call("PUT", t.pair_path() + "/confirm", "{}").body["error"], "no_route");
  EXPECT_EQ(t.b.call("POST", t.pair_path() + "/cancel", "{}").status, 200);
  EXPECT_EQ(t.b.call("GET", t.pair_path()).status, 404);
  t.relay.set_upgrade(Json::object());

  // Signed out: the list needs the person, the information says so.
  std::filesystem::remove(t.b.data / "account.json");
  // The host keeps running, so the missing account file counts from the next request on, without a
  // restart.
  auto out = t.b.call("GET", "/api/agent/hosts");
  EXPECT_EQ(out.status, 401);
  EXPECT_EQ(out.body, (Json{{"error", "agent"}, {"message", "Sign in to reach your other computers."}}));
  EXPECT_EQ(t.b.call("GET", "/api/agent").body["signedIn"], false);
  EXPECT_EQ(t.b.call("GET", "/api/agent/shared").body, (Json{{"shared", Json::array()}, {"signedIn", false}}));
}

TEST(AgentRoutesHost, TheSharedListPublishesThisComputer) {
  test::FakeRelay relay;
  test::FakeTeamService team;
  // Publishing a device fails at first, so the relay's list stays empty until the test lifts this.
  relay.set_modes(Json::array({Json{{"method", "PUT"}, {"path", "^/v1/me/devices/"}, {"status", 500}}}));
  test::VqHost h;
  test::put_text(h.data / "account.json",
                 dump_compact(Json{{"token", "acct-1"}, {"user", {{"id", "user-1"}, {"email", "pat@example.com"}}}}));
  h.start({{"PELORCAST_RELAY", relay.url()}, {"AMBRODYN_SITE", team.url()}});
  auto tried = [&] {
    for (const Json& r : relay.requests())
      if (r["method"] == "PUT" && r["status"] == 500) return true;
    return false;
  };
  // The failed attempt must have happened before the failure is lifted; otherwise that attempt
  // could succeed and hide whether the shared route publishes.
  ASSERT_TRUE(test::poll_until(tried));
  EXPECT_TRUE(relay.devices().empty());
  relay.set_modes(Json::array());
  // Signed in, the answer has no signedIn field, unlike the signed-out one above.
  EXPECT_EQ(h.call("GET", "/api/agent/shared").body, (Json{{"shared", Json::array()}})) << h.host->err();
  const std::string id = Json::parse(test::read_text(h.data / "device.json"))["id"].get<std::string>();
  // Publishing may finish after the answer, so it is polled; the size is tested first because the
  // list may still be empty.
  EXPECT_TRUE(test::poll_until([&] { return relay.devices().size() == 1 && relay.devices()[0]["id"] == id; }));
}

}  // namespace
}  // namespace ax
