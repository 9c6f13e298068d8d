#include "common/log.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace ax {

namespace {

struct QueueLimits {
  std::size_t lines;
  std::size_t bytes;
  bool drop_when_full;  // log lines; standard output's lines wait
};

constexpr QueueLimits kLogLimits{2000, 1u << 20, true};
constexpr QueueLimits kStdoutLimits{SIZE_MAX, 16u << 20, false};

// One stream's queue and the thread that empties it with blocking writes.
class LineWriter {
 public:
  LineWriter(int fd, QueueLimits limits) : fd_(fd), limits_(limits) {}

  // Gives false when the line was dropped.
  bool push(std::string_view line) {
    std::lock_guard lock(mu_);
    start_locked();
    std::size_t size = line.size() + 1;
    if (queue_.size() >= limits_.lines || bytes_ + size > limits_.bytes) {
      ++dropped_;
      return false;
    }
    if (dropped_ > 0 && limits_.drop_when_full) add_drop_note_locked();
    std::string text;
    text.reserve(size);
    text.append(line);
    text.push_back('\n');
    bytes_ += size;
    queue_.push_back(std::move(text));
    ++handed_;
    wake_.notify_one();
    return true;
  }

  bool flush(std::chrono::milliseconds stall) {
    std::unique_lock lock(mu_);
    // Lines dropped since the last note are owed one: the flush covers it,
    // or a process ending right after would lose the count.
    if (limits_.drop_when_full && dropped_ > 0) {
      add_drop_note_locked();
      wake_.notify_one();
    }
    std::uint64_t target = handed_;
    while (written_ < target) {
      std::uint64_t seen = progress_;
      bool moved = progress_cv_.wait_for(lock, stall, [&] { return written_ >= target || progress_ != seen; });
      if (!moved) return false;
    }
    return true;
  }

 private:
  void add_drop_note_locked() {
    std::string note = "(" + std::to_string(dropped_) + " log lines dropped: standard error was not read in time)\n";
    dropped_ = 0;
    bytes_ += note.size();
    queue_.push_back(std::move(note));
    ++handed_;
  }

  void start_locked() {
    if (started_) return;
    started_ = true;
    std::thread([this] { run(); }).detach();
  }

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return !queue_.empty() || (limits_.drop_when_full && dropped_ > 0); });
      if (queue_.empty()) add_drop_note_locked();  // the last lines of a burst were dropped
      std::deque<std::string> batch;
      batch.swap(queue_);
      bytes_ = 0;
      lock.unlock();
      std::string out;
      for (const auto& line : batch) out += line;
      write_all(out);
      lock.lock();
      written_ += batch.size();
      ++progress_;
      progress_cv_.notify_all();
    }
  }

  // Blocks until written; a reader that went away takes the rest with it.
  void write_all(std::string_view rest) {
    while (!rest.empty()) {
      ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {  // someone made the descriptor non-blocking
          pollfd p{fd_, POLLOUT, 0};
          (void)::poll(&p, 1, 1000);
          continue;
        }
        return;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
      std::lock_guard lock(mu_);
      ++progress_;
      progress_cv_.notify_all();
    }
  }

  const int fd_;
  const QueueLimits limits_;
  std::mutex mu_;
  std::condition_variable wake_, progress_cv_;
  std::deque<std::string> queue_;
  std::size_t bytes_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t handed_ = 0, written_ = 0, progress_ = 0;
  bool started_ = false;
};

void flush_at_exit() { (void)flush_output_lines(std::chrono::seconds(1)); }

// Never destroyed: the writer threads may still run while the process ends.
LineWriter& writer(int fd) {
  static LineWriter* out = [] {
    std::atexit(flush_at_exit);
    return new LineWriter(STDOUT_FILENO, kStdoutLimits);
  }();
  static LineWriter* err = new LineWriter(STDERR_FILENO, kLogLimits);
  return fd == STDOUT_FILENO ? *out : *err;
}

}  // namespace

void log_line(std::string_view line) { (void)writer(STDERR_FILENO).push(line); }

void write_stdout_line(std::string_view line) {
  if (!writer(STDOUT_FILENO).push(line)) {
    log_once("stdout-dropped", "Standard output has not been read for a long while: lines for it are dropped.");
  }
}

bool flush_output_lines(std::chrono::milliseconds stall) {
  bool out = writer(STDOUT_FILENO).flush(stall);
  bool err = writer(STDERR_FILENO).flush(stall);
  return out && err;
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
