// Log lines when standard error is not read: the caller never waits, the
// lines that find the queue full are dropped, and one line says how many.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "common/env.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

constexpr int kLines = 20000;

// Reads `fd` until its end, until `stop` has come, or until `limit`
// passes without a byte.
std::string read_until_end(int fd, std::chrono::milliseconds limit, std::string_view stop = {}) {
  std::string out;
  char buf[65536];
  while (stop.empty() || !out.ends_with(stop)) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return out;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

TEST(LogLines, AReaderThatStopsCostsLinesNotTime) {
  if (read_env("AX_LOG_FLOOD_CHILD")) {
    // The child: floods its log, says so on standard output, then lets the
    // queue drain once its parent reads.
    for (int i = 0; i < kLines; ++i) log_error("line {} {}", i, std::string(100, 'x'));
    const char pushed[] = "pushed\n";
    (void)!::write(STDOUT_FILENO, pushed, sizeof pushed - 1);
    (void)flush_output_lines(std::chrono::seconds(20));
    ::_exit(0);
  }
  auto env = process_env_map();
  env["AX_LOG_FLOOD_CHILD"] = "1";
  SpawnSpec spec{.program = "/proc/self/exe",
                 .args = {"--gtest_filter=LogLines.AReaderThatStopsCostsLinesNotTime"},
                 .environment = env};
  auto child = spawn_child(spec);
  ASSERT_TRUE(child);
  // Nobody reads its standard error until every line has been handed in.
  std::string out = read_until_end(child->stdout_fd, std::chrono::seconds(60), "pushed\n");
  EXPECT_TRUE(out.ends_with("pushed\n")) << out;
  std::string err = read_until_end(child->stderr_fd, std::chrono::seconds(60));
  int status = 0;
  ASSERT_EQ(::waitpid(child->pid, &status, 0), child->pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(child->stdout_fd);
  ::close(child->stderr_fd);

  // Whole lines in order; each burst of dropped ones is counted in a line
  // of its own.
  EXPECT_TRUE(err.starts_with("line 0 ")) << err.substr(0, 100);
  long kept = 0, dropped = 0, last = -1;
  bool in_order = true;
  for (std::string_view rest = err; !rest.empty();) {
    auto nl = rest.find('\n');
    ASSERT_NE(nl, std::string_view::npos);
    std::string line(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
    if (line.starts_with("line ")) {
      long n = std::strtol(line.c_str() + 5, nullptr, 10);
      in_order = in_order && n > last && line.size() == 5 + std::to_string(n).size() + 101;
      last = n;
      ++kept;
    } else if (line.starts_with("(") && line.ends_with(" log lines dropped: standard error was not read in time)")) {
      dropped += std::strtol(line.c_str() + 1, nullptr, 10);
    } else {
      ADD_FAILURE() << line.substr(0, 100);
    }
  }
  EXPECT_TRUE(in_order);
  EXPECT_GT(dropped, 0);
  EXPECT_EQ(kept + dropped, kLines);
}

}  // namespace
}  // namespace ax
