// The host child: where the host program and its folders are, the port it
// is offered, its start with piped standard streams, the wait for its ready
// line, the tail of its standard error, the record the app's lines are
// written through, and its stop at the app's exit.
//
// Thread safety: `Sidecar` and `ErrorTail` each have a lock of their own;
// `Sidecar::send_line` holds it for one whole line, so lines written from
// several threads never interleave.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"

namespace ax::desktop {

struct App;
class ShellOps;

// The host process once its ready line was read: its pid and the write end
// of its standard input.
class Sidecar {
 public:
  Sidecar() = default;
  ~Sidecar();
  Sidecar(const Sidecar&) = delete;
  Sidecar& operator=(const Sidecar&) = delete;

  void fill(pid_t pid, int stdin_fd);
  // "VQ_SHELL " + the value in compact JSON (keys in ascending order) +
  // "\n"; false when there is no host or its input is gone.
  bool send_line(const Json& value);
  // Closes the host's input, waits up to `grace` (polling every 50 ms) and
  // then kills it. Nothing when no host is recorded.
  void stop_host(std::chrono::milliseconds grace = std::chrono::seconds(6));

 private:
  std::mutex mu_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
};

// The last 8 lines of the host's standard error.
class ErrorTail {
 public:
  void add(std::string line);
  // "the Pelorcast host stopped while starting — <line>": the newest line
  // that contains "error", else the newest line; without the dash part when
  // the tail is empty.
  std::string stopped_text() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::string> lines_;
};

struct LaunchPlan {
  std::filesystem::path host;
  std::filesystem::path ui;
  std::optional<std::filesystem::path> remote;
};

// From PELORCAST_DEV_ROOT / PELORCAST_HOST_BIN, or beside the executable.
// The error's message is the failure text.
Result<LaunchPlan> make_launch_plan();
// "4630" when 127.0.0.1:4630 can be bound and listened on now, else "0".
std::string probe_port();
// The host's environment: this process's, plus the plan's folders, the
// two switches and PORT.
std::map<std::string, std::string> host_environment(const LaunchPlan& plan, const std::string& port);

// A URL with the value of its `t` query parameter shown as "…", so the
// access token is never written out.
std::string redact_token(std::string_view url);

// The host-start thread's body: starts the host, echoes its output until
// the ready line, shows a failure in the main window, or hands over (the
// reader of the host's output, the record, the pending links, the update
// status, the windows).
void start_host_process(std::shared_ptr<App> app, std::shared_ptr<ShellOps> ops);

// Reads the host's standard error to its end: each line echoed and kept in
// the tail.
void read_host_errors(int fd, std::shared_ptr<ErrorTail> tail, std::function<void(std::string_view)> echo);

}  // namespace ax::desktop
