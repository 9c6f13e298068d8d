/*
 * Checks the sweep that deletes files left by earlier starts. Whether a run's MCP file is still in
 * use is judged by the command lines of live processes, which RunStandIn provides; a temporary
 * file is judged by the pid in its name. Another live host on the same folder makes the sweep
 * spare young MCP files.
 */
#include "procs/stale_files.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/process.hpp"
#include "procs/process_table.hpp"
#include "procs/runs_record.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;

// A live process whose command line names `mcp_file` as a run's would.
struct RunStandIn {
  explicit RunStandIn(const fs::path& mcp_file) {
    // The words after the script become bash's $0 and positional arguments: they do nothing but
    // show in its command line. The second command, exit 0, keeps bash from replacing itself with
    // sleep, which would lose those words.
    SpawnSpec spec{"bash", {"-c", "sleep 60; exit 0", "claude", "--mcp-config", mcp_file.string()}};
    spec.pipe_stdout = spec.pipe_stderr = false;
    pid = spawn_child(spec).value().pid;
    // Wait until bash runs with its own command line.
    for (int i = 0; i < 400; ++i) {
      // Before the exec, the child still shows the test's own command line, and a sweep then would
      // take the file as unused.
      auto line = test::read_text("/proc/" + std::to_string(pid) + "/cmdline");
      if (line.find("--mcp-config") != std::string::npos) break;
      ::usleep(10'000);
    }
  }
  ~RunStandIn() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  pid_t pid = -1;
};

TEST(StaleFiles, RemovesMcpFilesOfGoneRunsAndTempFilesOfDeadWriters) {
  test::TempDir data;
  const fs::path mcp = data / "mcp";
  const fs::path used = mcp / "0123456789abcdef.json";
  const fs::path gone = mcp / "fedcba9876543210.json";
  // This name doesn't have the form of a run's file, so it stays although no process names it.
  const fs::path other = mcp / "notes.json";
  for (const auto& p : {used, gone, other}) test::put_text(p, R"({"mcpServers":{}})");
  const fs::path temp = data / "attachments" / "own" / fmt::format(".0123456789abcdef-big.bin.{}.1.tmp", test::dead_pid());
  test::put_text(temp, "half");
  RunStandIn run(used);

  auto swept = sweep_stale_files_now(data.path(), fs::file_time_type::clock::now());
  EXPECT_TRUE(fs::exists(used));
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(swept.mcp_files, 1u);
  EXPECT_EQ(swept.temp_files, 1u);
  EXPECT_EQ(stale_files_message(swept), "removed 1 temporary file and 1 run MCP file left by an earlier start");
  EXPECT_EQ(stale_files_message({}), "");
}

TEST(StaleFiles, KeepsYoungMcpFilesWhileAnotherHostRunsOnTheFolder) {
  test::TempDir data;
  const fs::path young = data / "mcp" / "0123456789abcdef.json";
  const fs::path old = data / "mcp" / "fedcba9876543210.json";
  test::put_text(young, "{}");
  test::put_text(old, "{}");
  // Five minutes is old enough to be swept even with another host present; the file just written
  // isn't.
  fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::minutes(5));
  // Another host: a live process (the test's parent) with its runs file.
  auto parent = read_process_entry(static_cast<std::int32_t>(::getppid()));
  ASSERT_TRUE(parent);
  // Built from the parent's real entry, so pid and start time match a live process.
  test::put_text(runs_file_path(data.path(), parent->pid), render_runs_file(RunsFile{run_rec_of(*parent), {}}));

  sweep_stale_files_now(data.path(), fs::file_time_type::clock::now());
  EXPECT_TRUE(fs::exists(young));
  EXPECT_FALSE(fs::exists(old));
}

}  // namespace
}  // namespace ax
