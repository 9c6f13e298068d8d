// What the rest of a built host reaches through its link to another built
// host it paired with as a screen: the machine that computer keeps (its
// API and its sockets under /m/), a connector connection handed over to
// it, and the sessions key sync adopts from it.
#include <algorithm>

#include <gtest/gtest.h>

#include <boost/asio/ip/address_v4.hpp>

#include "agent/two_hosts.hpp"
#include "common/query_string.hpp"
#include "procs/listening_ports.hpp"
#include "support/fake_oauth_mcp.hpp"
#include "support/port_server.hpp"
#include "support/screen_socket.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;

constexpr const char* kDesign = "https://design.example/mcp";

std::string machine_of(test::TwoHosts& t) { return "dev-" + t.device(t.a)["id"].get<std::string>(); }

// A machine of B's list, null while B does not know it.
Json listed_machine(test::VqHost& h, const std::string& id) {
  const Json machines = h.call("GET", "/api/vq/machines").body["machines"];
  for (const Json& m : machines)
    if (m["id"] == id) return m;
  return nullptr;
}

// A's own machine reaches B as sync brings it once B holds A's sessions
// key, and B reaches it through the link: A's API, and sockets on A.
TEST(AgentLinksHost, TheMachineAnotherComputerKeepsIsReachedThroughTheLink) {
  test::TwoHosts t;
  const std::string machine = machine_of(t);
  // A's own record takes its relay host id once A has one (nobody lists
  // A's machines here), and sync brings it.
  ASSERT_NO_FATAL_FAILURE(t.pair());
  Json here;
  ASSERT_TRUE(test::poll_until([&] {
    here = listed_machine(t.b, machine);
    return here.is_object() && here["hostId"] == t.a_id;
  })) << dump_compact(here) << t.b.host->err();

  // A request: A's own handler answers it (its machine list names A).
  auto listed = t.b.call("GET", "/m/" + machine + "/api/vq/machines");
  ASSERT_EQ(listed.status, 200) << dump_compact(listed.body) << t.b.host->err();
  EXPECT_EQ(listed.body["thisMachine"], machine) << dump_compact(listed.body);

  // A socket: bytes to a port on A and back, and A's close back here.
  test::PortServer echo(boost::asio::ip::address_v4::loopback(), test::PortServer::Mode::echo);
  {
    test::ScreenSocket screen(t.b.host->port(), t.b.token, "/m/" + machine + "/ws/port/" + std::to_string(echo.port()));
    const std::string bytes("\x00\x01through the link\xff", 19);
    screen.send_binary(bytes);
    std::string got;
    while (got.size() < bytes.size()) {
      std::string more = screen.next_bytes();
      ASSERT_TRUE(screen.last_was_binary()) << more;
      got += more;
    }
    EXPECT_EQ(got, bytes);
  }
  test::PortServer bye(boost::asio::ip::address_v4::loopback(), test::PortServer::Mode::bye);
  test::ScreenSocket closing(t.b.host->port(), t.b.token, "/m/" + machine + "/ws/port/" + std::to_string(bye.port()));
  std::string said;
  for (int i = 0; i < 10 && !said.starts_with("closed"); ++i) {
    std::string m = closing.next_bytes();
    said = m.starts_with("closed") || m == "timeout" ? m : said + m;
    if (m == "timeout") break;
  }
  EXPECT_EQ(said, "closed 1000 ");
}

// The ports a process listens on, sorted.
std::vector<std::uint16_t> listening_ports_of(pid_t pid) {
  std::vector<std::uint16_t> out;
  for (const ListeningPort& l : read_proc_listeners())
    if (l.pid && *l.pid == static_cast<std::uint32_t>(pid)) out.push_back(l.port);
  std::sort(out.begin(), out.end());
  return out;
}

// What the OAuth site was asked: discovery and registrations.
std::size_t oauth_requests(const test::FakeTeamService& team) {
  std::size_t n = 0;
  for (const Json& r : team.requests()) {
    const std::string path = r.value("path", "");
    if (path.starts_with("/.well-known") || path.starts_with("/oauth")) ++n;
  }
  return n;
}

TEST(AgentLinksHost, AConnectionMadeHereForTheOtherComputerIsHandedToIt) {
  test::TwoHosts t(std::map<std::string, std::string>{{"PELORCAST_VELLICHORD_MCP", kDesign}});
  const std::string body = R"({"host":")" + t.a_id + R"(","space":"personal","product":"vellichord","resource":")" +
                           kDesign + R"(","install":"Studio"})";
  // Before the pairing B cannot reach A: refused, and nothing started
  // (no client registered at the site, no listener for the sign-in).
  const std::vector<std::uint16_t> listening = listening_ports_of(t.b.host->pid());
  ASSERT_FALSE(listening.empty());
  const std::size_t asked = oauth_requests(t.team);
  auto unreachable = t.b.call("POST", "/api/agent/connectors/connect", body);
  EXPECT_EQ(unreachable.status, 409) << dump_compact(unreachable.body);
  EXPECT_EQ(unreachable.body, (Json{{"error", "connector"}, {"message", "That computer can't be reached from here."}}));
  EXPECT_EQ(t.b.call("GET", "/api/agent/connectors/flow").body, (Json{{"flow", nullptr}}));
  EXPECT_EQ(oauth_requests(t.team), asked);
  EXPECT_EQ(listening_ports_of(t.b.host->pid()), listening);

  ASSERT_NO_FATAL_FAILURE(t.pair());
  auto started = t.b.call("POST", "/api/agent/connectors/connect", body);
  ASSERT_EQ(started.status, 200) << dump_compact(started.body);
  // Once paired, both start: the site is asked and the sign-in has its listener.
  EXPECT_GT(oauth_requests(t.team), asked);
  EXPECT_GT(listening_ports_of(t.b.host->pid()).size(), listening.size());
  auto page = test::FakeTeamService::browse(started.body["url"]);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200) << page->body;
  EXPECT_NE(page->body.find("That computer holds the connection now."), std::string::npos) << page->body;
  Json flow = t.b.call("GET", "/api/agent/connectors/flow").body["flow"];
  EXPECT_TRUE(flow.value("done", false)) << dump_compact(flow);
  Json there = t.a.call("GET", "/api/connectors?space=personal").body["connectors"];
  ASSERT_TRUE(there.is_array() && !there.empty()) << dump_compact(there);
  EXPECT_TRUE(there[0].value("connected", false)) << dump_compact(there);
  EXPECT_FALSE(std::filesystem::exists(t.b.data / "connectors" / "personal.vellichord.json"));
}

// A connect run here for A: B's loopback listener is A's way back, A
// keeps the flow and the connection, B only follows it.
TEST(AgentLinksHost, AConnectionIsConnectedForTheOtherComputerThroughThisScreen) {
  test::FakeOAuthMcp mcp;
  test::TwoHosts t;
  const std::string body = R"({"host":")" + t.a_id + R"(","space":" ","service":"mcp","name":"tracker","url":")" +
                           mcp.mcp_url() + R"(","redirectUri":"http://127.0.0.1:9999/oauth/callback"})";
  // A computer B has no link to is refused before anything starts: no
  // listener for the way back, no flow.
  const std::vector<std::uint16_t> listening = listening_ports_of(t.b.host->pid());
  ASSERT_FALSE(listening.empty());
  const Json unreachable{{"error", "connection"}, {"message", "That computer can't be reached from here."}};
  auto refused = t.b.call("POST", "/api/agent/connections/connect", body);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, unreachable);
  EXPECT_EQ(t.b.call("GET", "/api/agent/connections/flow").body, (Json{{"flow", nullptr}}));
  EXPECT_EQ(listening_ports_of(t.b.host->pid()), listening);

  ASSERT_NO_FATAL_FAILURE(t.pair());
  auto started = t.b.call("POST", "/api/agent/connections/connect", body);
  ASSERT_EQ(started.status, 200) << dump_compact(started.body) << t.b.host->err();
  const std::string url = started.body["url"];
  const std::string query = url.substr(url.find('?') + 1);
  const std::string redirect = parse_query_string(query)["redirect_uri"];
  EXPECT_NE(redirect, "http://127.0.0.1:9999/oauth/callback");
  ASSERT_TRUE(test::loopback_target(redirect)) << redirect;
  Json flow = t.b.call("GET", "/api/agent/connections/flow").body["flow"];
  // The service is what A answered (A names none), never the request's.
  EXPECT_EQ(flow, (Json{{"host", t.a_id}, {"space", "personal"}, {"service", ""}, {"flow", started.body["flow"]},
                        {"url", url}, {"waiting", true}, {"done", false}, {"error", nullptr}}));
  Json there = t.a.call("GET", "/api/connections").body["flows"];
  ASSERT_EQ(there.size(), 1u) << dump_compact(there);
  EXPECT_EQ(there[0]["id"], started.body["flow"]);

  auto page = test::browse_to_callback(url);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200) << page->body;
  EXPECT_NE(page->body.find("That computer holds the connection now"), std::string::npos) << page->body;
  flow = t.b.call("GET", "/api/agent/connections/flow").body["flow"];
  EXPECT_EQ(flow["waiting"], false);
  EXPECT_EQ(flow["done"], true);
  Json held = t.a.call("GET", "/api/connections").body["connections"];
  ASSERT_EQ(held.size(), 1u) << dump_compact(held);
  EXPECT_EQ(held[0]["status"], "connected");
  EXPECT_EQ(t.b.call("GET", "/api/connections").body["connections"], Json::array());

  // Cancelling: another computer's id leaves the flow; an empty host ends
  // it and its listener.
  auto again = t.b.call("POST", "/api/agent/connections/connect", body);
  ASSERT_EQ(again.status, 200) << dump_compact(again.body);
  const std::string again_url = again.body["url"];
  auto port = test::loopback_target(parse_query_string(again_url.substr(again_url.find('?') + 1))["redirect_uri"]);
  ASSERT_TRUE(port);
  auto other = t.b.call("POST", "/api/agent/connections/cancel", R"({"host":"another-host"})");
  EXPECT_EQ(other.body["flow"]["waiting"], true) << dump_compact(other.body);
  // A connect for a computer not linked here leaves A's flow and its
  // listener as they are, and opens none.
  const std::vector<std::uint16_t> with_flow = listening_ports_of(t.b.host->pid());
  Json elsewhere = Json::parse(body);
  elsewhere["host"] = "another-host";
  auto not_linked = t.b.call("POST", "/api/agent/connections/connect", dump_compact(elsewhere));
  EXPECT_EQ(not_linked.status, 409);
  EXPECT_EQ(not_linked.body, unreachable);
  EXPECT_EQ(t.b.call("GET", "/api/agent/connections/flow").body["flow"]["url"], again_url);
  EXPECT_EQ(listening_ports_of(t.b.host->pid()), with_flow);
  EXPECT_TRUE(test::http_request(port->first, "GET", "/favicon.ico", {}, {}, 5s));
  auto cancelled = t.b.call("POST", "/api/agent/connections/cancel", R"({"host":""})");
  EXPECT_EQ(cancelled.body, Json::parse(R"({"flow":null})"));
  EXPECT_TRUE(test::poll_until([&] { return !test::http_request(port->first, "GET", "/favicon.ico", {}, {}, 5s); }));
  auto with_host = t.b.call("POST", "/api/agent/connections/connect", body);
  ASSERT_EQ(with_host.status, 200);
  EXPECT_EQ(t.b.call("POST", "/api/agent/connections/cancel", R"({"host":")" + t.a_id + "\"}").body,
            Json::parse(R"({"flow":null})"));
  auto unknown = t.b.call("POST", "/api/agent/connections/connect", R"({"space":"personal"})");
  EXPECT_EQ(unknown.status, 400);
}

TEST(AgentLinksHost, SyncTakesTheSessionsKeyOfTheComputerPairedWith) {
  test::TwoHosts t;
  auto key_of = [](test::VqHost& h) { return h.call("GET", "/api/vq/sync/key").body; };
  const Json a_key = key_of(t.a);
  ASSERT_TRUE(a_key["key"].is_string()) << dump_compact(a_key);
  ASSERT_NE(key_of(t.b)["key"], a_key["key"]);
  ASSERT_NO_FATAL_FAILURE(t.pair());
  EXPECT_TRUE(test::poll_until([&] { return key_of(t.b)["key"] == a_key["key"]; }))
      << dump_compact(key_of(t.b)) << t.b.host->err();
  EXPECT_EQ(key_of(t.b)["user"], "user-1");
}

}  // namespace
}  // namespace ax
