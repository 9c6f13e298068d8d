// The built host's stop as the peers it is linked to see it: the other
// computer this one is a screen of hears it leave with "bye", and the
// stream of a machine's session that a screen followed here is closed with
// its close frame, not cut by the end of the process.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/two_hosts.hpp"
#include "support/screen_socket.hpp"
#include "support/test_support.hpp"
#include "vq/tunnelled_host.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;
using Step = test::SocketStep;

TEST(StopHostOnTheHost, TheOtherComputerThisOneIsAScreenOfHearsItLeave) {
  test::TwoHosts t;
  ASSERT_NO_FATAL_FAILURE(t.pair());
  // B's link to A carries a request, so it is open when B stops.
  const std::string machine = "dev-" + t.device(t.a)["id"].get<std::string>();
  ASSERT_TRUE(test::poll_until([&] { return t.b.call("GET", "/m/" + machine + "/api/host").status == 200; }))
      << t.b.host->err();
  t.b.host->signal(SIGTERM);
  ASSERT_EQ(t.b.host->wait_exit(60s), 0) << t.b.host->err();
  auto said_bye = [&] {
    for (const Json& e : t.relay.events_of("client-close"))
      if (e["hostId"] == t.a_id && e["code"] == 1000 && e["reason"] == "bye") return true;
    return false;
  };
  EXPECT_TRUE(test::poll_until(said_bye, 30s)) << dump_compact(t.relay.events_of("client-close"));
}

TEST(StopHostOnTheHost, TheStreamOfAMachinesSessionAScreenFollowsIsClosed) {
  test::TunnelledHost t;
  ASSERT_FALSE(t.id.empty());
  t.machine.set_answer(test::machine_answer_making_h1);
  // The session's stream says one thing, then reads until its peer ends.
  t.machine.set_socket_script([](const std::string& line) -> std::vector<Step> {
    if (line.find("/ws/sessions/h-1 ") == std::string::npos) return {};
    return {{Step::Kind::send, R"({"t":"state","state":"idle"})"}};
  });
  auto made = t.h.call("POST", "/api/vq/sessions",
                       dump_compact(Json{{"folder", "/srv/app"}, {"text", "Watch the box"}, {"machineId", t.id}}));
  ASSERT_EQ(made.status, 201) << made.body;
  test::ScreenSocket screen(t.h.host->port(), t.h.token, "/ws/vq/sessions/" + made.body["session"].value("id", ""));
  bool reachable = false;
  for (Json m; !reachable && (m = screen.next(60s)).is_object();)
    reachable = m == Json{{"t", "machine"}, {"reachable", true}};
  ASSERT_TRUE(reachable);

  t.h.host->signal(SIGTERM);
  ASSERT_EQ(t.h.host->wait_exit(60s), 0) << t.h.host->err();
  std::vector<std::string> ends;
  auto ended = [&] {
    ends.clear();
    for (const auto& line : t.machine.socket_log())
      if (line.starts_with("/ws/sessions/h-1 closed") || line.starts_with("/ws/sessions/h-1 ended")) ends.push_back(line);
    return !ends.empty();
  };
  ASSERT_TRUE(test::poll_until(ended, 30s));
  EXPECT_EQ(ends, std::vector<std::string>{"/ws/sessions/h-1 closed 1000 "});
}

}  // namespace
}  // namespace ax
