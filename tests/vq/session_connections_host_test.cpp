// The person's own connections reaching a session through the built host:
// a header connection whose secret the vault keeps and an API connection,
// added through the routes; a session runs on a machine reached through
// its tunnel; the run it starts there is handed the header connection with
// its secret filled in, and the session's "connector_token" and
// "connections_list" asks come back answered from the vault.
#include <gtest/gtest.h>

#include "support/screen_socket.hpp"
#include "vq/tunnelled_host.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;
using Step = test::SocketStep;

TEST(SessionConnectionsOnTheHost, ARunGetsThePersonsOwnConnections) {
  test::TunnelledHost t({}, [](test::VqHost& h) { h.sign_in("user-1"); });
  ASSERT_FALSE(t.id.empty());
  auto ready = [&](std::string_view method, std::string target, const Json& body) {
    return t.h.ready_call(method, std::move(target), body);
  };
  auto [secret, header] =
      t.h.add_tracker_connection("https://mcp.example.com/mcp", "tracker-secret-0123456789", "mcp.example.com");
  ASSERT_EQ(header.status, 200);
  const std::string tracker = header.body["connection"]["id"];
  auto api = ready("POST", "/api/connections/personal/add",
                   Json{{"service", "api"}, {"name", "gh-api"}, {"secret", "GH_TOKEN"},
                        {"domains", Json::array({"api.github.com"})}});
  ASSERT_EQ(api.status, 200) << api.body;

  t.machine.set_answer([](const std::string& line) {
    if (line.starts_with("POST /api/sessions ")) return test::http_reply(201, R"({"session":"h-1","run":null})");
    return test::machine_answer(line);
  });
  t.machine.set_socket_script([](const std::string& line) -> std::vector<Step> {
    if (line.find("/ws/sessions/h-1 ") == std::string::npos) return {};
    return {test::ask_step("t1", "connector_token", Json{{"server", "tracker"}}), {Step::Kind::receive},
            test::ask_step("t2", "connector_token", Json{{"server", "nothing"}}), {Step::Kind::receive},
            test::ask_step("l1", "connections_list", Json::object()), {Step::Kind::receive}};
  });
  auto session = t.h.call("POST", "/api/vq/sessions",
                          dump_compact(Json{{"folder", "/srv/app"}, {"text", "Look"}, {"machineId", t.id}}));
  ASSERT_EQ(session.status, 201) << session.body;
  test::ScreenSocket screen(t.h.host->port(), t.h.token, "/ws/vq/sessions/" + session.body["session"].value("id", ""));

  // The run's start carries the header connection, its secret filled in.
  Json start;
  ASSERT_TRUE(test::poll_until([&] {
    for (const std::string& r : t.machine.requests()) {
      if (!r.starts_with("POST /api/sessions ")) continue;
      start = Json::parse(r.substr(r.find("\r\n\r\n") + 4));
      return true;
    }
    return false;
  }, 60s));
  Json handed;
  for (const Json& e : start.value("connectors", Json::array()))
    if (e.value("server", "") == "tracker") handed = e;
  ASSERT_TRUE(handed.is_object()) << start.dump();
  EXPECT_EQ(handed["kind"], "connection");
  EXPECT_EQ(handed["connection"], tracker);
  EXPECT_EQ(handed["resource"], "https://mcp.example.com/mcp");
  EXPECT_EQ(handed["headers"], Json::parse(R"({"Authorization":"Bearer tracker-secret-0123456789"})"));
  EXPECT_EQ(handed["space"], "personal");

  auto answer = [&](const std::string& id, std::chrono::seconds limit = 60s) { return t.socket_answer(id, limit); };
  const Json t1 = answer("t1");
  EXPECT_EQ(t1["result"]["resource"], "https://mcp.example.com/mcp") << t1.dump();
  EXPECT_EQ(t1["result"]["headers"], Json::parse(R"({"Authorization":"Bearer tracker-secret-0123456789"})"));
  EXPECT_TRUE(t1["result"]["expiresAt"].is_number_integer());
  // A server nobody in the space has is ended (this host has team connections).
  EXPECT_EQ(answer("t2")["result"], Json::parse(R"({"ended":true})"));
  const Json l1 = answer("l1");
  EXPECT_EQ(l1["result"]["space"], "Personal") << l1.dump();
  const Json& listed = l1["result"]["connections"];
  ASSERT_EQ(listed.size(), 2u) << l1.dump();
  EXPECT_EQ(listed[0]["name"], "gh-api");
  EXPECT_EQ(listed[0]["use"], "an API: secret_http with {{secret:GH_TOKEN}}, only to api.github.com");
  EXPECT_EQ(listed[1]["name"], "tracker");
  EXPECT_EQ(listed[1]["use"], "MCP server “tracker” (its tools are mcp__tracker__…)");
  EXPECT_EQ(listed[1]["on"], true);
  EXPECT_EQ(t.h.host->err().find("tracker-secret-0123456789"), std::string::npos);
}

}  // namespace
}  // namespace ax
