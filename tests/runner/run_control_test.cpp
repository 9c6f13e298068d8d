// Steering a run whose `claude` is played by the test: lines are fed to the
// stream handler as claude would write them, and what the host writes is
// read back from the run's input queue.
#include "runner/run_control.hpp"

#include <gtest/gtest.h>

#include "runner/claude_process.hpp"
#include "runner/run_task_store.hpp"
#include "runner/stream_events.hpp"
#include "runner_fixture.hpp"
#include "store/session_store.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;

// The agent keeps default choices throughout, so a message sent without a choice of its own can
// join the running turn. The clash note is built from the server's name, which lets a test
// recognise it as "own pcst_browser".
SessionRunConfig config_with(std::shared_ptr<FileTouchSink> tracker = nullptr) {
  SessionRunConfig cfg;
  cfg.key = "0b7a6f1e-0000-4000-8000-000000000001";
  cfg.cwd = "/tmp";
  cfg.agent = {"claude", "default", "default", "default"};
  cfg.editor = {"dev-1", "Laptop", 5};
  cfg.file_tracker = std::move(tracker);
  cfg.clash_note = [](std::string_view name) { return "own " + std::string(name); };
  return cfg;
}

// Busy is the default because most cases need a turn under way. The state is simply set and no
// process stands behind it, so a test that wants a run refusing input clears accepting_input
// itself.
struct Fixture : test::QueueRun {
  explicit Fixture(int state = kRunBusy, std::shared_ptr<FileTouchSink> tracker = nullptr)
      : QueueRun(config_with(std::move(tracker)), state) {}
};

// Waits for what a spawned task returns. get() empties a std::future, so each future can be handed
// in once.
template <class T>
T get(std::future<T>& f) {
  EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
  return f.get();
}

// The id "p1" is the first match for that text in the line, so tests make further prompts by
// replacing those two characters. The suggestion listed here is what an "always" answer has to
// hand back.
constexpr const char* kPrompt =
    R"({"type":"control_request","request_id":"p1","request":{"subtype":"can_use_tool","tool_name":"Bash",)"
    R"("input":{"command":"echo hi > made.txt"},"permission_suggestions":[{"type":"addRules"}]}})";

TEST(RunControl, RequestAnsweredThroughTheStream) {
  Fixture f;
  Json request = Json::object();
  request["subtype"] = "mcp_status";
  // The request runs on the fixture's io thread, because it ends only after this thread has read
  // the written line and fed an answer for it.
  auto outcome = f.spawn(send_claude_control_request(f.run, request, 8000));
  Json written = f.next_written();
  EXPECT_EQ(written["type"], "control_request");
  // Only the prefix is fixed, the subtype followed by an underscore; the rest of the id differs
  // per request and is copied into the answer by the fixture.
  EXPECT_TRUE(written["request_id"].get<std::string>().starts_with("mcp_status_"));
  EXPECT_EQ(written["request"], request);
  f.answer(written, R"({"subtype":"success","response":{"mcpServers":[]}})");
  f.answer(written, R"({"subtype":"success","response":{"late":true}})");  // nobody waits: dropped
  auto got = get(outcome);
  ASSERT_TRUE(got);
  EXPECT_EQ(dump_compact(*got), R"({"mcpServers":[]})");
  // An answered request leaves the table, which is why the second answer above found nobody and
  // the first one was returned.
  EXPECT_TRUE(f.run->state.control_requests.empty());

  // A run that takes no input refuses at once with an error, so there is no written line to read
  // or answer here.
  Fixture idle(kRunIdle);
  idle.run->state.accepting_input = false;
  auto refused = idle.spawn(send_claude_control_request(idle.run, request, 8000));
  EXPECT_EQ(get(refused).error().message, "This session is not running here.");
}

// Both limits, 600000 and 900000 ms, are far longer than the 30 seconds get() allows, so only the
// end of the process can release the waiters in time.
TEST(RunControl, ProcessEndWakesEveryWaiter) {
  Fixture f;
  f.feed(kPrompt);
  Json request = Json::object();
  request["subtype"] = "reload_plugins";
  auto control = f.spawn(send_claude_control_request(f.run, request, 600000));
  (void)f.next_written();
  Json record = Json::object();
  record["tool"] = "Run with secrets";
  auto approval = f.spawn(wait_for_session_approval(f.run, record, 900000));
  // The approval is registered on the io thread. Without this wait the run could finish first, and
  // the waiter would get the refusal checked at the end of the test instead of being woken. The
  // two events are claude's prompt and the host's own question.
  ASSERT_TRUE(f.log.wait_count("approval", 2, 10s));
  finish_claude_run(f.run, true, 0);

  EXPECT_EQ(get(control).error(), (ControlFailure{"failed", "The session ended."}));
  EXPECT_EQ(get(approval).error().message, "The session ended before anyone answered.");
  // Claude's prompt and the host's question are both withdrawn as "gone", the older one first. The
  // second id is not known to the test, so only the count covers it.
  std::vector<std::string> gone;
  for (const auto& e : f.log.of_kind("approval-done")) {
    EXPECT_EQ(e["decision"], "gone");
    gone.push_back(e["id"]);
  }
  ASSERT_EQ(gone.size(), 2u);
  EXPECT_EQ(gone[0], "p1");
  // The exited state is the last event, so screens have been told that the approvals are gone
  // before they learn that the run has ended.
  EXPECT_EQ(f.log.events().back()["state"], "exited");
  // Asking after the end is a different case from being woken by it: the run refuses straight
  // away, with its own message.
  auto late = f.spawn(wait_for_session_approval(f.run, record, 1000));
  EXPECT_EQ(get(late).error().message, "This session has ended.");
}

TEST(RunControl, PromptsAnsweredOnceThroughTheRun) {
  Fixture f;
  f.feed(kPrompt);
  // "always" is an allow that carries two things from the prompt: its input unchanged as
  // updatedInput, and its suggestions as updatedPermissions.
  ASSERT_TRUE(answer_claude_permission_prompt(*f.run, "p1", "always", std::nullopt));
  EXPECT_EQ(dump_compact(f.next_written()),
            R"({"type":"control_response","response":{"subtype":"success","request_id":"p1","response":)"
            R"({"behavior":"allow","updatedInput":{"command":"echo hi > made.txt"},"updatedPermissions":[{"type":"addRules"}]}}})");
  // The refused second answer must write nothing either. The next line read below has to be the
  // denial of p2, so a stray allow for p1 would show up there.
  auto again = answer_claude_permission_prompt(*f.run, "p1", "allow", std::nullopt);
  EXPECT_EQ(again.error().message, "That request was already answered.");
  EXPECT_EQ(dump_compact(f.log.of_kind("approval-done").at(0)), R"({"t":"approval-done","id":"p1","decision":"always"})");

  // An unknown decision never allows.
  f.feed(std::string(kPrompt).replace(std::string(kPrompt).find("p1"), 2, "p2"));
  // The call succeeds because the prompt does get an answer; the unknown word only decides that
  // this answer is a denial.
  ASSERT_TRUE(answer_claude_permission_prompt(*f.run, "p2", "yes please", std::nullopt));
  EXPECT_EQ(f.next_written()["response"]["response"]["behavior"], "deny");

  // claude gives a prompt up: it is gone for the screens and for answers.
  f.feed(std::string(kPrompt).replace(std::string(kPrompt).find("p1"), 2, "p3"));
  f.feed(R"({"type":"control_cancel_request","request_id":"p3"})");
  EXPECT_EQ(dump_compact(f.log.of_kind("approval-done").back()), R"({"t":"approval-done","id":"p3","decision":"gone"})");
  // A withdrawn prompt gives the same error code as an answered one, so a screen that answers too
  // late meets one case and not two.
  EXPECT_EQ(answer_claude_permission_prompt(*f.run, "p3", "allow", std::nullopt).error().code, "already_answered");
  // Whether allowed, denied or withdrawn, a prompt leaves the run's list, so a screen that
  // connects now is shown none of the three.
  EXPECT_TRUE(snapshot_run(*f.run)["approvals"].empty());
}

TEST(RunControl, InterruptDeniesPromptsTakesBackAndWrites) {
  Fixture f;
  f.run->state.join_blocked = true;  // the next message waits in the host
  // The message stays in the host, so nothing is written for it and the first line read below is
  // the denial.
  ASSERT_TRUE(feed_session_message(*f.run, "later", {}));
  f.feed(kPrompt);
  auto done = f.spawn(interrupt_claude_run(f.run));
  // This checks that the call succeeded, not the bool inside the result; the table of stops
  // further down compares that value.
  ASSERT_TRUE(get(done));
  // The open prompt is denied before the interrupt is written, and the input queue keeps that
  // order.
  Json deny = f.next_written();
  EXPECT_EQ(dump_compact(deny["response"]["response"]), R"({"behavior":"deny","message":"Denied from Pelorcast."})");
  Json interrupt = f.next_written();
  EXPECT_EQ(interrupt["request"], Json::parse(R"({"subtype":"interrupt"})"));
  // The interrupt's id is a bare 36 characters long, without the readable prefix the other control
  // requests carry.
  EXPECT_EQ(interrupt["request_id"].get<std::string>().size(), 36u);
  // The message goes back to the device that holds the editor, in a single event, and leaves the
  // queue.
  auto back = f.log.of_kind("queue-back");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0]["why"], "stopped");
  EXPECT_EQ(back[0]["to"], "dev-1");
  EXPECT_EQ(back[0]["items"][0]["text"], "later");
  EXPECT_TRUE(f.run->state.queue.empty());
  EXPECT_TRUE(f.run->state.interrupt_requested);
  // The mark ends with the next message claude is given.
  f.feed(R"({"type":"result","subtype":"error_during_execution","is_error":true,"errors":["interrupted"]})");
  ASSERT_EQ(get_run_state(*f.run), kRunIdle);
  ASSERT_TRUE(feed_session_message(*f.run, "next", {}));
  EXPECT_FALSE(f.run->state.interrupt_requested);

  // An ended run answers with the code "not_running", so callers can tell it from an interrupt
  // that went through.
  Fixture ended(kRunExited);
  ended.run->state.accepting_input = false;
  auto refused = ended.spawn(interrupt_claude_run(ended.run));
  EXPECT_EQ(get(refused).error().code, "not_running");
}

// A message sent while an interrupt is pending is not handed to the turn
// being stopped: it waits, and is the next turn once that one has ended.
TEST(RunControl, AMessageAfterAnInterruptWaitsForTheNextTurn) {
  Fixture f;
  auto done = f.spawn(interrupt_claude_run(f.run));
  EXPECT_EQ(f.next_written()["request"]["subtype"], "interrupt");
  ASSERT_TRUE(get(done));
  // The test does not set join_blocked here: the pending interrupt alone makes a message with no
  // other agent choice wait, although the run is still busy.
  auto sent = feed_session_message(*f.run, "after", {});
  ASSERT_TRUE(sent && sent->queued);
  EXPECT_EQ(sent->queued_view["how"], "waits");
  f.feed(R"({"type":"result","subtype":"error_during_execution","is_error":true,"errors":["interrupted"]})");
  // The message opens a turn of its own, so it is written without a uuid, unlike a message that
  // joins a running turn.
  EXPECT_EQ(dump_compact(f.next_written()), R"({"type":"user","message":{"role":"user","content":"after"}})");
  // The run is busy again as soon as the stopped turn's end has been handled, because that same
  // step hands over the waiting message.
  EXPECT_EQ(get_run_state(*f.run), kRunBusy);
  EXPECT_TRUE(f.run->state.queue.empty());
  // The next turn takes messages in as before.
  auto joined = feed_session_message(*f.run, "more", {});
  ASSERT_TRUE(joined && joined->queued);
  EXPECT_EQ(joined->queued_view["how"], "joined");
}

TEST(RunControl, StopTaskOutcomes) {
  Fixture f;
  // No task is known yet, so the host refuses by itself. A line written here would be taken for
  // the first case's request below.
  auto none = f.spawn(stop_claude_task(f.run, "b1"));
  EXPECT_EQ(get(none).error().message, "That task isn't running.");
  f.feed(R"({"type":"system","subtype":"task_started","task_id":"b1","is_backgrounded":true,"task_type":"local_bash"})");
  // An empty error stands for a stop that succeeds; otherwise it is the text the caller must
  // receive.
  struct Case {
    const char* answer;
    std::optional<std::string> error;
  };
  // Claude's own error text is passed on when there is one. The last case has none and gets the
  // host's wording instead.
  for (const auto& c : {Case{R"({"subtype":"success","response":{}})", std::nullopt},
                        Case{R"({"subtype":"error","error":"No such task"})", "No such task"},
                        Case{R"({"subtype":"error"})", "Claude Code couldn't stop it."}}) {
    // The same task is stopped three times. A successful answer does not remove it, or the second
    // round would be refused as not running; it is for claude's task lines to say that a task has
    // ended.
    auto stop = f.spawn(stop_claude_task(f.run, "b1"));
    Json written = f.next_written();
    EXPECT_TRUE(written["request_id"].get<std::string>().starts_with("stop_"));
    EXPECT_EQ(written["request"]["task_id"], "b1");
    f.answer(written, c.answer);
    auto got = get(stop);
    if (c.error)
      EXPECT_EQ(got.error().message, *c.error);
    else
      EXPECT_TRUE(got);
  }
}

TEST(RunControl, CancelOutcomesInATakeBack) {
  Fixture f;
  auto a = feed_session_message(*f.run, "joins", {});
  ASSERT_EQ(a->queued_view["how"], "joined");
  // One id serves throughout: the queue entry, the cancel request and the item handed back all
  // carry it.
  std::string id = a->queued_view["id"];
  (void)f.next_written();  // the joined user line
  auto take = f.spawn(take_back_queued_messages(f.run, "ended"));
  Json cancel = f.next_written();
  EXPECT_TRUE(cancel["request_id"].get<std::string>().starts_with("cancel_"));
  EXPECT_EQ(cancel["request"]["message_uuid"], id);
  // The answer names another message, "x", and yet the right one comes back: the request id ties
  // the answer to its message and the cancelled flag decides the outcome.
  f.answer(cancel, R"({"subtype":"success","response":{"cancelled":true,"message_uuid":"x"}})");
  get(take);
  EXPECT_EQ(f.log.of_kind("queue-back").at(0)["items"][0]["id"], id);

  // Taken by claude already: it leaves the queue without coming back.
  ASSERT_TRUE(feed_session_message(*f.run, "taken", {}));
  (void)f.next_written();
  auto take2 = f.spawn(take_back_queued_messages(f.run, "stopped"));
  f.answer(f.next_written(), R"({"subtype":"success","response":{"cancelled":false}})");
  get(take2);
  EXPECT_TRUE(f.run->state.queue.empty());
  // The count is still the one from the first take-back, so a message claude has already taken is
  // not also offered to the person, who might send it twice.
  EXPECT_EQ(f.log.of_kind("queue-back").size(), 1u);

  // No answer in time, or an error: no result, the message stays.
  ASSERT_TRUE(feed_session_message(*f.run, "stays", {}));
  (void)f.next_written();
  std::string stays = f.run->state.queue.front().id;
  // Nobody answers within the 50 ms, so the wait runs out.
  auto silent = f.spawn(cancel_queued_message_in_claude(f.run, stays, 50));
  (void)f.next_written();
  // The value 2 means no verdict, and both the timeout and claude's error lead to it. The caller
  // must not read it as cancelled or as taken.
  EXPECT_EQ(get(silent), 2);
  auto refused = f.spawn(cancel_queued_message_in_claude(f.run, stays, 8000));
  f.answer(f.next_written(), R"({"subtype":"error","error":"no"})");
  EXPECT_EQ(get(refused), 2);
  // Without a verdict the message may still run, so it keeps its place in the queue after both
  // attempts.
  EXPECT_EQ(f.run->state.queue.size(), 1u);
}

TEST(RunControl, JoinedMessageWatchdogGivesBackAnUntakenMessage) {
  Fixture f;
  ASSERT_TRUE(feed_session_message(*f.run, "joins", {}));
  (void)f.next_written();  // the joined user line
  // The turn ends while the joined message is still queued. Claude may yet run it, so the run does
  // not go idle, and a watchdog is armed in case nothing comes.
  f.feed(R"({"type":"result","subtype":"success","result":"Done"})");
  {
    // The run's mutex is held because both watchdog calls work directly on the run's state, which
    // the io thread uses as well.
    std::lock_guard lock(f.run->mutex);
    EXPECT_EQ(f.run->state.state, kRunBusy);  // the joined message may still run
    ASSERT_TRUE(f.run->state.join_watchdog);
    // The armed watchdog is swapped for one of 100 ms to keep the test short. The old one is
    // cancelled first, so that one alone is left to act.
    cancel_join_watchdog(f.run->state);
    joined_message_watchdog(f.run, f.run->state, 100ms);
  }
  // Nothing in the test asks for this cancel: the read blocks until the watchdog has slept its
  // time and written it.
  Json cancel = f.next_written();
  EXPECT_EQ(cancel["request"]["subtype"], "cancel_async_message");
  f.answer(cancel, R"({"subtype":"success","response":{"cancelled":true}})");
  // The take-back goes on in a task on the io thread, so its outcome is waited for. By the time
  // the run is idle, the message has been handed back.
  ASSERT_TRUE(f.log.wait_state("idle", 10s));
  EXPECT_EQ(f.log.of_kind("queue-back").at(0)["why"], "ended");

  // A new turn's init aborts a sleeping watchdog.
  Fixture g;
  ASSERT_TRUE(feed_session_message(*g.run, "joins", {}));
  g.feed(R"({"type":"result","subtype":"success","result":"Done"})");
  {
    std::lock_guard lock(g.run->mutex);
    cancel_join_watchdog(g.run->state);
    joined_message_watchdog(g.run, g.run->state, 100ms);
  }
  // The init line shows that claude has begun another turn, most likely with the joined message,
  // so taking that message back would be wrong.
  g.feed(R"({"type":"system","subtype":"init"})");
  // That nothing happens can only be seen by waiting: 400 ms is four times the watchdog's limit.
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(g.log.of_kind("queue-back").empty());
  // The init line alone does not take the message out of the queue; it stays listed there until
  // claude reports which message it started.
  EXPECT_EQ(g.run->state.queue.size(), 1u);
}

TEST(RunControl, StreamedTasksAndTheirThrottle) {
  Fixture f;
  f.feed(R"({"type":"system","subtype":"init","session_id":"s-1"})");
  // The tool call comes first because the task line carries neither name nor command; both are
  // looked up through the shared id tu1.
  f.feed(R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"tu1","name":"Bash","input":{"command":"sleep 25","description":"Wait a while"}}]}})");
  f.feed(R"({"type":"system","subtype":"task_started","task_id":"b1","tool_use_id":"tu1","is_backgrounded":true,"task_type":"local_bash"})");
  auto started = f.log.of_kind("tasks");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["tasks"][0]["name"], "Wait a while");
  EXPECT_EQ(started[0]["tasks"][0]["command"], "sleep 25");
  EXPECT_EQ(started[0]["tasks"][0]["session"], "s-1");
  // Three progress lines arrive in a row, and the activity shown drops the leading word: "Running
  // c" becomes "c".
  for (const char* d : {"Running a", "Running b", "Running c"})
    f.feed(std::string(R"({"type":"system","subtype":"task_progress","task_id":"b1","description":")") + d + "\"}");
  EXPECT_EQ(f.log.of_kind("tasks").size(), 1u);  // folded into one later event
  // The held-back event goes out later by itself and carries the newest state, so a and b are not
  // shown.
  ASSERT_TRUE(f.log.wait_count("tasks", 2, 10s));
  EXPECT_EQ(f.log.of_kind("tasks").at(1)["tasks"][0]["activity"], "c");
  f.feed(R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"tu1","content":"Command running in background. Output is being written to: /tmp/x/tasks/b1.output."}]}})");
  // The path is cut out of the tool result's sentence without the full stop that ends it. This
  // change is in the log as soon as the line has been handled, with no wait.
  EXPECT_EQ(f.log.of_kind("tasks").back()["tasks"][0]["outputFile"], "/tmp/x/tasks/b1.output");
  // Lines of a subagent's own tasks change nothing.
  f.feed(R"({"type":"system","subtype":"task_notification","task_id":"b1","parent_task_id":"a9","status":"completed"})");
  EXPECT_EQ(snapshot_run(*f.run)["tasks"][0]["state"], "running");
  // A task still running when the process ends can no longer report, so it is marked lost, and the
  // event gives the cause once for the whole list.
  finish_claude_run(f.run, true, 0);
  EXPECT_EQ(f.log.of_kind("tasks").back()["lostCause"], "exited");
  EXPECT_EQ(f.log.of_kind("tasks").back()["tasks"][0]["state"], "lost");
}

TEST(RunControl, InitListsMcpServersWithWhatTheHostKnows) {
  Fixture f(kRunIdle);
  // These two lists decide a server's origin: a name the host added itself counts as its own, and
  // a clashing name belongs to the machine and gets the note from the configuration.
  f.run->mcp.host_server_names = {"pcst"};
  f.run->mcp.clashing_names = {"pcst_browser"};
  f.feed(R"({"type":"system","subtype":"init","session_id":"s-1","mcp_servers":[{"name":"pcst","status":"connected"},{"name":"pcst_browser","status":"needs-auth"}]})");
  // Claude's "needs-auth" is written "needs_auth" for the screens, and fields without a value are
  // sent as null instead of being left out.
  EXPECT_EQ(dump_compact(f.log.of_kind("mcp").at(0)),
            R"({"t":"mcp","mcp":[{"name":"pcst","status":"connected","source":null,"origin":"pelorcast","note":null},)"
            R"({"name":"pcst_browser","status":"needs_auth","source":null,"origin":"machine","note":"own pcst_browser"}]})");
}

TEST(RunControl, StreamedEditIsCopiedOnce) {
  auto sink = std::make_shared<RecordingTouchSink>();
  Fixture f(kRunBusy, sink);
  f.feed(R"({"type":"system","subtype":"init","session_id":"s-1"})");
  // The block opens with an empty input. Its index, 1, ties the following pieces to it, while the
  // id e1 links it to the full message later.
  f.feed(R"({"type":"stream_event","event":{"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"e1","name":"Edit","input":{}}}})");
  // Each piece is a fragment of JSON carried inside a JSON string, hence the escaped quotes. No
  // piece can be parsed alone; only the three joined together give the edit's input.
  for (const char* piece : {R"({\"file_path\":)", R"(\"/tmp/a.txt\",\"old_string\":\"x\",)", R"(\"new_string\":\"y\"})"})
    f.feed(std::string(R"({"type":"stream_event","event":{"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":")") +
           piece + "\"}}}");
  // The end of the block is the first moment the input is complete, so the edit can be reported
  // before the whole message arrives.
  f.feed(R"({"type":"stream_event","event":{"type":"content_block_stop","index":1}})");
  // The finished message repeats the same tool call with the same id, which must not count as a
  // second edit.
  f.feed(R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"e1","name":"Edit","input":{"file_path":"/tmp/a.txt","old_string":"x","new_string":"y"}}]}})");
  EXPECT_EQ(sink->snapshots(), 1);
  auto edits = sink->edits();
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(edits[0].id, "e1");
  EXPECT_EQ(edits[0].input["file_path"], "/tmp/a.txt");
  // Two calls reach the sink, one from the stream and one from the message, yet there is one edit
  // and one snapshot, because both calls carry e1.
  EXPECT_EQ(sink->edit_calls(), 2);
}

// A Stop cuts the turn under way when it was pressed and no other, in
// the orders claude's answers can take while the Stop takes the queued
// messages back: "joins" (a message joins the turn), "waits" (one for
// another agent waits in the host), "stop", "send" (a message sent during
// the stop), "ends" (the turn ends on its own), "takes" (claude takes the
// joined message in), and claude's answer to the cancel of the joined
// message: "gives back" or "kept".
TEST(RunControl, AStopCutsOnlyTheTurnUnderWayWhenItWasPressed) {
  // The field cut is the bool the stop returns. It is separate from interrupt_written: a turn can
  // count as cut though it ended before an interrupt was needed, and an idle run is sent one
  // though nothing is cut.
  struct Case {
    const char* name;
    int state;
    std::vector<std::string> steps;
    bool cut;
    bool interrupt_written;
    int state_after;
    std::vector<std::string> given_back;
    std::vector<std::string> handed_on;  // user lines written after the stop
  };
  // In the first case the turn ends during the take-back and claude then starts J. The stop still
  // reports true, but writes no interrupt, since that would hit J's turn; the run therefore stays
  // busy.
  const std::vector<Case> cases = {
      {"the turn ends on its own, claude takes the joined message, then answers",
       kRunBusy, {"joins", "stop", "ends", "takes", "kept"}, true, false, kRunBusy, {}, {}},
      {"claude takes the joined message in, the turn ends on its own, claude answers",
       kRunBusy, {"joins", "stop", "takes", "ends", "kept"}, true, false, kRunIdle, {}, {}},
      {"the turn ends on its own, claude gives the joined message back",
       kRunBusy, {"joins", "stop", "ends", "gives back"}, true, false, kRunIdle, {"J"}, {}},
      {"a message sent during the stop follows the turn that ended on its own",
       kRunBusy, {"joins", "stop", "send", "ends", "gives back"}, true, false, kRunBusy, {"J"}, {"S"}},
      {"a message waiting at the stop comes back though the turn ended first",
       kRunBusy, {"joins", "waits", "stop", "takes", "ends", "kept"}, true, false, kRunIdle, {"W"}, {}},
      {"the turn runs on until the take-back is over",
       kRunBusy, {"joins", "stop", "gives back"}, true, true, kRunBusy, {"J"}, {}},
      {"the run only waited for a joined message claude then gives back",
       kRunBusy, {"joins", "ends", "stop", "gives back"}, false, false, kRunIdle, {"J"}, {}},
      {"a turn under way, nothing queued", kRunBusy, {"stop"}, true, true, kRunBusy, {}, {}},
      {"nothing under way", kRunIdle, {"stop"}, false, true, kRunIdle, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.state);
    // The future exists only from the "stop" step on, so every list of steps must contain one.
    std::optional<std::future<Result<bool>>> stop;
    std::string joined_id;
    Json cancel;
    for (const std::string& step : c.steps) {
      if (step == "joins") {
        auto sent = feed_session_message(*f.run, "J", {});
        ASSERT_TRUE(sent && sent->queued_view["how"] == "joined");
        joined_id = sent->queued_view["id"];
        (void)f.next_written();
      } else if (step == "waits") {
        // Another model, opus in place of default, keeps this message from joining, so it is in
        // the host's hands when the stop comes.
        MessageMeta meta;
        meta.agent = AgentChoice{"claude", "opus", "default", "default"};
        auto sent = feed_session_message(*f.run, "W", std::move(meta));
        ASSERT_TRUE(sent && sent->queued_view["how"] == "waits");
      } else if (step == "stop") {
        stop.emplace(f.spawn(interrupt_claude_run(f.run)));
        // Written once the stop has marked the turn, while it waits for claude.
        if (!joined_id.empty()) cancel = f.next_written();
      } else if (step == "send") {
        auto sent = feed_session_message(*f.run, "S", {});
        ASSERT_TRUE(sent && sent->queued_view["how"] == "waits");
      } else if (step == "ends") {
        f.feed(R"({"type":"result","subtype":"success","result":"Done"})");
      } else if (step == "takes") {
        // This is how claude names the message it starts on: the uuid is the id the host wrote
        // with the joined line.
        f.feed(R"({"type":"command_lifecycle","state":"started","command_uuid":")" + joined_id + R"("})");
      } else {
        ASSERT_EQ(cancel["request"]["subtype"], "cancel_async_message");
        f.answer(cancel, step == "gives back" ? R"({"subtype":"success","response":{"cancelled":true}})"
                                              : R"({"subtype":"success","response":{"cancelled":false}})");
      }
    }
    // With a joined message the stop is over only after the cancel is answered, so the answer is
    // the last step in those cases.
    Result<bool> answered = get(*stop);
    ASSERT_TRUE(answered);
    EXPECT_EQ(*answered, c.cut);
    bool interrupted = false;
    std::vector<std::string> handed;
    // Reading all the lines closes the input queue, so this has to wait until the stop has
    // returned. The joined line and the cancel were read earlier and are not counted here.
    for (const Json& line : f.written()) {
      if (line["type"] == "control_request" && line["request"]["subtype"] == "interrupt") interrupted = true;
      if (line["type"] == "user") handed.push_back(line["message"]["content"]);
    }
    EXPECT_EQ(interrupted, c.interrupt_written);
    EXPECT_EQ(handed, c.handed_on);
    EXPECT_EQ(get_run_state(*f.run), c.state_after);
    std::vector<std::string> back;
    for (const Json& e : f.log.of_kind("queue-back"))
      for (const Json& item : e["items"]) back.push_back(item["text"]);
    EXPECT_EQ(back, c.given_back);
    // The end of the turn under way at the stop says "stopped", come
    // meanwhile or still to come; no later one does.
    if (c.cut && c.interrupt_written) f.feed(R"({"type":"result","subtype":"error_during_execution","is_error":true})");
    const std::vector<Json> ends = f.log.of_kind("result");
    // Just the first end may say "stopped", and only if a turn was cut. When the run was merely
    // waiting for J, the first end came before the stop and stays unmarked.
    for (std::size_t i = 0; i < ends.size(); ++i)
      EXPECT_EQ(ends[i].value("stopped", false), i == 0 && c.cut) << dump_compact(ends[i]);
    // A later turn's end is its own.
    f.feed(R"({"type":"result","subtype":"success","result":"Later"})");
    EXPECT_FALSE(f.log.of_kind("result").back().contains("stopped"));
  }
}

// The interrupt mark speaks for the turn it stopped: an exit during that
// turn is the host's doing, a crash after its end is reported.
TEST(RunControl, InterruptMarkLastsUntilTheTurnEnds) {
  // The same crash is played twice, once inside the interrupted turn and once after it, and only
  // the second may be reported.
  for (bool turn_ended : {false, true}) {
    Fixture f;
    auto interrupted = f.spawn(interrupt_claude_run(f.run));
    EXPECT_EQ(f.next_written()["request"]["subtype"], "interrupt");
    ASSERT_TRUE(get(interrupted));
    if (turn_ended) f.feed(R"({"type":"result","subtype":"error_during_execution","is_error":true})");
    {
      // The text is put where the run keeps the end of claude's error output, under the lock that
      // guards the state.
      std::lock_guard lock(f.run->mutex);
      f.run->state.stderr_tail = "Segmentation fault";
    }
    finish_claude_run(f.run, true, 139);
    bool crash_reported = false;
    for (const Json& e : f.log.of_kind("error"))
      if (e.value("message", "").find("Segmentation fault") != std::string::npos) crash_reported = true;
    // A failure prints every event of the run, since the error alone would not show which step
    // went wrong.
    EXPECT_EQ(crash_reported, turn_ended) << dump_compact(Json(f.log.events()));
  }
}

TEST(RunControl, TaskEventsReachTheStoredList) {
  test::TempDir dir;
  auto store = open_session_store(dir.path(), "dev");
  ASSERT_TRUE(store);
  auto tasks = std::make_shared<TaskStore>(*store, TaskStoreHooks{});
  Fixture f;
  const std::string sid = f.run->config().key;
  // The store is connected before the first task line, so that it sees the task start as well as
  // its loss.
  store_run_tasks(*f.run, tasks, sid);
  f.feed(R"({"type":"system","subtype":"task_started","task_id":"b1","is_backgrounded":true,"task_type":"local_agent","description":"Look around"})");
  finish_claude_run(f.run, true, 0);
  StoredTasks stored;
  // The list may be written after the run has finished, so it is polled for up to 200 times 50 ms,
  // ten seconds in all, until the loss shows up.
  for (int i = 0; i < 200; ++i) {
    stored = tasks->load(sid);
    if (stored.lost) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(stored.tasks.size(), 1u);
  EXPECT_EQ(stored.tasks[0].name, "Look around");
  EXPECT_EQ(stored.tasks[0].state, "lost");
  ASSERT_TRUE(stored.lost);
  EXPECT_EQ(stored.lost->cause, "exited");
  // The stored loss names the tasks it struck, so the cause can be matched to them when the list
  // is read later.
  EXPECT_EQ(stored.lost->ids, std::vector<std::string>{"b1"});
}

}  // namespace
}  // namespace ax
