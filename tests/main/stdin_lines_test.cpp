// The desktop app's lines on standard input: ends of lines, bad bytes, and
// lines too long to keep.
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "main/stdin_lines.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

// Feeds `input` through a pipe and gives the lines read from it.
std::vector<std::string> lines_of(const std::string& input) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::thread feeder([fd = fds[1], &input] {
    std::string_view rest = input;
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), std::min<std::size_t>(rest.size(), 100000));
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
  });
  std::vector<std::string> got;
  std::function<void(std::string)> on_line = [&](std::string line) { got.push_back(std::move(line)); };
  test::run_task(read_stdin_lines(fds[0], on_line));
  feeder.join();
  ::close(fds[0]);
  return got;
}

TEST(StdinLines, LinesAndLimits) {
  const std::string mib(1u << 20, 'x');
  struct Case {
    std::string input;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"a\r\nb\n\nlast", {"a", "b", "", "last"}},
      {"bad \xff\n", {"bad \xEF\xBF\xBD"}},
      {mib + "\nafter\n", {mib, "after"}},                            // exactly the limit is kept
      {mib + "y\nafter\n", {"after"}},                                 // one byte more is skipped whole
      {"a\n" + std::string(5u << 20, '0') + "\nb\n", {"a", "b"}},      // over several reads
      {"a\n" + std::string(3u << 20, '0'), {"a"}},                     // cut off by the end of input
  };
  for (const auto& c : cases) EXPECT_EQ(lines_of(c.input), c.lines) << c.input.substr(0, 20);
}

}  // namespace
}  // namespace ax
