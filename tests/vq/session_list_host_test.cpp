// The refresh of a space's session lists through the built host, whose
// sessions of this computer run the real `claude` against the stand-in
// Messages API: the refresh checks each session's run and a session whose
// run has ended shows as idle, whatever its record said.
#include <signal.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "store/session_rows.hpp"
#include "support/screen_socket.hpp"
#include "vq/claude_host.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ClaudeHost;
using test::poll_until;

// The process ids of the claude runs the host records in its runs file.
std::vector<pid_t> recorded_runs(const fs::path& data) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(data / "runs", ec)) {
    Json j = Json::parse(test::read_text(e.path()), nullptr, false);
    if (!j.is_object() || !j["runs"].is_array()) continue;
    for (const Json& r : j["runs"]) out.push_back(r["pid"].get<pid_t>());
  }
  return out;
}

Json listed_status(ClaudeHost& h, const std::string& id) {
  auto list = h.call("GET", "/api/vq/sessions");
  for (const Json& s : list.body["sessions"])
    if (s["id"] == id) return s["status"];
  return nullptr;
}

TEST(SessionListOnTheHost, TheRefreshShowsARunThatEndedAsIdle) {
  if (!fs::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
  ClaudeHost h(Json{{"turns", Json::parse(R"([{"text":["Hi."]},{"text":["Working"],"hold":true}])")}});
  h.start();
  auto [id, host_id] = h.start_session("First words", "laptop-1234");
  ASSERT_FALSE(host_id.empty());
  test::ScreenSocket screen(h.host->port(), h.token, "/ws/vq/sessions/" + id);
  ASSERT_TRUE(test::wait_for(screen, [](const Json& m) { return m["t"] == "tasks"; }).is_object());

  // The turn's claude dies mid-turn: the run has ended.
  auto sent = h.call("POST", "/api/vq/sessions/" + id + "/messages",
                     dump_compact(Json{{"text", "Keep going"}, {"device", "laptop-1234"}}));
  ASSERT_EQ(sent.status, 200) << sent.body;
  ASSERT_TRUE(h.wait_run_state(host_id, "busy"));
  const auto pids = recorded_runs(h.data);
  ASSERT_EQ(pids.size(), 1u);
  ASSERT_EQ(::kill(pids[0], SIGKILL), 0);
  ASSERT_TRUE(test::wait_for(screen, [](const Json& m) { return m["t"] == "state" && m["state"] == "exited"; })
                  .is_object())
      << h.host->err();
  ASSERT_TRUE(poll_until([&] { return listed_status(h, id) == "idle"; })) << listed_status(h, id);

  // A write of another copy of the record (as a device that still saw the
  // turn sends it back) says it runs.
  ASSERT_TRUE(patch_session_record(*h.store(), id, Json{{"status", "running"}}));
  ASSERT_EQ(listed_status(h, id), "running");

  // A change of the space's connections refreshes its lists: the run is
  // checked and the session shows idle in the list the windows reload.
  test::ScreenSocket windows(h.host->port(), h.token, "/ws/vq/events");
  auto changed = h.call("POST", "/api/connectors/personal/vellichord/disconnect", "{}");
  ASSERT_EQ(changed.status, 200) << changed.body;
  Json reload =
      test::wait_for(windows, [](const Json& m) { return m["t"] == "changed" && m["kind"] == "session"; }, 30s);
  ASSERT_TRUE(reload.is_object()) << h.host->err();
  EXPECT_TRUE(poll_until([&] { return listed_status(h, id) == "idle"; })) << listed_status(h, id);
  EXPECT_EQ(h.row(id)->status, "idle");
  // The screen that follows the session got its fresh summary.
  Json fresh = test::wait_for(
      screen, [](const Json& m) { return m["t"] == "session" && m["session"]["status"] == "idle"; }, 30s);
  EXPECT_TRUE(fresh.is_object());
}

}  // namespace
}  // namespace ax
