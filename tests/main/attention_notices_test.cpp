// The person's attention in process: the needs board's events and failed
// background tasks through the hooks the host installs, with the desktop
// app attached (its lines recorded) and a remote host connected to the
// stand-in relay, whose paired screens registered for pushes.
#include "main/attention_notices.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "main/host_hooks.hpp"
#include "needs/needs.hpp"
#include "needs/needs_prefs.hpp"
#include "relay/remote_access.hpp"
#include "remote_kit/relay_rig.hpp"
#include "server/shared_state.hpp"
#include "store/session_rows.hpp"
#include "store/session_store.hpp"
#include "support/test_support.hpp"
#include "sync/sync_rig.hpp"
#include "vq/session_needs.hpp"
#include "vq/vq_state.hpp"

namespace ax {
namespace {

// The app's tag and url and the push's id are all built from this session id, so a push or
// notification can be matched to the session that caused it.
constexpr const char* kSession = "5a5b5c5d-0000-4000-8000-000000000001";

// The app link's lines, as the app reads them: {"op", ...}.
struct AppLines {
  std::mutex mu;
  std::vector<Json> lines;
  // The returned function keeps a pointer to this object, so the object must outlive whatever
  // holds the writer. AttentionRig declares app before state for that reason, since members are
  // destroyed in reverse order.
  ShellLineWriter writer() {
    return [this](std::string_view line) {
      constexpr std::string_view prefix = "PELORCAST_SHELL ";
      EXPECT_TRUE(line.starts_with(prefix)) << line;
      std::lock_guard lock(mu);
      lines.push_back(Json::parse(line.substr(prefix.size())));
    };
  }
  std::vector<Json> take() {
    std::lock_guard lock(mu);
    // The exchange leaves the vector empty, so each take gives only the lines written since the
    // one before. The tests rely on this to compare one case at a time.
    return std::exchange(lines, {});
  }
};

// The id doubles as the name and as the end of the push token: "phone-off" registers
// "tok-phone-off". It is also the key under which the tests store that screen's preferences.
remote_kit::Screen paired_screen(const std::string& id) {
  remote_kit::Screen s;
  s.id = id;
  s.name = id;
  s.push = remote_kit::PushRegistration{"apns", "tok-" + id, false};
  return s;
}

// The order of the members matters, because later ones are built from earlier ones: the store
// opens in dir, state takes the writer of app, the board takes the store, and notices subscribes
// to the board.
struct AttentionRig {
  test::TempDir dir;
  remote_kit::RelayRig relay;
  AppLines app;
  std::shared_ptr<SessionStore> store = *open_session_store(dir.path(), "here");
  std::shared_ptr<SharedState> state = std::make_shared<SharedState>(StartSettings{}, "token", true, app.writer());
  std::shared_ptr<NeedsBoard> board = std::make_shared<NeedsBoard>(store, std::make_shared<HostNotices>());
  // Subscribed while the rig is built, before any test can emit, so notices_seen() misses nothing.
  BroadcastReceiver<Json> notices = board->notices()->subscribe();

  AttentionRig() {
    state->sessions_store.set(store);
    state->needs.set(board);
    VqStateDeps deps;
    deps.store = store;
    deps.device_id = "here";
    deps.shared = state;
    deps.ex = relay.io.io.get_executor();
    state->vq.set(std::make_shared<VqState>(std::move(deps)));
    auto host = relay.start();
    remote_kit::resume_relay_link(*host);
    // The link comes up on its own time, so the rig waits until it is ready before it goes on to
    // pushes.
    EXPECT_TRUE(remote_kit::eventually([&] { return remote_kit::relay_link_view(*host).ready; }));
    {
      // The host is already running here, so its screens are replaced under its own mutex. The
      // block ends the lock before the rest of the setup.
      std::lock_guard lock(host->state.mutex);
      host->state.value.screens = {paired_screen("phone-off"), paired_screen("phone-quiet"),
                                   paired_screen("phone-new")};
    }
    auto context = std::make_shared<RelayContext>();
    context->data_dir = dir.path();
    context->host = host;
    state->remote_link.set(context);
    // Installed last, once the store, the board, the vq state and the relay context are all in the
    // shared state.
    install_attention_hooks(state);
  }

  Need need(const std::string& id, const std::string& kind, std::string summary = "Bash: make test") {
    Need n;
    n.session_id = id;
    n.item = "toolu_1";
    n.need = kind;
    n.summary = std::move(summary);
    // The spaces around the title are deliberate: the notification is expected to read "Fix the
    // fan" without them, and the null space to read "Personal".
    n.session_title = "  Fix the fan ";
    n.space = nullptr;
    n.at = 1;
    return n;
  }
  // The pushes the relay got from the `count`th on, once there are that
  // many more: [{kind, id, screens}].
  std::vector<Json> pushes_after(std::size_t seen, std::size_t more) {
    std::vector<Json> out;
    // Pushes arrive at the relay some time after the emit, so this waits for the total. The caller
    // must read the count before it emits: with 2 seen and 1 more wanted, it waits for 3 and
    // returns from index 2 on.
    EXPECT_TRUE(remote_kit::eventually([&] { return relay.relay.pushes().size() >= seen + more; }));
    auto all = relay.relay.pushes();
    for (std::size_t i = seen; i < all.size(); ++i) {
      Json screens = Json::array();
      for (const Json& t : all[i]["targets"]) screens.push_back(t["screen"]);
      out.push_back(Json{{"kind", all[i]["kind"]}, {"id", all[i]["id"]}, {"screens", screens}});
    }
    return out;
  }
  std::vector<Json> notices_seen() {
    std::vector<Json> out;
    // Takes what is already queued and does not wait, so it must come after the emit it checks. An
    // entry that carries no value is skipped.
    while (auto got = notices.try_recv())
      if (got->value) out.push_back(*got->value);
    return out;
  }
};

Json badge(int count) { return Json{{"op", "badge"}, {"count", count}}; }

TEST(AttentionNotices, ANeedIsNotifiedAndPushedByThePreferencesOfEachScreen) {
  AttentionRig r;
  set_needs_pref(*r.store, "phone-off", Json{{"on", false}});
  set_needs_pref(*r.store, "phone-quiet", Json{{"questions", false}});
  // "here" is the device id of this host, so these preferences govern the desktop app. Questions
  // off leaves only the badge line for a question, and away off is why the approvals below expect
  // onlyAway false.
  set_needs_pref(*r.store, "here", Json{{"questions", false}, {"away", false}});
  const std::string url = std::string("pelorcast://session/") + kSession;
  const std::string tag = std::string("needs-") + kSession;
  struct Case {
    const char* name;
    const char* kind;
    std::string summary;
    bool quiet;
    bool on_board;
    std::vector<Json> lines;
    Json pushed;  // null: none
  } cases[] = {
      {"quiet: the badge alone", "approval", "Bash: make test", true, true, {badge(1)}, nullptr},
      {"no open need: the badge alone", "approval", "Bash: make test", false, false, {badge(0)}, nullptr},
      {"an approval",
       "approval",
       "Bash: make test",
       false,
       true,
       {badge(1), Json{{"op", "notify"}, {"tag", tag}, {"title", "Personal · Fix the fan"},
                       {"body", "Needs your approval: Bash: make test"}, {"url", url}, {"onlyAway", false}}},
       Json{{"kind", "pelorcast.approval"}, {"id", kSession}, {"screens", {"phone-quiet", "phone-new"}}}},
      {"an approval without a summary",
       "approval",
       "",
       false,
       true,
       {badge(1), Json{{"op", "notify"}, {"tag", tag}, {"title", "Personal · Fix the fan"},
                       {"body", "Needs your approval."}, {"url", url}, {"onlyAway", false}}},
       Json{{"kind", "pelorcast.approval"}, {"id", kSession}, {"screens", {"phone-quiet", "phone-new"}}}},
      {"a question, switched off here and on one screen",
       "question",
       "AskUserQuestion: Which branch?",
       false,
       true,
       {badge(1)},
       Json{{"kind", "pelorcast.question"}, {"id", kSession}, {"screens", {"phone-new"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t seen = r.relay.relay.pushes().size();
    Need need = r.need(kSession, c.kind, c.summary);
    // The badge counts what is on the board, not what is emitted: the case that skips this put
    // expects a badge of 0, the others 1.
    if (c.on_board) r.board->put(need);
    Json message = needs_you_message(need, c.quiet);
    message["id"] = std::string(c.name);  // each case its own notice
    r.board->emit(message, false);
    EXPECT_EQ(r.app.take(), c.lines);
    EXPECT_EQ(r.notices_seen(), std::vector<Json>{message});
    // A case without a push is followed by a plain approval of another
    // session, whose push must then be the next one.
    if (c.pushed.is_null()) {
      const std::string other = "5a5b5c5d-0000-4000-8000-000000000002";
      r.board->put(r.need(other, "approval"));
      r.board->emit(needs_you_message(r.need(other, "approval"), false), false);
      // Had the case itself wrongly pushed, that push would sit at index 0 here with the id
      // kSession. This shows the absence of a push without waiting for a timeout.
      EXPECT_EQ(r.pushes_after(seen, 1)[0]["id"], other);
      // Taken off again with its lines and notices drained, or the next case would count 2 on the
      // badge and find leftovers.
      r.board->remove(other);
      (void)r.app.take();
      (void)r.notices_seen();
    } else {
      EXPECT_EQ(r.pushes_after(seen, 1)[0], c.pushed);
    }
    r.board->remove(kSession);
  }
}

TEST(AttentionNotices, AResolvedNeedTakesTheBadgeDownAndItsNotificationAway) {
  AttentionRig r;
  Need need = r.need(kSession, "approval");
  need.space = Json{{"id", "T"}, {"name", "Team T"}, {"slug", "t"}};
  r.board->put(need);
  r.board->emit(needs_you_message(need, false), true);
  auto told = r.app.take();
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[1]["title"], "Team T · Fix the fan");
  // The need leaves the board before the resolved message goes out, so the badge sent with that
  // message is already 0.
  r.board->remove(kSession);
  r.board->emit(needs_resolved_message(need, "answered", 2), true);
  // The tag is taken from the earlier notify line, because the app can only withdraw the
  // notification if both lines carry the same one.
  EXPECT_EQ(r.app.take(), (std::vector<Json>{badge(0), Json{{"op", "unnotify"}, {"tag", told[1]["tag"]}}}));
  EXPECT_EQ(r.notices_seen().size(), 2u);

  // A title of white space alone is untitled.
  need.space = nullptr;
  // A tab and a no-break space. The latter is not an ASCII space, so a trim that knows only ASCII
  // would leave a title that looks blank.
  need.session_title = " \t\u00a0";
  r.board->put(need);
  r.board->emit(needs_you_message(need, false), false);
  told = r.app.take();
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[1]["title"], "Personal · Untitled session");
}

TEST(AttentionNotices, ANeedAskedToBeSharedGoesToThePersonsOtherDevicesThroughTheSync) {
  AttentionRig r;
  test::SyncRig sync("dev-a", &r.relay.relay);
  sync.make();
  // Set after the hooks were installed, so they have to find the sync in the shared state when a
  // notice is emitted.
  r.state->sync.set(sync.sync);
  Need need = r.need(kSession, "approval");
  r.board->put(need);
  Json kept = needs_you_message(need, false);
  // Both messages describe the same need, so this one gets an id of its own. In the log it would
  // appear as "n.kept-here".
  kept["id"] = "kept-here";
  r.board->emit(kept, false);
  Json shared = needs_you_message(need, false);
  r.board->emit(shared, true);
  auto logged = [&](const Json& notice) {
    for (const Json& record : sync.relay->log("t-1"))
      if (record["id"] == "n." + notice["id"].get<std::string>()) return true;
    return false;
  };
  EXPECT_TRUE(remote_kit::eventually([&] { return logged(shared); }));
  // Checked only after the shared notice is in the log: the kept one was emitted first, so it had
  // its chance to arrive.
  EXPECT_FALSE(logged(kept));
}

TEST(AttentionNotices, AFailedTaskIsNotifiedWithItsTaskAndWhyAndPushedToTheScreensThatAreOn) {
  AttentionRig r;
  set_needs_pref(*r.store, "phone-off", Json{{"on", false}});
  // Both kinds of need are off for this screen, yet it is still expected among the pushed: only
  // "on" set to false keeps a failed task away.
  set_needs_pref(*r.store, "phone-quiet", Json{{"approvals", false}, {"questions", false}});
  auto task_failed = task_failed_notice_hook(r.state);
  struct Case {
    const char* name;
    Json notice;
    Json notify;  // title, body, tag
  } cases[] = {
      {"a task and why",
       Json{{"id", "tf-1"}, {"kind", "task-failed"}, {"sessionId", kSession}, {"taskId", "b1"},
            {"task", "npm test"}, {"summary", "exit code 1"}, {"sessionTitle", " Fix  "},
            {"space", {{"id", "T"}, {"name", "Team T"}}}},
       Json{{"tag", std::string("task-") + kSession + "-b1"}, {"title", "Team T ·  Fix  "},
            {"body", "A background task failed: npm test \u2014 exit code 1"}}},
      {"no task, no summary",
       Json{{"id", "tf-2"}, {"kind", "task-failed"}, {"sessionId", kSession}, {"taskId", "b2"},
            {"sessionTitle", "   "}, {"space", nullptr}},
       Json{{"tag", std::string("task-") + kSession + "-b2"}, {"title", "Personal · Untitled session"},
            {"body", "A background task failed: A background task."}}},
      {"not an object", Json::array({1}),
       Json{{"tag", "task--"}, {"title", "Personal · Untitled session"},
            {"body", "A background task failed: A background task."}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t seen = r.relay.relay.pushes().size();
    // The hook is called directly with raw notices, including one that is no object. That one has
    // neither session nor task id, so its tag shrinks to "task--".
    task_failed(c.notice);
    auto lines = r.app.take();
    // A failed task is not a need, so one notify line comes and no badge line.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["op"], "notify");
    // Only the keys named in the case are compared. The title of the first case keeps its inner
    // and outer spaces, while one of blanks alone becomes "Untitled session".
    for (const auto& [k, v] : c.notify.items()) EXPECT_EQ(lines[0][k], v) << k;
    EXPECT_EQ(lines[0]["onlyAway"], true);
    EXPECT_EQ(r.notices_seen(), std::vector<Json>{c.notice});
    Json pushed = r.pushes_after(seen, 1)[0];
    EXPECT_EQ(pushed["kind"], "pelorcast.task-failed");
    EXPECT_EQ(pushed["screens"], (Json{"phone-quiet", "phone-new"}));
  }
  // "here" switched off: no notification, the screens still pushed.
  set_needs_pref(*r.store, "here", Json{{"on", false}});
  const std::size_t seen = r.relay.relay.pushes().size();
  task_failed(cases[0].notice);
  EXPECT_TRUE(r.app.take().empty());
  EXPECT_EQ(r.pushes_after(seen, 1).size(), 1u);
}

TEST(AttentionNotices, AFailedTaskOfAStoredSessionReachesTheAppThroughTheServicesHook) {
  AttentionRig r;
  Session made = create_session_record(
      *r.store, Json{{"title", "Deploy"}, {"space", {{"id", "T"}, {"name", "Team T"}, {"slug", "t"}}}});
  SessionTask task;
  task.id = "b7";
  task.kind = "shell";
  task.command = "npm run deploy";
  task.state = "failed";
  task.summary = "exit code 2";
  // The task holds neither title nor space, so "Team T · Deploy" below has to come from the stored
  // session, found by its id. The command stands as the task's name in the body.
  send_task_failed_notices(*r.state->vq.get(), made.id, {task});
  auto lines = r.app.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["tag"], "task-" + made.id + "-b7");
  EXPECT_EQ(lines[0]["title"], "Team T · Deploy");
  EXPECT_EQ(lines[0]["body"], "A background task failed: npm run deploy \u2014 exit code 2");
  auto notices = r.notices_seen();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["id"], "task-failed-" + made.id + "-b7");
}

}  // namespace
}  // namespace ax
