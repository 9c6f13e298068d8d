// A machine session's connection decision reports answered by the built
// host: the machine's host sends the session's "connection_log" asks back
// on its stream, and only the person's asked decisions on a team
// connection are taken.
#include <gtest/gtest.h>

#include "support/screen_socket.hpp"
#include "vq/tunnelled_host.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;
using Step = test::SocketStep;

TEST(ConnectionAsksOnTheHost, OnlyAskedDecisionsOnTeamConnectionsAreTaken) {
  test::TunnelledHost t;
  ASSERT_FALSE(t.id.empty());
  t.machine.set_answer([](const std::string& line) {
    if (line.starts_with("POST /api/sessions ")) return test::http_reply(201, R"({"session":"h-1","run":null})");
    return test::machine_answer(line);
  });
  auto report = [](const char* decision, const char* connection) {
    return Json{{"decision", decision}, {"connection", connection}, {"server", "linear"}, {"tool", "list"}};
  };
  const Json personal = report("asked-allowed", "cn_00000000000000aa");
  const Json unasked = report("allowed", "tc_00000000000000aa");
  const Json asked = report("asked-denied", "tc_00000000000000aa");
  const Json check = report("asked-allowed", "tc_00000000000000aa");
  t.machine.set_socket_script([=](const std::string& line) -> std::vector<Step> {
    if (line.find("/ws/sessions/h-1 ") == std::string::npos) return {};
    return {test::ask_step("personal", "connection_log", personal), {Step::Kind::receive},
            test::ask_step("unasked", "connection_log", unasked), {Step::Kind::receive},
            test::ask_step("asked", "connection_log", asked), {Step::Kind::receive},
            test::ask_step("check", "connection_check", check), {Step::Kind::receive}};
  });
  auto session = t.h.call("POST", "/api/vq/sessions",
                          dump_compact(Json{{"folder", "/srv/app"}, {"text", "Deploy"}, {"machineId", t.id}}));
  ASSERT_EQ(session.status, 201) << session.body;
  test::ScreenSocket screen(t.h.host->port(), t.h.token, "/ws/vq/sessions/" + session.body["session"].value("id", ""));
  struct Case {
    const char* id;
    Json result;
  } cases[] = {
      {"personal", Json{{"ok", false}}},
      {"unasked", Json{{"ok", false}}},
      {"asked", Json{{"ok", true}}},
  };
  for (const Case& c : cases) {
    const Json answer = t.socket_answer(c.id);
    ASSERT_FALSE(answer.is_null()) << c.id << t.h.host->err();
    EXPECT_EQ(answer["result"], c.result) << c.id << " " << answer.dump();
  }
  // A check is answered with a decision on the call, never as a report.
  const Json checked = t.socket_answer("check");
  ASSERT_FALSE(checked.is_null()) << t.h.host->err();
  EXPECT_TRUE(checked["result"].contains("decision")) << checked.dump();
  EXPECT_FALSE(checked["result"].contains("ok")) << checked.dump();
}

}  // namespace
}  // namespace ax
