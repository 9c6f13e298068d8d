// Sessions of this computer steered through the built host's /api/vq
// routes: the host reaches its own session API over loopback, which runs
// the real `claude` against the stand-in Messages API; the detail, the
// changes and the task routes answer from the store.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>

#include "server/shared_state.hpp"
#include "store/session_rows.hpp"
#include "store/session_store.hpp"
#include "agent/two_hosts.hpp"
#include "support/fake_messages_api.hpp"
#include "support/io_threads.hpp"
#include "support/test_models.hpp"
#include "vq/session_mcp_refresh.hpp"
#include "vq/vq_state.hpp"
#include "support/screen_socket.hpp"
#include "vq/claude_host.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ClaudeHost;
using test::poll_until;
using test::wait_for;

// The transcript file Claude Code keeps of a host session, if any.
std::optional<fs::path> transcript_of(const fs::path& config, const std::string& host_id) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(config, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->path().filename() == host_id + ".jsonl") return it->path();
  return std::nullopt;
}

std::string body_of(const Json& fields) { return dump_compact(fields); }

TEST(SessionDriveOnTheHost, StopDriveAndDelete) {
  if (!fs::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
  ClaudeHost h(Json{{"turns", Json::parse(R"([{"text":["Done."]},{"text":["Work"],"hold":true},{"text":["Again."]}])")}});
  h.start();
  const Json laptop{{"device", "laptop-1234"}};
  auto [id, host_id] = h.start_session("First words", "laptop-1234");
  ASSERT_FALSE(host_id.empty());

  // A session that never started: nothing is asked.
  std::string never;
  {
    auto store = h.store();
    never = create_session_record(*store, Json{{"machineId", h.row(id)->machine_id}, {"folder", h.work.string()}}).id;
  }
  auto early = h.call("POST", "/api/vq/sessions/" + never + "/stop", body_of(laptop));
  EXPECT_EQ(early.status, 409);
  EXPECT_EQ(early.body, (Json{{"error", "not_running"}, {"message", "It has not started yet."}}));

  // A turn under way is stopped through the host's interrupt.
  auto sent = h.call("POST", "/api/vq/sessions/" + id + "/messages", body_of(Json{{"text", "Keep going"}, {"device", "laptop-1234"}}));
  ASSERT_EQ(sent.status, 200) << sent.body;
  ASSERT_TRUE(h.wait_run_state(host_id, "busy"));
  auto stopped = h.call("POST", "/api/vq/sessions/" + id + "/stop", body_of(laptop));
  EXPECT_EQ(stopped.status, 200) << stopped.body << h.host->err();
  EXPECT_EQ(h.row(id)->status, "stopped");
  ASSERT_TRUE(h.wait_run_state(host_id, "idle"));
  EXPECT_EQ(h.row(id)->status, "stopped");

  // Released there, driven from here: the host takes it over and the
  // session's mirror follows its run again.
  ASSERT_EQ(h.host_call("POST", "/api/sessions/" + host_id + "/release", laptop)["status"], 200);
  ASSERT_TRUE(poll_until([&] { return h.call("GET", "/api/sessions/" + host_id).body["run"].is_null(); }, 120s));
  auto driven = h.call("POST", "/api/vq/sessions/" + id + "/drive", body_of(Json{{"device", "phone-123456"}}));
  EXPECT_EQ(driven.status, 200) << driven.body << h.host->err();
  EXPECT_EQ(driven.body["session"], host_id);
  EXPECT_TRUE(poll_until(
      [&] {
        auto detail = h.call("GET", "/api/vq/sessions/" + id).body;
        return detail["run"].is_object() && detail["run"]["editor"]["device"] == "phone-123456";
      },
      120s));

  // The detail comes from the store (once the mirror has stored the
  // entries); the entry page needs `before`.
  EXPECT_TRUE(poll_until([&] { return !h.call("GET", "/api/vq/sessions/" + id).body["entries"].empty(); }, 120s));
  auto detail = h.call("GET", "/api/vq/sessions/" + id);
  ASSERT_EQ(detail.status, 200);
  EXPECT_EQ(detail.body["session"]["id"], id);
  EXPECT_EQ(detail.body["earlier"], 0);
  ASSERT_FALSE(detail.body["entries"].empty());
  EXPECT_EQ(detail.body["tasks"], (Json{{"tasks", Json::array()}, {"lost", nullptr}}));
  EXPECT_EQ(h.call("GET", "/api/vq/sessions/" + id + "/entries").body, (Json{{"error", "before_required"}}));
  const std::string last = detail.body["entries"].back()["uuid"];
  auto page = h.call("GET", "/api/vq/sessions/" + id + "/entries?before=" + last + "&limit=1");
  EXPECT_EQ(page.body["entries"].size(), 1u);
  EXPECT_EQ(page.body["earlier"], detail.body["entries"].size() - 2);

  // Deleted: the host's transcript goes, a tombstone stays, its screen
  // hears of it and the detail is gone.
  const fs::path config = h.dir / "claude";
  ASSERT_TRUE(transcript_of(config, host_id)) << "no transcript";
  test::ScreenSocket screen(h.host->port(), h.token, "/ws/vq/sessions/" + id);
  // The screen has its snapshot before the deletion: one that opens on a
  // session already gone is told "No such session." instead.
  ASSERT_TRUE(wait_for(screen, [](const Json& m) { return m["t"] == "session"; }).is_object());
  auto deleted = h.call("DELETE", "/api/vq/sessions/" + id, body_of(laptop));
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, (Json{{"ok", true}}));
  EXPECT_TRUE(poll_until([&] { return !transcript_of(config, host_id); }, 120s));
  EXPECT_FALSE(h.row(id));
  EXPECT_TRUE(get_session_row(*h.store(), id)->deleted);
  EXPECT_TRUE(wait_for(screen, [](const Json& m) { return m["t"] == "deleted"; }).is_object());
  EXPECT_EQ(h.call("GET", "/api/vq/sessions/" + id).status, 404);
  EXPECT_EQ(h.call("DELETE", "/api/vq/sessions/" + never, body_of(laptop)).body, (Json{{"ok", true}}));
}

// The turn's end comes after the stop's write: the session's claude is held
// (SIGSTOP) while the stop is asked and answered, and let go then. The end
// of the turn it cut leaves the session stopped; its screen never sees it
// failed.
TEST(SessionDriveOnTheHost, AStopWrittenBeforeTheCutTurnEndsStaysStopped) {
  if (!fs::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
  ClaudeHost h(Json{{"turns", Json::parse(R"([{"text":["Done."]},{"text":["Work"],"hold":true}])")}});
  h.start();
  auto [id, host_id] = h.start_session("First words", "laptop-1234");
  ASSERT_FALSE(host_id.empty());
  test::ScreenSocket screen(h.host->port(), h.token, "/ws/vq/sessions/" + id);
  auto sent = h.call("POST", "/api/vq/sessions/" + id + "/messages",
                     body_of(Json{{"text", "Keep going"}, {"device", "laptop-1234"}}));
  ASSERT_EQ(sent.status, 200) << sent.body;
  ASSERT_TRUE(h.wait_run_state(host_id, "busy"));
  ASSERT_TRUE(poll_until([&] { return h.api_got("Keep going"); }, 120s));
  const std::vector<pid_t> claude = test::processes_below(h.host->pid(), "claude");
  ASSERT_FALSE(claude.empty());
  for (pid_t pid : claude) ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  auto stopped = h.call("POST", "/api/vq/sessions/" + id + "/stop", body_of(Json{{"device", "laptop-1234"}}));
  for (pid_t pid : claude) ::kill(pid, SIGCONT);
  EXPECT_EQ(stopped.status, 200) << stopped.body << h.host->err();
  EXPECT_EQ(h.row(id)->status, "stopped");
  const std::vector<Json> seen = test::until_idle_after_the_end(screen);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back()["t"], "state") << Json(seen).dump();
  const std::vector<std::string> statuses = test::shown_statuses(seen);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "failed"), 0) << Json(seen).dump();
  EXPECT_EQ(h.row(id)->status, "stopped");
}

// A session of this computer, started, whose next turn works until `gate`
// exists and whose turn after says "More.", with a screen following it.
struct GatedSession {
  test::TempDir gates;
  const fs::path gate = gates / "gate";
  ClaudeHost h{Json{{"turns", Json::array({Json{{"text", {"Done."}}},
                                           Json{{"text", {"Work"}}, {"until_file", gate.string()}},
                                           Json{{"text", {"More."}}}})}}};
  std::string id, host_id;
  std::optional<test::ScreenSocket> screen;

  GatedSession() {
    h.start();
    std::tie(id, host_id) = h.start_session("First words", "laptop-1234");
    if (host_id.empty()) return;
    screen.emplace(h.host->port(), h.token, "/ws/vq/sessions/" + id);
    EXPECT_TRUE(wait_for(*screen, [](const Json& m) { return m["t"] == "session"; }).is_object());
  }
  test::VqAnswer send(const std::string& text) {
    return h.call("POST", "/api/vq/sessions/" + id + "/messages",
                  body_of(Json{{"text", text}, {"device", "laptop-1234"}}));
  }
  // The message whose turn works until `gate` exists, sent: true once
  // claude asked the Messages API with it.
  bool working() {
    if (host_id.empty() || send("Keep going").status != 200) return false;
    return poll_until([&] { return h.api_got("Keep going"); }, 120s);
  }
  test::VqAnswer stop() {
    return h.call("POST", "/api/vq/sessions/" + id + "/stop", body_of(Json{{"device", "laptop-1234"}}));
  }
};

// A message sent from here while a turn works is queued by the host, and
// its turn follows that one with no first "busy" of its own; a Stop
// pressed as it has ended holds nothing back: the next turn, begun from
// the person's other computer (straight on this host's session API), shows
// running on this computer's list and ends idle.
TEST(SessionDriveOnTheHost, AStopAsAQueuedMessagesTurnEndsLeavesTheNextTurnRunning) {
  if (!fs::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
  GatedSession g;
  ClaudeHost& h = g.h;
  ASSERT_TRUE(g.working()) << h.host->err();
  ASSERT_EQ(g.send("And then this").status, 200);
  ASSERT_TRUE(poll_until([&] { return h.call("GET", "/api/sessions/" + g.host_id).body["run"]["queued"] == 1; }, 120s));
  test::write_text(g.gate, "open");
  // Both turns' ends reach this computer's screen, the second one's last.
  for (int ends = 0; ends < 2; ++ends)
    ASSERT_TRUE(wait_for(*g.screen, [](const Json& m) { return m["t"] == "result"; }).is_object()) << h.host->err();
  ASSERT_TRUE(wait_for(*g.screen, [](const Json& m) { return m["t"] == "state" && m["state"] == "idle"; }).is_object());
  EXPECT_TRUE(h.api_got("And then this"));
  EXPECT_EQ(h.row(g.id)->status, "idle");

  auto stopped = g.stop();
  EXPECT_EQ(stopped.status, 200) << stopped.body << h.host->err();
  EXPECT_EQ(h.row(g.id)->status, "stopped");

  auto elsewhere = h.host_call("POST", "/api/sessions/" + g.host_id + "/messages",
                               Json{{"text", "From the other computer"}, {"device", "laptop-1234"}});
  ASSERT_EQ(elsewhere["status"], 200) << elsewhere;
  const std::vector<Json> seen = test::until_idle_after_the_end(*g.screen);
  const std::vector<std::string> statuses = test::shown_statuses(seen);
  EXPECT_NE(std::ranges::find(statuses, "running"), statuses.end()) << Json(statuses).dump();
  EXPECT_EQ(h.row(g.id)->status, "idle");
}

// A message sent while a Stop cuts the turn waits in the host's queue (the
// interrupt keeps it from joining the turn it stops) and goes to claude as
// that turn ends, with no idle between: the session shows running while it
// works and ends idle, as that turn did. The session's claude is held
// (SIGSTOP) from before the Stop until the message is queued, so the cut
// turn's end comes after both.
TEST(SessionDriveOnTheHost, AMessageSentAsAStopCutsTheTurnRunsShownRunningAndEndsIdle) {
  if (!fs::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
  GatedSession g;
  ClaudeHost& h = g.h;
  ASSERT_TRUE(g.working()) << h.host->err();
  const std::vector<pid_t> claude = test::processes_below(h.host->pid(), "claude");
  ASSERT_FALSE(claude.empty());
  for (pid_t pid : claude) ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  auto stopped = g.stop();
  EXPECT_EQ(stopped.status, 200) << stopped.body << h.host->err();
  auto then = g.send("Do this instead");
  for (pid_t pid : claude) ::kill(pid, SIGCONT);
  ASSERT_EQ(then.status, 200) << then.body;
  ASSERT_TRUE(wait_for(*g.screen, [](const Json& m) { return m["t"] == "result"; }).is_object()) << h.host->err();
  const std::vector<Json> seen = test::until_idle_after_the_end(*g.screen);
  EXPECT_TRUE(h.api_got("Do this instead"));
  const std::vector<std::string> statuses = test::shown_statuses(seen);
  EXPECT_NE(std::ranges::find(statuses, "running"), statuses.end()) << Json(statuses).dump();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "failed"), 0) << Json(statuses).dump();
  EXPECT_EQ(h.row(g.id)->status, "idle");
}

// A Stop pressed as the turn ends on its own, while it takes back the
// message that joined that turn, round after round: claude is held
// (SIGSTOP) from before the Stop until the Stop waits on claude's answer
// for that message and the rest of the turn's reply has reached claude,
// which then takes both in the order it likes: the message comes back to
// the screen, or claude has taken it already and gives it a turn. Either
// way the Stop cuts only the turn it was pressed on: the message's turn
// (held until claude has read all the host wrote to it) runs to its end,
// the message reaches the Messages API once or comes back unsent, the
// session never shows failed and ends as its last turn did.
TEST(SessionDriveOnTheHost, AStopAsTheTurnEndsOnItsOwnCutsNoTurnAfterIt) {
  if (!fs::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
  test::TempDir gates;
  // Every turn after the first works until its own gate opens.
  ClaudeHost h(Json{{"turns", Json::array({Json{{"text", {"Done."}}},
                                           Json{{"text", {"Work"}}, {"until_file", (gates / "turn-{n}").string()}}})}});
  h.start();
  auto [id, host_id] = h.start_session("First words", "laptop-1234");
  ASSERT_FALSE(host_id.empty());
  test::ScreenSocket screen(h.host->port(), h.token, "/ws/vq/sessions/" + id);
  ASSERT_TRUE(wait_for(screen, [](const Json& m) { return m["t"] == "session"; }).is_object());
  auto send = [&](const std::string& text) {
    return h.call("POST", "/api/vq/sessions/" + id + "/messages",
                  body_of(Json{{"text", text}, {"device", "laptop-1234"}}));
  };
  // The number of the turn the Messages API was asked with the text (0:
  // not asked).
  auto turn_of = [&](const std::string& text) {
    int turn = 0;
    for (const Json& r : h.api->requests()) {
      if (!r["body"]["tools"].is_array() || r["body"]["tools"].empty()) continue;
      ++turn;
      if (r["body"]["messages"].back().dump().find(text) != std::string::npos) return turn;
    }
    return 0;
  };
  auto open_turn = [&](int turn) { test::write_text(gates / ("turn-" + std::to_string(turn)), "open"); };
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string works = "Keep going " + std::to_string(round);
    const std::string joins = "And then this " + std::to_string(round);
    ASSERT_EQ(send(works).status, 200);
    int turn = 0;
    ASSERT_TRUE(poll_until([&] { return (turn = turn_of(works)) != 0; }, 120s));
    ASSERT_EQ(send(joins).status, 200);
    ASSERT_TRUE(poll_until([&] { return h.call("GET", "/api/sessions/" + host_id).body["run"]["queued"] == 1; }, 120s));
    // The session's claude, not a one-shot one naming the session.
    std::vector<pid_t> claude = test::processes_below(h.host->pid(), "claude");
    std::erase_if(claude, [](pid_t pid) {
      return test::read_text("/proc/" + std::to_string(pid) + "/cmdline").find("--input-format") == std::string::npos;
    });
    ASSERT_EQ(claude.size(), 1u);
    ASSERT_EQ(::kill(claude[0], SIGSTOP), 0);
    test::VqAnswer stopped;
    std::thread stopper([&] {
      stopped = h.call("POST", "/api/vq/sessions/" + id + "/stop", body_of(Json{{"device", "laptop-1234"}}));
    });
    const bool asked = poll_until([&] { return test::input_waits_unread(claude[0]); }, 60s);
    open_turn(turn);
    const bool replied =
        asked && poll_until([&] { return test::connection_holds_unread(claude[0], h.api->port()); }, 60s);
    ::kill(claude[0], SIGCONT);
    stopper.join();
    ASSERT_TRUE(asked && replied);
    ASSERT_EQ(stopped.status, 200) << stopped.body << h.host->err();
    EXPECT_EQ(stopped.body["cut"], true);
    // The message's turn, if claude gives it one, is let go once claude has
    // read all the host wrote to it.
    ASSERT_TRUE(poll_until([&] { return !test::input_waits_unread(claude[0]); }, 60s));
    // What the screen is shown: the message comes back, or claude asks the
    // Messages API with it (in a turn of its own, after the cut one's end
    // or after an idle between); then the run goes idle after the last
    // turn's end, the cut one's or the message's.
    std::vector<Json> seen;
    std::vector<Json> ends;  // from the cut turn's on
    bool came_back = false;
    bool idle_since_end = false;
    auto note = [&](const Json& m) {
      seen.push_back(m);
      if (m["t"] == "queue-back")
        for (const Json& item : m["items"]) came_back = came_back || item["text"] == joins;
      if (m["t"] == "result" && (!ends.empty() || m.value("stopped", false))) {
        ends.push_back(m);
        idle_since_end = false;
      }
      if (!ends.empty() && m["t"] == "state" && m["state"] == "idle") idle_since_end = true;
    };
    for (auto until = std::chrono::steady_clock::now() + 60s;
         !came_back && turn_of(joins) == 0 && std::chrono::steady_clock::now() < until;)
      if (Json m = screen.next(1s); m.is_object()) note(m);
    const bool ran = turn_of(joins) != 0;
    ASSERT_NE(came_back, ran) << Json(seen).dump() << h.host->err();
    if (ran) open_turn(turn_of(joins));
    while (!idle_since_end || ends.size() < (ran ? 2u : 1u)) {
      Json m = screen.next();
      ASSERT_TRUE(m.is_object()) << m << Json(seen).dump();
      note(m);
    }
    ASSERT_EQ(ends.size(), ran ? 2u : 1u) << Json(seen).dump();
    // The message's turn, when it had one, ran whole and was not cut.
    if (ran) {
      EXPECT_EQ(ends[1]["text"], "Work");
      EXPECT_FALSE(ends[1].contains("stopped"));
    }
    const std::vector<std::string> statuses = test::shown_statuses(seen);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "failed"), 0) << Json(statuses).dump();
    EXPECT_EQ(h.row(id)->status, ran ? "idle" : "stopped") << Json(seen).dump();
  }
}

// The person's other computer, paired with this one, steers a session of
// this one and presses Stop there: the Stop reaches this computer's run
// through the relay, past this computer's own mirror of the session, and
// the owner's list goes from running to stopped without ever showing the
// cut turn failed.
TEST(SessionDriveOnTheHost, AStopFromThePairedComputerIsStoppedOnTheOwnersListFromTheFirstMoment) {
  if (!fs::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
  test::TempDir scratch;
  test::FakeApi api(scratch.path(), Json{{"turns", Json::parse(R"([{"text":["Done."]},{"text":["Work"],"hold":true}])")},
                                         {"plain", Json::array({Json{{"reply", "Title"}}})}});
  test::TwoHosts t;
  test::write_test_models(t.a.data, api.url());
  ASSERT_NO_FATAL_FAILURE(t.pair());
  const fs::path work = t.a.dir / "work";
  fs::create_directories(work);
  auto made = t.a.call("POST", "/api/vq/sessions",
                       body_of(Json{{"folder", work.string()}, {"text", "First words"}, {"device", "laptop-1"}}));
  ASSERT_EQ(made.status, 201) << made.body << t.a.host->err();
  const std::string id = made.body["session"].value("id", "");
  auto a_store = t.a.store();
  auto b_store = t.b.store();
  ASSERT_TRUE(poll_until([&] { return get_session(*a_store, id)->status == "idle"; }, 120s)) << t.a.host->err();
  // The owner's screen follows the session; sync brings it to the other computer.
  test::ScreenSocket screen(t.a.host->port(), t.a.token, "/ws/vq/sessions/" + id);
  ASSERT_TRUE(poll_until([&] {
    auto there = get_session(*b_store, id);
    return there && there->claude_session_id;
  }, 120s)) << t.b.host->err();

  // The other computer takes the session over and sends it a turn.
  auto driven = t.b.call("POST", "/api/vq/sessions/" + id + "/drive", body_of(Json{{"device", "laptop-2"}}));
  ASSERT_EQ(driven.status, 200) << driven.body << t.b.host->err();
  auto sent = t.b.call("POST", "/api/vq/sessions/" + id + "/messages",
                       body_of(Json{{"text", "Keep going"}, {"device", "laptop-2"}}));
  ASSERT_EQ(sent.status, 200) << sent.body << t.b.host->err();
  ASSERT_TRUE(poll_until([&] {
    for (const Json& r : api.requests())
      if (r["body"].dump().find("Keep going") != std::string::npos) return true;
    return false;
  }, 120s));
  ASSERT_TRUE(poll_until([&] { return get_session(*a_store, id)->status == "running"; }, 60s));

  // Every read of the owner's list from the Stop on.
  std::atomic<bool> reading{true};
  std::mutex listed_mu;
  std::vector<std::string> listed;
  std::thread reader([&] {
    while (reading) {
      const auto list = t.a.call("GET", "/api/vq/sessions");
      for (const Json& item : list.body["sessions"])
        if (item["id"] == id) {
          std::lock_guard lock(listed_mu);
          listed.push_back(item.value("status", ""));
        }
    }
  });
  auto stopped = t.b.call("POST", "/api/vq/sessions/" + id + "/stop", body_of(Json{{"device", "laptop-2"}}));
  EXPECT_EQ(stopped.status, 200) << stopped.body << t.b.host->err();
  const std::vector<Json> seen = test::until_idle_after_the_end(screen);
  // Read on until the owner's list shows the stop (the other computer's own
  // write of it comes by sync, a moment later).
  EXPECT_TRUE(poll_until([&] {
    std::lock_guard lock(listed_mu);
    return !listed.empty() && listed.back() == "stopped";
  }, 60s));
  reading = false;
  reader.join();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back()["t"], "state") << Json(seen).dump();
  const std::vector<std::string> shown = test::shown_statuses(seen);
  EXPECT_EQ(std::count(shown.begin(), shown.end(), "failed"), 0) << Json(seen).dump();
  std::lock_guard lock(listed_mu);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "failed"), 0) << dump_compact(Json(listed));
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed.back(), "stopped");
  EXPECT_EQ(get_session(*a_store, id)->status, "stopped");
}

TEST(SessionDriveOnTheHost, ApprovalsAgentChangesAndChanges) {
  if (!fs::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
  ClaudeHost h(Json{{"turns", Json::parse(R"([{"tool":"Bash","input":{"command":"echo yes > allowed.txt","description":"Write"},"then":"Done."}])")}});
  // A Claude account with a folder of its own beside the model provider.
  const fs::path work_config = h.dir / "claude-work";
  fs::create_directories(work_config);
  Json models = Json::parse(test::read_text(h.data / "models.json"));
  models["profiles"].push_back(Json{{"id", "ab12cd34"}, {"label", "Work"}, {"configDir", work_config.string()}});
  test::write_text(h.data / "models.json", dump_compact(models));
  h.start();

  // Started by the event service; a person's approval takes it back.
  auto made = h.call("POST", "/api/vq/sessions",
                     body_of(Json{{"folder", h.work.string()}, {"text", "Write the file"}, {"device", "lumenpost"},
                                  {"agent", {{"permissionMode", "default"}}}}));
  ASSERT_EQ(made.status, 201) << made.body << h.host->err();
  const std::string id = made.body["session"]["id"];
  ASSERT_TRUE(poll_until([&] { return h.row(id)->status == "needs_you"; }, 120s)) << h.host->err();
  const std::string host_id = *h.row(id)->claude_session_id;
  Json run = h.call("GET", "/api/sessions/" + host_id).body["run"];
  ASSERT_TRUE(run.is_object() && !run["approvals"].empty()) << run;
  const std::string approval = run["approvals"][0]["id"];
  auto allowed = h.call("POST", "/api/vq/sessions/" + id + "/approvals/" + approval,
                        body_of(Json{{"decision", "allow"}, {"device", "phone-123456"}}));
  EXPECT_EQ(allowed.status, 200) << allowed.body << h.host->err();
  // The file is there before the command's write is: wait for the write.
  EXPECT_TRUE(poll_until([&] { return test::read_text(h.work / "allowed.txt") == "yes\n"; }, 120s));
  EXPECT_EQ(test::read_text(h.work / "allowed.txt"), "yes\n");
  EXPECT_TRUE(poll_until([&] { return h.row(id)->status == "idle"; }, 120s)) << h.row(id)->status;
  EXPECT_EQ(h.call("GET", "/api/sessions/" + host_id).body["run"]["editor"]["device"], "phone-123456");

  // The model only: the host's agent switch, the same conversation.
  auto model = h.call("POST", "/api/vq/sessions/" + id + "/agent",
                      body_of(Json{{"agent", {{"model", "opus"}}}, {"device", "phone-123456"}}));
  EXPECT_EQ(model.status, 200) << model.body << h.host->err();
  EXPECT_EQ(model.body["session"]["id"], id);
  EXPECT_EQ(h.row(id)->claude_session_id, host_id);
  EXPECT_EQ(h.row(id)->choice.model, "opus");
  ASSERT_TRUE(h.wait_run_state(host_id, "idle"));

  // Another account: released, carried into its folder, a note.
  test::ScreenSocket screen(h.host->port(), h.token, "/ws/vq/sessions/" + id);
  auto moved = h.call("POST", "/api/vq/sessions/" + id + "/agent",
                      body_of(Json{{"agent", {{"profile", "ab12cd34"}}}, {"device", "phone-123456"}}));
  ASSERT_EQ(moved.status, 200) << moved.body << h.host->err();
  const std::string note = "Now on Work: this conversation continues on that account (its history was copied to it).";
  EXPECT_EQ(moved.body["warning"], note);
  EXPECT_EQ(moved.body["carried"], true);
  EXPECT_EQ(moved.body["newSession"], false);
  EXPECT_EQ(moved.body["accountChanged"], true);
  EXPECT_EQ(h.row(id)->identity, "config:" + work_config.string());
  EXPECT_EQ(h.row(id)->status, "idle");
  EXPECT_TRUE(transcript_of(work_config, host_id));
  EXPECT_TRUE(wait_for(screen, [&](const Json& m) {
                return m["t"] == "entries" && m.dump().find(note) != std::string::npos;
              }).is_object());

  // Its name, pin and archive state; a bulk change counts what it did.
  auto named = h.call("PATCH", "/api/vq/sessions/" + id, body_of(Json{{"title", "  Files  "}, {"pinned", true}}));
  EXPECT_EQ(named.status, 200);
  EXPECT_EQ(named.body["session"]["title"], "Files");
  EXPECT_EQ(h.call("PATCH", "/api/vq/sessions/" + id, R"({"title":"   "})").body["error"], "empty");
  EXPECT_EQ(h.call("PATCH", "/api/vq/sessions/" + id, R"({"_testCreatedAt":5})").status, 200);
  EXPECT_NE(h.row(id)->created_at, 5);
  auto bulk = h.call("POST", "/api/vq/sessions/bulk",
                     body_of(Json{{"ids", {id, "00000000-0000-4000-8000-000000000000", 7}}, {"action", "archive"}}));
  EXPECT_EQ(bulk.body, (Json{{"done", 1}}));
  EXPECT_TRUE(h.row(id)->archived_at);
  EXPECT_FALSE(h.row(id)->pinned_at);

  // Tasks: none here; the notice without a body is dismissed.
  EXPECT_EQ(h.call("GET", "/api/vq/sessions/" + id + "/tasks").body, (Json{{"tasks", Json::array()}, {"lost", nullptr}}));
  EXPECT_EQ(h.call("POST", "/api/vq/sessions/" + id + "/tasks/notice", "").body, (Json{{"ok", true}}));
  EXPECT_EQ(h.call("POST", "/api/vq/sessions/" + id + "/tasks/t1/stop", "{}").body, (Json{{"error", "no_task"}}));
}


// The refresh of a space's running sessions, from a cross-machine service
// here, reaches the built host's own POST /api/sessions/<id>/mcp for a
// session that runs there: three changes close together make one
// refresh, which the host's stream shows as one "mcp" report.
TEST(SessionMcpRefreshOnTheHost, ThreeChangesMakeOneRefresh) {
  if (!fs::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
  ClaudeHost h(Json{{"turns", Json::parse(R"([{"text":["Work"],"hold":true}])")}});
  h.start();
  auto started = h.host_call("POST", "/api/sessions",
                             Json{{"cwd", h.work.string()}, {"prompt", "Work on"}, {"device", "laptop-1234"}});
  ASSERT_EQ(started["status"], 201) << started << h.host->err();
  const std::string host_id = started["body"]["session"];
  ASSERT_TRUE(h.wait_run_state(host_id, "busy"));
  test::ScreenSocket stream(h.host->port(), h.token, "/ws/sessions/" + host_id);

  // This process's service reaches that host as this computer's.
  test::TempDir here;
  auto store = *open_session_store(here.path(), "here");
  auto state = std::make_shared<SharedState>(StartSettings{}, h.token);
  state->set_bound_port(h.host->port());
  state->sessions_store.set(store);
  test::IoThreads io;
  VqStateDeps deps;
  deps.store = store;
  deps.device_id = "here";
  deps.shared = state;
  deps.ex = io.executor();
  auto vq = std::make_shared<VqState>(std::move(deps));
  state->vq.set(vq);
  auto row = [&](Json fields) {
    Json base{{"machineId", "local"}, {"folder", h.work.string()}, {"choice", {{"profile", "local"}}}};
    for (const auto& [k, v] : fields.items()) base[k] = v;
    return create_session_record(*store, base).id;
  };
  row(Json{{"claudeSessionId", host_id}, {"status", "running"}});
  // An idle one and one of another space: not asked.
  row(Json{{"claudeSessionId", "00000000-0000-4000-8000-00000000000a"}, {"status", "idle"}});
  row(Json{{"claudeSessionId", host_id}, {"status", "running"}, {"space", {{"id", "t-9"}, {"name", "T"}, {"slug", "t"}}}});

  auto is_mcp = [](const Json& m) { return m["t"] == "mcp"; };
  for (int i = 0; i < 3; ++i) schedule_space_mcp_refresh(vq, "personal");
  ASSERT_TRUE(wait_for(stream, is_mcp).is_object()) << h.host->err();
  // No second refresh follows the three changes; a later change makes its
  // own.
  EXPECT_TRUE(wait_for(stream, is_mcp, 5s).is_null());
  schedule_space_mcp_refresh(vq, "personal");
  EXPECT_TRUE(wait_for(stream, is_mcp).is_object()) << h.host->err();
}

}  // namespace
}  // namespace ax
