#include "main/stdin_lines.hpp"

#include <unistd.h>

#include <cerrno>

#include "common/log.hpp"
#include "common/text.hpp"

namespace ax {

namespace {

constexpr std::size_t kReadSize = 8192;
constexpr std::size_t kMaxLine = 1u << 20;
constexpr std::string_view kSkipped = "A line of more than 1 MiB on standard input was skipped.";

void hand_on(std::string_view line, const std::function<void(std::string)>& on_line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  on_line(is_valid_utf8(line) ? std::string(line) : decode_utf8_lossy(line));
}

// One read of up to kReadSize bytes; empty at the end of input or on error.
std::string read_chunk(int fd) {
  std::string buf(kReadSize, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return buf;
  }
}

}  // namespace

Task<void> read_stdin_lines(int fd, std::function<void(std::string)> on_line) {
  std::string pending;
  bool skipping = false;  // inside a line that outgrew the limit: dropped up to its "\n"
  for (;;) {
    // A named job: GCC 12 mishandles some temporaries inside co_await.
    auto job = [fd] { return read_chunk(fd); };
    std::string chunk = co_await run_blocking(job);
    if (chunk.empty()) break;  // end of input, or a read error
    std::string_view rest = chunk;
    for (std::size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1)) {
      if (skipping) {
        skipping = false;
        continue;
      }
      if (pending.size() + nl > kMaxLine) {
        pending.clear();
        log_line(kSkipped);
        continue;
      }
      pending.append(rest.substr(0, nl));
      hand_on(pending, on_line);
      pending.clear();
    }
    if (skipping) continue;
    if (pending.size() + rest.size() > kMaxLine) {
      pending.clear();
      skipping = true;
      log_line(kSkipped);
      continue;
    }
    pending.append(rest);
  }
  if (!pending.empty()) hand_on(pending, on_line);
}

}  // namespace ax
