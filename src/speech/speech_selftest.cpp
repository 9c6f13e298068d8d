/*
 * Checks speech recognition from the command line: it loads the engine from a models folder,
 * writes down one clip and reports the timings and the text. Each step stops the run at its first
 * failure with an error text and a non-zero exit code. Nothing is printed here; the caller gets
 * the code and both texts.
 */
#include "speech/speech_selftest.hpp"

#include <charconv>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <expected>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "speech/speech_service.hpp"
#include "speech_kit/catalogue.hpp"

namespace ax {

namespace {

constexpr int kSelftestSeconds = 180;

// The whole file, or the system's reason it cannot be read.
std::expected<std::string, std::string> read_clip(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal interrupted the read before any data came; try again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because `close` may overwrite errno.
      int err = errno;
      ::close(fd);
      return std::unexpected(std::string(std::strerror(err)));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

std::optional<int> selftest_threads(std::string_view text) {
  // `from_chars` accepts a minus sign but no plus, so "+4" needs this to read as 4.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::int32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number that fits: "4x" is refused, and so is a value beyond 32 bits.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::vector<std::int16_t>> clip_samples(std::string_view bytes) {
  std::size_t tag = bytes.find("data");
  if (tag == std::string_view::npos || bytes.size() - tag < 8) return std::nullopt;
  // Skips the four letters and the four-byte size after them: a tag at offset 36 puts the first
  // sample at 44.
  std::string_view data = bytes.substr(tag + 8);
  std::vector<std::int16_t> samples(data.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Through unsigned char, because a signed 0x80 would widen to 0xff80 and spoil the high byte.
    auto lo = static_cast<std::uint16_t>(static_cast<unsigned char>(data[2 * i]));
    auto hi = static_cast<std::uint16_t>(static_cast<unsigned char>(data[2 * i + 1]));
    samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
  }
  return samples;
}

SelftestOutput run_speech_selftest(const std::vector<std::string>& args) {
  if (args.size() < 2)
    return {2, {}, "usage: ax-host speech-selftest <models-dir> <clip.wav> [threads]\n"};
  int threads = speech::speech_thread_count();
  if (args.size() >= 3)
    if (auto given = selftest_threads(args[2])) threads = *given;

  auto t0 = std::chrono::steady_clock::now();
  auto engine = load_host_speech_engine(args[0], threads, kSelftestSeconds);
  if (!engine) return {1, {}, engine.error().message() + "\n"};
  double load = seconds_since(t0);

  auto bytes = read_clip(args[1]);
  if (!bytes) return {1, {}, args[1] + ": " + bytes.error() + "\n"};
  auto samples = clip_samples(*bytes);
  if (!samples) return {1, {}, "no data chunk\n"};

  // The clock starts after the clip is read, so disk time is in neither figure.
  auto t1 = std::chrono::steady_clock::now();
  auto result = (*engine)->transcribe(*samples);
  if (!result) return {1, {}, result.error().message() + "\n"};
  double took = seconds_since(t1);
  return {0,
          fmt::format("load {:.2f}s, {:.1f}s of audio in {:.2f}s, {} parts: {}\n", load, result->seconds, took,
                      result->segments, result->text),
          {}};
}

}  // namespace ax
