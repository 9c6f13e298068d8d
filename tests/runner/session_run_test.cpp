/*
 * Checks how a run passes a person's messages on: straight to claude when idle, joined to the
 * running turn or held in the host when busy, and sent, handed back or kept when the turn or the
 * run ends. Most cases set the run's state by hand and call the turn and cleanup functions
 * directly, with the run's mutex held and a list that collects the events. What reached claude is
 * then read from the input queue, and what screens were told from the event log. The rest covers
 * event order, subscribers, lookups and the exact JSON that screens read.
 */
#include "runner/session_run.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "common/random.hpp"
#include "runner_fixture.hpp"

namespace ax {
namespace {

using test::IoThreads;

// The device "dev-1" is the editor, which makes it the address on messages handed back.
SessionRunConfig plain_config() {
  SessionRunConfig cfg;
  cfg.key = "s1";
  cfg.cwd = "/tmp";
  cfg.agent = {"claude", "default", "default", "bypassPermissions"};
  cfg.editor = {"dev-1", "Laptop", 5};
  return cfg;
}

// Runs start idle here, since many cases begin with the first message of a turn.
struct Fixture : test::QueueRun {
  explicit Fixture(int state = kRunIdle) : QueueRun(plain_config(), state) {}

  // This hides the base fixture's feed: here it sends a person's message and not a line from
  // claude, so turns are ended by calling finish_turn.
  Result<FeedOutcome> feed(Json content, MessageMeta meta = {}) {
    return feed_session_message(*run, std::move(content), std::move(meta));
  }
};

TEST(SessionRun, MessageToIdleRunIsWrittenWithoutUuid) {
  Fixture f;
  auto r = f.feed("hello");
  ASSERT_TRUE(r);
  // An idle run takes the message as a new turn, so it does not enter the queue and the state
  // event counts 0 queued.
  EXPECT_FALSE(r->queued);
  EXPECT_EQ(get_run_state(*f.run), kRunBusy);
  auto states = f.log.of_kind("state");
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0]["queued"], 0);
  EXPECT_EQ(dump_compact(states[0]),
            R"({"t":"state","state":"busy","sessionId":null,"editor":{"device":"dev-1","name":"Laptop","since":5},"queued":0})");
  auto lines = f.written();
  ASSERT_EQ(lines.size(), 1u);
  // There is no uuid in the line, because this message is not in the queue and has no entry to be
  // matched with.
  EXPECT_EQ(dump_compact(lines[0]), R"({"type":"user","message":{"role":"user","content":"hello"}})");
}

TEST(SessionRun, BusyRunJoinsThenWaits) {
  Fixture f(kRunBusy);
  auto joined = f.feed("second");
  ASSERT_TRUE(joined && joined->queued);
  EXPECT_EQ(joined->queued_view["how"], "joined");
  // A joined message ahead does not hold up the next one; only a message waiting in the host would
  // make later ones wait behind it.
  auto waits_behind = f.feed("third");
  ASSERT_TRUE(waits_behind);
  EXPECT_EQ(waits_behind->queued_view["how"], "joined");  // nothing waits yet

  Fixture g(kRunBusy);
  // Blocking joins by hand gives the state of a busy run that must not be handed anything more for
  // now.
  g.run->state.join_blocked = true;
  auto w1 = g.feed("a");
  auto w2 = g.feed("b");
  EXPECT_EQ(w1->queued_view["how"], "waits");
  EXPECT_EQ(w2->queued_view["how"], "waits");
  EXPECT_TRUE(g.written().empty());

  // Reading the lines closes the input queue, so this comes after both messages have been sent.
  auto lines = f.written();
  ASSERT_EQ(lines.size(), 2u);
  // The written uuid is the id shown to screens, which is how claude's later reports find the
  // queue entry.
  EXPECT_EQ(lines[0]["uuid"], joined->queued_view["id"]);
  EXPECT_EQ(joined->queued_view["seq"].get<std::uint64_t>() + 1, waits_behind->queued_view["seq"].get<std::uint64_t>());
  auto queue_events = f.log.of_kind("queue");
  ASSERT_EQ(queue_events.size(), 2u);
  EXPECT_EQ(queue_events[1]["queued"], 2);
  // Each change to the queue is followed by a state event with the new count, so a screen that
  // follows only the state stays correct.
  auto last = f.log.events().back();
  EXPECT_EQ(last["t"], "state");
  EXPECT_EQ(last["queued"], 2);
}

TEST(SessionRun, OtherAgentChoiceWaits) {
  // One field is changed per round, so each of the four is shown to be enough by itself; in round
  // 1 only the model differs, as "default-other".
  for (int field = 0; field < 4; ++field) {
    Fixture f(kRunBusy);
    MessageMeta meta;
    meta.agent = f.run->config().agent;
    std::string* texts[] = {&meta.agent->profile, &meta.agent->model, &meta.agent->effort,
                            &meta.agent->permission_mode};
    *texts[field] += "-other";
    auto r = f.feed("x", meta);
    EXPECT_EQ(r->queued_view["how"], "waits") << field;
  }
  // A choice equal to the run's own joins, so it is the difference that makes a message wait and
  // not the presence of a choice.
  Fixture same(kRunBusy);
  MessageMeta meta;
  meta.agent = same.run->config().agent;
  EXPECT_EQ(same.feed("x", meta)->queued_view["how"], "joined");
}

TEST(SessionRun, ShownTextOfContent) {
  Fixture f(kRunBusy);
  f.run->state.join_blocked = true;
  // The image block adds nothing to the shown text; the text block supplies it.
  Json blocks = Json::parse(R"([{"type":"image","source":{}},{"type":"text","text":"look"}])");
  EXPECT_EQ(f.feed(blocks)->queued_view["text"], "look");
  MessageMeta meta;
  // A display text takes the place of the content on screens, while claude would still be given
  // the content.
  meta.display_text = "shown";
  meta.by = "Ann";
  auto r = f.feed("hidden", meta);
  EXPECT_EQ(r->queued_view["text"], "shown");
  EXPECT_EQ(r->queued_view["by"], "Ann");
  // A text field that is not a string, like content that is neither text nor a list, gives an
  // empty shown text instead of an error.
  EXPECT_EQ(f.feed(Json::parse(R"([{"type":"text","text":5}])"))->queued_view["text"], "");
  auto view = f.feed(42)->queued_view;
  EXPECT_EQ(view["text"], "");
  std::vector<std::string> keys;
  for (auto& [k, v] : view.items()) keys.push_back(k);
  // The order of the keys is checked too, as screens get them in this order.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "seq", "text", "attachments", "how", "at", "by"}));
  EXPECT_TRUE(is_uuid_text(view["id"].get<std::string>()));
}

TEST(SessionRun, TurnEndSendsTheOlderWaitingMessage) {
  Fixture f(kRunBusy);
  f.run->state.join_blocked = true;
  f.feed("one");
  f.feed("two");
  RunEvents events;
  {
    // finish_turn expects the caller to hold the run's mutex and only adds to the list of events;
    // sending them is left to the caller.
    std::lock_guard lock(f.run->mutex);
    finish_turn(f.run, f.run->state, events);
  }
  // The end of one turn starts the next in the same step, so the run goes on being busy and just
  // one message, the oldest, is handed over.
  EXPECT_EQ(f.run->state.state, kRunBusy);
  ASSERT_EQ(f.run->state.queue.size(), 1u);
  EXPECT_EQ(f.run->state.queue[0].text, "two");
  auto lines = f.written();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["message"]["content"], "one");
  EXPECT_FALSE(lines[0].contains("uuid"));
}

TEST(SessionRun, TurnEndWithJoinedMessageKeepsWaitingOnes) {
  Fixture f(kRunBusy);
  auto joined = f.feed("joined");
  f.run->state.join_blocked = true;  // as after an interrupt
  f.feed("waits");
  RunEvents events;
  {
    std::lock_guard lock(f.run->mutex);
    finish_turn(f.run, f.run->state, events);
    // The waiting message is held back although the turn is over, because claude may still run the
    // joined one first. The watchdog covers the case that it does not.
    EXPECT_TRUE(f.run->state.join_watchdog.has_value());
    EXPECT_EQ(f.run->state.queue.size(), 2u);
    // Once claude has started the joined message there is nothing left to watch for, so the entry
    // and the watchdog go together.
    take_in_joined_message(f.run->state, joined->queued_view["id"], events);
    EXPECT_FALSE(f.run->state.join_watchdog.has_value());
    ASSERT_EQ(f.run->state.queue.size(), 1u);
    EXPECT_EQ(f.run->state.queue[0].how, "waits");
  }
}

TEST(SessionRun, TurnEndWithEmptyQueueGoesIdle) {
  Fixture f(kRunBusy);
  RunEvents events;
  {
    std::lock_guard lock(f.run->mutex);
    finish_turn(f.run, f.run->state, events);
  }
  EXPECT_EQ(f.run->state.state, kRunIdle);
}

TEST(SessionRun, StoppedRunRefusesAndKeepsWaitingMessages) {
  Fixture f(kRunBusy);
  f.run->state.join_blocked = true;
  f.feed("waits");
  stop_claude_run(f.run);
  auto refused = f.feed("after stop");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "This session stopped. Take over again to continue it.");
  RunEvents events;
  {
    std::lock_guard lock(f.run->mutex);
    // A stopped run starts no new turn: the waiting message stays queued, and the run goes idle
    // instead of busy.
    finish_turn(f.run, f.run->state, events);
    EXPECT_EQ(f.run->state.queue.size(), 1u);
    EXPECT_EQ(f.run->state.state, kRunIdle);
    // Emptied so that the count below covers the cleanup alone.
    events.clear();
    run_end_cleanup(f.run->state, events);
  }
  // First the queue is shown as empty, then the message goes back to the editor, so a screen does
  // not show it in both places.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(dump_compact(events[0]), R"({"t":"queue","queue":[],"queued":0})");
  EXPECT_EQ(events[1]["t"], "queue-back");
  EXPECT_EQ(events[1]["why"], "exited");
  EXPECT_EQ(events[1]["to"], "dev-1");
  EXPECT_EQ(events[1]["items"].size(), 1u);
}

// What the person sent since the run was last idle, handed to claude or
// still queued, is in hand in the order it came; an idle run has nothing
// in hand.
TEST(SessionRun, TheMessagesInHandAreThoseSinceTheRunWasIdle) {
  Fixture f;
  f.feed("prompt");
  auto joined = f.feed("joined");
  f.run->state.join_blocked = true;
  f.feed("waits");
  auto texts = [&] {
    std::vector<std::string> out;
    for (const QueuedMessage& m : run_messages_in_hand(*f.run)) out.push_back(m.text);
    return out;
  };
  const std::vector<std::string> all = {"prompt", "joined", "waits"};
  EXPECT_EQ(texts(), all);
  RunEvents events;
  {
    // Claude takes the joined message first; with that entry gone and joins allowed again, the end
    // of the turn is free to write the waiting one.
    std::lock_guard lock(f.run->mutex);
    take_in_joined_message(f.run->state, joined->queued_view["id"], events);
    f.run->state.join_blocked = false;
    finish_turn(f.run, f.run->state, events);  // writes the waiting one
  }
  EXPECT_TRUE(f.run->state.queue.empty());
  // The queue is empty and yet all three are in hand: messages claude was given are remembered
  // until the run goes idle.
  EXPECT_EQ(texts(), all);
  {
    std::lock_guard lock(f.run->mutex);
    // This end finds nothing queued, so the run goes idle, and that is what clears the messages in
    // hand.
    finish_turn(f.run, f.run->state, events);
  }
  EXPECT_EQ(get_run_state(*f.run), kRunIdle);
  EXPECT_TRUE(texts().empty());
}

// Once the host's stop keeps a run's messages, the queued ones stay in
// hand when the process ends instead of coming back to the screens; once
// the stop has closed the run it takes no message.
TEST(SessionRun, TheStopKeepsTheMessagesAndTakesNoMore) {
  Fixture f(kRunBusy);
  f.feed("joined");
  // Keeping the messages and closing the run are separate steps: the first decides what becomes of
  // the queue, the second refuses new messages.
  keep_run_messages(*f.run);
  close_run_for_stop(*f.run);
  auto refused = f.feed("too late");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "stopping");
  EXPECT_EQ(refused.error().message, "Pelorcast is stopping.");
  RunEvents events;
  {
    std::lock_guard lock(f.run->mutex);
    run_end_cleanup(f.run->state, events);
  }
  // There is one event where an ordinary end gives two: the queue is shown as empty, but no
  // queue-back follows, since the message is kept.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(dump_compact(events[0]), R"({"t":"queue","queue":[],"queued":0})");
  auto kept = run_messages_in_hand(*f.run);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].text, "joined");
}

TEST(SessionRun, NotAcceptingAndExited) {
  Fixture f;
  f.run->state.accepting_input = false;
  auto r = f.feed("x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "This session is not running here.");
  // Input is still off here, so the exited state is checked first and its message wins.
  f.run->state.state = kRunExited;
  EXPECT_EQ(f.feed("x").error().message, "This session stopped. Take over again to continue it.");
  // A refused message leaves no trace for screens; only the sender learns of it.
  EXPECT_TRUE(f.log.events().empty());
}

TEST(SessionRun, RepeatedErrorCodeReportedOncePerTurn) {
  Fixture f;
  RunEvents events;
  {
    std::lock_guard lock(f.run->mutex);
    // Both wordings lead to the code not_signed_in. The second is recognised and so returns true,
    // but adds no event; the third matches no code and returns false. Three calls leave one event.
    EXPECT_TRUE(report_run_error(*f.run, f.run->state, "Not logged in · Please run /login", std::nullopt, events));
    EXPECT_TRUE(report_run_error(*f.run, f.run->state, "Please run /login", std::nullopt, events));
    EXPECT_FALSE(report_run_error(*f.run, f.run->state, "something else", std::nullopt, events));
  }
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["code"], "not_signed_in");
  // A new message starts a new turn, so the same error may be reported once more.
  f.feed("next turn");  // clears the last code
  events.clear();
  {
    std::lock_guard lock(f.run->mutex);
    report_run_error(*f.run, f.run->state, "Please run /login", std::nullopt, events);
  }
  EXPECT_EQ(events.size(), 1u);
}

TEST(SessionRun, SnapshotOfANewRun) {
  IoThreads io(1);
  SessionRunConfig cfg;
  cfg.key = "k1";
  cfg.cwd = "/w";
  cfg.agent = {"claude", "default", "high", "plan"};
  auto run = make_session_run(io.executor(), cfg);
  // Pins the whole snapshot of a run nothing has happened to: unset values are null, lists are
  // empty but present, and the profile gets a label to show.
  EXPECT_EQ(dump_compact(snapshot_run(*run)),
            R"({"key":"k1","sessionId":null,"cwd":"/w","state":"starting","editor":{"device":"","name":"","since":0},)"
            R"("approvals":[],"partial":"","forkedFrom":null,"agent":{"profile":"claude","model":"default",)"
            R"("effort":"high","permissionMode":"plan","profileLabel":"Usual login"},"lastError":null,"queued":0,)"
            R"("queue":[],"mcp":[],"tasks":[]})");
}

TEST(SessionRun, LiveRunsByClaudeSession) {
  IoThreads io(1);
  std::map<std::string, std::shared_ptr<SessionRun>> table;
  for (const char* key : {"a", "b", "c", "d"}) {
    SessionRunConfig cfg;
    cfg.key = key;
    table[key] = make_session_run(io.executor(), cfg);
  }
  // Of the four runs, a and b share an id and count once, c has exited, and d has no claude
  // session yet, so one entry is left.
  table["a"]->state.claude_session_id = "same";
  table["b"]->state.claude_session_id = "same";
  table["c"]->state.claude_session_id = "gone";
  table["c"]->state.state = kRunExited;
  auto live = list_live_runs_by_claude_session(table);
  EXPECT_EQ(live.size(), 1u);
  EXPECT_TRUE(live.contains("same"));
}

TEST(SessionRun, FinderFollowsTheRunsLife) {
  IoThreads io(1);
  SessionRunFinder finder;
  EXPECT_EQ(finder(), nullptr);
  auto run = make_session_run(io.executor(), {});
  finder.fill(run);
  EXPECT_EQ(finder(), run);
  // An exited run is still found. The finder lets go only when the last owner drops the run, so it
  // does not keep the run alive itself.
  run->state.state = kRunExited;
  EXPECT_EQ(finder(), run);
  run.reset();
  EXPECT_EQ(finder(), nullptr);
}

// Events go out in the order the run lock was held, whoever sends them: a
// batch made while another thread sends goes after what that thread sends,
// sent by it while its maker goes on, and a subscriber that makes events
// while called finds them sent after the batch it was called for.
TEST(SessionRun, EventsGoOutInTheOrderTheLockWasHeld) {
  IoThreads io(1);
  auto run = make_session_run(io.executor(), {});
  std::mutex mu;
  std::vector<std::string> seen;
  // One promise tells that the first thread is inside the subscriber, the other lets it go on, so
  // the overlap does not depend on timing.
  std::promise<void> sending, made;
  std::shared_future<void> made_now = made.get_future().share();
  subscribe_run(*run, [&](const Json& e) {
    const std::string name = e["name"];
    {
      std::lock_guard lock(mu);
      seen.push_back(name);
    }
    if (name == "a1") {
      sending.set_value();
      (void)made_now.wait_for(std::chrono::seconds(30));
    }
    if (name == "a2") broadcast_run_event(*run, Json{{"name", "a3"}});
  });
  std::thread first([&] {
    RunEvents events{Json{{"name", "a1"}}, Json{{"name", "a2"}}};
    RunLock lock(*run, events);
  });
  sending.get_future().wait();
  {
    // This block ends while the first thread is still held in a1: the batch is left for that
    // thread to send, and its maker does not wait.
    RunEvents events{Json{{"name", "b1"}}};
    RunLock lock(*run, events);
  }
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, std::vector<std::string>{"a1"});
  }
  made.set_value();
  first.join();
  // a1 and a2 are one batch and stay together. b1 was made while a1 was being delivered, and a3
  // only during a2, so a3 comes last.
  EXPECT_EQ(seen, (std::vector<std::string>{"a1", "a2", "b1", "a3"}));
}

TEST(SessionRun, SubscribersAndWaitingForTheEnd) {
  IoThreads io(1);
  auto run = make_session_run(io.executor(), {});
  int a = 0, b = 0;
  auto ida = subscribe_run(*run, [&](const Json&) { ++a; });
  subscribe_run(*run, [&](const Json&) { ++b; });
  broadcast_run_events(*run, {Json::object(), Json::object()});
  unsubscribe_run(*run, ida);
  broadcast_run_event(*run, Json::object());
  broadcast_run_events(*run, {});
  // The first subscriber got the batch of two and was then removed; the second also got the single
  // event, which makes three. The empty batch adds nothing.
  EXPECT_EQ(a, 2);
  EXPECT_EQ(b, 3);
  RunEvents events;
  // With no messages to give back there is no event at all, so screens are not sent an empty list.
  add_queue_back_event("d", {}, "stopped", events);
  EXPECT_TRUE(events.empty());

  auto started = std::chrono::steady_clock::now();
  test::run_task(wait_for_run_end(run, std::chrono::milliseconds(50)));
  // Ten milliseconds of slack are left below the limit of 50, as the test is only after a wait
  // that really took place.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(40));
  signal_run_exited(*run);
  test::run_task(wait_for_run_end(run));  // already ended: at once
}

// Screens read the editor as these bytes.
TEST(SessionRun, EditorWrittenAsScreensReadIt) {
  EXPECT_EQ(dump_compact(editor_json(Editor{})), R"({"device":"","name":"","since":0})");
  EXPECT_EQ(dump_compact(editor_json(Editor{"dev-ü", "Laptop \"2\"", -5})),
            R"({"device":"dev-ü","name":"Laptop \"2\"","since":-5})");
}

// A queued message as screens read it; its content for claude is never shown.
TEST(SessionRun, QueuedMessageWrittenAsScreensReadIt) {
  QueuedMessage m;
  m.id = "m-1";
  // The largest 64-bit unsigned value shows that the number is written unsigned; as a signed one
  // it would come out as -1.
  m.seq = 18446744073709551615u;
  m.text = "fix the \"tests\" ✓";
  m.attachments = Json::parse(R"([{"name":"a.png","size":3}])");
  m.how = "joined";
  m.at = 1700000000123;
  m.by = "dev-2";
  m.content = Json::parse(R"([{"type":"text","text":"hidden"}])");
  EXPECT_EQ(dump_compact(queued_message_json(m)),
            R"({"id":"m-1","seq":18446744073709551615,"text":"fix the \"tests\" ✓",)"
            R"("attachments":[{"name":"a.png","size":3}],"how":"joined","at":1700000000123,"by":"dev-2"})");
  // An empty sender is written as null, and missing attachments as an empty list.
  EXPECT_EQ(dump_compact(queued_message_json(QueuedMessage{})),
            R"({"id":"","seq":0,"text":"","attachments":[],"how":"","at":0,"by":null})");
}

TEST(SessionRun, StartOutcomeIsSetOnce) {
  IoThreads io(1);
  auto run = make_session_run(io.executor(), {});
  // The first outcome stands: the later start and the second failure are both ignored without an
  // error, so whoever waits sees one fixed result.
  publish_start_failed(*run, "first", "c1");
  publish_start_started(*run, "sid");
  publish_start_failed(*run, "second", std::nullopt);
  auto o = run->start_outcome.get();
  EXPECT_EQ(o.kind, StartOutcome::failed);
  EXPECT_EQ(o.message, "first");
}

}  // namespace
}  // namespace ax
