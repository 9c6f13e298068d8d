/*
 * Covers what is kept of a session's tasks after a run: the text form, the merge of a run's list
 * into the stored one, the note about lost tasks, and TaskStore, which puts these to work on a
 * session store. A merge matches tasks by id, marks stored running tasks that the new list doesn't
 * name as lost, and returns the tasks that have newly failed. TaskStore saves the outcome under
 * the session's id and tells its two callbacks about the new list and the new failures.
 */
#include "tasks/stored_tasks.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace ax {
namespace {

SessionTask task(std::string id, std::string state) {
  SessionTask t;
  t.id = std::move(id);
  t.kind = "shell";
  t.name = "n";
  t.state = std::move(state);
  // The durations expected further down are counted from this start.
  t.started_at = 100;
  return t;
}

TEST(StoredTasks, TextForm) {
  StoredTasks empty;
  EXPECT_EQ(dump_compact(stored_tasks_json(empty)), R"({"tasks":[],"lost":null})");
  StoredTasks r;
  r.tasks.push_back(task("a", "lost"));
  // By position: the time, the cause, the ids of the lost tasks, midTurn and dismissed.
  r.lost = LostNote{7, "exited", {"a"}, true, false};
  auto text = dump_compact(stored_tasks_json(r));
  // Every key of a task is written, none as null.
  EXPECT_NE(text.find(R"("tokens":null,"toolUses":null,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("lost":{"at":7,"cause":"exited","ids":["a"],"midTurn":true,"dismissed":false})"), std::string::npos);
  EXPECT_EQ(read_stored_tasks(text), r);
  // Anything unreadable gives the empty value, never a partly filled one: a single task with a
  // numeric id is enough. A key given twice, as "at" is here, is also refused instead of letting
  // the last value win.
  for (const char* bad : {"", "[]", R"({"tasks":[{"id":1}],"lost":null})", R"({"tasks":[],"lost":{"at":1,"at":2}})",
                          R"({"tasks":{}})", R"({"lost":5})", R"({"lost":{"cause":5}})", R"({"lost":{"ids":["a",1]}})",
                          R"({"lost":{"midTurn":"yes"}})", R"({"lost":{"at":1.5}})"})
    EXPECT_EQ(read_stored_tasks(bad), StoredTasks{}) << bad;
  // The list form [tasks, lost] reads as the object does; a third value,
  // or a member given twice inside it, makes it unreadable.
  const std::string tasks_text = dump_compact(stored_tasks_json(r)["tasks"]);
  const std::string lost_text = dump_compact(stored_tasks_json(r)["lost"]);
  EXPECT_EQ(read_stored_tasks("[" + tasks_text + "," + lost_text + "]"), r);
  // The list form may stop after the tasks, which then reads as having no note.
  EXPECT_EQ(read_stored_tasks("[" + tasks_text + "]").tasks, r.tasks);
  EXPECT_EQ(read_stored_tasks("[[],null]"), StoredTasks{});
  for (std::string bad : {"[" + tasks_text + "," + lost_text + ",1]", std::string(R"([[],{"at":1,"at":2}])"),
                          std::string(R"([{},null])"), std::string(R"([[],5])")})
    EXPECT_EQ(read_stored_tasks(bad), StoredTasks{}) << bad;
  // Missing members of a note get their defaults, and the unknown keys x and y are ignored on both
  // levels.
  auto bare = read_stored_tasks(R"({"lost":{"cause":"quit","x":1},"y":2})");
  ASSERT_TRUE(bare.lost);
  EXPECT_EQ(*bare.lost, (LostNote{0, "quit", {}, false, false}));
  EXPECT_EQ(dump_compact(lost_note_json(*bare.lost)), R"({"at":0,"cause":"quit","ids":[],"midTurn":false,"dismissed":false})");
}

TEST(StoredTasks, MergeNeverUnfinishesAndKeepsSeen) {
  StoredTasks r;
  auto done = task("a", "done");
  done.seen = true;
  r.tasks = {done, task("b", "running")};
  // A late "running" for a task already stored as done must not reopen it, while the new token
  // count of b, which really is running, is taken over.
  auto again = task("a", "running");
  auto b = task("b", "running");
  b.tokens = 40;
  auto failed = merge_session_tasks(r, {again, b}, "exited", 500);
  EXPECT_TRUE(failed.empty());
  EXPECT_EQ(r.tasks[0].state, "done");
  EXPECT_EQ(r.tasks[1].tokens, std::optional<std::uint64_t>(40));

  auto a_failed = task("a", "failed");
  // One finished state may still replace another, so done becomes failed. The incoming task has
  // seen unset, yet the stored seen survives.
  merge_session_tasks(r, {a_failed, b}, "exited", 500);
  EXPECT_EQ(r.tasks[0].state, "failed");
  EXPECT_TRUE(r.tasks[0].seen);
}

TEST(StoredTasks, FailuresAreReportedOnce) {
  StoredTasks r;
  EXPECT_EQ(merge_session_tasks(r, {task("x", "failed")}, "exited", 1).size(), 1u);
  // The task is already stored as failed by the first merge, so the second has nothing new to
  // report.
  EXPECT_TRUE(merge_session_tasks(r, {task("x", "failed")}, "exited", 2).empty());
}

TEST(StoredTasks, UnnamedRunningTasksAreLost) {
  StoredTasks r;
  r.tasks = {task("a", "running"), task("b", "running"), task("c", "done")};
  r.lost = LostNote{1, "quit", {"z"}, false, true};
  auto lost_b = task("b", "lost");
  // The new list names only b. Task a was running and isn't named, so it is lost as of 900, which
  // gives 900 - 100 = 800 ms; c had finished and is left alone.
  merge_session_tasks(r, {lost_b}, "stopped", 900);
  EXPECT_EQ(r.tasks[0].state, "lost");
  EXPECT_EQ(r.tasks[0].duration_ms, std::optional<std::uint64_t>(800));
  ASSERT_TRUE(r.lost);
  EXPECT_EQ(r.lost->cause, "stopped");
  // The new note replaces the old one completely: z is gone, both a and the already lost b are
  // listed, and the earlier dismissal no longer counts.
  EXPECT_EQ(r.lost->ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(r.lost->dismissed);
  EXPECT_TRUE(visible_lost_note(r));
}

TEST(StoredTasks, HundredCapDropsOldestFinished) {
  StoredTasks r;
  for (int i = 0; i < 101; ++i) r.tasks.push_back(task("d" + std::to_string(i), "done"));
  std::vector<SessionTask> incoming = {task("run", "running")};
  // 101 finished tasks and one running make 102, so the two oldest finished ones, d0 and d1, are
  // dropped to get back to 100.
  merge_session_tasks(r, incoming, "exited", 1);
  ASSERT_EQ(r.tasks.size(), 100u);
  EXPECT_EQ(r.tasks[0].id, "d2");

  StoredTasks all_running;
  std::vector<SessionTask> many;
  for (int i = 0; i < 101; ++i) many.push_back(task("r" + std::to_string(i), "running"));
  merge_session_tasks(all_running, many, "exited", 1);
  // Running tasks are never dropped to meet the limit, so the list may grow past it.
  EXPECT_EQ(all_running.tasks.size(), 101u);
}

TEST(StoredTasks, VisibleNote) {
  StoredTasks r;
  // A note stays in the store but is left out of the message when its cause is "update", when it
  // names no tasks or when it has been dismissed. Each of the three is tried alone before the last
  // case passes.
  r.lost = LostNote{1, "update", {"a"}, false, false};
  EXPECT_EQ(build_tasks_message(r)["lost"], Json(nullptr));
  r.lost = LostNote{1, "exited", {}, false, false};
  EXPECT_EQ(build_tasks_message(r)["lost"], Json(nullptr));
  r.lost = LostNote{1, "exited", {"a"}, false, true};
  EXPECT_EQ(build_tasks_message(r)["lost"], Json(nullptr));
  r.lost->dismissed = false;
  EXPECT_EQ(build_tasks_message(r)["lost"]["cause"], "exited");
}

TEST(TaskStore, SavesOnlyChangesAndNotifies) {
  test::TempDir dir;
  auto store = open_session_store(dir.path(), "dev");
  ASSERT_TRUE(store);
  std::vector<Json> live;
  std::vector<std::string> failed_ids;
  TaskStore tasks(*store, {[&](const std::string&, const Json& m) { live.push_back(m); },
                           [&](const std::string&, const std::vector<SessionTask>& f) {
                             for (const auto& t : f) failed_ids.push_back(t.id);
                           }});
  // Subscribed before the first change, so that its notice can be read below without waiting.
  auto changes = (*store)->subscribe();
  const std::string sid = "0b7a6f1e-0000-4000-8000-000000000001";
  // The string isn't a task and is skipped, which leaves two tasks with f at index 1.
  Json list = Json::array({session_task_json(task("a", "running")), Json("junk"), session_task_json(task("f", "failed"))});
  tasks.apply_session_tasks(sid, list, std::nullopt);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0]["tasks"].size(), 2u);
  EXPECT_EQ(failed_ids, std::vector<std::string>{"f"});
  auto notice = changes.try_recv();
  ASSERT_TRUE(notice);
  ASSERT_TRUE(notice->value);
  EXPECT_EQ(notice->value->kind, "session");

  tasks.apply_session_tasks(sid, list, std::nullopt);  // unchanged: nothing written or sent
  EXPECT_EQ(live.size(), 1u);
  EXPECT_EQ(failed_ids.size(), 1u);

  tasks.mark_seen(sid, "f");
  EXPECT_TRUE(tasks.load(sid).tasks[1].seen);
  // A value that isn't a list counts as an empty one, so no running task is named and a is lost
  // with the given cause. The finished f keeps its state and its seen mark.
  tasks.apply_session_tasks(sid, Json("not a list"), std::string("stopped"));
  auto r = tasks.load(sid);
  EXPECT_EQ(r.tasks[0].state, "lost");
  ASSERT_TRUE(r.lost);
  EXPECT_EQ(r.lost->cause, "stopped");
  EXPECT_TRUE(r.tasks[1].seen);
  tasks.dismiss_note(sid);
  EXPECT_FALSE(visible_lost_note(tasks.load(sid)));
  EXPECT_EQ(get_store_kv(**store, "tasks." + sid)->substr(0, 10), R"({"tasks":[)");
}

}  // namespace
}  // namespace ax
