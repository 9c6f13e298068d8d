// A machine session's connection decision reports answered by the built
// host: the machine's host sends the session's "connection_log" asks back
// on its stream, and only the person's asked decisions on a team
// connection are taken.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>

#include "common/time_text.hpp"
#include "server/call_log.hpp"
#include "support/failing_disk.hpp"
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

// The report of a person's asked decision on a team connection, for `tool`.
Json asked_report(const char* tool) {
  return Json{{"decision", "asked-allowed"}, {"connection", "tc_00000000000000aa"}, {"server", "linear"},
              {"tool", tool}};
}

// The tools of the calls the call list shows, newest first.
std::vector<std::string> listed_tools(const Json& listed) {
  std::vector<std::string> out;
  for (const Json& c : listed["calls"]) out.push_back(c.value("tool", ""));
  return out;
}

// The tools of the personal calls calls.json holds.
std::vector<std::string> stored_tools(const std::filesystem::path& data) {
  std::vector<std::string> out;
  for (const Call& c : read_call_log(data).local.personal) out.push_back(c.tool);
  return out;
}

// calls.json holding one call, "old", as the call log writes it.
std::string one_stored_call() {
  Local stored;
  stored.personal.push_back(Call{now_ms() - 60'000, "tc_00000000000000aa", "linear", "old", "s0", "Before",
                                 "asked-allowed", "", "team"});
  return call_log_text(stored);
}

// calls.json whose read did not finish at the start (the slow-disk
// stand-in fails it): the call reported meanwhile is kept in memory, the
// call list names the file and nothing is written over it; once it reads,
// the next call's save joins what it held, and after a restart every call
// is there, where the run's calls were never written.
TEST(ConnectionAsksOnTheHost, ACallLogThatDidNotReadAtTheStartKeepsItsCalls) {
  test::TempDir disk;
  const std::filesystem::path failing = disk / "failing-reads";
  test::write_text(failing, "connections/calls.json\n");
  const std::string stored_text = one_stored_call();
  std::atomic<bool> reads_again{false};
  const std::map<std::string, std::string> env{
      {"LD_PRELOAD", AX_SLOW_DISK_LIB}, {"SLOW_DISK_MS", "0"}, {"DISK_FAIL_READS", failing.string()}};
  test::TunnelledHost t(env, [&](test::VqHost& h) { test::put_text(call_log_path(h.data), stored_text); });
  ASSERT_FALSE(t.id.empty());
  t.machine.set_answer(test::machine_answer_making_h1);
  t.machine.set_socket_script([&reads_again](const std::string& line) -> std::vector<Step> {
    if (line.find("/ws/sessions/h-1 ") == std::string::npos) return {};
    Step second = test::ask_step("second", "connection_log", asked_report("second"));
    second.hold = [&reads_again] { test::poll_until([&] { return reads_again.load(); }); };
    return {test::ask_step("first", "connection_log", asked_report("first")), {Step::Kind::receive}, second,
            {Step::Kind::receive}};
  });
  auto session = t.h.call("POST", "/api/vq/sessions",
                          dump_compact(Json{{"folder", "/srv/app"}, {"text", "Deploy"}, {"machineId", t.id}}));
  ASSERT_EQ(session.status, 201) << session.body;
  test::ScreenSocket screen(t.h.host->port(), t.h.token, "/ws/vq/sessions/" + session.body["session"].value("id", ""));
  const std::filesystem::path file = call_log_path(t.h.data);

  ASSERT_EQ(t.socket_answer("first")["result"], Json({{"ok", true}})) << t.h.host->err();
  auto listed = t.h.call("GET", "/api/connections/personal/calls");
  EXPECT_EQ(listed_tools(listed.body), std::vector<std::string>{"first"}) << listed.body;
  const std::string sentence = test::not_read_sentence(file, EIO);
  EXPECT_EQ(listed.body["problems"], Json::array({sentence})) << listed.body;
  EXPECT_EQ(test::read_text(file), stored_text);

  test::write_text(failing, "");
  reads_again = true;
  ASSERT_EQ(t.socket_answer("second")["result"], Json({{"ok", true}})) << t.h.host->err();
  const std::vector<std::string> all{"second", "first", "old"};
  EXPECT_TRUE(test::poll_until([&] { return stored_tools(t.h.data) == all; })) << test::read_text(file);
  listed = t.h.call("GET", "/api/connections/personal/calls");
  EXPECT_EQ(listed_tools(listed.body), all) << listed.body;
  EXPECT_FALSE(listed.body.contains("problems")) << listed.body;

  t.h.host->signal(SIGTERM);
  ASSERT_TRUE(t.h.host->wait_exit(std::chrono::seconds(60)).has_value());
  t.h.start(env);
  EXPECT_EQ(listed_tools(t.h.ready_call("GET", "/api/connections/personal/calls").body), all);
}

// A host that stops while calls.json does not read: the call reported
// meanwhile is kept beside it in calls.kept.json, where the stop dropped it
// with a log line, and calls.json is as it was; the next start, which
// reads it, joins that call to what it held and writes them there, and the
// kept file goes. A start killed (SIGKILL) between that write and the kept
// file's removal leaves both holding the call: the start after it joins it
// once, where it listed and kept it twice.
TEST(ConnectionAsksOnTheHost, ACallReportedWhileTheCallLogDoesNotReadOutlivesTheStop) {
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed between the write and the removal" : "stopped");
    test::FailingDisk disk("connections/calls.json\n");
    const std::string stored_text = one_stored_call();
    const std::map<std::string, std::string> env = disk.env();
    test::TunnelledHost t(env, [&](test::VqHost& h) { test::put_text(call_log_path(h.data), stored_text); });
    ASSERT_FALSE(t.id.empty());
    t.machine.set_answer(test::machine_answer_making_h1);
    t.machine.set_socket_script([](const std::string& line) -> std::vector<Step> {
      if (line.find("/ws/sessions/h-1 ") == std::string::npos) return {};
      return {test::ask_step("first", "connection_log", asked_report("first")), {Step::Kind::receive}};
    });
    auto session = t.h.call("POST", "/api/vq/sessions",
                            dump_compact(Json{{"folder", "/srv/app"}, {"text", "Deploy"}, {"machineId", t.id}}));
    ASSERT_EQ(session.status, 201) << session.body;
    test::ScreenSocket screen(t.h.host->port(), t.h.token,
                              "/ws/vq/sessions/" + session.body["session"].value("id", ""));
    ASSERT_EQ(t.socket_answer("first")["result"], Json({{"ok", true}})) << t.h.host->err();
    EXPECT_EQ(listed_tools(t.h.call("GET", "/api/connections/personal/calls").body),
              std::vector<std::string>{"first"});

    const std::filesystem::path file = call_log_path(t.h.data);
    const std::filesystem::path kept = kept_call_log_path(t.h.data);
    t.h.host->signal(SIGTERM);
    ASSERT_TRUE(t.h.host->wait_exit(std::chrono::seconds(60)).has_value());
    EXPECT_EQ(test::read_text(file), stored_text);
    std::vector<std::string> in_kept;
    for (const Call& c : read_call_log_file(kept).local.personal) in_kept.push_back(c.tool);
    EXPECT_EQ(in_kept, std::vector<std::string>{"first"}) << t.h.host->err();

    test::write_text(disk.failing_reads, "");
    const std::vector<std::string> all{"first", "old"};
    if (killed) {
      // The start that joins them writes calls.json, and is killed at the
      // kept file's removal.
      ASSERT_TRUE(t.h.start_killed_at_removal(env, disk.held_removals, disk.log, "calls.kept.json")) << t.h.host->err();
      EXPECT_EQ(stored_tools(t.h.data), all) << test::read_text(file);
      ASSERT_TRUE(std::filesystem::exists(kept));
    }
    t.h.start(env);
    EXPECT_EQ(listed_tools(t.h.ready_call("GET", "/api/connections/personal/calls").body), all);
    EXPECT_EQ(stored_tools(t.h.data), all) << test::read_text(file);
    EXPECT_FALSE(std::filesystem::exists(kept));
  }
}

}  // namespace
}  // namespace ax
