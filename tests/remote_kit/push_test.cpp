// Pushes through the relay on the library alone: the relay socket is an
// in-memory queue the test reads, and its answers are handed to the relay
// session as the connection task would.
#include <gtest/gtest.h>

#include "remote_kit/push.hpp"
#include "remote_kit/relay.hpp"
#include "support/io_threads.hpp"

namespace ax::remote_kit {
namespace {

using test::IoThreads;

Screen screen(std::string id, std::optional<std::string> platform) {
  Screen s;
  s.id = std::move(id);
  s.name = s.id;
  if (platform) s.push = PushRegistration{*platform, *platform == "relay" ? "" : "tok-" + s.id, false};
  return s;
}

struct PushRig {
  IoThreads io;
  std::shared_ptr<RemoteHost> host;
  std::shared_ptr<SocketQueue> relay;
  SocketReceiver sent;

  explicit PushRig(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    RemoteHostConfig c;
    c.store = std::make_shared<MemoryStore>();
    c.push_timeout = timeout;
    host = *start_remote_host(std::move(c));
    host->executor = io.executor();
    relay = std::make_shared<SocketQueue>(io.executor());
    sent = SocketReceiver(relay);
    std::lock_guard lock(host->link.mutex);
    host->link.value.sender = SocketSender(relay);
    host->link.value.ready = true;
  }
  std::future<KitResult<PushOutcome>> push(std::vector<Screen> screens) {
    return io.start(push_to_screens(host, "remote.paired", "phone-new", std::move(screens)));
  }
  Json next_request() {
    auto m = io.run(sent.next());
    return m ? Json::parse(m->data) : Json();
  }
  void answer(const Json& message) { run_remote_host_session(*host, message); }
};

TEST(Push, NoTargetSendsNothingAndAnUnreadyRelayRefuses) {
  PushRig r;
  auto none = r.push({screen("a", std::nullopt)}).get();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->ok.empty() && none->failed.empty() && none->gone.empty());
  EXPECT_FALSE(r.sent.try_take());
  r.host->link.value.ready = false;
  EXPECT_EQ(r.push({screen("a", "apns")}).get().error(), "not connected to the relay");
}

TEST(Push, AnswersReachTheirWaitersByRefInAnyOrder) {
  PushRig r;
  auto first = r.push({screen("a", "apns"), screen("b", std::nullopt)});
  Json one = r.next_request();
  auto second = r.push({screen("c", "fcm")});
  Json two = r.next_request();
  EXPECT_EQ(one, (Json{{"op", "push"}, {"ref", 1}, {"kind", "remote.paired"}, {"id", "phone-new"},
                       {"targets", {{{"screen", "a"}, {"platform", "apns"}, {"token", "tok-a"}, {"sandbox", false}}}}}));
  EXPECT_EQ(two["ref"], 2);
  r.answer(Json{{"op", "push-result"}, {"ref", 2}, {"results", {{{"screen", "c"}, {"ok", true}}}}});
  r.answer(Json{{"op", "push-result"}, {"ref", 1}, {"error", "no such app"}});
  EXPECT_EQ(second.get()->ok, std::vector<std::string>{"c"});
  EXPECT_EQ(first.get().error(), "no such app");
}

TEST(Push, ResultsAreReadInOrderAndGoneRegistrationsClearedButTheRelaysKept) {
  PushRig r;
  r.host->state.value.screens = {screen("a", "apns"), screen("b", "apns"), screen("r", "relay")};
  auto pushed = r.push(r.host->state.value.screens);
  Json request = r.next_request();
  r.answer(Json{{"op", "push-result"},
                {"ref", request["ref"]},
                {"results",
                 {{{"screen", "a"}, {"ok", true}},
                  {{"screen", "b"}, {"gone", true}},
                  {{"screen", "c"}, {"reason", "expired"}},
                  {{"screen", "d"}},
                  5,
                  {{"screen", "r"}, {"gone", true}, {"reason", nullptr}}}}});
  auto outcome = pushed.get();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->ok, std::vector<std::string>{"a"});
  EXPECT_EQ(outcome->gone, (std::vector<std::string>{"b", "r"}));
  EXPECT_EQ(outcome->failed, (std::vector<std::pair<std::string, std::string>>{
                                 {"b", "failed"}, {"c", "expired"}, {"d", "failed"}, {"", "failed"}, {"r", "null"}}));
  // The cleared registrations are saved by the host's writer: read the
  // store once it has written.
  wait_for_host_saves(*r.host);
  auto saved = r.host->config.store->load_state();
  ASSERT_TRUE(saved && *saved);
  const auto& screens = (**saved).screens;
  ASSERT_EQ(screens.size(), 3u);
  EXPECT_TRUE(screens[0].push.has_value());
  EXPECT_FALSE(screens[1].push.has_value());
  EXPECT_TRUE(screens[2].push.has_value());
}

TEST(Push, AWaitEndsAtItsTimeOutOrWhenTheRelayLinkStops) {
  {
    PushRig r(std::chrono::milliseconds(200));
    auto pushed = r.push({screen("a", "apns")});
    Json request = r.next_request();
    EXPECT_EQ(pushed.get().error(), "the relay did not answer");
    r.answer(Json{{"op", "push-result"}, {"ref", request["ref"]}, {"results", Json::array()}});  // late: ignored
    EXPECT_TRUE(r.host->link.value.push_waiters.empty());
  }
  PushRig r;
  auto pushed = r.push({screen("a", "apns")});
  (void)r.next_request();
  stop_relay_link(*r.host);
  EXPECT_EQ(pushed.get().error(), "the relay connection closed");
}

}  // namespace
}  // namespace ax::remote_kit
