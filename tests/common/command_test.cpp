#include "common/command.hpp"

#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;
using test::run_task;

CommandOutput run(std::string program, std::vector<std::string> args, CommandOptions o = {}) {
  return run_task(run_command(std::move(program), std::move(args), std::move(o)));
}

TEST(RunCommand, Outcomes) {
  auto missing = run("/no/such/program", {});
  EXPECT_TRUE(missing.error.has_value());
  EXPECT_EQ(missing.code, -1);
  EXPECT_FALSE(missing.timed_out);
  EXPECT_TRUE(missing.stdout.empty());

  auto both = run("sh", {"-c", "printf out; printf err >&2; exit 3"});
  EXPECT_FALSE(both.error);
  EXPECT_EQ(both.stdout, "out");
  EXPECT_EQ(both.stderr, "err");
  EXPECT_EQ(both.code, 3);

  auto killed = run("sh", {"-c", "kill -9 $$"});
  EXPECT_FALSE(killed.error);
  EXPECT_EQ(killed.code, -1);

  auto bad = run("printf", {"a\\377b"});
  EXPECT_EQ(bad.stdout, "a\xEF\xBF\xBD" "b");
}

TEST(RunCommand, InputEnvironmentAndFolder) {
  CommandOptions o;
  o.input = "hello";
  EXPECT_EQ(run("cat", {}, o).stdout, "hello");
  EXPECT_EQ(run("cat", {}).stdout, "");  // /dev/null: end of input at once

  // A child that exits without reading a large input still reports.
  CommandOptions big;
  big.input = std::string(8 << 20, 'x');
  auto early = run("sh", {"-c", "echo done; exit 4"}, big);
  EXPECT_EQ(early.stdout, "done\n");
  EXPECT_EQ(early.code, 4);

  CommandOptions env;
  env.environment = std::map<std::string, std::string>{{"ONLY", "1"}};
  auto e = run("/usr/bin/env", {}, env);
  EXPECT_EQ(e.stdout, "ONLY=1\n");

  CommandOptions dir;
  dir.folder = "/tmp";
  EXPECT_EQ(run("pwd", {}, dir).stdout, "/tmp\n");
}

TEST(RunCommand, CaptureLimitKeepsTheBeginningOfEachStream) {
  CommandOptions o;
  o.capture_limit = 1000;
  // The rest is read and dropped: the command is not held on a full pipe.
  auto r = run("sh", {"-c", "head -c 3000000 /dev/zero | tr '\\0' a; head -c 10 /dev/zero | tr '\\0' b >&2; exit 5"}, o);
  EXPECT_EQ(r.code, 5);
  EXPECT_EQ(r.stdout, std::string(1000, 'a'));
  EXPECT_TRUE(r.stdout_cut);
  EXPECT_EQ(r.stderr, std::string(10, 'b'));
  EXPECT_FALSE(r.stderr_cut);
  // A character the limit cuts in two is left out, not replaced.
  o.capture_limit = 4;
  auto euro = run("printf", {"ab\342\202\254"}, o);
  EXPECT_EQ(euro.stdout, "ab");
  EXPECT_TRUE(euro.stdout_cut);
  auto whole = run("printf", {"a\342\202\254"}, o);
  EXPECT_EQ(whole.stdout, "a\xE2\x82\xAC");
  EXPECT_FALSE(run("printf", {"abc"}, o).stdout_cut);
}

TEST(RunCommand, TimeLimitKillsTheWholeTree) {
  test::TempDir t;
  auto pidfile = t / "grandchild.pid";
  CommandOptions o;
  o.time_limit = 300ms;
  // The grandchild holds the pipes for ten minutes and records its pid: a
  // run that ends at all ended it.
  auto r = run("sh", {"-c", "echo early; sleep 600 & echo $! > " + pidfile.string() + "; wait"}, o);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.code, -1);
  EXPECT_TRUE(r.stdout.empty());
  EXPECT_FALSE(r.error);
  pid_t grandchild = std::stoi(test::read_text(pidfile));
  // It was sent SIGKILL with its group; give the kernel a moment to reap it.
  for (int i = 0; i < 100 && !test::process_gone(grandchild); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(test::process_gone(grandchild));
}

}  // namespace
}  // namespace ax
