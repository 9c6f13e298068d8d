#include "main/stdin_lines.hpp"

#include <unistd.h>

#include <cerrno>

#include "common/text.hpp"

namespace ax {

namespace {

constexpr std::size_t kReadSize = 8192;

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
  for (;;) {
    // A named job: GCC 12 mishandles some temporaries inside co_await.
    auto job = [fd] { return read_chunk(fd); };
    std::string chunk = co_await run_blocking(job);
    if (chunk.empty()) break;  // end of input, or a read error
    pending += chunk;
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      hand_on(std::string_view(pending).substr(start, nl - start), on_line);
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) hand_on(pending, on_line);
}

}  // namespace ax
