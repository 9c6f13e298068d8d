#include "procs/child_reaper.hpp"

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/sync_command.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;

bool has_proc_entry(pid_t pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }

// The reaper takes what a child's tree orphans, and never the exit status
// of a child some caller waits for itself.
TEST(ChildReaper, ReapsOrphansAndLeavesAwaitedChildrenTheirStatus) {
  ASSERT_TRUE(start_child_reaper());

  auto orphaned = run_command_sync({"sh", {"-c", "sleep 1 >/dev/null 2>&1 & echo $!"}});
  ASSERT_TRUE(orphaned.ok());
  pid_t orphan = std::stoi(orphaned.stdout);
  bool listed = false;
  for (pid_t pid : child_pids_of_this_process()) listed = listed || pid == orphan;
  EXPECT_TRUE(listed);  // reparented to this process, not to init
  bool reaped = false;
  for (int i = 0; i < 500 && !reaped; ++i) {
    reaped = !has_proc_entry(orphan);
    if (!reaped) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(reaped);

  // Orphans end all the while the awaited children do.
  std::atomic<bool> done{false};
  std::thread churn([&] {
    while (!done) (void)run_command_sync({"sh", {"-c", "(sleep 0.01 &) ; (exit 0 &)"}});
  });
  for (int i = 0; i < 40; ++i) {
    auto r = run_command_sync({"sh", {"-c", "exit 7"}});
    ASSERT_TRUE(r.exited) << i;
    EXPECT_EQ(r.code, 7) << i;
  }
  done = true;
  churn.join();
}

}  // namespace
}  // namespace ax
