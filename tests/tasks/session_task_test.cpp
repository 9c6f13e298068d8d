/*
 * Feeds raw JSON lines through stream_line_of, hands the typed records to a RunTasks and checks
 * the task list that comes out. Tool uses are remembered first, because a later task_started line
 * takes its name and command from them; progress, notification and tool result lines then find
 * their task again by id. Each of these calls answers whether the list should be published now,
 * soon or not at all, and publish_decision turns that into a yes, a no or a delayed publication.
 * Times are passed in as plain numbers, so durations and waits can be checked exactly. The first
 * tests cover the JSON form of a single task, in both directions.
 */
#include "tasks/session_task.hpp"

#include <gtest/gtest.h>

namespace ax {
namespace {

// The text has to be valid JSON, as the parse result is dereferenced directly.
Json line(std::string_view text) { return *parse_lenient(text); }

// The records the run's handler hands the task list, read from a line
// (its type, and subtype for a task line, set here).
template <class Record>
Record record_of(std::string_view text, const char* type, const char* subtype = nullptr) {
  Json j = line(text);
  // Set after parsing, so a literal may leave its type out, or have it overwritten. The type
  // decides which record stream_line_of builds, and std::get throws if that isn't Record, so a
  // mismatch fails the test instead of giving a wrong record.
  j["type"] = type;
  if (subtype) j["subtype"] = subtype;
  return std::get<Record>(stream_line_of(std::move(j)));
}
std::vector<ToolUseBlock> tool_uses(std::string_view text) { return record_of<AssistantLine>(text, "assistant").tool_uses; }
TaskLine task(std::string_view text, const char* subtype) { return record_of<TaskLine>(text, "system", subtype); }
std::vector<ToolResultBlock> results(std::string_view text) { return record_of<UserLine>(text, "user").tool_results; }

TEST(SessionTaskJson, EighteenKeysInOrderAndReadBack) {
  SessionTask t;
  t.id = "b1";
  t.kind = "shell";
  t.name = "sleep";
  t.state = "running";
  t.started_at = 5;
  Json j = session_task_json(t);
  // Comparing the whole text checks the order of the keys as well as their values, and that an
  // unset member is written as null instead of being left out.
  EXPECT_EQ(dump_compact(j),
            R"({"id":"b1","toolUseId":null,"kind":"shell","name":"sleep","command":null,"subagent":null,)"
            R"("prompt":null,"state":"running","activity":null,"summary":null,"tokens":null,"toolUses":null,)"
            R"("startedAt":5,"endedAt":null,"durationMs":null,"outputFile":null,"session":null,"seen":false})");
  EXPECT_EQ(read_session_task(j), t);
}

TEST(SessionTaskJson, EveryMemberSetStaysAsItIs) {
  // The values are given by position, so this depends on the order in which SessionTask declares
  // its members, which is also the order of the JSON keys. A new member in the middle would shift
  // every value after it.
  SessionTask t{"b2", "tu-1", "agent", "review", "ls", "reviewer", "look", "done", "reading", "all good",
                1200, 7, 5, 9, 4, "/tmp/b2.output", "s-1", true};
  const std::string text = dump_compact(session_task_json(t));
  EXPECT_EQ(text, R"({"id":"b2","toolUseId":"tu-1","kind":"agent","name":"review","command":"ls","subagent":"reviewer",)"
                  R"("prompt":"look","state":"done","activity":"reading","summary":"all good","tokens":1200,"toolUses":7,)"
                  R"("startedAt":5,"endedAt":9,"durationMs":4,"outputFile":"/tmp/b2.output","session":"s-1","seen":true})");
  EXPECT_EQ(read_session_task(line(text)), t);
  // One member of the wrong type rejects the whole object. Null is a valid value only for the
  // optional members: it fails for id here and passes for toolUseId below.
  for (const char* bad : {R"({"toolUseId":3})", R"({"durationMs":"4"})", R"({"endedAt":1.5})", R"({"id":null})"})
    EXPECT_FALSE(read_session_task(line(bad))) << bad;
  // There is no id here at all and the object still reads: a member may be missing even where null
  // is refused.
  EXPECT_TRUE(read_session_task(line(R"({"toolUseId":null,"tokens":null,"endedAt":null})")));
}

TEST(SessionTaskJson, UnreadableValues) {
  // Numbers must fit the member exactly. 9223372036854775808 is 2^63, one more than a signed
  // 64-bit endedAt can hold, and is refused instead of wrapping; tokens takes neither a fraction
  // nor a negative; seen takes no 1 for true.
  for (const char* bad : {R"({"startedAt":"1"})", R"({"kind":null})", R"({"tokens":1.5})", R"({"tokens":-1})",
                          R"({"endedAt":9223372036854775808})", "[]", R"({"seen":1})"})
    EXPECT_FALSE(read_session_task(line(bad))) << bad;
  // An unknown key is ignored, and what is missing keeps its default.
  auto t = read_session_task(line(R"({"id":"x","extra":1})"));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->started_at, 0);
  EXPECT_FALSE(t->seen);
  // A list is more forgiving than a single object: the element with the numeric id is dropped and
  // the rest keep their order, so "c" moves from index 2 to index 1.
  auto list = next_task_from_values(line(R"([{"id":"a"},{"id":2},{"id":"c"}])"));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].id, "c");
}

TEST(RunTasks, StartedFromRememberedToolUse) {
  RunTasks run;
  remember_tool_uses(run, tool_uses(R"({"type":"assistant","message":{"content":[
    {"type":"tool_use","id":"tu1","name":"Bash","input":{"command":"sleep 25","description":"Wait a bit"}},
    {"type":"tool_use","id":"tu2","name":"Read","input":{}}]}})"));
  // Both blocks were handed over, but the Read one isn't remembered. The tests here see Bash,
  // Agent and Task uses kept.
  ASSERT_EQ(run.tool_uses.size(), 1u);
  // The line itself has neither a name nor a command. Its tool_use_id leads to tu1, whose input
  // supplies "Wait a bit" and "sleep 25"; local_bash becomes the kind "shell", and the 1000 passed
  // in becomes started_at.
  auto started = apply_task_line(run,
      task(R"({"type":"system","subtype":"task_started","task_id":"b1","tool_use_id":"tu1","task_type":"local_bash","is_backgrounded":true})", "task_started"), std::string("sess"), 1000);
  EXPECT_EQ(started, TaskPublish::now);
  ASSERT_EQ(run.tasks.size(), 1u);
  const auto& t = run.tasks[0];
  EXPECT_EQ(t.kind, "shell");
  EXPECT_EQ(t.name, "Wait a bit");
  EXPECT_EQ(t.command, std::optional<std::string>("sleep 25"));
  EXPECT_EQ(t.session, std::optional<std::string>("sess"));
  EXPECT_EQ(t.started_at, 1000);

  // Foreground work is not tracked; a known id is only renamed.
  EXPECT_EQ(apply_task_line(run, task(R"({"task_id":"b2","is_backgrounded":false})", "task_started"), {}, 1), TaskPublish::nothing);
  EXPECT_EQ(apply_task_line(run, task(R"({"task_id":"b1","is_backgrounded":true,"description":"Renamed"})", "task_started"), {}, 1),
            TaskPublish::now);
  EXPECT_EQ(run.tasks.size(), 1u);
  EXPECT_EQ(run.tasks[0].name, "Renamed");
}

TEST(RunTasks, DefaultNames) {
  RunTasks run;
  // Neither line has a description or a tool_use_id to look one up by, so the name falls back to a
  // fixed text chosen by the kind of task. The subagent type is stored but doesn't become part of
  // the name.
  apply_task_line(run, task(R"({"task_id":"s","task_type":"local_bash","is_backgrounded":true})", "task_started"), {}, 0);
  apply_task_line(run, task(R"({"task_id":"a","task_type":"local_agent","is_backgrounded":true,"subagent_type":"Explore"})", "task_started"), {}, 0);
  EXPECT_EQ(run.tasks[0].name, "A background shell");
  EXPECT_EQ(run.tasks[1].name, "A background agent");
  EXPECT_EQ(run.tasks[1].subagent, std::optional<std::string>("Explore"));
  EXPECT_FALSE(run.tasks[1].command);
}

TEST(RunTasks, ProgressAndNotification) {
  RunTasks run;
  apply_task_line(run, task(R"({"task_id":"a","is_backgrounded":true})", "task_started"), {}, 1000);
  // The leading "Running " is taken off the description to give the activity. The negative
  // duration is passed over while the token count beside it is still stored, so one unusable
  // number doesn't spoil the others.
  EXPECT_EQ(apply_task_line(run, task(R"({"task_id":"a","description":"Running npm test","usage":{"total_tokens":10,"tool_uses":2,"duration_ms":-3}})", "task_progress"), {}, 1100),
            TaskPublish::soon);
  EXPECT_EQ(run.tasks[0].activity, std::optional<std::string>("npm test"));
  EXPECT_EQ(run.tasks[0].tokens, std::optional<std::uint64_t>(10));
  EXPECT_FALSE(run.tasks[0].duration_ms);
  // With nothing after the word there is no prefix to take off, and the description stays whole.
  apply_task_line(run, task(R"({"task_id":"a","description":"Running"})", "task_progress"), {}, 1100);
  EXPECT_EQ(run.tasks[0].activity, std::optional<std::string>("Running"));
  // Progress for an id that never started creates no task and asks for no publication.
  EXPECT_EQ(apply_task_line(run, task(R"({"task_id":"zz"})", "task_progress"), {}, 1), TaskPublish::nothing);

  // The status is a piece of JSON text with its own trailing comma, so an empty one leaves the key
  // out of the line altogether.
  struct Case {
    const char* status;
    const char* state;
  };
  // The same task goes through all five cases, so a later notification also replaces the finished
  // state an earlier one set. A status that is missing or isn't one of the known good ones counts
  // as failed.
  for (Case c : {Case{R"("status":"killed",)", "stopped"}, Case{R"("status":"stopped",)", "stopped"},
                 Case{R"("status":"completed",)", "done"}, Case{R"("status":"error",)", "failed"}, Case{"", "failed"}}) {
    std::string text = std::string(R"({"task_id":"a",)") + c.status + R"("usage":{"duration_ms":-5},"summary":"ok"})";
    EXPECT_EQ(apply_task_line(run, task(text, "task_notification"), {}, 4000), TaskPublish::now);
    EXPECT_EQ(run.tasks[0].state, c.state) << c.status;
    // The reported -5 can't be used, so the duration is worked out from the times: 4000 - 1000 =
    // 3000.
    EXPECT_EQ(run.tasks[0].duration_ms, std::optional<std::uint64_t>(3000));
    EXPECT_EQ(run.tasks[0].ended_at, std::optional<std::int64_t>(4000));
  }
}

TEST(RunTasks, ProgressPublishesAtMostOncePerSecond) {
  RunTasks run;
  // The waiting time is counted from here: 10300 is only 300 ms later, so the change is held back
  // and schedule tells the caller to arrange a later publication.
  run.changed_at = 10000;
  bool schedule = false;
  EXPECT_FALSE(publish_decision(run, TaskPublish::soon, 10300, schedule));
  EXPECT_TRUE(schedule);
  EXPECT_FALSE(publish_decision(run, TaskPublish::soon, 10600, schedule));
  EXPECT_FALSE(schedule);  // the deferred publication already pending covers it
  // Building the event clears dirty, so the changes held back so far count as published.
  make_tasks_event(run, 11300);
  EXPECT_FALSE(run.dirty);
  // 12400 is 1100 ms after the event at 11300, so a soon goes out directly. The now that follows
  // one millisecond later is let through as well.
  EXPECT_TRUE(publish_decision(run, TaskPublish::soon, 12400, schedule));
  EXPECT_TRUE(publish_decision(run, TaskPublish::now, 12401, schedule));
}

TEST(RunTasks, OutputFileFromToolResult) {
  RunTasks run;
  apply_task_line(run, task(R"({"task_id":"b","tool_use_id":"tu","task_type":"local_bash","is_backgrounded":true})", "task_started"), {}, 0);
  // The result belongs to the task by its tool use id, but the path ends in b.txt and not in
  // b.output, so it isn't taken as the output file.
  EXPECT_EQ(apply_task_tool_results(run, results(R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"tu",
    "content":"Command running in background. Output is being written to: /tmp/x/tasks/b.txt."}]}})")),
            TaskPublish::nothing);
  // Content may also be a list of text blocks, and the path is found in the second one. The full
  // stop that ends the sentence isn't part of the path.
  EXPECT_EQ(apply_task_tool_results(run, results(R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"tu",
    "content":[{"type":"text","text":"started"},{"type":"text","text":"Output is being written to: /tmp/x/tasks/b.output."}]}]}})")),
            TaskPublish::now);
  EXPECT_EQ(run.tasks[0].output_file, std::optional<std::string>("/tmp/x/tasks/b.output"));
  // A later result for the same tool use that names another file leaves the stored path as it was.
  EXPECT_EQ(apply_task_tool_results(run, results(R"({"message":{"content":[{"type":"tool_result","tool_use_id":"tu",
    "content":"Output is being written to: /tmp/other.output"}]}})")),
            TaskPublish::nothing);
  EXPECT_EQ(run.tasks[0].output_file, std::optional<std::string>("/tmp/x/tasks/b.output"));
  // The path ends with its line, and a trailing comma is dropped just as the full stop was.
  EXPECT_EQ(output_file_in_text("Output is being written to: /a/b.output,\nmore"), std::optional<std::string>("/a/b.output"));
}

TEST(RunTasks, ToolUseMemoryKeepsTheNewest200) {
  RunTasks run;
  for (int i = 0; i < 201; ++i)
    remember_tool_uses(run, tool_uses(R"({"message":{"content":[{"type":"tool_use","name":"Agent","id":"t)" + std::to_string(i) + R"("}]}})"));
  // 201 uses with the ids t0 to t200 went in one by one, and the oldest, t0, was pushed out.
  ASSERT_EQ(run.tool_uses.size(), 200u);
  EXPECT_EQ(run.tool_uses.front().first, "t1");
  // An id that is already remembered is neither added again nor moved to the end: t1 stays in
  // front and t200 last.
  remember_tool_uses(run, tool_uses(R"({"message":{"content":[{"type":"tool_use","name":"Task","id":"t5"}]}})"));
  EXPECT_EQ(run.tool_uses.back().first, "t200");
  // These blocks have no input, which is remembered as JSON null.
  EXPECT_EQ(run.tool_uses.front().second, Json(nullptr));
}

TEST(RunTasks, EndOfProcessLosesRunningTasks) {
  RunTasks run;
  apply_task_line(run, task(R"({"task_id":"a","is_backgrounded":true})", "task_started"), {}, 100);
  apply_task_line(run, task(R"({"task_id":"b","is_backgrounded":true})", "task_started"), {}, 100);
  apply_task_line(run, task(R"({"task_id":"c","is_backgrounded":true})", "task_started"), {}, 100);
  apply_task_line(run, task(R"({"task_id":"c","status":"completed"})", "task_notification"), {}, 200);
  // Only tasks still running are changed: a and b become lost with a duration of 600 - 100 = 500,
  // while c, already completed, stays done. The result says whether anything changed, which is why
  // the second call below returns false.
  EXPECT_TRUE(mark_running_tasks_lost(run, 600));
  EXPECT_EQ(run.tasks[0].state, "lost");
  EXPECT_EQ(run.tasks[1].duration_ms, std::optional<std::uint64_t>(500));
  EXPECT_EQ(run.tasks[2].state, "done");
  Json e = make_tasks_event(run, 600, "stopped");
  EXPECT_EQ(e["lostCause"], "stopped");
  EXPECT_FALSE(mark_running_tasks_lost(run, 700));
}

TEST(RunTasks, LineFilter) {
  // counts tells whether a task line concerns the session's own list. Lines owned by a subagent or
  // with a parent task don't, and neither does one with an empty task id; an empty parent id is
  // the same as having no parent.
  EXPECT_TRUE(task(R"({"task_id":"a"})", "task_started").counts);
  EXPECT_FALSE(task(R"({"task_id":"a","owned_by_subagent":true})", "task_started").counts);
  EXPECT_FALSE(task(R"({"task_id":"a","parent_task_id":"p"})", "task_started").counts);
  EXPECT_TRUE(task(R"({"task_id":"a","parent_task_id":""})", "task_started").counts);
  EXPECT_FALSE(task(R"({"task_id":""})", "task_started").counts);
}

}  // namespace
}  // namespace ax
