// The agent port-forward routes on a registry whose connector reaches a
// second, running host over loopback: bodies read, one forward per target
// and port, the local port and its fallback, removal by local port, a
// refused target, the answers while the host starts; and the forwards a
// machine's session is told of.
#include "forwards/forward_routes.hpp"

#include <future>
#include <set>

#include <gtest/gtest.h>

#include "pipe/port_forward.hpp"
#include "support/host_connector.hpp"
#include "support/io_threads.hpp"
#include "support/port_server.hpp"
#include "support/running_host.hpp"

namespace ax {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Calls the routes directly, without an HTTP server in front. Each forward goes through the
// connector to the second host, whose loopback is also this computer's, so the echo server is both
// the remote end and a holder of its port number here. Members are destroyed in reverse order, so
// the registry goes before the threads and the host it uses.
struct RoutesRig {
  test::RunningHost second;
  test::PortServer echo{asio::ip::address_v4::loopback(), test::PortServer::Mode::echo};
  test::IoThreads io;
  std::shared_ptr<test::HostConnector> connector;
  std::shared_ptr<ForwardRegistry> forwards;

  RoutesRig() {
    // An empty token means that the second host did not start. EXPECT is used because the ASSERT
    // macros return from the function and cannot stand in a constructor.
    EXPECT_FALSE(second.token.empty()) << second.host->err();
    connector = std::make_shared<test::HostConnector>(second.host->port(), second.token);
    forwards = std::make_shared<ForwardRegistry>(io.executor(), connector);
  }
  // Runs before any member is destroyed, so the forwards stop while the threads and the second
  // host are still there.
  ~RoutesRig() { forwards->stop_all(); }

  // Captures are the parts a router would take out of the path, so the caller has to supply them.
  // With ready false the route gets no registry, which stands for a host that is still starting.
  ApiAnswer call(std::string method, std::string path, Json body = Json::object(),
                 std::vector<std::string> captures = {}, bool ready = true) {
    ApiRequest request;
    request.method = std::move(method);
    request.path = std::move(path);
    request.body = std::move(body);
    // Blocks until the route has answered, so the local request outlives its use.
    return io.run(route_port_forwards(ready ? forwards : nullptr, request, captures));
  }
  ApiAnswer post(Json body) { return call("POST", "/api/agent/forwards", std::move(body)); }
  ApiAnswer remove(const std::string& local) {
    return call("DELETE", "/api/agent/forwards/" + local, Json::object(), {local});
  }
  Json list() { return call("GET", "/api/agent/forwards").body["forwards"]; }
};

std::uint16_t local_of(const ApiAnswer& a) { return a.body["forward"]["local"].get<std::uint16_t>(); }

TEST(ForwardRoutes, BodiesThatAreNoForward) {
  RoutesRig rig;
  // Ports 0 and 65536 lie just outside the valid range of 1 to 65535. An empty host together with
  // a null machine counts as no target.
  const Json bad[] = {
      Json{{"port", 8080}},
      Json{{"host", "h1"}, {"port", 0}},
      Json{{"host", "h1"}, {"port", 65536}},
      Json{{"host", "h1"}, {"port", 80.5}},
      Json{{"host", "h1"}, {"port", "80"}},
      Json{{"host", ""}, {"machine", nullptr}, {"port", 80}},
      Json{{"host", 5}, {"port", 80}},
      Json::array({Json{{"host", "h1"}, {"port", 80}}}),
  };
  for (const Json& body : bad) {
    auto a = rig.post(body);
    EXPECT_EQ(a.status, 400) << body.dump();
    EXPECT_EQ(a.body, (Json{{"error", "bad_request"}})) << body.dump();
  }
  // None of the refused bodies left a forward behind.
  EXPECT_EQ(rig.list(), Json::array());
}

TEST(ForwardRoutes, OneForwardPerTargetAndPortCarryingBytes) {
  RoutesRig rig;
  // The echo server holds its own port here: the forward falls back to
  // one the system chooses.
  auto first = rig.post(Json{{"host", "h1"}, {"port", rig.echo.port()}});
  ASSERT_EQ(first.status, 200) << first.body.dump();
  const std::uint16_t local = local_of(first);
  EXPECT_NE(local, rig.echo.port());
  EXPECT_EQ(first.body["forward"]["host"], "h1");
  EXPECT_EQ(first.body["forward"]["machine"], nullptr);
  EXPECT_EQ(first.body["forward"]["port"], rig.echo.port());
  // The client stays connected to the end of the test, which is why the list shows one connection
  // further down.
  test::LocalClient client(local);
  EXPECT_EQ(client.round_trip("through the forward"), "through the forward");

  auto again = rig.post(Json{{"host", "h1"}, {"port", rig.echo.port()}, {"local", 0}});
  EXPECT_EQ(again.status, 200);
  // The local port is not part of what identifies a forward: asking for any free port still
  // answers with the one in use, and the unchanged "since" shows that it was not made anew.
  EXPECT_EQ(local_of(again), local);
  EXPECT_EQ(again.body["forward"]["since"], first.body["forward"]["since"]);
  ASSERT_EQ(rig.list().size(), 1u);
  EXPECT_EQ(rig.list()[0]["connections"], 1);

  // Another host, or a machine (which wins over the host text), is
  // another forward.
  auto machine = rig.post(Json{{"host", "h1"}, {"machine", "box"}, {"port", rig.echo.port()}});
  ASSERT_EQ(machine.status, 200);
  // The host text is dropped once a machine is given, so it comes back empty.
  EXPECT_EQ(machine.body["forward"]["host"], "");
  EXPECT_EQ(machine.body["forward"]["machine"], "box");
  EXPECT_NE(local_of(machine), local);
  ASSERT_EQ(rig.post(Json{{"host", "h2"}, {"port", rig.echo.port()}}).status, 200);
  std::vector<std::string> order;
  for (const Json& f : rig.list()) order.push_back(f["host"].get<std::string>() + "/" + f["machine"].dump());
  // The list keeps the order of creation; sorted by host, the machine's forward with its empty
  // host would come first.
  EXPECT_EQ(order, (std::vector<std::string>{"h1/null", "/\"box\"", "h2/null"}));
}

TEST(ForwardRoutes, TheSameBodyAtOnceMakesOneForward) {
  RoutesRig rig;
  // The vector has its full size from the start, so no request moves in memory while a route
  // started on an earlier one is running.
  std::vector<ApiRequest> requests(8);
  std::vector<std::future<ApiAnswer>> answers;
  for (ApiRequest& r : requests) {
    r.method = "POST";
    r.path = "/api/agent/forwards";
    r.body = Json{{"host", "h1"}, {"port", rig.echo.port()}, {"local", 0}};
    // All eight are started before the first answer is awaited, so they can overlap while the
    // forward is still being made.
    answers.push_back(rig.io.start(route_port_forwards(rig.forwards, r, {})));
  }
  std::set<Json> locals;
  for (auto& a : answers) {
    ApiAnswer answer = a.get();
    ASSERT_EQ(answer.status, 200) << answer.body.dump();
    locals.insert(answer.body["forward"]["local"]);
  }
  // Each answer must name the same local port. The list is checked as well, since a spare forward
  // could exist without being named in an answer.
  EXPECT_EQ(locals.size(), 1u);
  ASSERT_EQ(rig.list().size(), 1u);
  test::LocalClient client(rig.list()[0]["local"].get<std::uint16_t>());
  EXPECT_EQ(client.round_trip("one"), "one");
}

TEST(ForwardRoutes, TheLocalPortAskedFor) {
  RoutesRig rig;
  const std::uint16_t free_port = test::unused_port();
  asio::io_context io;
  // Port 0 lets the system choose, and the open acceptor then holds that port until the test ends.
  // The io_context never has to run for this.
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::uint16_t busy = taken.local_endpoint().port();
  // None asked: the remote port.
  auto same = rig.post(Json{{"host", "a"}, {"port", free_port}});
  ASSERT_EQ(same.status, 200) << same.body.dump();
  // Nothing listens on the remote port, yet the forward is made and its local side takes
  // connections.
  EXPECT_EQ(local_of(same), free_port);
  EXPECT_TRUE(test::takes_connections(free_port));
  // Taken by another program: a port the system chooses, which "local" tells.
  auto moved = rig.post(Json{{"host", "b"}, {"port", 5432}, {"local", busy}});
  ASSERT_EQ(moved.status, 200) << moved.body.dump();
  EXPECT_NE(local_of(moved), busy);
  EXPECT_NE(local_of(moved), 0);
  EXPECT_TRUE(test::takes_connections(local_of(moved)));
  // A number that is no port asks for any free one; a text is no number.
  for (const Json& local : {Json(0), Json(80.5), Json(-1), Json(70000)}) {
    // Each value gets a host of its own, such as "c0" and "c80.5". With one shared host, the later
    // posts would be answered with the first forward and prove nothing.
    auto a = rig.post(Json{{"host", "c" + local.dump()}, {"port", 6000}, {"local", local}});
    ASSERT_EQ(a.status, 200) << local.dump();
    EXPECT_NE(local_of(a), 0) << local.dump();
  }
  const std::uint16_t text_port = test::unused_port();
  auto text = rig.post(Json{{"host", "d"}, {"port", text_port}, {"local", "1234"}});
  // The text "1234" is treated as if no local port had been asked for, so the remote port number
  // is used.
  EXPECT_EQ(local_of(text), text_port);
}

TEST(ForwardRoutes, RemovedByItsLocalPort) {
  RoutesRig rig;
  // The echo server holds this number here, so the forward's local port is sure to differ from it.
  const std::uint16_t remote = rig.echo.port();
  auto made = rig.post(Json{{"host", "h1"}, {"port", remote}, {"local", 0}});
  ASSERT_EQ(made.status, 200);
  const std::uint16_t local = local_of(made);
  test::LocalClient open(local);
  EXPECT_EQ(open.round_trip("open"), "open");
  // The remote port names no forward; five digits above 65535 none either.
  for (const std::string& port : {std::to_string(remote), std::string("99999"), std::string("0")}) {
    auto a = rig.remove(port);
    EXPECT_EQ(a.status, 404) << port;
    EXPECT_EQ(a.body, (Json{{"error", "not_found"}})) << port;
  }
  auto removed = rig.remove(std::to_string(local));
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body, (Json{{"ok", true}}));
  EXPECT_EQ(rig.list(), Json::array());
  EXPECT_FALSE(test::takes_connections(local));
  // Its open connection is cut.
  EXPECT_TRUE(open.closed_by_peer());
  // A second removal finds nothing, as the forward left the registry with the first.
  EXPECT_EQ(rig.remove(std::to_string(local)).status, 404);
}

TEST(ForwardRoutes, ARefusedTargetAndTheAnswersWhileStarting) {
  RoutesRig rig;
  // The connector's words reach the caller unchanged as the message of a 409.
  rig.connector->set_refusal("Pair this screen with that computer first.");
  auto refused = rig.post(Json{{"host", "h1"}, {"port", 8080}});
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, (Json{{"error", "forward"}, {"message", "Pair this screen with that computer first."}}));
  // A refused target leaves no entry, so a later post for it starts afresh.
  EXPECT_EQ(rig.list(), Json::array());

  // Without a registry only making a forward answers 503. Listing gives an empty list and removing
  // gives 404, as on a host that has no forwards yet.
  auto starting = rig.call("POST", "/api/agent/forwards", Json{{"host", "h1"}, {"port", 8080}}, {}, false);
  EXPECT_EQ(starting.status, 503);
  EXPECT_EQ(starting.body, (Json{{"error", "starting"}}));
  auto listed = rig.call("GET", "/api/agent/forwards", Json::object(), {}, false);
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body, (Json{{"forwards", Json::array()}}));
  auto removed = rig.call("DELETE", "/api/agent/forwards/8080", Json::object(), {"8080"}, false);
  EXPECT_EQ(removed.status, 404);
  EXPECT_EQ(removed.body, (Json{{"error", "not_found"}}));
}

TEST(ForwardRoutes, TheForwardsAMachinesSessionIsToldOf) {
  // A mix of two forwards to "box", one to another machine and one to a host, so each case below
  // has entries it must leave out.
  const Json forwards = Json::array({
      Json{{"host", ""}, {"machine", "box"}, {"port", 5173}, {"local", 41000}},
      Json{{"host", "h1"}, {"machine", nullptr}, {"port", 8080}, {"local", 8080}},
      Json{{"host", ""}, {"machine", "other"}, {"port", 22}, {"local", 2222}},
      Json{{"host", ""}, {"machine", "box"}, {"port", 3000}, {"local", 3001}},
  });
  struct Case {
    std::string machine;
    Json entries;
  } cases[] = {
      {"box", Json::array({Json{{"port", 5173}, {"onTheirScreen", "http://localhost:41000"}},
                           Json{{"port", 3000}, {"onTheirScreen", "http://localhost:3001"}}})},
      {"dev-me", Json::array({Json{{"port", 8080}, {"onTheirScreen", "http://localhost:8080"}}})},
      {"nobody", Json::array()},
  };
  for (const auto& c : cases) EXPECT_EQ(machine_forward_entries(forwards, c.machine, "dev-me"), c.entries) << c.machine;
  // An object in place of the list gives no entries and no error.
  EXPECT_EQ(machine_forward_entries(Json::object(), "box", "dev-me"), Json::array());
}

}  // namespace
}  // namespace ax
