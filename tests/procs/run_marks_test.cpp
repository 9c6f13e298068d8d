/*
 * Checks the marks that tie a process to a run through an environment variable. The first test
 * covers finding a mark in raw environment text and the form of new marks; the second starts two
 * real children with different marks and ends one run.
 */
#include "procs/run_marks.hpp"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "common/event_loop_thread.hpp"
#include "common/process.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

TEST(RunMarks, FoundInAnEnvironmentText) {
  using namespace std::string_literals;
  struct Case {
    std::string environ;
    std::optional<std::string> mark;
  };
  // The variable's name must match in full: one letter more in front or behind finds nothing.
  const Case cases[] = {
      {"A=1\0PELORCAST_RUN_MARK=12.34.5\0B=2\0"s, "12.34.5"},
      {"PELORCAST_RUN_MARK=1.2.3"s, "1.2.3"},  // the last item, without its NUL
      {"XPELORCAST_RUN_MARK=1.2.3\0"s, std::nullopt},
      {"PELORCAST_RUN_MARKS=1\0"s, std::nullopt},
      {""s, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(run_mark_in_environ(c.environ), c.mark) << c.environ;
  EXPECT_EQ(run_mark_prefix(48213, 9001), "48213.9001.");
  std::string a = new_run_mark(), b = new_run_mark();
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.starts_with(this_host_run_mark_prefix()));
}

// A child carrying the run's mark goes with the run, one carrying another
// mark stays; the children's environments and /proc entries are read off
// the loop's threads.
TEST(RunMarks, EndingARunEndsItsMarkedChildrenOnly) {
  const std::string mark = new_run_mark(), other = new_run_mark();
  auto start = [](const std::string& with) {
    SpawnSpec spec{.program = "sleep", .args = {"600"}, .pipe_stdout = false, .pipe_stderr = false};
    spec.environment = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}, {std::string(kRunMarkVariable), with}};
    auto child = spawn_child(spec);
    EXPECT_TRUE(child) << (child ? "" : child.error().message);
    return child ? child->pid : -1;
  };
  const pid_t ours = start(mark), theirs = start(other);
  // Until a child has exec'd, its /proc environment isn't the one given here, so ending the run
  // earlier could miss it.
  ASSERT_TRUE(test::poll_until([&] { return run_mark_of(ours) == mark && run_mark_of(theirs) == other; }));
  const std::uint64_t blocked = blocking_calls_on_event_loops();
  // No process entry is given, so the mark is the only thing that links the child to the run.
  test::run_task(end_run_processes(std::nullopt, mark, std::chrono::seconds(5)));
  EXPECT_EQ(blocking_calls_on_event_loops(), blocked);
  EXPECT_TRUE(test::process_gone(ours));
  EXPECT_TRUE(test::process_alive(theirs));
  ::kill(theirs, SIGKILL);
  ::waitpid(ours, nullptr, 0);
  ::waitpid(theirs, nullptr, 0);
}

}  // namespace
}  // namespace ax
