// Helpers shared by the tests: temporary folders, running a coroutine to
// completion on a private io_context, running the built ax-host binary.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/blocking.hpp"
#include "common/event_loop_thread.hpp"

namespace ax::test {

// A fresh folder under the system's temporary folder, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) one environment variable of this test
// process and puts back what it was at the end.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Runs the coroutine on an io_context of `threads` threads until it ends.
template <class T>
T run_task(Task<T> task, int threads = 2) {
  boost::asio::io_context io(threads);
  auto fut = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i)
    pool.emplace_back([&] {
      EventLoopThreadMark loop_thread;
      io.run();
    });
  {
    EventLoopThreadMark loop_thread;
    io.run();
  }
  for (auto& t : pool) t.join();
  return fut.get();
}

// Polls the condition every 5 ms until it holds (true) or the limit
// passes (then the condition's last answer).
template <class F>
bool poll_until(F condition, std::chrono::seconds limit = std::chrono::seconds(60)) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

// The built ax-host, the source tree, and the folder of the npm peers'
// programs (.deps/npm/node_modules/.bin, where `claude` is).
std::filesystem::path host_binary();
std::filesystem::path source_dir();
std::filesystem::path npm_bin();

struct ProcessResult {
  int code = -1;  // -1 when ended by a signal
  std::string out, err;
};

// Runs a program to its end with the given extra environment; blocks.
ProcessResult run_program(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& extra_env = {},
                          std::optional<std::string> input = std::nullopt);

bool process_alive(pid_t pid);
// Ended: no such process, or a zombie nobody has reaped yet.
bool process_gone(pid_t pid);
// The live processes below `root` (its children, theirs, and so on) whose
// program's file name begins with `name` ("claude").
std::vector<pid_t> processes_below(pid_t root, std::string_view name);
// A process id no process has any more: a child that has been reaped.
pid_t dead_pid();
// Sends `sig` to `pid` only while its environment holds `mark` (a path of
// the test's own, as `NAME=<path>`): ids come round within minutes while the
// whole suite runs, so a recorded id that has ended may name another test's
// process by now, and that one is left alone.
void signal_if_marked(pid_t pid, std::string_view mark, int sig);
// A process's memory in MiB as /proc tells it: `field` is "VmRSS" (now) or
// "VmHWM" (its peak); 0 when the line cannot be read.
std::size_t memory_mib(pid_t pid, std::string_view field);
// Starts the process's "VmHWM" again from what it holds now.
void reset_memory_peak(pid_t pid);
// Whether the peer of the loopback TCP socket `fd` (IPv4) has read every
// byte sent on it: none waits in this side's queue nor in the peer's
// receive queue (/proc/net/tcp).
bool sent_all_read(int fd);
// Whether bytes wait in the process's standard input (a pipe) that it has
// not read: what was written to a stopped process.
bool input_waits_unread(pid_t pid);
// Whether a TCP connection of the process to `port` on loopback holds
// bytes the process has not read (/proc/net/tcp and tcp6).
bool connection_holds_unread(pid_t pid, std::uint16_t port);
std::string read_text(const std::filesystem::path& p);
void write_text(const std::filesystem::path& p, std::string_view text);
// As write_text, making the missing folders first.
void put_text(const std::filesystem::path& p, std::string_view text);
unsigned file_mode(const std::filesystem::path& p);
// The host's sentence for a read of the state file `file` that did not
// finish with the error `err`: "Could not read <file>: <reason> (it is left
// as it is).".
std::string not_read_sentence(const std::filesystem::path& file, int err);

// The text of a JSON object of `count` members with short distinct names
// ("_" and a number in base 62) and the value 0, as many as fit a size,
// after the members `first` ("\"t\":\"x\"", without braces) when given.
std::string wide_json_object(std::size_t count, std::string_view first = {});

// The text of a JSON object of about `bytes` bytes: the members `first`
// (as above), then "x", an array of texts of 38 letters (its tree is
// within a reading's share of the host's budget for trees up to about
// 14 MB of text).
std::string padded_json_object(std::size_t bytes, std::string_view first);

}  // namespace ax::test
