/*
 * Starts the sign-in command under a shell line that gives it a terminal, and runs it with
 * coroutines on the caller's executor. start_mcp_sign_in registers the record, spawns the child,
 * then launches two output readers, an input feeder, a watcher and a time limit. The readers pass
 * chunks to the record, while pasted text travels through a queue to the feeder. The watcher reaps
 * the child, closes the queue, waits for the readers to count down and then settles the result.
 * These coroutines outlive the answer, which is sent as soon as an address is offered or the start
 * is given up.
 */
#include "mcp_manage/mcp_sign_in_start.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/async_queue.hpp"
#include "common/async_signal.hpp"
#include "common/command.hpp"
#include "common/env.hpp"
#include "common/process.hpp"
#include "common/random.hpp"
#include "common/spawned_task.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"
#include "mcp_manage/entry_checks.hpp"

namespace ax {

namespace asio = boost::asio;

namespace {

using Descriptor = asio::posix::stream_descriptor;
using InputQueue = AsyncQueue<std::string>;

// Ten minutes, used when the setting is absent or is not a positive whole number.
constexpr std::int64_t kDefaultTimeLimitMs = 600000;
constexpr std::size_t kReadChunk = 4096;

// How long the watcher waits, once the leader has ended, for what it wrote
// last (its exit marker) to be read.
constexpr std::chrono::milliseconds kDrainAfterEnd{2000};

Task<void> sleep_ms(std::int64_t ms) { co_await sleep_for(std::chrono::milliseconds(std::max<std::int64_t>(0, ms))); }

// One stream of the child, chunk by chunk, into the record; it ends at the
// stream's end or a read error, and counts itself off `open`.
Task<void> read_sign_in_output(std::shared_ptr<McpSignIn> record, std::shared_ptr<Descriptor> stream,
                               std::shared_ptr<Watch<int>> open) {
  char buf[kReadChunk];
  for (;;) {
    boost::system::error_code ec;
    std::size_t n =
        co_await stream->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    // Bytes are handed on before the error is looked at, so data delivered together with an error
    // is not lost.
    if (n > 0) add_sign_in_output(*record, std::string_view(buf, n));
    if (ec) break;
  }
  boost::system::error_code ignored;
  stream->close(ignored);
  // Counted down only after the last chunk is in the record: at 0 the watcher may judge the
  // output.
  open->update([](int& n) { --n; });
}

// The queued texts to the child's standard input, each whole, until the
// queue closes or a write fails.
Task<void> feed_sign_in_input(std::shared_ptr<InputQueue> queue, std::shared_ptr<Descriptor> input) {
  for (;;) {
    Popped<std::string> next = co_await queue->pop();
    if (next.status != PopStatus::item) break;
    boost::system::error_code ec;
    // async_write completes only when the whole text is written or an error occurs; `next` lives
    // in the coroutine's frame, so the buffer stays valid meanwhile.
    co_await asio::async_write(*input, asio::buffer(*next.value), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  // After a failed write this makes later pushes return false instead of piling up texts nobody
  // reads. Closing the descriptor then gives `cat` its end of input.
  queue->close();
  boost::system::error_code ignored;
  input->close(ignored);
}

// Reaps the leader once it has ended, under the record's lock, so that
// nothing signals its group after its id may have been handed on.
bool reap_under_lock(McpSignIn& record, pid_t pid, ExitStatus& status) {
  std::lock_guard lock(record.mu);
  int raw = 0;
  // WNOHANG keeps the lock short: 0 means the child still runs. Any other result, an error
  // included, counts as ended, since there is nothing left to wait for; an error leaves a default
  // status.
  pid_t r = wait_own_child(pid, &raw, WNOHANG);
  if (r == 0) return false;
  record.exited = true;
  status = r == pid ? decode_wait_status(raw) : ExitStatus{};
  return true;
}

// Owns the child: waits for its end without reaping it (a pidfd, else
// waitid with WNOWAIT on the pool), reaps it under the record's lock, then
// closes its input, lets the readers take what is left and finishes the
// sign-in; the timer is no longer needed.
Task<void> watch_sign_in_process(std::shared_ptr<McpSignIn> record, pid_t pid, std::shared_ptr<InputQueue> input,
                                 std::shared_ptr<Watch<int>> readers, std::shared_ptr<SpawnedTask> timer) {
  auto ex = co_await asio::this_coro::executor;
  std::optional<Descriptor> pidfd;
  if (int fd = open_pidfd(pid); fd >= 0) pidfd.emplace(ex, fd);
  ExitStatus status;
  // Reaping is tried before each wait, so a child that has already ended is noticed at once and a
  // wake-up without an end only leads to another wait.
  while (!reap_under_lock(*record, pid, status)) {
    if (pidfd) {
      boost::system::error_code ec;
      co_await pidfd->async_wait(Descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      // If waiting on the pidfd fails, it is dropped and the loop goes on with waitid.
      if (ec) pidfd.reset();
      continue;
    }
    auto wait = [pid] {
      siginfo_t info{};
      // WNOWAIT leaves the child a zombie, so its id cannot be given to another process before
      // reap_under_lock takes it. A signal that interrupts the call only repeats it.
      while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
      }
    };
    co_await run_blocking(std::move(wait));
  }
  input->close();
  // finish_sign_in must come after this, since the success line or the marker may still be in the
  // pipes. The wait is bounded because a descendant that keeps a pipe open would hold back the end
  // of the stream.
  co_await readers->wait_until([](int n) { return n <= 0; }, kDrainAfterEnd);
  finish_sign_in(*record, status.exited ? std::optional<int>(status.code) : std::nullopt);
  timer->abort();
}

// Ends a sign-in still open at its time limit. Aborted (its wait throws)
// once the watcher has seen the child end.
Task<void> expire_sign_in(std::weak_ptr<McpSignIn> weak, std::int64_t ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await timer.async_wait(asio::use_awaitable);
  // Only a weak pointer is held during the wait, so the timer does not keep a record alive.
  auto record = weak.lock();
  if (!record) co_return;
  // The state before the signal, as for a cancel.
  if (set_sign_in_state(*record, SignInState::timeout,
                        "The sign-in timed out after 10 minutes. Start it again when you are ready."))
    end_sign_in_process_group(*record);
}

// `job` is taken by value, so the coroutine's frame owns it while it sleeps.
Task<void> run_later(std::int64_t ms, std::function<void()> job) {
  co_await sleep_ms(ms);
  job();
}

bool is_directory(const std::string& path) {
  std::error_code ec;
  // With an error code nothing is thrown: a path that cannot be examined counts as no directory,
  // and the start falls back to the home folder.
  return std::filesystem::is_directory(path, ec);
}

bool still_starting(const McpSignIn& record) {
  std::lock_guard lock(record.mu);
  return record.state == SignInState::starting;
}

}  // namespace

std::int64_t sign_in_time_limit_ms(std::optional<std::string_view> setting) {
  if (!setting || setting->empty()) return kDefaultTimeLimitMs;
  std::string_view text = *setting;
  bool negative = false;
  // from_chars takes no leading "+", so the sign is removed by hand. "90000" and "+90000" give
  // 90000; "-5", "0", "90s" and a number too large for 64 bits give the default.
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() == '+' || text.front() == '-') return kDefaultTimeLimitMs;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || negative || value <= 0) return kDefaultTimeLimitMs;
  return value;
}

std::optional<PtyCommand> pty_command_line(std::string_view program, const std::vector<std::string>& args,
                                           std::string_view platform) {
  if (platform == "win32") return std::nullopt;
  // Quoting is done once per shell that reads the text: each argument for the inner shell, then
  // the whole inner line again for the one that runs `script`.
  std::string command = shell_single_quote(program);
  for (const std::string& arg : args) command += " " + shell_single_quote(arg);
  // The wide terminal keeps a long address on one line; wrapped, it would be cut at the break,
  // because the scan stops at whitespace. With exec, claude takes the shell's place and its exit
  // status is the one passed up.
  const std::string inner = "stty cols 4000 2>/dev/null; exec " + command;
  // On Linux -e makes script return the command's status, which `$?` needs below, and -f flushes
  // each write so that the address arrives at once. The session log goes to /dev/null.
  const std::string in_pty = platform == "linux" ? "script -qfec " + shell_single_quote(inner) + " /dev/null"
                                                 : "script -q /dev/null /bin/sh -c " + shell_single_quote(inner);
  // `cat` carries the piped input into the terminal and can outlive script while its input is
  // open, so the end is announced by the marker on stderr. If `script` is not found, `$?` is 127
  // and the line reads "__PCST_EXIT_127__".
  std::string outer = "cat | { " + in_pty + " ; echo \"__PCST_EXIT_$?__\" >&2; }";
  return PtyCommand{"/bin/sh", {"-c", std::move(outer)}};
}

// Only a refused name or a platform without a command line gives a RouteFailure. A failed spawn,
// or no address in time, is a normal answer whose sign-in has the state "failed".
Task<std::expected<Json, RouteFailure>> start_mcp_sign_in(std::shared_ptr<McpSignInTable> table, std::string name,
                                                          Json folder, McpAccountContext context,
                                                          SignInStartLimits limits) {
  if (!is_valid_mcp_server_name(name)) co_return std::unexpected(route_failure(400, "bad_name", "No such server."));
  auto ex = co_await asio::this_coro::executor;

  auto record = std::make_shared<McpSignIn>();
  record->id = random_token(9);
  // The same server name under another config directory has another key, so both sign-ins can run
  // side by side.
  record->key = context.config_dir.value_or("") + "|" + name;
  record->name = name;
  record->claude = context.claude;
  record->env = context.env;
  record->folder = mcp_folder_path(folder);
  record->platform = "linux";
  const std::int64_t limit =
      limits.time_limit_ms ? *limits.time_limit_ms : sign_in_time_limit_ms(read_env("PELORCAST_MCP_LOGIN_MS"));
  record->started_at = now_ms();
  record->expires_at = record->started_at + limit;
  // Captures the executor and not the record; a record holding a shared pointer to itself would
  // never be freed.
  record->schedule = [ex](std::int64_t ms, std::function<void()> job) {
    asio::co_spawn(ex, run_later(ms, std::move(job)), asio::detached);
  };
  // Before the spawn, so an earlier sign-in for the same key is cancelled before the new child
  // starts.
  table->replace_for_key(record);

  auto command = pty_command_line(record->claude, arg_list("mcp", "login", "--no-browser", name), record->platform);
  if (!command) co_return std::unexpected(route_failure(409, "login_failed", "no_pty"));

  SpawnSpec spec;
  spec.program = command->program;
  spec.args = command->args;
  // A copy, so record->env stays as the account gave it; the entries below replace values of the
  // same name.
  std::map<std::string, std::string> env = record->env;
  env["SHELL"] = "/bin/sh";
  env["TERM"] = "xterm-256color";
  env["COLUMNS"] = "4000";
  env["LINES"] = "50";
  env["NO_COLOR"] = "1";
  env["BROWSER"] = "true";  // claude opens no browser of its own
  spec.environment = std::move(env);
  spec.folder = record->folder && is_directory(*record->folder) ? *record->folder : home_dir_or_root();
  spec.pipe_stdin = true;
  spec.pipe_stdout = true;
  spec.pipe_stderr = true;
  auto spawned = spawn_child(spec);
  if (!spawned) {
    set_sign_in_state(*record, SignInState::failed, "The sign-in could not start: " + spawned.error().message);
  } else {
    auto input = std::make_shared<InputQueue>(ex);
    auto stdin_pipe = std::make_shared<Descriptor>(ex, spawned->stdin_fd);
    auto stdout_pipe = std::make_shared<Descriptor>(ex, spawned->stdout_fd);
    auto stderr_pipe = std::make_shared<Descriptor>(ex, spawned->stderr_fd);
    {
      // The record is already in the table, so other threads can reach it. Both values must be set
      // before the readers start: a scan that finds success or the marker needs the pid to end the
      // group.
      std::lock_guard lock(record->mu);
      record->pid = spawned->pid;
      record->send_input = [input](std::string text) { return input->push(std::move(text)); };
    }
    // What is left of the limit, so the time spent spawning counts; never below zero.
    auto timer = spawn_task(ex, expire_sign_in(record, std::max<std::int64_t>(0, record->expires_at - now_ms())));
    // One for each reader started below; the number must match, or the watcher would go on too
    // early or wait out its full drain time.
    auto readers = std::make_shared<Watch<int>>(2);
    asio::co_spawn(ex, read_sign_in_output(record, stdout_pipe, readers), asio::detached);
    asio::co_spawn(ex, read_sign_in_output(record, stderr_pipe, readers), asio::detached);
    asio::co_spawn(ex, feed_sign_in_input(input, stdin_pipe), asio::detached);
    asio::co_spawn(ex, watch_sign_in_process(record, spawned->pid, input, readers, timer), asio::detached);

    // The answer waits until the address is offered or the sign-in ended.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limits.offer_wait_ms);
    // The steady clock keeps this wait independent of changes to the system time. A state other
    // than starting, final ones included, ends it early.
    while (still_starting(*record) && std::chrono::steady_clock::now() < deadline)
      co_await sleep_ms(limits.offer_check_ms);
    if (still_starting(*record) &&
        set_sign_in_state(*record, SignInState::failed,
                          "Claude Code did not offer a sign-in for this server (is it an HTTP or SSE server that uses "
                          "OAuth?)."))
      end_sign_in_process_group(*record);
  }
  Json answer = Json::object();
  // Read last, so the answer shows the state reached by now: waiting with its address, or failed
  // with its message.
  answer["login"] = sign_in_public_object(*record);
  co_return answer;
}

}  // namespace ax
