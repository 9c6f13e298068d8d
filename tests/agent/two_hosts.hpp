// Two built hosts signed in as one person on the stand-in relay: A with
// remote access on, B ready to pair with it as a screen through the
// agent-host routes. `env` is given to both. A may start signed out and
// sign in later (`sign_in_and_restart_a`), or B start when the test says.
#pragma once

#include <csignal>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "support/fake_relay.hpp"
#include "support/fake_team_service.hpp"
#include "vq/vq_host_fixture.hpp"

namespace ax::test {

struct TwoHosts {
  FakeRelay relay;
  FakeTeamService team;
  VqHost a, b;
  std::string a_id;

  std::map<std::string, std::string> env;

  explicit TwoHosts(std::map<std::string, std::string> more = {}) : env(with_peers(std::move(more))) {
    for (VqHost* h : {&a, &b}) {
      sign_in(*h);
      h->start(env);
    }
    wait_for_a_on_the_relay();
  }
  // A starts with nobody signed in, and so without a relay host.
  struct ASignsInLater {};
  TwoHosts(ASignsInLater, std::map<std::string, std::string> more) : env(with_peers(std::move(more))) {
    a.start(env);
    sign_in(b);
    b.start(env);
  }
  // A starts, on the relay; B, signed in, waits for the test to start it.
  struct BStartsLater {};
  TwoHosts(BStartsLater, std::map<std::string, std::string> more) : env(with_peers(std::move(more))) {
    sign_in(a);
    a.start(env);
    wait_for_a_on_the_relay();
    sign_in(b);
  }
  std::map<std::string, std::string> with_peers(std::map<std::string, std::string> more) {
    more.emplace("PELORCAST_RELAY", relay.url());
    more.emplace("AMBRODYN_SITE", team.url());
    // The account token stands for the person the tickets name.
    relay.set_people(Json{{"acct-1", "user-1"}});
    return more;
  }
  void wait_for_a_on_the_relay() {
    EXPECT_TRUE(poll_until([&] { return a.call("GET", "/api/relay").body.value("connected", false); }))
        << a.host->err();
    a_id = a.call("GET", "/api/relay").body["hostId"].get<std::string>();
  }
  static void sign_in(VqHost& h) {
    put_text(h.data / "account.json",
             dump_compact(Json{{"token", "acct-1"}, {"user", {{"id", "user-1"}, {"email", "pat@example.com"}}}}));
  }
  // A (stopped first when it runs) signed in and started on its data
  // folder, until it is on the relay.
  void sign_in_and_restart_a() {
    if (a.host) {
      a.host->signal(SIGTERM);
      EXPECT_TRUE(a.host->wait_exit(std::chrono::seconds(60)).has_value()) << a.host->err();
    }
    sign_in(a);
    a.start(env);
    wait_for_a_on_the_relay();
  }
  std::string pair_path() const { return "/api/agent/hosts/" + a_id + "/pair"; }
  Json pairing() { return b.call("GET", pair_path()).body; }
  bool pairing_reaches(const std::string& status) {
    return poll_until([&] { return pairing().value("status", "") == status; });
  }
  Json device(VqHost& h) { return Json::parse(read_text(h.data / "device.json")); }
  Json trusted_a() {
    auto text = read_text(b.data / "trust.json");
    auto trust = parse_lenient(text);
    if (!trust || !(*trust)["hosts"].contains(a_id)) return nullptr;
    return (*trust)["hosts"][a_id];
  }
  // The pairing started on B, up to the code both computers show.
  std::string start_to_code() {
    auto started = b.call("POST", pair_path(), "{}");
    EXPECT_EQ(started.status, 200);
    // The answer is the attempt's status when it is read: "connecting" right
    // after the start, or already "code" when A answered that fast.
    if (started.body.value("status", "") == "code") {
      EXPECT_EQ(started.body["state"], "code") << started.body;
      EXPECT_TRUE(started.body["code"].is_string()) << started.body;
    } else {
      EXPECT_EQ(started.body, (Json{{"status", "connecting"}, {"state", "connecting"}, {"code", nullptr}}));
    }
    EXPECT_TRUE(pairing_reaches("code")) << dump_compact(pairing()) << b.host->err();
    Json pairings;
    EXPECT_TRUE(poll_until([&] {
      pairings = a.call("GET", "/api/relay").body["pairings"];
      return pairings.size() == 1;
    }));
    if (pairings.size() != 1) return {};
    EXPECT_EQ(pairings[0]["code"], pairing()["code"]);
    return pairings[0]["id"].get<std::string>();
  }
  // B paired with A and introduced.
  void pair() {
    std::string request = start_to_code();
    ASSERT_FALSE(request.empty());
    ASSERT_EQ(a.call("POST", "/api/pairing/" + request + "/allow", "{}").status, 200);
    ASSERT_EQ(b.call("POST", pair_path() + "/confirm", "{}").status, 200);
    ASSERT_TRUE(pairing_reaches("done")) << dump_compact(pairing()) << b.host->err();
    ASSERT_TRUE(poll_until([&] { return trusted_a().is_object() && trusted_a().value("registered", false); }));
  }
};

}  // namespace ax::test
