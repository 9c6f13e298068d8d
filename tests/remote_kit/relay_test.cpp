// The relay connection task and the remote-access switch against the
// stand-in relay, on a clock the test moves.
#include "remote_kit/relay.hpp"

#include <gtest/gtest.h>

#include "relay_rig.hpp"

namespace ax::remote_kit {
namespace {

std::vector<Json> registrations(test::FakeRelay& relay) {
  std::vector<Json> out;
  for (const Json& r : relay.requests()) {
    if (r["method"] == "POST" && r["path"] == "/v1/remote/hosts") out.push_back(r);
  }
  return out;
}

bool is_ready(RemoteHost& host) { return relay_link_view(host).ready; }

std::optional<std::string> last_error(RemoteHost& host) { return relay_link_view(host).last_error; }

TEST(RelayConnection, RegistersWithTheTicketAndConnectsWithSecretAndProtocols) {
  RelayRig rig;
  auto host = rig.start();
  // Stopped at start: nothing is tried before the link is resumed.
  auto events = host->events.subscribe();
  EXPECT_EQ(rig.clock->pending().size(), 0u);
  EXPECT_TRUE(registrations(rig.relay).empty());
  resume_relay_link(*host);
  ASSERT_TRUE(eventually([&] { return is_ready(*host); }));

  auto regs = registrations(rig.relay);
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0]["bearer"], rig.ticket);
  Json registered = rig.relay.hosts()[0];
  EXPECT_EQ(registered["pk"], encode_base64url(host->key.pub));
  EXPECT_EQ(registered["owner"], "user-1");
  auto stored = host_id(*host);
  ASSERT_EQ(stored, registered["hostId"].get<std::string>());
  {
    std::lock_guard lock(host->state.mutex);
    const auto& reg = *host->state.value.registration;
    EXPECT_EQ(reg.secret.text(), registered["secret"]);
    EXPECT_EQ(reg.secret.text().size(), 43u);
    EXPECT_EQ(reg.owner, "user-1");
    EXPECT_EQ(reg.relay, rig.relay.url() + "/v1/remote");
  }
  auto upgrade = rig.relay.events_of("upgrade");
  ASSERT_EQ(upgrade.size(), 1u);
  EXPECT_EQ(upgrade[0]["path"], "/v1/remote/hosts/" + *stored + "/connect");
  EXPECT_EQ(upgrade[0]["query"], "?role=host");
  EXPECT_EQ(upgrade[0]["headers"]["x-remote-host-secret"], registered["secret"]);
  EXPECT_EQ(upgrade[0]["protocols"], (Json{"pelorcast.v1", "ticket." + rig.ticket}));
  auto ready = events.try_recv();
  ASSERT_TRUE(ready && ready->value);
  EXPECT_EQ(ready->value->kind, HostEvent::Kind::ready);
  EXPECT_EQ(ready->value->host_id, *stored);

  // The first ping goes 30 s after the socket was installed.
  EXPECT_TRUE(rig.relay.events_of("host-text").empty());
  rig.clock->advance(milliseconds(29'000));
  rig.clock->advance(milliseconds(1'000));
  ASSERT_TRUE(eventually([&] { return !rig.relay.events_of("host-text").empty(); }));
  EXPECT_EQ(rig.relay.events_of("host-text")[0]["text"], R"({"op":"ping"})");
  // A stored registration is used again: a dropped socket reconnects
  // without registering.
  rig.relay.host_drop(*stored);
  ASSERT_TRUE(eventually([&] { return last_error(*host) == "disconnected (1006)"; }));
  rig.clock->advance(*rig.clock->single_wait());
  ASSERT_TRUE(eventually([&] { return rig.relay.events_of("host-open").size() == 2; }));
  EXPECT_EQ(registrations(rig.relay).size(), 1u);
}

TEST(RelayConnection, RefusedRegistrationsAndTicketsThatSayNobody) {
  struct Case {
    Json mode;
    std::string ticket;
    std::string error;
  } cases[] = {
      {Json{{"status", 200}, {"body", Json::object()}}, "", "The relay did not register this computer (200)."},
      {Json{{"status", 401}, {"body", {{"error", "ticket expired"}}}}, "",
       "The relay did not register this computer (ticket expired)."},
      {Json{{"status", 200}, {"body", {{"hostId", 7}}}}, "", "The relay did not register this computer (200)."},
      {Json::object(), "no-dots-at-all", "The ticket does not say whose it is."},
      {Json::object(), "x.bm90IGpzb24.y", "The ticket does not say whose it is."},
  };
  for (const auto& c : cases) {
    RelayRig rig;
    if (!c.mode.empty()) {
      Json mode = c.mode;
      mode["method"] = "POST";
      mode["path"] = "^/v1/remote/hosts$";
      rig.relay.set_modes(Json::array({mode}));
    }
    if (!c.ticket.empty()) rig.set_ticket(c.ticket);
    auto host = rig.start();
    auto events = host->events.subscribe();
    resume_relay_link(*host);
    ASSERT_TRUE(eventually([&] { return last_error(*host).has_value(); })) << c.error;
    EXPECT_EQ(last_error(*host), c.error);
    // A failure waits the back-off, not the signed-out 30 s.
    EXPECT_EQ(rig.clock->single_wait(), milliseconds(1000)) << c.error;
    auto status = events.try_recv();
    ASSERT_TRUE(status && status->value);
    EXPECT_EQ(status->value->kind, HostEvent::Kind::relay_status);
    EXPECT_EQ(status->value->error, c.error);
  }
}

TEST(RelayConnection, WaitsGrowToThirtySecondsAndStartAgainAfterReady) {
  RelayRig rig;
  rig.relay.set_modes(Json::array({Json{{"method", "POST"}, {"path", "^/v1/remote/hosts$"}, {"status", 500}}}));
  auto host = rig.start();
  resume_relay_link(*host);
  std::vector<milliseconds> waits;
  for (int i = 0; i < 7; ++i) {
    auto wait = rig.clock->single_wait();
    ASSERT_TRUE(wait);
    waits.push_back(*wait);
    if (i < 6) rig.clock->advance(*wait);
  }
  EXPECT_EQ(waits, (std::vector<milliseconds>{milliseconds(1000), milliseconds(2000), milliseconds(4000),
                                             milliseconds(8000), milliseconds(16000), milliseconds(30000),
                                             milliseconds(30000)}));
  // Resuming ends a back-off wait at once.
  rig.relay.set_modes(Json::array());
  resume_relay_link(*host);
  ASSERT_TRUE(eventually([&] { return is_ready(*host); }));
  // After a socket the relay said ready on, the next wait is 1 s.
  auto id = *host_id(*host);
  rig.relay.host_close(id, 1011, "");
  ASSERT_TRUE(eventually([&] { return last_error(*host) == "disconnected (1011)"; }))
      << last_error(*host).value_or("none") << " " << dump_compact(rig.relay.events());
  EXPECT_EQ(rig.clock->single_wait(), milliseconds(1000));
  rig.clock->advance(milliseconds(1000));
  ASSERT_TRUE(eventually([&] { return is_ready(*host); }));
  // A close with a reason keeps the reason; 1000 clears the error.
  rig.relay.host_close(id, 4000, "relay restarting");
  ASSERT_TRUE(eventually([&] { return last_error(*host) == "relay restarting"; }));
  rig.clock->advance(*rig.clock->single_wait());
  ASSERT_TRUE(eventually([&] { return is_ready(*host); }));
  rig.relay.host_close(id, 1000, "");
  ASSERT_TRUE(eventually([&] { return !relay_link_view(*host).connected; }));
  EXPECT_EQ(last_error(*host), std::nullopt);
}

TEST(RelayConnection, UnknownHostIdRegistersAgain) {
  RelayRig rig;
  auto host = rig.start();
  resume_relay_link(*host);
  ASSERT_TRUE(eventually([&] { return is_ready(*host); }));
  auto first = *host_id(*host);
  rig.relay.host_close(first, 4404, "unknown host");
  rig.relay.host_forget(first);
  ASSERT_TRUE(eventually([&] { return !host_id(*host).has_value(); }));
  {
    std::lock_guard lock(host->state.mutex);
    ASSERT_TRUE(host->state.value.registration);
    EXPECT_EQ(host->state.value.registration->owner, "user-1");
  }
  // The emptied id is saved.
  ASSERT_TRUE(eventually([&] {
    auto saved = rig.store->load_state();
    return saved && *saved && (*saved)->registration && (*saved)->registration->host_id.empty();
  }));
  rig.clock->advance(*rig.clock->single_wait());
  ASSERT_TRUE(eventually([&] { return is_ready(*host); }));
  EXPECT_EQ(registrations(rig.relay).size(), 2u);
  EXPECT_NE(*host_id(*host), first);
}

TEST(RelayConnection, StoredRegistrationOfAnotherRelayOrOwnerIsReplaced) {
  struct Case {
    std::string relay;  // "" : the rig's relay
    std::string owner;
    std::string host_id;
    bool registers;
    bool screens_kept;
  } cases[] = {
      {"", "user-1", "kept-id", false, true},
      {"http://elsewhere.test/v1/remote", "user-1", "old-id", true, true},
      {"", "user-1", "", true, true},
      {"", "someone-else", "old-id", true, false},
  };
  for (const auto& c : cases) {
    RelayRig rig;
    HostState seeded;
    seeded.key = StoredKey(export_key_pair_jwk(generate_key_pair()));
    std::string relay = c.relay.empty() ? rig.relay.url() + "/v1/remote" : c.relay;
    seeded.registration = Registration{relay, c.host_id, SecretText("s"), c.owner};
    Screen screen;
    screen.id = "phone";
    screen.name = "Phone";
    screen.platform = "ios";
    screen.pub = "p";
    seeded.screens.push_back(screen);
    seeded.seen.push_back(Seen{"phone:n", 1});
    ASSERT_TRUE(rig.store->save_state(seeded));
    auto host = rig.start();
    resume_relay_link(*host);
    ASSERT_TRUE(eventually([&] { return !rig.relay.events_of("upgrade").empty(); })) << c.owner << c.relay;
    EXPECT_EQ(registrations(rig.relay).size(), c.registers ? 1u : 0u) << c.owner << c.relay;
    std::lock_guard lock(host->state.mutex);
    const auto& state = host->state.value;
    EXPECT_EQ(state.screens.size(), c.screens_kept ? 1u : 0u) << c.owner << c.relay;
    EXPECT_EQ(state.seen.size(), c.screens_kept ? 1u : 0u);
    EXPECT_EQ(state.registration->owner, "user-1");
    EXPECT_EQ(state.registration->relay, rig.relay.url() + "/v1/remote");
    // A registration kept is connected with as it is.
    if (!c.registers) {
      EXPECT_EQ(rig.relay.events_of("upgrade")[0]["path"], "/v1/remote/hosts/kept-id/connect");
    }
  }
}

TEST(RelayConnection, SignedOutWaitsThirtySecondsWithoutAnEvent) {
  RelayRig rig;
  rig.set_ticket(std::nullopt);
  auto host = rig.start();
  auto events = host->events.subscribe();
  resume_relay_link(*host);
  EXPECT_EQ(rig.clock->single_wait(), milliseconds(30000));
  rig.clock->advance(milliseconds(30000));
  EXPECT_EQ(rig.clock->single_wait(), milliseconds(30000));
  EXPECT_FALSE(events.try_recv());
  EXPECT_EQ(last_error(*host), std::nullopt);
  EXPECT_TRUE(rig.relay.requests().empty());
}

TEST(RelayConnection, SilentRelayIsBoundedByThirtySeconds) {
  RelayRig rig;
  auto host = rig.start();
  rig.relay.set_upgrade(Json{{"hang", true}});
  resume_relay_link(*host);
  ASSERT_TRUE(eventually([&] { return !rig.relay.events_of("upgrade").empty(); }));
  EXPECT_EQ(rig.clock->single_wait(), milliseconds(30000));
  rig.clock->advance(milliseconds(30000));
  ASSERT_TRUE(eventually([&] { return last_error(*host).has_value(); }));
  EXPECT_EQ(last_error(*host), "The relay cannot be reached (timed out).");
  // The upgrade refused with a status is the socket's text.
  rig.relay.set_upgrade(Json{{"status", 403}});
  rig.clock->advance(*rig.clock->single_wait());
  ASSERT_TRUE(eventually([&] { return last_error(*host) == "The relay cannot be reached (Unexpected server response: 403)."; }));
}

TEST(RemoteAccessSwitch, OffClosesStaysOffAcrossARestartAndOnTriesAtOnce) {
  RelayRig rig;
  auto host = rig.start();
  resume_relay_link(*host);
  ASSERT_TRUE(eventually([&] { return is_ready(*host); }));
  auto events = host->events.subscribe();
  auto before = relay_link_view(*host).generation;
  set_remote_access(*host, false);
  ASSERT_TRUE(eventually([&] { return !rig.relay.events_of("host-close").empty(); }));
  auto closed = rig.relay.events_of("host-close")[0];
  EXPECT_EQ(closed["code"], 1000);
  EXPECT_EQ(closed["reason"], "stopping");
  auto off = relay_link_view(*host);
  EXPECT_TRUE(off.stopped);
  EXPECT_FALSE(off.connected);
  EXPECT_FALSE(off.ready);
  EXPECT_EQ(off.generation, before + 1);
  // Off twice finds no socket and still advances the generation.
  set_remote_access(*host, false);
  EXPECT_EQ(relay_link_view(*host).generation, before + 2);
  // No attempt while off, however long it waits; the switch's own close
  // publishes nothing.
  // The connection that ended waits its 1 s, then the gate holds it.
  ASSERT_TRUE(eventually([&] { return rig.clock->pending() == std::vector<milliseconds>{milliseconds(1000)}; }));
  rig.clock->advance(milliseconds(120'000));
  ASSERT_TRUE(eventually([&] { return rig.clock->pending().empty(); }));
  rig.clock->advance(milliseconds(120'000));
  EXPECT_EQ(rig.relay.events_of("upgrade").size(), 1u);
  EXPECT_FALSE(events.try_recv());

  // A restart from the same store keeps it off, even once resumed. The
  // first host's saves are written first, as a stopping host's are: one
  // still under way could land over the second host's.
  wait_for_host_saves(*host);
  auto saved = rig.store->load_state();
  ASSERT_TRUE(saved && *saved);
  EXPECT_TRUE((*saved)->disabled);
  host.reset();
  rig.hosts.clear();
  auto again = rig.start();
  resume_relay_link(*again);
  rig.clock->advance(milliseconds(120'000));
  EXPECT_EQ(rig.relay.events_of("upgrade").size(), 1u);
  // On: it tries at once, without the clock moving.
  set_remote_access(*again, true);
  ASSERT_TRUE(eventually([&] { return is_ready(*again); }));
  wait_for_host_saves(*again);
  EXPECT_FALSE(rig.store->load_state().value()->disabled);
  EXPECT_EQ(registrations(rig.relay).size(), 1u);
}

}  // namespace
}  // namespace ax::remote_kit
