// Agent port forwards of the built host: to a computer it is paired with
// as a screen (over its link, on the stand-in relay) and to a machine
// (through its tunnel, to the scripted machine host), bytes carried both
// ways; one forward per target and port; a taken local port replaced by
// one the system chooses; a target that is not paired or not known
// refused; a machine's session told of the forwards to its machine; and,
// to a paired computer and to a machine on the loopback sshd, what follows
// a half-close comes whole.
#include <gtest/gtest.h>

#include "agent/two_hosts.hpp"
#include "support/loopback_sshd.hpp"
#include "support/port_server.hpp"
#include "support/screen_socket.hpp"
#include "vq/loopback_machine.hpp"
#include "vq/tunnelled_host.hpp"

namespace ax {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Step = test::SocketStep;

std::uint16_t local_of(const test::HostAnswer& a) { return a.body["forward"]["local"].get<std::uint16_t>(); }

// Through a forward of `h` to `target` ({"host"} or {"machine"}), a
// program that shuts its sending side gets the rest: a request answered
// only at its end, and an echo of 16 MiB.
void expect_whole_after_a_half_close(test::VqHost& h, Json target) {
  test::PortServer echo(asio::ip::address_v4::loopback(), test::PortServer::Mode::echo);
  test::PortServer at_end(asio::ip::address_v4::loopback(), test::PortServer::Mode::answer_at_end);
  auto forward_to = [&](std::uint16_t port) -> std::uint16_t {
    Json body = target;
    body["port"] = port;
    body["local"] = 0;
    auto made = h.call_json("POST", "/api/agent/forwards", body);
    EXPECT_EQ(made.status, 200) << made.body << h.host->err();
    return made.status == 200 ? local_of(made) : 0;
  };
  const std::uint16_t to_end = forward_to(at_end.port()), to_echo = forward_to(echo.port());
  ASSERT_NE(to_end, 0);
  ASSERT_NE(to_echo, 0);
  EXPECT_EQ(test::half_close_faults(to_end, to_echo), "");
  EXPECT_TRUE(test::poll_until([&] { return echo.ended() == 1 && at_end.ended() == 1; }, 30s));
  for (std::uint16_t local : {to_end, to_echo})
    EXPECT_EQ(h.call("DELETE", "/api/agent/forwards/" + std::to_string(local)).status, 200);
}

TEST(ForwardRoutesHost, AForwardToAPairedComputerCarriesBytesOverTheLink) {
  test::TwoHosts t;
  test::PortServer echo(asio::ip::address_v4::loopback(), test::PortServer::Mode::echo);
  const std::string body = dump_compact(Json{{"host", t.a_id}, {"port", echo.port()}});
  auto unpaired = t.b.ready_call("POST", "/api/agent/forwards", Json::parse(body));
  EXPECT_EQ(unpaired.status, 409) << unpaired.body;
  EXPECT_EQ(unpaired.body["error"], "forward");
  EXPECT_EQ(unpaired.body["message"], "Pair this screen with that computer first.");
  EXPECT_EQ(t.b.call("GET", "/api/agent/forwards").body, (Json{{"forwards", Json::array()}}));

  ASSERT_NO_FATAL_FAILURE(t.pair());
  auto made = t.b.call("POST", "/api/agent/forwards", body);
  ASSERT_EQ(made.status, 200) << made.body << t.b.host->err();
  // The echo server holds its port on this computer: the system chose one.
  const std::uint16_t local = local_of(made);
  EXPECT_NE(local, echo.port());
  EXPECT_EQ(made.body["forward"]["host"], t.a_id);
  EXPECT_EQ(made.body["forward"]["machine"], nullptr);
  {
    test::LocalClient client(local);
    EXPECT_EQ(client.round_trip("over the link"), "over the link");
    std::string big(300000, 'b');
    EXPECT_EQ(client.round_trip(big), big);
    // The same body again: the same forward, one record.
    auto again = t.b.call("POST", "/api/agent/forwards", body);
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body["forward"]["local"], local);
    EXPECT_EQ(again.body["forward"]["since"], made.body["forward"]["since"]);
    auto listed = t.b.call("GET", "/api/agent/forwards").body["forwards"];
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    EXPECT_EQ(listed[0]["connections"], 1);
  }

  // A local port another program holds: one the system chooses instead.
  asio::io_context io;
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::uint16_t busy = taken.local_endpoint().port();
  auto moved = t.b.call_json("POST", "/api/agent/forwards", Json{{"host", t.a_id}, {"port", 5432}, {"local", busy}});
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_NE(local_of(moved), busy);
  EXPECT_TRUE(test::takes_connections(local_of(moved)));
  EXPECT_EQ(t.b.call("GET", "/api/agent/forwards").body["forwards"].size(), 2u);

  // Removed by its local port: the port closes.
  EXPECT_EQ(t.b.call("DELETE", "/api/agent/forwards/" + std::to_string(echo.port())).status, 404);
  auto removed = t.b.call("DELETE", "/api/agent/forwards/" + std::to_string(local));
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body, (Json{{"ok", true}}));
  EXPECT_FALSE(test::takes_connections(local));
  EXPECT_EQ(t.b.call("DELETE", "/api/agent/forwards/99999").status, 404);
  EXPECT_EQ(t.b.call("GET", "/api/agent/forwards").body["forwards"].size(), 1u);

  expect_whole_after_a_half_close(t.b, Json{{"host", t.a_id}});
}

TEST(ForwardRoutesHost, AForwardToALoopbackMachineCarriesWhatFollowsAHalfClose) {
  test::LoopbackSshd sshd;
  if (!sshd.skip_reason().empty()) GTEST_SKIP() << sshd.skip_reason();
  test::VqHost h;
  const test::AddedMachine machine = test::start_with_loopback_machine(h, sshd);
  ASSERT_TRUE(machine.settled());
  // The host there reaches this computer's loopback servers: it is the same computer.
  expect_whole_after_a_half_close(h, Json{{"machine", machine.id}});
}

TEST(ForwardRoutesHost, AForwardToAMachineGoesThroughItsTunnel) {
  test::TunnelledHost t;
  ASSERT_FALSE(t.id.empty());
  t.machine.set_answer([](const std::string& line) {
    if (line.starts_with("POST /api/sessions ")) return test::http_reply(201, R"({"session":"h-1","run":null})");
    return test::machine_answer(line);
  });
  // 1.5 MiB from a port behind an older host.
  std::string reply(3u << 19, '\0');
  for (std::size_t i = 0; i < reply.size(); ++i) reply[i] = test::PortServer::flood_byte(i);
  t.machine.set_socket_script([reply](const std::string& line) -> std::vector<Step> {
    // The forward asks for each side's end on its own.
    if (line.find("/ws/port/5173?ends=1 ") != std::string::npos)
      return {{Step::Kind::receive}, {Step::Kind::binary, "pong"}};
    if (line.find("/ws/port/5174?ends=1 ") != std::string::npos) return test::older_port_steps(reply);
    if (line.find("/ws/sessions/h-1 ") != std::string::npos) return {test::ask_step("info", "machine_info")};
    return {};
  });
  auto unknown = t.h.call_json("POST", "/api/agent/forwards", Json{{"machine", "nowhere"}, {"port", 5173}});
  EXPECT_EQ(unknown.status, 409);
  EXPECT_EQ(unknown.body, (Json{{"error", "forward"}, {"message", "That machine is not known here."}}));

  auto made = t.h.call_json("POST", "/api/agent/forwards", Json{{"machine", t.id}, {"port", 5173}, {"local", 0}});
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.body["forward"]["host"], "");
  EXPECT_EQ(made.body["forward"]["machine"], t.id);
  const std::uint16_t local = local_of(made);
  test::LocalClient client(local);
  EXPECT_EQ(client.round_trip("ping"), "pong");
  EXPECT_TRUE(test::poll_until([&] {
    for (const auto& line : t.machine.socket_log())
      if (line == "/ws/port/5173?ends=1 ping") return true;
    return false;
  }));
  // A program that shuts its sending side gets an older host's whole
  // answer: the forward carries it until that host closes.
  auto older = t.h.call_json("POST", "/api/agent/forwards", Json{{"machine", t.id}, {"port", 5174}, {"local", 0}});
  ASSERT_EQ(older.status, 200) << older.body;
  const std::string got = test::LocalClient(local_of(older)).send_and_shut("GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(got.size(), reply.size());
  EXPECT_TRUE(got == reply) << got.substr(0, 80);
  EXPECT_EQ(t.h.call("DELETE", "/api/agent/forwards/" + std::to_string(local_of(older))).status, 200);

  // The machine's session asks what reaches it from the person's screen.
  auto session = t.h.call("POST", "/api/vq/sessions",
                          dump_compact(Json{{"folder", "/srv/app"}, {"text", "Serve"}, {"machineId", t.id}}));
  ASSERT_EQ(session.status, 201) << session.body;
  test::ScreenSocket screen(t.h.host->port(), t.h.token, "/ws/vq/sessions/" + session.body["session"].value("id", ""));
  Json info = t.socket_answer("info");
  EXPECT_EQ(info["result"],
            (Json{{"machineName", "Box"},
                  {"forwards", Json::array({Json{{"port", 5173},
                                                 {"onTheirScreen", "http://localhost:" + std::to_string(local)}}})}}))
      << info.dump();
}

}  // namespace
}  // namespace ax
