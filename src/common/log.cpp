#include "common/log.hpp"

#include <cerrno>
#include <mutex>
#include <set>
#include <string>

#include <unistd.h>

namespace ax {

namespace {
void write_line(int fd, std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  std::string_view rest = buf;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}
}  // namespace

void log_line(std::string_view line) { write_line(STDERR_FILENO, line); }

void write_stdout_line(std::string_view line) {
  static std::mutex mu;  // keeps whole lines together even past PIPE_BUF
  std::lock_guard lock(mu);
  write_line(STDOUT_FILENO, line);
}

void log_once(std::string_view key, std::string_view line) {
  static std::mutex mu;
  static std::set<std::string, std::less<>> seen;
  {
    std::lock_guard lock(mu);
    if (!seen.emplace(key).second) return;
  }
  log_line(line);
}

}  // namespace ax
