/*
 * Builds the shell line or AppleScript that opens a terminal, starts it, and polls the child to
 * decide whether a window opened. The command is quoted as one shell word or written as a JSON
 * string, so its own characters cannot end the surrounding text early. Both platforms share the
 * spawn and the polling loop; they differ in the arguments and in whether the loop has an end
 * time.
 */
#include "common/terminal.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <re2/re2.h>

#include "common/async_signal.hpp"
#include "common/env.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "common/text.hpp"

namespace ax {

namespace {

constexpr std::chrono::milliseconds kOpenWait{1500};
constexpr std::chrono::milliseconds kPoll{25};

// Best effort: a failed open or write is dropped without a report. The loop finishes short writes
// and retries interrupted ones.
void append_line(const std::filesystem::path& file, std::string_view line) {
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string text = std::string(line) + "\n";
  std::string_view left = text;
  while (!left.empty()) {
    ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

}  // namespace

std::string shell_quote_word(std::string_view text) {
  static const RE2 plain(R"(^[\p{L}\p{N}\p{M}_@%+=:,./-]+$)");
  // A word such as a/b.txt stays bare, while one with a space is quoted. Empty text fails the +
  // and is quoted too.
  if (RE2::FullMatch(text, plain)) return std::string(text);
  return shell_single_quote(text);
}

std::string terminal_opening_line(std::string_view command) {
  // For ls -l the first part ends in sh -c 'ls -l'. Each || goes on only when the part before it
  // ended with a non-zero status, as it does when the program is not found.
  const std::string q = shell_quote_word(command);
  return "x-terminal-emulator -e sh -c " + q + " || gnome-terminal -- sh -c " + q + " || xterm -e sh -c " + q;
}

std::string terminal_apple_script(std::string_view command) {
  std::string quoted = "\"\"";
  try {
    quoted = Json(std::string(command)).dump();
  } catch (const Json::exception&) {
    // not valid UTF-8: the empty command
  }
  return "tell application \"Terminal\" to do script " + quoted + "\ntell application \"Terminal\" to activate";
}

Task<bool> open_in_terminal(std::string command, std::optional<std::filesystem::path> log_file,
                            DesktopPrograms programs) {
  if (read_env("PELORCAST_TERMINAL") == std::optional<std::string>("record")) {
    if (log_file) append_line(*log_file, command);
    co_return true;
  }
  const bool apple = programs.form == HostPlatform::macos;
  std::vector<std::string> args;
  if (apple) {
    args = {"-e", terminal_apple_script(command)};
  } else {
    args = {"-c", terminal_opening_line(command)};
  }
  // The person's terminal stays open after the host.
  SpawnSpec spec{.program = programs.terminal, .args = std::move(args), .pipe_stdout = false, .pipe_stderr = false,
                 .ends_with_host = false};
  auto spawned = spawn_child(spec);
  if (!spawned) co_return false;
  const pid_t pid = spawned->pid;
  // On macOS the condition stays true, so only the child's end or a wait error leaves the loop.
  // Elsewhere the loop gives up after 1.5 s and falls through to the success below.
  for (auto until = std::chrono::steady_clock::now() + kOpenWait; apple || std::chrono::steady_clock::now() < until;) {
    int status = 0;
    // WNOHANG gives 0 while the child runs, so the coroutine sleeps between looks rather than
    // holding its thread.
    pid_t r = wait_own_child(pid, &status, WNOHANG);
    if (r == pid) {
      ExitStatus e = decode_wait_status(status);
      co_return e.exited && e.code == 0;
    }
    if (r < 0) co_return false;
    co_await sleep_for(kPoll);
  }
  // Still running: a terminal is open. Left to run, reaped when it ends.
  reap_in_background(pid);
  co_return true;
}

}  // namespace ax
