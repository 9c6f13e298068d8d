// A followed session's mirror and link, in process: the messages of its
// host's stream applied to the store, the hub and the needs board; the
// link to a scripted machine host through the fake ssh's tunnel, with the
// 3 s retries and the 60 s idle check on a clock the test drives.
#include "vq/session_mirror.hpp"

#include <gtest/gtest.h>

#include "hubs/session_hubs.hpp"
#include "needs/needs.hpp"
#include "server/shared_state.hpp"
#include "store/machine_rows.hpp"
#include "store/session_entries.hpp"
#include "store/session_rows.hpp"
#include "store/session_store.hpp"
#include "support/fake_machine_host.hpp"
#include "support/io_threads.hpp"
#include "support/test_support.hpp"
#include "vq/machine_rig.hpp"
#include "vq/tunnel_up.hpp"
#include "tasks/stored_tasks.hpp"
#include "vq/machine_link.hpp"
#include "vq/machine_reach.hpp"
#include "vq/session_checks.hpp"
#include "vq/session_list.hpp"
#include "vq/session_needs.hpp"
#include "vq/session_records.hpp"
#include "vq/unstored_entries.hpp"
#include "vq/vq_state.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;
using test::poll_until;
using Step = test::SocketStep;

constexpr const char* kBox = "ssh-box";
constexpr const char* kId = "5a5b5c5d-0000-4000-8000-000000000001";

std::string machine_answer(const std::string& line) {
  if (line.starts_with("GET /api/host ")) return test::http_reply(200, R"({"version":"1.0.0"})");
  if (line.starts_with("GET /api/doctor ")) return test::http_reply(200, R"({"found":true,"signedIn":true})");
  return test::http_reply(404, R"({"error":"no_route"})");
}

using test::FixedAccount;
using test::Seen;

// A screen of a hub for as long as this lives: declared after the Seen it
// writes to, it stops before that goes, while the link's reader and its
// retries may still be running on the rig's threads.
class Watching {
 public:
  Watching(std::shared_ptr<SessionHub> hub, Seen& seen) : hub_(std::move(hub)) {
    id_ = hub_->add_watcher([&seen](const Json& m) {
      seen.add(m);
      return true;
    });
  }
  Watching(Watching&& other) noexcept : hub_(std::move(other.hub_)), id_(other.id_) {}
  Watching& operator=(Watching&& other) noexcept {
    if (this != &other) {
      stop();
      hub_ = std::move(other.hub_);
      id_ = other.id_;
    }
    return *this;
  }
  ~Watching() { stop(); }
  // The screen leaves now.
  void stop() {
    if (hub_) hub_->remove_watcher(id_);
    hub_.reset();
  }

 private:
  std::shared_ptr<SessionHub> hub_;
  std::uint64_t id_ = 0;
};

struct MirrorRig {
  test::TempDir dir;
  test::FakeSshEnv ssh;
  test::FakeMachineHost host{machine_answer};
  std::shared_ptr<test::DrivenClock> tunnel_clock = std::make_shared<test::DrivenClock>();
  // The link's 3 s retries and the hubs' 60 s idle checks.
  std::shared_ptr<test::DrivenClock> clock = std::make_shared<test::DrivenClock>();
  // Before the threads: the sinks are called until the threads have ended.
  Seen sink;   // the screens sink
  Seen needs;  // the needs board's messages
  test::IoThreads io{4};
  std::shared_ptr<SessionStore> store;
  std::shared_ptr<SharedState> state = std::make_shared<SharedState>(StartSettings{}, "token");
  std::shared_ptr<SessionHubs> hubs;
  std::shared_ptr<NeedsBoard> board;
  std::shared_ptr<FixedAccount> account = std::make_shared<FixedAccount>();
  std::shared_ptr<VqState> vq;

  MirrorRig() {
    store = *open_session_store(dir.path(), "here");
    put_machine_row(*store, test::box_machine(kBox), false);
    state->sessions_store.set(store);
    hubs = std::make_shared<SessionHubs>(io.executor());
    state->hub.set(hubs);
    board = std::make_shared<NeedsBoard>(store, std::make_shared<HostNotices>());
    board->set_sink([this](const Json& m, bool) { needs.add(m); });
    state->needs.set(board);
    state->account.set(account);
    state->screens_sink.set(std::make_shared<ScreensSink>([this](const Json& e) -> std::size_t {
      sink.add(e);
      return 1;
    }));
    std::weak_ptr<SharedState> weak = state;
    TaskStoreHooks hooks;
    hooks.send_live = [weak](const std::string& id, const Json& m) {
      if (auto s = weak.lock()) s->hub.get()->broadcast_to_session_screens(id, m);
    };
    hooks.notify_failed = [weak](const std::string& id, const std::vector<SessionTask>& failed) {
      if (auto s = weak.lock())
        if (auto v = s->vq.get()) send_task_failed_notices(*v, id, failed);
    };
    state->tasks.set(std::make_shared<TaskStore>(store, hooks));
    VqStateDeps deps;
    deps.store = store;
    deps.device_id = "here";
    deps.shared = state;
    deps.ex = io.executor();
    deps.tunnel = test::prepared_tunnel_deps(host.port(), "machine-token", tunnel_clock);
    auto clk = clock;
    deps.sleep = [clk](std::chrono::milliseconds d) { return clk->sleep(d); };
    vq = std::make_shared<VqState>(std::move(deps));
    state->vq.set(vq);
    install_machine_links(vq);
    EXPECT_TRUE(test::bring_tunnel_up(*vq, kBox, *tunnel_clock));
  }
  ~MirrorRig() {
    stop_machine_tunnels(*vq);
    clock->released.set(1'000'000);
    tunnel_clock->released.set(1'000'000);
    EXPECT_TRUE(ssh.tunnels_ended());
  }

  void make_session(Json more = Json::object()) {
    Json record{{"id", kId}, {"title", "Fix the fan"}, {"machineId", kBox}, {"claudeSessionId", "h-1"}, {"status", "running"}};
    for (auto& [k, v] : more.items()) record[k] = v;
    create_session_record(*store, record);
  }
  Session row() { return *get_session(*store, kId); }
  std::shared_ptr<SessionHub> hub() { return hubs->get_or_make_session_hub(kId); }
  // A screen of the session's hub, until what this returns goes.
  [[nodiscard]] Watching watch(Seen& seen) { return Watching(hub(), seen); }
  // The session, of that status, and a screen of its hub.
  [[nodiscard]] Watching make_watched_session(Seen& seen, const std::string& status) {
    make_session(Json{{"status", status}});
    return watch(seen);
  }
  void apply(const std::string& text, const std::string& stream = "h-1") {
    // With the text it was read from, as the link's reader gives it.
    apply_machine_stream_message(*vq, hub(), stream, *parse_lenient(text), text);
  }
  // The host reports the background task "Build" running.
  void report_a_running_task() {
    apply(R"({"t":"tasks","tasks":[{"id":"b1","kind":"shell","name":"Build","state":"running","startedAt":1}]})");
  }
  // The count of long waits (3 s, 60 s) the link and the hubs asked for.
  std::vector<long> waits() { return clock->longs(); }
};

TEST(SessionMirror, EntriesPreviewAndStatus) {
  MirrorRig rig;
  rig.make_session();
  Seen screen;
  auto watching = rig.watch(screen);
  const std::int64_t before = rig.row().last_activity_at;

  rig.apply(R"({"t":"entries","entries":[{"uuid":"e1","kind":"user","content":"Fix it"},
                                         {"uuid":"e2","kind":"assistant","content":[{"type":"text","text":"On it"}]}]})");
  EXPECT_EQ(load_last_session_entries(*rig.store, kId, 10).size(), 2u);
  EXPECT_EQ(rig.row().preview, "On it");
  EXPECT_GE(rig.row().last_activity_at, before);
  ASSERT_EQ(screen.of("entries").size(), 1u);
  EXPECT_EQ(screen.of("entries")[0]["entries"].size(), 2u);

  // Entries already stored change nothing and are not relayed.
  patch_session_record(*rig.store, kId, Json{{"lastActivityAt", 5}, {"preview", "kept"}});
  rig.apply(R"({"t":"history","entries":[{"uuid":"e1","kind":"user","content":"Fix it"}]})");
  EXPECT_EQ(rig.row().preview, "kept");
  EXPECT_EQ(rig.row().last_activity_at, 5);
  EXPECT_EQ(screen.of("entries").size(), 1u);

  // The preview is cut at 200 UTF-16 units, never inside a character
  // beyond the BMP; attachment lines are not part of it.
  std::string long_text(199, 'a');
  long_text += "\xF0\x9F\x98\x80 tail";
  rig.apply(dump_compact(Json{{"t", "entries"}, {"entries", {{{"uuid", "e3"}, {"content", long_text}}}}}));
  EXPECT_EQ(rig.row().preview, std::string(199, 'a'));
  rig.apply(R"({"t":"entries","entries":[{"uuid":"e4","content":[{"type":"text","text":"See this\n- attached file: /x/notes.txt"}]}]})");
  EXPECT_EQ(rig.row().preview, "See this");

  // A note with text is stored and shown; an empty one is nothing.
  rig.apply(R"({"t":"note","text":""})");
  rig.apply(R"({"t":"note","text":"Switched to Opus"})");
  auto entries = load_last_session_entries(*rig.store, kId, 10);
  EXPECT_EQ(entries.back()["kind"], "note");
  EXPECT_EQ(entries.back()["content"]["text"], "Switched to Opus");
  EXPECT_TRUE(entries.back()["uuid"].get<std::string>().starts_with("vq-note-"));
  EXPECT_EQ(screen.of("entries").size(), 4u);

  // Status: a result that is not ok fails; a stored "stopped" stays; one
  // the host follows with the next turn at once leaves the session running.
  struct Case {
    const char* stored;
    const char* message;
    const char* status;
  } cases[] = {
      {"running", R"({"t":"result","ok":false})", "failed"},
      {"running", R"({"t":"result","ok":1})", "idle"},
      {"stopped", R"({"t":"result","ok":false})", "stopped"},
      {"running", R"({"t":"result","ok":true,"nextTurn":true})", "running"},
      {"running", R"({"t":"result","ok":false,"nextTurn":true})", "running"},
      {"stopped", R"({"t":"result","ok":true,"nextTurn":true})", "stopped"},
      {"idle", R"({"t":"run","run":{"state":"busy","approvals":[]}})", "running"},
      {"idle", R"({"t":"run","run":{"state":"busy","approvals":[{"id":"a1","toolName":"Bash","input":{"command":"ls"}}]}})", "needs_you"},
      {"running", R"({"t":"run","run":{"state":"idle"}})", "idle"},
      {"failed", R"({"t":"state","state":"idle"})", "failed"},
      {"needs_you", R"({"t":"state","state":"exited"})", "idle"},
      {"idle", R"({"t":"state","state":"busy"})", "running"},
      {"running", R"({"t":"approval","approval":{"id":"a2","toolName":"Read"}})", "needs_you"},
      {"needs_you", R"({"t":"approval-done","id":"a2"})", "running"},
  };
  for (const auto& c : cases) {
    patch_session_record(*rig.store, kId, Json{{"status", c.stored}});
    rig.apply(c.message);
    EXPECT_EQ(rig.row().status, c.status) << c.stored << " " << c.message;
  }
  // Each is relayed as received.
  EXPECT_FALSE(screen.of("result").empty());
  EXPECT_FALSE(screen.of("approval-done").empty());

  // An error fails with its sentence (a run's error event says it in
  // `message`); a change to anything but failed clears it.
  const std::pair<const char*, const char*> errors[] = {
      {R"({"t":"error","error":"The model refused"})", "The model refused"},
      {R"({"t":"error","message":"Claude Code isn't signed in.","code":"not_signed_in"})", "Claude Code isn't signed in."},
      {R"({"t":"error","message":"","code":"x"})", "failed"},
      {R"({"t":"error","message":7})", "failed"},
  };
  for (const auto& [message, error] : errors) {
    patch_session_record(*rig.store, kId, Json{{"status", "running"}});
    rig.apply(message);
    EXPECT_EQ(rig.row().status, "failed") << message;
    EXPECT_EQ(rig.row().error, error) << message;
  }
  rig.apply(R"({"t":"state","state":"busy"})");
  EXPECT_EQ(rig.row().status, "running");
  EXPECT_FALSE(rig.row().error);

  // A hub whose run has exited is not live, whatever the stored status.
  patch_session_record(*rig.store, kId, Json{{"status", "running"}});
  rig.apply(R"({"t":"run","run":{"state":"exited"}})");
  patch_session_record(*rig.store, kId, Json{{"status", "running"}});
  EXPECT_FALSE(is_session_run_live(*rig.vq, rig.row()));
  // The list refresh writes it idle; one still being started (no run id
  // yet) is left as it is.
  EXPECT_TRUE(settle_ended_run(*rig.vq, rig.row()));
  EXPECT_EQ(rig.row().status, "idle");
  EXPECT_FALSE(settle_ended_run(*rig.vq, rig.row()));
  const Session starting = create_session_record(*rig.store, Json{{"status", "running"}});
  EXPECT_FALSE(settle_ended_run(*rig.vq, starting));
  EXPECT_EQ(get_session(*rig.store, starting.id)->status, "running");

  // Messages for another host session id are dropped.
  rig.apply(R"({"t":"entries","entries":[{"uuid":"x1","content":"elsewhere"}]})", "h-other");
  EXPECT_EQ(load_last_session_entries(*rig.store, kId, 20).size(), 5u);
}

// An entry is kept as the text it came in where that is the text the store
// writes, and written as the store writes it otherwise: either way the
// readers of stored texts (a screen's history, the search) see the same.
TEST(SessionMirror, EntriesAreStoredAsTheStoreWritesThemWhicheverWayTheyCame) {
  MirrorRig rig;
  rig.make_session();
  rig.apply(R"({"t":"entries", "entries":[{"uuid":"e1","kind":"user","content":"caf\u00e9 \/ tab\u0009"},
                                          {"uuid": "e2","n":1e2}]})");
  const std::string compact = R"({"uuid":"e3","kind":"user","content":"line\nbreak \u001f é \"q\""})";
  rig.apply(R"({"t":"history","entries":[)" + compact + "]}");
  const std::vector<std::string> texts = load_last_session_entry_texts(*rig.store, kId, 10).texts;
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], R"({"uuid":"e1","kind":"user","content":"café / tab\t"})");
  EXPECT_EQ(texts[1], R"({"uuid":"e2","n":100.0})");
  EXPECT_EQ(texts[2], compact);
  EXPECT_EQ(search_session_ids(*rig.store, "café"), std::vector<std::string>{kId});

  // Behind an entry the store refused before (kept, written first), each
  // entry is stored as its own text, not as the one at its place in the
  // message.
  const Json refused{{"uuid", "e4"}, {"kind", "user"}, {"content", "kept"}};
  unstored_entries_of(rig.vq->store_handle()).keep(kId, {refused});
  const std::string next = R"({"uuid":"e5","kind":"user","content":"next"})";
  rig.apply(R"({"t":"entries","entries":[)" + next + "]}");
  const std::vector<std::string> after = load_last_session_entry_texts(*rig.store, kId, 10).texts;
  ASSERT_EQ(after.size(), 5u);
  EXPECT_EQ(after[3], dump_compact(refused));
  EXPECT_EQ(after[4], next);
}

TEST(SessionMirror, RunStatusSetters) {
  SessionHub hub("s");
  hub.set_run_status(Json::parse(R"({"state":"busy","queued":["x"]})"));
  hub.set_run_state("idle", nullptr, "h-1", std::nullopt);
  EXPECT_EQ(hub.run_value()->at("queued"), Json::parse(R"(["x"])"));
  hub.set_run_status(nullptr);
  EXPECT_FALSE(hub.run_value());
  hub.add_run_approval(Json{{"id", 1}});  // no status: dropped
  EXPECT_FALSE(hub.run_value());
  hub.set_run_mcp(Json::array({"a"}));
  EXPECT_EQ(*hub.run_value(), Json::parse(R"({"mcp":["a"]})"));

  // A stored status of another kind reads as an empty object.
  for (const char* other : {R"("text")", "7", "[1,2]"}) {
    hub.set_run_status(Json::parse(other));
    hub.set_run_queue(Json::array(), 0);
    EXPECT_EQ(*hub.run_value(), Json::parse(R"({"queue":[],"queued":0})")) << other;
    hub.set_run_status(Json::parse(other));
    hub.add_run_approval(Json{{"id", "a"}});
    EXPECT_EQ(*hub.run_value(), Json::parse(R"({"approvals":[{"id":"a"}]})")) << other;
  }
  // Ids compare as JSON values of the same kind; approvals that are not an
  // array become an empty one.
  hub.set_run_status(Json::parse(R"({"approvals":[{"id":7},{"id":7.5},{"x":1}]})"));
  hub.remove_run_approval(Json("7"));
  EXPECT_EQ(hub.run_value()->at("approvals").size(), 3u);
  hub.remove_run_approval(Json(7));
  hub.remove_run_approval(std::nullopt);
  EXPECT_EQ(hub.run_value()->at("approvals"), Json::parse(R"([{"id":7.5}])"));
  hub.set_run_status(Json::parse(R"({"approvals":"odd"})"));
  hub.remove_run_approval(Json("a"));
  EXPECT_EQ(hub.run_value()->at("approvals"), Json::array());
}

// A person's Stop and the reports of the host's turns, in the orders they
// reach the mirror, each step one of: a host report (JSON); "stop",
// "write" and "end" (the stop begins, makes its write as the stop route
// does once the host answered 200 that it cut the turn under way of the
// run "r1", and ends); "write, none cut" (the host answered that no turn
// was under way); "send" (a message for a turn goes from here, and its
// route writes "running" once the host took it); "=<status>" (the
// record's status now).
//
// The stop holds the session stopped for the turn it cut and no other:
// behind its host, the mirror may apply the end of the turn before it
// around the stop's write, or the cut turn's first "busy" after it, and
// the session stays stopped until the cut turn's end; the turn after it
// (a message that waited in the host's queue, handed to claude with no
// idle between, or one begun on another computer) shows running and ends
// as it ends, whether its reports land before the stop's write or after.
TEST(SessionMirror, AStopHoldsTheSessionStoppedOnlyUntilTheEndOfTheTurnItCut) {
  const std::string busy = R"({"t":"state","state":"busy","sessionId":"h-1","editor":null})";
  const std::string idle = R"({"t":"state","state":"idle","sessionId":"h-1","editor":null})";
  const std::string exited = R"({"t":"state","state":"exited","sessionId":"h-1","editor":null})";
  const std::string ended = R"({"t":"result","ok":true})";
  const std::string cut = R"({"t":"result","ok":false,"stopped":true})";
  const std::string run_busy = R"({"t":"run","run":{"key":"r1","state":"busy","approvals":[]}})";
  const std::string run_idle = R"({"t":"run","run":{"key":"r1","state":"idle","approvals":[]}})";
  const std::string next_run_busy = R"({"t":"run","run":{"key":"r2","state":"busy","approvals":[]}})";
  const std::string waits = R"({"t":"queue","queue":[{"id":"b","how":"waits"}],"queued":1})";
  const std::string joined = R"({"t":"queue","queue":[{"id":"b","how":"joined"}],"queued":1})";
  const std::string taken = R"({"t":"queue","queue":[],"queued":0})";
  const std::string asks = R"({"t":"approval","approval":{"id":"a1","toolName":"Bash"}})";
  const std::string denied = R"({"t":"approval-done","id":"a1","decision":"deny"})";
  const std::string none_cut = "write, none cut";
  // The turn ended on its own while the stop took a joined message back:
  // the host marks that end, and stays busy until claude answers for it.
  const std::string marked_end = R"({"t":"result","ok":true,"stopped":true,"nextTurn":true})";
  const std::string failed_end = R"({"t":"result","ok":false,"nextTurn":true})";
  struct Case {
    const char* name;
    std::vector<std::string> steps;
  };
  const std::vector<Case> cases = {
      {"the earlier turn's late end before the stop's write",
       {busy, "send", "stop", ended, idle, "=stopped", "write", "end", "=stopped", busy, "=stopped", run_busy,
        "=stopped", cut, idle, "=stopped", busy, "=running"}},
      {"the earlier turn's late end after the stop's write",
       {busy, "send", "stop", "write", "end", "=stopped", ended, idle, "=stopped", busy, "=stopped", run_busy,
        "=stopped", cut, idle, "=stopped", busy, "=running"}},
      {"a queued message's turn ended before the stop",
       {busy, "send", waits, ended, taken, busy, ended, idle, "=idle", "stop", none_cut, "end", "=stopped", busy,
        "=running", ended, idle, "=idle"}},
      {"a joined message's turn ended before the stop",
       {busy, "send", joined, taken, ended, idle, "=idle", "stop", none_cut, "end", "=stopped", busy, "=running",
        ended, idle, "=idle"}},
      {"a queued message's turn ends while the stop is under way, before its write",
       {busy, "send", waits, ended, taken, busy, "stop", ended, idle, "=stopped", none_cut, "end", "=stopped", busy,
        "=running", ended, idle, "=idle"}},
      {"a queued message's turn ends after the stop's write",
       {busy, "send", waits, ended, taken, busy, "=running", "stop", none_cut, "end", "=stopped", ended, idle,
        "=stopped", busy, "=running", ended, idle, "=idle"}},
      {"a message sent as the stop cuts the turn waits and runs after it",
       {busy, "stop", "write", "end", "=stopped", "send", "=running", waits, cut, "=stopped", taken, busy,
        "=running", ended, "=idle", idle, "=idle"}},
      {"a message that waited through the stop runs after the turn it cut",
       {busy, "send", waits, "stop", "write", "end", "=stopped", cut, "=stopped", taken, busy, "=running", ended,
        idle, "=idle"}},
      {"the cut turn's end before the stop's write, the next turn after it",
       {busy, waits, "stop", cut, "=stopped", "write", "end", "=stopped", taken, busy, "=running", ended, idle,
        "=idle"}},
      {"the next turn begins before the stop's write",
       {busy, waits, "stop", cut, "=stopped", taken, busy, "=running", "write", "end", "=running", ended, idle,
        "=idle"}},
      {"the next turn ends before the stop's write",
       {busy, waits, "stop", cut, taken, busy, ended, idle, "=idle", "write", "end", "=idle"}},
      {"the next turn is cut by a second stop",
       {busy, waits, "stop", "write", "end", cut, taken, busy, "=running", "stop", "write", "end", "=stopped", busy,
        "=stopped", cut, idle, "=stopped"}},
      {"the cut turn's approval, denied by the stop, lands after its write",
       {busy, asks, "=needs_you", "stop", "write", "end", "=stopped", denied, "=stopped", cut, idle, "=stopped", busy,
        "=running"}},
      {"the run ends before the cut turn's end reached the mirror",
       {busy, "stop", "write", "end", exited, "=stopped", next_run_busy, "=running", ended, idle, "=idle"}},
      {"the link opens again after the cut turn ended",
       {busy, "stop", "write", "end", run_idle, "=stopped", busy, "=running", ended, idle, "=idle"}},
      {"the run of the cut turn is gone: another run's turn",
       {busy, "stop", "write", "end", next_run_busy, "=running", ended, idle, "=idle"}},
      {"a stop with no turn to cut, a turn from elsewhere begun before its write",
       {"stop", busy, "=running", none_cut, "end", "=running", ended, idle, "=idle"}},
      {"a stop with nothing running",
       {idle, "=idle", "stop", none_cut, "end", "=stopped", busy, "=running", ended, idle, "=idle"}},
      {"the turn ends on its own as the stop takes back a joined message, which comes back",
       {busy, "send", joined, "stop", marked_end, "=stopped", busy, taken, idle, "=stopped", "write", "end",
        "=stopped"}},
      {"the stop's write before the end of the turn that ended on its own, the joined message back",
       {busy, "send", joined, "stop", "write", "end", "=stopped", marked_end, "=stopped", busy, taken, idle,
        "=stopped", busy, "=running", ended, idle, "=idle"}},
      {"the turn ends on its own as the stop takes back a joined message, which claude runs",
       {busy, "send", joined, "stop", marked_end, "=stopped", busy, "=running", taken, "write", "end", "=running",
        ended, idle, "=idle"}},
      {"a failed turn's joined message comes back",
       {busy, "send", joined, failed_end, "=running", busy, taken, idle, "=failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MirrorRig rig;
    rig.make_session();
    std::shared_ptr<SessionHub> hub = rig.hub();
    std::optional<StopUnderWay> stop;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const std::string& step = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i) + ": " + step);
      if (step == "send") {
        const TurnSendUnderWay sending(hub);
        auto held = hub->hold_status();
        patch_session_record(*rig.store, kId, Json{{"status", "running"}});
      } else if (step == "stop") {
        stop.emplace(hub);
      } else if (step == "write" || step == none_cut) {
        auto held = hub->hold_status();
        if (hub->note_stop_answered(step == "write", "r1"))
          patch_session_record(*rig.store, kId, Json{{"status", "stopped"}});
      } else if (step == "end") {
        stop.reset();
      } else if (step.starts_with("=")) {
        ASSERT_EQ(rig.row().status, step.substr(1));
      } else {
        rig.apply(step);
      }
    }
  }
}

TEST(SessionMirror, McpStatusRecord) {
  MirrorRig rig;
  rig.make_session();
  rig.apply(R"({"t":"mcp","mcp":[{"name":"files","status":"connected"}]})");
  auto first = load_session_mcp_status(*rig.store, kId);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["from"], "run");
  EXPECT_EQ((*first)["servers"][0]["name"], "files");
  EXPECT_EQ((*rig.hub()->run_value())["mcp"][0]["name"], "files");
  // An empty list keeps the earlier record; the same list from the run
  // is not written again, from a check it is.
  rig.apply(R"({"t":"mcp","mcp":[]})");
  EXPECT_EQ(load_session_mcp_status(*rig.store, kId), first);
  put_store_kv(*rig.store, session_mcp_key(kId), R"({"servers":[{"name":"files","status":"connected"}],"at":1,"from":"run"})");
  record_session_mcp_status(*rig.store, kId, (*first)["servers"], 99, "run");
  EXPECT_EQ((*load_session_mcp_status(*rig.store, kId))["at"], 1);
  record_session_mcp_status(*rig.store, kId, (*first)["servers"], 99, "check");
  EXPECT_EQ((*load_session_mcp_status(*rig.store, kId))["at"], 99);
  put_store_kv(*rig.store, session_mcp_key(kId), R"({"at":1})");
  EXPECT_FALSE(load_session_mcp_status(*rig.store, kId));
}

TEST(SessionMirror, MovedFollowsTheNewId) {
  MirrorRig rig;
  rig.make_session();
  rig.apply(R"({"t":"moved","session":"h-1"})");  // the id it follows: nothing
  EXPECT_EQ(rig.row().claude_session_id, "h-1");
  rig.apply(R"({"t":"moved","session":"h-2"})");
  EXPECT_EQ(rig.row().claude_session_id, "h-2");
  rig.apply(R"({"t":"entries","entries":[{"uuid":"old","content":"late"}]})", "h-1");
  EXPECT_TRUE(load_last_session_entries(*rig.store, kId, 10).empty());
  // The link now opens the new id's stream.
  EXPECT_TRUE(poll_until([&] { return rig.host.count_of("GET /ws/sessions/h-2 ") == 1; }, 60s));
}

TEST(SessionMirror, NoRunLosesRunningTasksAndFailuresAreNoticed) {
  MirrorRig rig;
  rig.make_session(Json{{"title", "Deploy with token s3cr3t-value-1234"}, {"status", "idle"}});
  Seen screen;
  auto watching = rig.watch(screen);
  auto changes = rig.store->subscribe();
  rig.apply(R"({"t":"tasks","tasks":[
      {"id":"b1","kind":"shell","name":"Build","state":"running","startedAt":1},
      {"id":"b2","kind":"shell","name":"Serve","state":"running","startedAt":2},
      {"id":"b3","kind":"shell","name":"Lint","state":"done","startedAt":3}]})");
  while (changes.try_recv()) {
  }
  rig.apply(R"({"t":"norun"})");
  StoredTasks stored = rig.vq->tasks()->load(kId);
  ASSERT_TRUE(stored.lost);
  EXPECT_EQ(stored.lost->cause, "exited");
  EXPECT_EQ(stored.lost->ids, (std::vector<std::string>{"b1", "b2"}));
  EXPECT_EQ(stored.tasks[0].state, "lost");
  EXPECT_EQ(stored.tasks[2].state, "done");
  int session_notices = 0;
  while (auto n = changes.try_recv())
    if (n->value && n->value->kind == "session" && n->value->id == kId) ++session_notices;
  EXPECT_EQ(session_notices, 1);
  EXPECT_FALSE(screen.of("tasks").empty());
  // Nothing more to lose: nothing stored, nothing sent.
  auto count = screen.of("tasks").size();
  rig.apply(R"({"t":"norun"})");
  EXPECT_EQ(screen.of("tasks").size(), count);

  // A task that failed: one notice, its texts masked and cut at 120.
  std::string long_name(130, 'n');
  rig.apply(dump_compact(Json{{"t", "tasks"},
                              {"tasks", {{{"id", "f1"}, {"kind", "shell"}, {"name", long_name}, {"state", "failed"},
                                          {"summary", "exit 1"}, {"startedAt", 5}}}}}));
  std::vector<Json> failed;
  for (auto& e : rig.sink.all())
    if (e.value("kind", "") == "task-failed") failed.push_back(e);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["id"], std::string("task-failed-") + kId + "-f1");
  EXPECT_EQ(failed[0]["task"], std::string(120, 'n'));
  EXPECT_EQ(failed[0]["summary"], "exit 1");
  EXPECT_EQ(failed[0]["machineId"], kBox);
  EXPECT_EQ(failed[0]["space"], nullptr);

  // None for an archived session, nor for one of a team the person left.
  struct Case {
    Json patch;
    AccountSnapshot account;
  } cases[] = {
      {Json{{"archivedAt", 1000}}, {}},
      {Json{{"archivedAt", 0}, {"space", {{"id", "t-old"}, {"name", "Old"}}}},
       AccountSnapshot{"u-1", Json::array({Json{{"id", "t-now"}}})}},
  };
  int n = 2;
  for (auto& c : cases) {
    patch_session_record(*rig.store, kId, c.patch);
    rig.account->value = c.account;
    rig.apply(dump_compact(Json{{"t", "tasks"},
                                {"tasks", {{{"id", "f" + std::to_string(n++)}, {"kind", "shell"}, {"name", "x"},
                                            {"state", "failed"}, {"startedAt", 5}}}}}));
  }
  std::size_t after = 0;
  for (auto& e : rig.sink.all()) after += e.value("kind", "") == "task-failed" ? 1 : 0;
  EXPECT_EQ(after, 1u);
}

// A "norun" while the record says a turn is live: the host ended without
// its stop under it. The session is settled as after a restart, unless a
// message went since the link began opening (its run may be there).
TEST(SessionMirror, NoRunUnderALiveTurnSettlesTheSessionAsAfterARestart) {
  const std::string quit = "Pelorcast quit while this session was working: its turn was interrupted. Send a message "
                           "to carry on.";
  struct Case {
    const char* name;
    const char* status;
    bool task;
    bool sent;  // a message went since the link began opening
    const char* after;
    std::optional<std::string> cause;  // of the lost tasks
    bool note;
  } cases[] = {
      {"running", "running", false, false, "idle", std::nullopt, true},
      {"waiting for the person", "needs_you", false, false, "idle", std::nullopt, true},
      {"running with a task", "running", true, false, "idle", "restart", false},
      {"a message since", "running", true, false /*set below*/, "running", "exited", false},
      {"stopped", "stopped", false, false, "stopped", std::nullopt, false},
  };
  cases[3].sent = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MirrorRig rig;
    Seen screen;
    auto watching = rig.make_watched_session(screen, c.status);
    rig.apply(R"({"t":"run","run":{"state":"busy","approvals":[]}})");
    patch_session_record(*rig.store, kId, Json{{"status", c.status}});
    if (c.task)
      rig.report_a_running_task();
    std::optional<TurnSendUnderWay> sending;
    if (c.sent) sending.emplace(rig.hub());
    rig.apply(R"({"t":"norun"})");
    EXPECT_EQ(rig.row().status, c.after);
    EXPECT_FALSE(rig.hub()->run_value());
    ASSERT_FALSE(screen.of("run").empty());
    EXPECT_EQ(screen.of("run").back(), (Json{{"t", "run"}, {"run", nullptr}}));
    StoredTasks stored = rig.vq->tasks()->load(kId);
    EXPECT_EQ(stored.lost ? std::optional<std::string>(stored.lost->cause) : std::nullopt, c.cause);
    EXPECT_EQ(stored.lost && stored.lost->mid_turn, c.cause == "restart");
    auto entries = load_last_session_entries(*rig.store, kId, 10);
    const bool noted = !entries.empty() && entries.back()["content"]["text"] == quit;
    EXPECT_EQ(noted, c.note);
    EXPECT_EQ(!screen.of("entries").empty(), c.note);
  }
}

// The sessions of a removed machine: a live one is settled idle with the
// note that its machine was removed, told whatever its lost tasks say; one
// that was not live gets no note.
TEST(SessionMirror, TheLiveSessionsOfARemovedMachineAreToldItWasRemoved) {
  const std::string removed =
      "Box was removed from Pelorcast, so this session can't run there any more. Start a new session on another "
      "machine.";
  struct Case {
    const char* name;
    const char* status;
    bool task;
    const char* after;
    bool note;
  } cases[] = {
      {"running", "running", false, "idle", true},
      {"running with a task", "running", true, "idle", true},
      {"idle", "idle", false, "idle", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MirrorRig rig;
    Seen screen;
    auto watching = rig.make_watched_session(screen, c.status);
    if (c.task) rig.report_a_running_task();
    put_machine_row(*rig.store, test::box_machine(kBox), true);
    settle_sessions_of_removed_machine(*rig.vq, kBox);
    EXPECT_EQ(rig.row().status, c.after);
    std::vector<std::string> notes;
    for (const Json& e : load_last_session_entries(*rig.store, kId, 10))
      if (e.value("kind", "") == "note") notes.push_back(e["content"].value("text", ""));
    EXPECT_EQ(notes, c.note ? std::vector<std::string>{removed} : std::vector<std::string>{});
    EXPECT_EQ(screen.of("entries").size(), c.note ? 1u : 0u);
  }
}

TEST(SessionMirror, NeedsFollowTheApprovals) {
  MirrorRig rig;
  rig.make_session(Json{{"status", "idle"}});
  rig.apply(R"({"t":"run","run":{"state":"busy","approvals":[
      {"id":"a1","toolName":"Bash","input":{"command":"\n  deploy --token abc123 now\nsecond"}}]}})");
  EXPECT_EQ(rig.row().status, "needs_you");
  auto need = rig.board->find(kId);
  ASSERT_TRUE(need);
  EXPECT_EQ(need->item, "a1");
  EXPECT_EQ(need->need, "approval");
  EXPECT_EQ(need->summary, "Bash: deploy --token \u2022\u2022\u2022\u2022\u2022\u2022 now");
  ASSERT_FALSE(rig.needs.all().empty());
  EXPECT_EQ(rig.needs.all().back()["kind"], "needs-you");

  // Answered: running, and the need leaves with "answered".
  rig.apply(R"({"t":"approval-done","id":"a1"})");
  EXPECT_EQ(rig.row().status, "running");
  EXPECT_FALSE(rig.board->find(kId));
  EXPECT_EQ(rig.needs.all().back()["kind"], "needs-resolved");
  EXPECT_EQ(rig.needs.all().back()["why"], "answered");

  // Questions and the host's own tools.
  struct Case {
    const char* approval;
    const char* need;
    const char* summary;
  } cases[] = {
      {R"({"id":"q1","toolName":"AskUserQuestion","input":{"questions":[{"header":"Pick","question":"Which colour?"}]}})",
       "question", "AskUserQuestion: Which colour?"},
      {R"({"id":"q2","toolName":"askuserQUESTION","input":{"questions":[{"header":"Pick"}]}})", "question",
       "askuserQUESTION: Pick"},
      {R"({"id":"m1","toolName":"mcp__pcst__page_write","input":{"path":"/notes"}})", "approval", "page_write: /notes"},
      {R"({"id":"m2","toolName":"mcp__files__read","input":{"url":"https://x.test/a"}})", "approval",
       "files · read: https://x.test/a"},
  };
  for (const auto& c : cases) {
    rig.apply(dump_compact(Json{{"t", "run"}, {"run", {{"state", "busy"}, {"approvals", {Json::parse(c.approval)}}}}}));
    auto n = rig.board->find(kId);
    ASSERT_TRUE(n) << c.approval;
    EXPECT_EQ(n->need, c.need);
    EXPECT_EQ(n->summary, c.summary);
  }
  // An archived session's needs leave with "archived".
  patch_session_record(*rig.store, kId, Json{{"archivedAt", 1000}});
  rig.apply(R"({"t":"state","state":"busy"})");
  EXPECT_FALSE(rig.board->find(kId));
  EXPECT_EQ(rig.needs.all().back()["why"], "archived");
}

// --- the link ---------------------------------------------------------------

TEST(MachineLink, TwoScreensShareOneConnectionAndTheReaderAppliesItsMessages) {
  MirrorRig rig;
  rig.make_session();
  rig.host.set_socket_script([](const std::string& line) -> std::vector<Step> {
    if (line.find("/ws/sessions/h-1 ") == std::string::npos) return {};
    return {{Step::Kind::binary, R"({"t":"entries","entries":[{"uuid":"b1","content":"binary one"}]})"},
            {Step::Kind::send, "not json {"},
            {Step::Kind::send, R"({"t":"entries","entries":[{"uuid":"t1","content":"text one"}]})"},
            {Step::Kind::receive},
            {Step::Kind::close, "", 1000}};
  });
  Seen a, b;
  auto wa = rig.watch(a);
  auto wb = rig.watch(b);
  rig.hubs->start_machine_link(rig.hub());
  rig.hubs->start_machine_link(rig.hub());
  ASSERT_TRUE(poll_until([&] { return load_last_session_entries(*rig.store, kId, 10).size() == 2; }, 60s));
  EXPECT_EQ(rig.host.count_of("GET /ws/sessions/h-1 "), 1u);
  EXPECT_EQ(a.of("machine").front(), (Json{{"t", "machine"}, {"reachable", true}}));
  EXPECT_TRUE(poll_until([&] { return b.of("entries").size() == 2; }, 60s));

  // What is sent on the link reaches the host; then the host closes:
  // exactly one reachable:false.
  send_to_machine_link(*rig.hub(), Json{{"t", "answer"}, {"id", "x"}});
  ASSERT_TRUE(poll_until([&] { return a.of("machine").size() == 2; }, 60s));
  EXPECT_EQ(a.of("machine")[1], (Json{{"t", "machine"}, {"reachable", false}}));
  EXPECT_EQ(rig.host.socket_log().front(), R"(/ws/sessions/h-1 {"t":"answer","id":"x"})");
  // Watched and running: a new attempt 3 s later.
  EXPECT_TRUE(poll_until([&] { return rig.waits() == std::vector<long>{3000}; }, 60s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(a.of("machine").size(), 2u);
  wa.stop();
  wb.stop();
  send_to_machine_link(*rig.hub(), Json{{"t", "dropped"}});  // no link: dropped
}

TEST(MachineLink, AnOlderGenerationEndsSilently) {
  MirrorRig rig;
  rig.make_session();
  rig.host.set_socket_script([](const std::string& line) -> std::vector<Step> {
    if (line.find("/ws/sessions/h-1 ") == std::string::npos) return {};
    return {{Step::Kind::receive}, {Step::Kind::send, R"({"t":"entries","entries":[{"uuid":"late","content":"x"}]})"}};
  });
  Seen a;
  auto watching = rig.watch(a);
  rig.hubs->start_machine_link(rig.hub());
  ASSERT_TRUE(poll_until([&] { return !a.of("machine").empty(); }, 60s));
  // A restart: the old socket's later messages and its end say nothing.
  rig.hubs->restart_machine_link(rig.hub());
  ASSERT_TRUE(poll_until([&] { return rig.host.count_of("GET /ws/sessions/h-1 ") == 2; }, 60s));
  ASSERT_TRUE(poll_until([&] { return a.of("machine").size() == 2; }, 60s));
  std::this_thread::sleep_for(500ms);
  for (const auto& m : a.of("machine")) EXPECT_EQ(m["reachable"], true) << m;
  EXPECT_TRUE(load_last_session_entries(*rig.store, kId, 10).empty());
}

TEST(MachineLink, AnUnreachableMachineIsRetriedWhileNeeded) {
  MirrorRig rig;
  rig.make_session(Json{{"machineId", "ssh-nothere"}, {"status", "idle"}});
  Seen a;
  auto w = rig.watch(a);
  rig.hubs->start_machine_link(rig.hub());
  ASSERT_TRUE(poll_until([&] { return a.of("machine").size() == 1; }, 60s));
  EXPECT_EQ(a.of("machine")[0],
            (Json{{"t", "machine"}, {"reachable", false}, {"message", "That machine is not known here."}}));
  ASSERT_TRUE(poll_until([&] { return rig.waits().size() == 1; }, 60s));
  EXPECT_EQ(rig.waits()[0], 3000);
  rig.clock->released.set(1);
  ASSERT_TRUE(poll_until([&] { return a.of("machine").size() == 2; }, 60s));
  ASSERT_TRUE(poll_until([&] { return rig.waits().size() == 2; }, 60s));
  // The last screen leaves an idle session: no attempt after this one.
  w.stop();
  rig.clock->released.set(2);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(rig.waits().size(), 2u);
  EXPECT_EQ(a.of("machine").size(), 2u);
}

TEST(MachineLink, AClosedHubClosesTheSocketThatWasOpening) {
  MirrorRig rig;
  rig.make_session();
  auto release = std::make_shared<std::atomic<bool>>(false);
  rig.host.set_socket_script([release](const std::string& line) -> std::vector<Step> {
    // The handshake's answer waits until the test lets it through.
    while (!release->load() && line.find("/ws/sessions/h-1 ") != std::string::npos) std::this_thread::sleep_for(10ms);
    return {};
  });
  auto hub = rig.hub();
  rig.hubs->start_machine_link(hub);
  ASSERT_TRUE(poll_until([&] { return hub->with_link([](HubLink& l) { return l.connecting; }); }, 60s));
  std::this_thread::sleep_for(300ms);
  rig.hubs->close_machine_link(hub);
  release->store(true);
  EXPECT_TRUE(poll_until([&] {
    auto log = rig.host.socket_log();
    return std::find(log.begin(), log.end(), "/ws/sessions/h-1 closed 1000 ") != log.end();
  }, 60s));
  EXPECT_EQ(rig.hubs->find_session_hub(kId), nullptr);
}

TEST(MachineLink, TheIdleCheckClosesOnlyAnIdleUnwatchedLink) {
  MirrorRig rig;
  rig.make_session(Json{{"status", "running"}});
  rig.host.set_socket_script([](const std::string&) -> std::vector<Step> { return {}; });
  Seen a;
  auto hub = rig.hub();
  auto w = rig.watch(a);
  rig.hubs->start_machine_link(hub);
  ASSERT_TRUE(poll_until([&] { return !a.of("machine").empty(); }, 60s));
  auto closed_once = [&] {
    auto log = rig.host.socket_log();
    return std::count(log.begin(), log.end(), "/ws/sessions/h-1 closed 1000 ");
  };
  // A working session keeps its link after the last screen left.
  w.stop();
  rig.hubs->start_idle_check(hub);
  ASSERT_TRUE(poll_until([&] { return rig.waits().size() == 1; }, 60s));
  EXPECT_EQ(rig.waits()[0], 60000);
  rig.clock->released.set(1);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(rig.hubs->find_session_hub(kId), hub);
  EXPECT_EQ(closed_once(), 0);

  // Idle, but a screen came back meanwhile: kept.
  patch_session_record(*rig.store, kId, Json{{"status", "idle"}});
  rig.hubs->start_idle_check(hub);
  ASSERT_TRUE(poll_until([&] { return rig.waits().size() == 2; }, 60s));
  w = rig.watch(a);
  rig.clock->released.set(2);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(rig.hubs->find_session_hub(kId), hub);

  // Idle and unwatched: closed with 1000 after the delay.
  w.stop();
  rig.hubs->start_idle_check(hub);
  ASSERT_TRUE(poll_until([&] { return rig.waits().size() == 3; }, 60s));
  rig.clock->released.set(3);
  EXPECT_TRUE(poll_until([&] { return closed_once() == 1; }, 60s));
  EXPECT_EQ(rig.hubs->find_session_hub(kId), nullptr);
  EXPECT_TRUE(hub->closed());
}

}  // namespace
}  // namespace ax
