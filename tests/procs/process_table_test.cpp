#include "procs/process_table.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "common/event_loop_thread.hpp"
#include "common/process.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;

std::string stat_line(std::string_view name, char state, std::string ppid, std::string pgid, std::string start) {
  std::string s = "123 (" + std::string(name) + ") " + state + " " + ppid + " " + pgid;
  for (int f = 6; f <= 21; ++f) s += " 0";
  s += " " + start + " 4096 12\n";
  return s;
}

TEST(ProcessStat, Parsing) {
  struct Case {
    std::string text;
    bool ok;
    ProcessEntry want;
  };
  const Case cases[] = {
      {stat_line("bash", 'S', "10", "20", "777"), true, {777, 123, 10, 20}},
      {stat_line("odd) name (x", 'R', "+1", "-5", "+9"), true, {9, 123, 1, -5}},
      {stat_line("z", 'Z', "1", "1", "5"), false, {}},
      {stat_line("x", 'X', "1", "1", "5"), false, {}},
      {stat_line("b", 'S', "1x", "1", "5"), false, {}},
      {stat_line("b", 'S', "1", "1", "-5"), false, {}},
      {stat_line("b", 'S', "1", "4294967296", "5"), false, {}},
      {stat_line("b", 'S', "1", "1", "18446744073709551616"), false, {}},
      {"123 (short) S 1 2 3", false, {}},
      {"no parenthesis here", false, {}},
  };
  for (const auto& c : cases) {
    auto e = parse_process_stat(c.text, 123);
    ASSERT_EQ(e.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(e->pid, c.want.pid);
    EXPECT_EQ(e->ppid, c.want.ppid);
    EXPECT_EQ(e->pgid, c.want.pgid);
    EXPECT_EQ(e->start_time, c.want.start_time);
  }
}

TEST(ProcessStat, ReadsThisProcess) {
  auto me = read_process_entry(::getpid());
  ASSERT_TRUE(me);
  EXPECT_EQ(me->ppid, ::getppid());
  EXPECT_EQ(me->pgid, ::getpgrp());
  EXPECT_FALSE(read_process_entry(0));
  EXPECT_FALSE(read_process_entry(-4));
  auto all = snapshot_processes();
  EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&](const ProcessEntry& e) { return same_process(e, *me); }));
}

// Synthetic trees: {start, pid, ppid, pgid}.
std::vector<std::int32_t> pids(const std::vector<ProcessEntry>& v) {
  std::vector<std::int32_t> out;
  for (const auto& e : v) out.push_back(e.pid);
  return out;
}

constexpr std::int32_t kSelf = 50, kSelfGroup = 50;

TEST(ProcessTree, Collects) {
  const std::vector<ProcessEntry> snap = {
      {1, 1, 0, 1},            // init
      {5, 50, 1, 50},          // the host
      {6, 51, 50, 50},         // a child of the host still in the host's group
      {7, 100, 50, 100},       // a root leading its group
      {8, 101, 100, 100},      // its child
      {9, 102, 101, 102},      // a grandchild in its own group
      {10, 103, 1, 102},       // a member of the grandchild's group, reparented to init
      {11, 200, 1, 300},       // member of group 300 whose leader is gone
      {12, 400, 1, 400},       // unrelated leader of group 400 (pid reused)
      {13, 401, 400, 400},     // its child
  };
  struct Case {
    const char* name;
    std::vector<ProcessEntry> roots;
    std::vector<std::int32_t> want;
  };
  const Case cases[] = {
      {"tree, group and grandchild group", {{7, 100, 50, 100}}, {100, 101, 102, 103}},
      {"reused pid is left alone with its children and group", {{99, 400, 1, 400}}, {}},
      {"gone root whose group lives on", {{77, 300, 1, 300}}, {200}},
      {"host and init never taken", {{5, 50, 1, 50}, {1, 1, 0, 1}}, {}},
      {"root in the host's group: host group not taken", {{6, 51, 50, 50}}, {51}},
      {"no roots", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pids(collect_process_tree(snap, c.roots, kSelf, kSelfGroup)), c.want) << c.name;
  }
}

// Real children: spawned in groups of their own.
pid_t start(const std::string& script) {
  SpawnSpec spec{.program = "bash", .args = {"-c", script}, .pipe_stdout = false, .pipe_stderr = false};
  auto child = spawn_child(spec);
  EXPECT_TRUE(child) << (child ? "" : child.error().message);
  return child ? child->pid : -1;
}

ProcessEntry entry_when_ready(pid_t pid, std::string_view cmd_part) {
  // Wait until bash has exec'd past its start so the stat is stable.
  for (int i = 0; i < 200; ++i) {
    auto cmd = test::read_text("/proc/" + std::to_string(pid) + "/cmdline");
    if (cmd.find(cmd_part) != std::string::npos) break;
    std::this_thread::sleep_for(10ms);
  }
  auto e = read_process_entry(pid);
  EXPECT_TRUE(e);
  return e.value_or(ProcessEntry{});
}

void reap(pid_t pid) { ::waitpid(pid, nullptr, 0); }

// Whether the process ignores the signal now (SigIgn of its status).
bool ignores_signal(pid_t pid, int signal) {
  const std::string status = test::read_text("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("\nSigIgn:");
  if (at == std::string::npos) return false;
  const unsigned long long mask = std::strtoull(status.c_str() + at + 8, nullptr, 16);
  return (mask >> (signal - 1)) & 1u;
}

TEST(EndProcessTrees, TermThenKill) {
  // A polite child goes at once; one that ignores TERM gets KILL after the grace.
  pid_t polite = start("exec sleep 600");
  pid_t stubborn = start("trap '' TERM; while :; do sleep 0.05; done");
  auto p = entry_when_ready(polite, "sleep");
  auto s = entry_when_ready(stubborn, "trap");
  EXPECT_TRUE(test::poll_until([&] { return ignores_signal(stubborn, SIGTERM); })) << "the trap is set";

  // The polite child's grace is an hour: an end at all came with the
  // child's, not the grace's. The stubborn child never ends by itself: an
  // end at all is the KILL after its grace. None of the /proc reads runs on
  // the loop's threads.
  const std::uint64_t blocked = blocking_calls_on_event_loops();
  test::run_task(end_process_trees({p}, std::chrono::hours(1)));
  EXPECT_TRUE(test::process_gone(polite));

  const auto t0 = std::chrono::steady_clock::now();
  test::run_task(end_process_trees({s}, 400ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 400ms);
  EXPECT_TRUE(test::process_gone(stubborn));
  EXPECT_EQ(blocking_calls_on_event_loops(), blocked);
  reap(polite);
  reap(stubborn);
}

TEST(EndProcessTrees, ReusedStartTimeAndZombies) {
  pid_t pid = start("exec sleep 600");
  auto e = entry_when_ready(pid, "sleep");
  ProcessEntry other = e;
  other.start_time += 1;  // the id now "belongs" to another process
  test::run_task(end_process_trees({other}, 200ms));
  EXPECT_TRUE(test::process_alive(pid));

  ::kill(pid, SIGKILL);
  for (int i = 0; i < 200 && !test::process_gone(pid); ++i) std::this_thread::sleep_for(5ms);
  // Now a zombie (not reaped): counts as gone, so a wait of an hour ends.
  test::run_task(wait_until_gone({e}, std::chrono::hours(1)));
  reap(pid);

  test::run_task(end_process_trees({}, 3s));  // nothing to do
}

TEST(ProcessStat, NameAndArgumentsOfAChild) {
  pid_t pid = start("exec sleep 600");
  const std::vector<std::string> words = {"sleep", "600"};
  EXPECT_TRUE(test::poll_until([&] { return process_arguments(pid) == words; })) << "after the shell's exec";
  EXPECT_EQ(process_command_name(pid), "sleep");
  EXPECT_FALSE(process_command_name(0));
  EXPECT_FALSE(process_arguments(-1));
  ::kill(pid, SIGKILL);
  reap(pid);
  EXPECT_FALSE(process_command_name(pid));
  EXPECT_FALSE(process_arguments(pid));
}

}  // namespace
}  // namespace ax
