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

TEST(RunCommand, TimeLimitKillsTheWholeTree) {
  test::TempDir t;
  auto pidfile = t / "grandchild.pid";
  CommandOptions o;
  o.time_limit = 300ms;
  auto start = std::chrono::steady_clock::now();
  // The grandchild holds the pipes and records its pid.
  auto r = run("sh", {"-c", "echo early; sleep 600 & echo $! > " + pidfile.string() + "; wait"}, o);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.code, -1);
  EXPECT_TRUE(r.stdout.empty());
  EXPECT_FALSE(r.error);
  EXPECT_LT(took, 5s);
  pid_t grandchild = std::stoi(test::read_text(pidfile));
  // It was sent SIGKILL with its group; give the kernel a moment to reap it.
  for (int i = 0; i < 100 && !test::process_gone(grandchild); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(test::process_gone(grandchild));
}

}  // namespace
}  // namespace ax
