/*
 * Builds ssh and scp command lines for a machine and runs them as child processes with a time
 * limit and bounded output. A Machine passes through the option builders and the target check into
 * a ChildCommand; run_ssh_program starts it, and run_ssh_command turns the outcome into the remote
 * output or an error. A run takes its turn in the process-wide pace of starts, spawns on the
 * blocking pool, then serves the pipes and the exit wait side by side. The text helpers pick the
 * useful lines out of what ssh wrote to standard error.
 */
#include "machines/ssh_command.hpp"

#include <csignal>
#include <cstring>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <re2/re2.h>

#include "common/async_child.hpp"
#include "common/async_signal.hpp"
#include "common/env.hpp"
#include "common/first_of.hpp"
#include "common/process.hpp"
#include "common/text.hpp"

namespace ax {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// A process that inherited the child's pipes can hold them open after the child has ended; this
// bounds the wait for their end.
constexpr std::chrono::seconds kDrainAfterExit{5};

bool is_target_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also finds the terminating NUL of its list, so a NUL in the target has to be ruled out
  // by hand.
  return std::strchr("._@:[]%-", c) != nullptr && c != '\0';
}

// "~" and "~/..." only: "~user/..." is left as it is (ssh's own rule would
// look the user up; we never guess).
std::string expand_identity_path(const std::string& path) {
  if (path == "~") return home_dir_or_root();
  // substr(1) keeps the slash: with the home "/home/u", "~/.ssh/k" becomes "/home/u/.ssh/k".
  if (path.starts_with("~/")) return home_dir_or_root() + path.substr(1);
  return path;
}

// Reads to the end keeping the last `keep` bytes. A read error or the
// cancellation of the read ends it with what came so far.
Task<void> read_keeping(asio::posix::stream_descriptor& d, std::string& into, std::size_t keep) {
  char buf[16384];
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await d.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) {
      into.append(buf, n);
      // Cutting only past twice the limit saves moving the bytes on every read: with keep 2000 the
      // text grows past 4000 before it drops to 2000. The cut after the loop removes what is still
      // over.
      if (into.size() > keep * 2) into.erase(0, into.size() - keep);
    }
    if (ec) break;
  }
  if (into.size() > keep) into.erase(0, into.size() - keep);
}

// The close is what gives the child its end of input, so it happens for an empty text too. A
// failed write is ignored: a child that ended without reading is judged by its exit status and
// standard error.
Task<void> feed_input(asio::posix::stream_descriptor& d, const std::string& text) {
  boost::system::error_code ec;
  if (!text.empty()) co_await asio::async_write(d, asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
  d.close(ec);
}

// Filled through a reference, so a status already stored survives when the coroutine that waited
// is cancelled. After a timeout both fields are set, the status being that of the killed child.
struct ExitWait {
  std::optional<ExitStatus> status;
  bool timed_out = false;
};

// Waits for the child's end until `deadline`; past it kills the group and
// waits for the end of the killed child.
Task<void> wait_until(AsyncChild& child, std::chrono::steady_clock::time_point deadline, ExitWait& out) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, deadline);
  auto raced = co_await (child.wait_exit() || timer.async_wait(asio::use_awaitable));
  if (raced.index() == 0) {
    out.status = std::get<0>(raced);
    co_return;
  }
  out.timed_out = true;
  child.kill_group();
  out.status = co_await child.wait_exit();
}

// The end of the child, then a short time for the pipes to reach their end.
Task<void> wait_then_drain(AsyncChild& child, std::chrono::steady_clock::time_point deadline, ExitWait& out) {
  co_await wait_until(child, deadline, out);
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer grace(ex, kDrainAfterExit);
  co_await grace.async_wait(asio::use_awaitable);
}

// Adding a huge limit to the present time would overflow the clock, so such a limit becomes the
// latest time point there is.
std::chrono::steady_clock::time_point deadline_after(std::chrono::milliseconds limit) {
  auto now = std::chrono::steady_clock::now();
  auto room = std::chrono::steady_clock::time_point::max() - now;
  if (limit >= room) return std::chrono::steady_clock::time_point::max();
  return now + limit;
}

}  // namespace

std::string ssh_program() { return read_env_nonempty("PELORCAST_SSH").value_or("ssh"); }
std::string scp_program() { return read_env_nonempty("PELORCAST_SCP").value_or("scp"); }

// A leading '-' would make ssh read the target as an option, and a missing target arrives here as
// an empty string; both are refused.
Status check_ssh_target(std::string_view target) {
  bool ok = !target.empty() && target.front() != '-';
  for (char c : target) ok = ok && is_target_char(c);
  if (!ok) return fail("bad_request", std::string(kSshTargetMessage));
  return {};
}

// BatchMode makes ssh fail instead of prompting, as nobody could answer a run in the background. A
// dead link is given up after about 3 times 15 = 45 s without an answer.
std::vector<std::string> ssh_base_args(const Machine& machine, bool for_scp) {
  std::vector<std::string> args = {"-o", "BatchMode=yes",        "-o", "StrictHostKeyChecking=accept-new",
                                   "-o", "ConnectTimeout=12",    "-o", "ServerAliveInterval=15",
                                   "-o", "ServerAliveCountMax=3"};
  auto more = ssh_machine_options(machine.port, machine.identity_file, for_scp);
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

std::vector<std::string> ssh_machine_options(std::optional<int> port, const std::optional<std::string>& identity_file,
                                             bool for_scp) {
  std::vector<std::string> args;
  // Port 0 counts as no port, which leaves the choice to ssh and its configuration. scp takes the
  // port as -P, since its -p means keeping file times.
  if (port && *port != 0) {
    args.emplace_back(for_scp ? "-P" : "-p");
    args.push_back(std::to_string(*port));
  }
  if (identity_file && !identity_file->empty()) {
    args.emplace_back("-i");
    args.push_back(expand_identity_path(*identity_file));
    // Keeps ssh from also offering the other keys an agent holds, which could use up the server's
    // allowed attempts before the named key is tried.
    args.emplace_back("-o");
    args.emplace_back("IdentitiesOnly=yes");
  }
  if (auto config = read_env_nonempty("PELORCAST_SSH_CONFIG")) {
    args.emplace_back("-F");
    args.push_back(std::move(*config));
  }
  return args;
}

namespace {

// The one builder of every ssh command line: <program> <options> <target>
// [<remote command>], the target checked first.
Result<ChildCommand> checked_ssh_command(std::string program, std::vector<std::string> options,
                                         const Machine& machine, std::optional<std::string> remote_command) {
  const std::string target = machine.target.value_or("");
  if (auto ok = check_ssh_target(target); !ok) return std::unexpected(ok.error());
  ChildCommand out{std::move(program), std::move(options)};
  // The target follows every option, because ssh takes what comes after it as the remote command.
  out.args.push_back(target);
  if (remote_command) out.args.push_back(std::move(*remote_command));
  return out;
}

}  // namespace

Result<ChildCommand> ssh_child_command(const Machine& machine, const std::vector<std::string>& extra_options,
                                       std::optional<std::string> remote_command) {
  std::vector<std::string> options = ssh_base_args(machine, false);
  // ssh keeps the first value it gets for an -o option, so an extra option can add to the base
  // ones but not override them.
  options.insert(options.end(), extra_options.begin(), extra_options.end());
  return checked_ssh_command(ssh_program(), std::move(options), machine, std::move(remote_command));
}

Result<ChildCommand> ssh_terminal_command(const Machine& machine, std::string remote_command) {
  // The base options are left out: without BatchMode ssh can ask for a passphrase in the terminal.
  std::vector<std::string> options = {"-t"};
  if (machine.port) {
    options.emplace_back("-p");
    options.push_back(std::to_string(*machine.port));
  }
  if (machine.identity_file) {
    options.emplace_back("-i");
    options.push_back(*machine.identity_file);
  }
  return checked_ssh_command("ssh", std::move(options), machine, std::move(remote_command));
}

Result<ChildCommand> scp_child_command(const Machine& machine, const std::string& local_file,
                                       std::string_view remote_path) {
  const std::string target = machine.target.value_or("");
  if (auto ok = check_ssh_target(target); !ok) return std::unexpected(ok.error());
  ChildCommand out{scp_program(), ssh_base_args(machine, true)};
  out.args.emplace_back("-q");
  out.args.push_back(local_file);
  out.args.push_back(target + ":" + std::string(remote_path));
  return out;
}

// Searches anywhere in the text, so whatever ssh puts before the phrase does not matter.
bool sftp_subsystem_refused(std::string_view ssh_stderr) {
  return ssh_stderr.find("subsystem request failed") != std::string_view::npos;
}

// Walks from the end, where ssh usually names the cause of a failure. The notice about a newly
// added host key is passed over, as accept-new causes it on a first connection. Empty when no line
// is left, and run_ssh_command then reports the exit code.
std::string last_ssh_line(std::string_view text) {
  auto lines = split_keeping_empty(text, '\n');
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view line = trim_unicode(*it);
    if (!line.empty() && !line.starts_with("Warning: Permanently added")) return std::string(line);
  }
  return {};
}

std::vector<std::string> ssh_lines_without_noise(std::string_view text) {
  // Compiled once and shared by all calls; the leading ^ ties each phrase to the start of the
  // trimmed line.
  static const RE2 noise(
      R"(^(debug\d|OpenSSH_|Warning: Permanently added|Pseudo-terminal will not be allocated|Transferred: |Authenticated to |Bytes per second))");
  std::vector<std::string> out;
  for (std::string_view piece : split_keeping_empty(text, '\n')) {
    std::string_view line = trim_unicode(piece);
    if (line.empty() || RE2::PartialMatch(line, noise)) continue;
    out.emplace_back(line);
  }
  return out;
}

Task<void> wait_ssh_start_turn() {
  // One pace for the whole process, made on the first call, so a later change of the setting has
  // no effect while it runs. A setting that is unset or cannot be read gives the default; 4 starts
  // a second would mean 250000 microseconds between two.
  static Pace pace([] {
    const std::uint64_t per_second =
        read_number_setting(kSshStartsSetting).value_or(std::nullopt).value_or(kSshStartsPerSecond);
    return std::chrono::steady_clock::duration(std::chrono::microseconds(1'000'000 / per_second));
  }());
  co_await pace.wait_turn();
}

namespace {

// The run itself. Its pipes, exit wait and timers complete into one
// composition of `&&` and `||`, whose shared state is not safe against two
// threads finishing branches at once: it runs on a strand of its own.
Task<SshRunOutcome> run_ssh_program_serially(ChildCommand command, SshRunOptions options) {
  auto ex = co_await asio::this_coro::executor;
  SpawnSpec spec{std::move(command.program), std::move(command.args), std::nullopt, std::nullopt,
                 options.input.has_value(), options.pipe_stdout, true};
  spec.stdin_file = options.input_file;
  co_await wait_ssh_start_turn();
  int os_error = 0;
  // Started from the blocking pool: the host's event loop never waits on it.
  auto start = [&spec, &os_error] { return spawn_child(spec, &os_error); };
  auto spawned = co_await run_blocking(start);
  SshRunOutcome result;
  if (!spawned) {
    result.start_error = os_error != 0 ? std::string(std::strerror(os_error)) : spawned.error().message;
    result.start_errno = os_error;
    co_return result;
  }
  AsyncChild child(ex, *spawned);
  // Counted from here, so neither the wait for a turn nor the spawn uses up the time limit.
  const auto deadline = deadline_after(options.time_limit);
  std::string out, err;
  const std::size_t out_kept = options.out_kept, err_kept = options.err_kept;
  ExitWait exit;
  try {
    std::string input = options.input.value_or("");
    // The pipes are served together: a child blocked on one full pipe would never finish with
    // another. The lambda has a name because its coroutine reaches the captures through the lambda
    // object, which must outlive it.
    auto pipes = [&]() -> Task<void> {
      if (child.in && child.out)
        co_await (feed_input(*child.in, input) && read_keeping(*child.out, out, out_kept) &&
                  read_keeping(*child.err, err, err_kept));
      else if (child.out)
        co_await (read_keeping(*child.out, out, out_kept) && read_keeping(*child.err, err, err_kept));
      else if (child.in)
        co_await (feed_input(*child.in, input) && read_keeping(*child.err, err, err_kept));
      else
        co_await read_keeping(*child.err, err, err_kept);
    };
    auto served = pipes();
    // Whichever side ends first cancels the other. If ssh exits after 3 s but its standard error
    // stays open, the run ends at about 8 s with the exit status kept and no timeout reported.
    co_await (std::move(served) || wait_then_drain(child, deadline, exit));
    // The pipes ended first: the child may still be running.
    if (!exit.status) co_await wait_until(child, deadline, exit);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;  // the caller gave up: the child goes with it
    result.start_error = e.code().message();
    co_return result;
  }
  if (err.size() > err_kept) err.erase(0, err.size() - err_kept);
  result.timed_out = exit.timed_out;
  // Stays empty after a timeout or a death by signal, so a caller can't mistake either for an exit
  // code.
  if (!exit.timed_out && exit.status && exit.status->exited) result.exit_code = exit.status->code;
  // Keeping only the last bytes may cut a character in half; the lossy decoding still yields valid
  // UTF-8.
  result.out = decode_utf8_lossy(out);
  result.err_tail = decode_utf8_lossy(err);
  co_return result;
}

}  // namespace

Task<SshRunOutcome> run_ssh_program(ChildCommand command, SshRunOptions options) {
  co_return co_await on_own_strand(run_ssh_program_serially(std::move(command), std::move(options)));
}

Task<Result<std::string>> run_ssh_command(const Machine& machine, std::string command,
                                          std::optional<std::string> input, std::uint64_t time_limit_ms) {
  auto line = ssh_child_command(machine, {}, std::move(command));
  if (!line) co_return std::unexpected(line.error());
  // The clock counts in nanoseconds, so a larger number of milliseconds would overflow when
  // deadline_after compares it.
  constexpr auto kMaxMs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000);
  // No input becomes an empty one: the pipe is made and closed at once, and a remote command that
  // reads its input meets the end instead of waiting.
  SshRunOptions options{input ? std::move(input) : std::optional<std::string>(""), true,
                        std::chrono::milliseconds(static_cast<std::int64_t>(std::min(time_limit_ms, kMaxMs)))};
  SshRunOutcome run = co_await run_ssh_program(std::move(*line), std::move(options));
  if (run.start_error) co_return fail("ssh_failed", "ssh could not start: " + *run.start_error);
  if (run.exit_code == 0) co_return std::move(run.out);
  std::string message = last_ssh_line(run.err_tail);
  if (message.empty())
    message = "ssh exited " + (run.exit_code ? std::to_string(*run.exit_code) : std::string("null"));
  co_return fail("ssh_failed", std::move(message));
}

}  // namespace ax
