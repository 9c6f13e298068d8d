// A built host signed in and connected to the stand-in relay, with the
// steps the relay tests share: pairing a stand-in screen up to its code,
// and pairing and keying one.
#pragma once

#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "support/fake_relay.hpp"
#include "support/fake_screen.hpp"
#include "support/fake_team_service.hpp"
#include "vq/vq_host_fixture.hpp"

namespace ax::test {

struct RelayedHost {
  FakeRelay relay;
  FakeTeamService team;
  VqHost h;
  std::string host_id;

  // `prepare` is given the host before it starts (files of its data
  // folder, say); `env` is added to its environment; the launcher, when
  // it names one, starts it (prlimit, say).
  explicit RelayedHost(const std::function<void(VqHost&)>& prepare = {},
                       std::map<std::string, std::string> env = {}, const HostLauncher& launcher = {}) {
    put_text(h.data / "account.json",
                   dump_compact(Json{{"token", "acct-1"}, {"user", {{"id", "user-1"}, {"email", "pat@example.com"}}}}));
    if (prepare) prepare(h);
    env.emplace("PELORCAST_RELAY", relay.url());
    env.emplace("AMBRODYN_SITE", team.url());
    h.start(std::move(env), launcher);
    EXPECT_TRUE(poll_until([&] { return h.call("GET", "/api/relay").body.value("connected", false); }))
        << h.host->err();
    host_id = relay.hosts()[0]["hostId"].get<std::string>();
  }
  Json status() { return h.call("GET", "/api/relay").body; }
  // Connects `screen` as `device` and pairs it up to the revealed code.
  Json start_pairing(FakeScreen& screen, const std::string& device, const Json& options = Json::object()) {
    screen.connect(relay.url(), host_id, device);
    return screen.pair(options);
  }
  // A paired, keyed screen.
  void pair_and_key(FakeScreen& screen, const std::string& device) {
    Json r = start_pairing(screen, device);
    ASSERT_TRUE(r.value("commitOk", false)) << dump_compact(r);
    Json st = status();
    ASSERT_EQ(st["pairings"].size(), 1u) << dump_compact(st);
    ASSERT_EQ(h.call("POST", "/api/pairing/" + st["pairings"][0]["id"].get<std::string>() + "/allow", "{}").status, 200);
    ASSERT_EQ(screen.wait("pair-ok")["op"], "pair-ok");
    ASSERT_EQ(screen.handshake(host_id)["ok"], true);
  }
};

}  // namespace ax::test
