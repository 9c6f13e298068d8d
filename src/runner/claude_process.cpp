#include "runner/claude_process.hpp"

#include <fcntl.h>
#include <stdlib.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "claude/claude_finder.hpp"
#include "common/async_child.hpp"
#include "common/blocking.hpp"
#include "common/deferred_wakes.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"
#include "procs/run_marks.hpp"
#include "procs/runs_record.hpp"
#include "runner/stream_events.hpp"

namespace ax {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Descriptor = asio::posix::stream_descriptor;

namespace {

constexpr std::size_t kTailBytes = 4000;

bool present(const std::optional<std::string>& v) { return v && !v->empty(); }

// Writes the queue's lines to standard input until the queue closes or a
// write fails; then closes standard input so claude sees the end.
Task<void> write_run_input(InputReceiver queue, Descriptor input) {
  for (;;) {
    auto text = co_await queue.next();
    if (!text) break;
    boost::system::error_code ec;
    co_await asio::async_write(input, asio::buffer(*text), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  boost::system::error_code ec;
  input.close(ec);
}

// Keeps the last bytes of standard error in the run's state.
Task<void> keep_stderr_tail(std::shared_ptr<SessionRun> run, Descriptor err, std::shared_ptr<Watch<bool>> done) {
  char piece[4096];
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await err.async_read_some(asio::buffer(piece), asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) {
      std::string text = decode_utf8_lossy(std::string_view(piece, n));
      std::lock_guard lock(run->mutex);
      auto& tail = run->state.stderr_tail;
      tail += text;
      if (tail.size() > kTailBytes) {
        std::size_t cut = tail.size() - kTailBytes;
        while (cut < tail.size() && (static_cast<unsigned char>(tail[cut]) & 0xC0) == 0x80) ++cut;
        tail.erase(0, cut);
      }
    }
    if (ec) break;
  }
  boost::system::error_code ec;
  err.close(ec);
  done->set(true);
}

// Waits only on timers: a loop that is torn down meanwhile (tests end
// theirs right after the run) just drops it, with no job of the blocking
// pool left to post into a loop that is gone.
Task<void> end_run_and_drop_record(std::optional<ProcessEntry> record, std::string mark) {
  co_await end_run_processes(record, std::move(mark), std::chrono::milliseconds(2000));
  if (record) drop_run(*record);
}

void stop_claude_process(const std::shared_ptr<SessionRun>& run, const std::shared_ptr<AsyncChild>& child,
                         std::optional<pid_t> pid, const std::optional<ProcessEntry>& record) {
  if (record) {
    asio::co_spawn(run->executor(), end_process_trees({*record}, std::chrono::milliseconds(3000)), asio::detached);
  } else if (pid) {
    ::kill(*pid, SIGTERM);
  } else if (!child->reaped()) {
    child->kill_group();
  }
}

// Hands every line of standard output to the stream handler, in order, as
// it came: the handler reads a line that is not valid UTF-8 decoded with
// replacement characters, and reading goes on; a read error closes the
// pipe so the child cannot block on it. The file copies a line asks for
// are made on the blocking pool before the next line.
Task<void> read_lines(const std::shared_ptr<SessionRun>& run, Descriptor& out) {
  std::string pending;
  // Large reads: a burst of lines is handled in one wake-up, and claude
  // finds room in the pipe again at once.
  std::vector<char> buf(256 << 10);
  PendingEditCopies copies;
  auto hand_on = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    handle_claude_stream_event(run, line, &copies);
  };
  auto copy_job = [&] {
    make_edit_copies(*run, copies);
    copies.clear();
  };
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await out.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    std::string_view chunk(buf.data(), n);
    while (!chunk.empty()) {
      {
        // The screens hear of the lines up to the next copy job (or of the
        // whole read) at once.
        DeferredWakes wakes;
        while (!chunk.empty() && copies.empty()) {
          auto nl = chunk.find('\n');
          if (nl == std::string_view::npos) {
            pending.append(chunk);
            chunk = {};
            break;
          }
          if (pending.empty()) {
            hand_on(chunk.substr(0, nl));
          } else {
            pending.append(chunk.substr(0, nl));
            hand_on(pending);
            pending.clear();
          }
          chunk.remove_prefix(nl + 1);
        }
      }
      if (!copies.empty()) co_await run_blocking(copy_job);
    }
    if (ec) break;
  }
  if (!pending.empty()) hand_on(pending);
  if (!copies.empty()) co_await run_blocking(copy_job);
  boost::system::error_code ec;
  out.close(ec);
}

Task<void> read_claude_stdout_lines(std::shared_ptr<SessionRun> run, std::shared_ptr<AsyncChild> child,
                                    std::optional<Descriptor> out, std::shared_ptr<Watch<bool>> stderr_done,
                                    KillReceiver kill, std::optional<ProcessEntry> record, std::optional<pid_t> pid) {
  auto ex = run->executor();
  if (!out) {
    ExitStatus status = co_await child->wait_exit();
    finish_claude_run(run, status.exited, status.code);
    co_return;
  }
  // The kill switch is watched beside the reading: fired, it stops the
  // process; its sender gone while reading, nothing; gone while waiting for
  // the exit, it stops the process too.
  auto waiting_for_exit = std::make_shared<std::atomic<bool>>(false);
  auto switch_end = std::make_shared<KillReceiver>(std::move(kill));
  asio::co_spawn(
      ex,
      [run, child, switch_end, waiting_for_exit, record, pid]() -> Task<void> {
        KillResult r = co_await switch_end->wait();
        if (r == KillResult::fired || (r == KillResult::dropped && waiting_for_exit->load()))
          stop_claude_process(run, child, pid, record);
      },
      asio::detached);

  co_await read_lines(run, *out);
  waiting_for_exit->store(true);
  ExitStatus status = co_await child->wait_exit();
  switch_end->cancel();
  co_await stderr_done->wait_until([](bool d) { return d; }, std::chrono::milliseconds(2000));
  finish_claude_run(run, status.exited, status.code);
}

std::string last_line(std::string_view text) {
  auto nl = text.rfind('\n');
  std::string_view line = nl == std::string_view::npos ? text : text.substr(nl + 1);
  return std::string(trim_unicode(line));
}

std::string last_lines(std::string_view text, std::size_t n) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    auto nl = text.find('\n', start);
    std::string_view l = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    lines.push_back(l);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  std::string out;
  for (std::size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i) {
    if (!out.empty()) out += '\n';
    out += lines[i];
  }
  return out;
}

// The settings go to claude as the path of a 0600 file, never inline on
// the command line, where every local user could read them. `own_files`
// receives what to remove when the run has ended.
std::optional<std::string> write_settings_file(const SessionRunConfig& cfg, std::vector<fs::path>& own_files) {
  fs::path dir = cfg.run_dir;
  if (dir.empty()) {
    std::string pattern = (fs::temp_directory_path() / "ax-run-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
    dir = pattern;
  }
  fs::path file = dir / "settings.json";
  auto written = write_file_atomically(file, dump_compact(cfg.settings));
  if (written) own_files.push_back(file);
  if (cfg.run_dir.empty()) own_files.push_back(dir);
  if (!written) return std::nullopt;
  return file.string();
}

// Removes the run's own files on the blocking pool (files first, then the
// folder made for them, which is then empty).
void remove_own_files(std::vector<fs::path> files) {
  if (files.empty()) return;
  BlockingPool::shared().post([files = std::move(files)] {
    for (const auto& f : files) (void)remove_below(f);
  });
}

}  // namespace

std::vector<std::string> claude_command_args(const SessionRunConfig& cfg, const std::optional<std::string>& settings_path) {
  std::vector<std::string> a{"-p",
                             "--input-format",
                             "stream-json",
                             "--output-format",
                             "stream-json",
                             "--verbose",
                             "--include-partial-messages",
                             "--replay-user-messages",
                             "--permission-prompt-tool",
                             "stdio",
                             "--permission-prompts",
                             "host"};
  // claude refuses an empty mode; without the option it uses its default.
  if (!cfg.agent.permission_mode.empty()) {
    a.push_back("--permission-mode");
    a.push_back(cfg.agent.permission_mode);
  }
  if (present(cfg.resume_id)) {
    a.push_back("--resume");
    a.push_back(*cfg.resume_id);
  }
  if (cfg.fork) a.push_back("--fork-session");
  if (present(cfg.model)) {
    a.push_back("--model");
    a.push_back(*cfg.model);
  }
  if (present(cfg.effort)) {
    a.push_back("--effort");
    a.push_back(*cfg.effort);
  }
  if (present(cfg.mcp_config)) {
    a.push_back("--mcp-config");
    a.push_back(*cfg.mcp_config);
    if (cfg.strict_mcp) a.push_back("--strict-mcp-config");
  }
  if (settings_path) {
    a.push_back("--settings");
    a.push_back(*settings_path);
  }
  if (!cfg.allowed_tools.empty()) {
    std::string joined;
    for (const auto& t : cfg.allowed_tools) {
      if (!joined.empty()) joined += ',';
      joined += t;
    }
    a.push_back("--allowedTools");
    a.push_back(std::move(joined));
  }
  return a;
}

void start_claude_run(const std::shared_ptr<SessionRun>& run) {
  const auto& cfg = run->config();
  auto ex = run->executor();

  std::optional<std::string> settings_path;
  std::string failure;
  std::optional<std::string> code;
  std::optional<SpawnedChild> spawned;
  std::string mark;
  std::vector<fs::path> own_files;
  bool stopping = false;
  {
    std::lock_guard lock(run->mutex);
    stopping = run->state.host_stopping;
  }
  if (stopping) failure = std::string(kHostStoppingText);
  if (failure.empty() && cfg.settings.is_object() && !cfg.settings.empty()) {
    settings_path = write_settings_file(cfg, own_files);
    if (!settings_path) failure = "Could not write the run's settings file.";
  }
  if (failure.empty() && !fs::is_directory(cfg.cwd)) failure = "The session's folder " + cfg.cwd + " does not exist.";
  if (failure.empty()) {
    SpawnSpec spec{cfg.claude_path, claude_command_args(cfg, settings_path), cfg.environment, fs::path(cfg.cwd),
                   true, true, true};
    mark = new_run_mark();
    (*spec.environment)[std::string(kRunMarkVariable)] = mark;
    int os_error = 0;
    auto r = spawn_child(spec, &os_error);
    if (r) {
      spawned = *r;
    } else if (os_error == ENOENT || os_error == EACCES) {
      code = os_error == ENOENT ? "ENOENT" : "EACCES";
      failure = "spawn " + cfg.claude_path + " " + *code;
    } else {
      failure = os_error != 0 ? std::string(std::strerror(os_error)) : r.error().message;
    }
  }

  if (!spawned) {
    remove_own_files(std::move(own_files));
    if (code && cfg.forget_command) cfg.forget_command(*code);
    RunEvents events;
    {
      RunLock lock(*run, events);
      auto& st = run->state;
      set_run_state(st, kRunIdle, events);
      bool classified = !stopping && report_run_error(*run, st, failure, code, events);
      if (stopping) {
        // The host's stop had closed the run before it started.
        events.push_back(Json{{"t", "error"}, {"message", failure}, {"code", "stopping"}});
        publish_start_failed(*run, failure, std::string("stopping"));
      } else if (classified) {
        publish_start_failed(*run, st.last_error->message, st.last_error->code);
      } else {
        Json e = Json::object();
        e["t"] = "error";
        e["message"] = "Claude Code could not start: " + failure;
        events.push_back(std::move(e));
        publish_start_failed(*run, failure, std::nullopt);
      }
      run_end_cleanup(st, events);
      set_run_state(st, kRunExited, events);
    }
    signal_run_exited(*run);
    return;
  }

  auto child = std::make_shared<AsyncChild>(ex, *spawned);
  std::optional<pid_t> pid = child->pid() > 0 ? std::optional<pid_t>(child->pid()) : std::nullopt;
  std::optional<ProcessEntry> record = pid ? read_process_entry(*pid) : std::nullopt;
  std::optional<std::string> session_now;
  {
    std::lock_guard lock(run->mutex);
    session_now = run->state.claude_session_id;
  }
  if (record) add_run(*record, session_now);

  auto [input_tx, input_rx] = make_input_queue(ex);
  auto [kill_tx, kill_rx] = make_kill_switch(ex);
  RunEvents events;
  std::optional<std::string> known_session;
  {
    RunLock lock(*run, events);
    auto& st = run->state;
    st.input.reset();
    st.kill_switch.reset();
    // The host's stop closed the run while its process started (it took
    // no message): it gets no input, reads the end of it and ends.
    if (!st.host_stopping) {
      st.input.emplace(std::move(input_tx));
      st.accepting_input = true;
      st.kill_switch.emplace(std::move(kill_tx));
    }
    st.process = record;
    st.process_mark = mark;
    st.own_files = std::move(own_files);
    st.claude_tasks = Json::array();
    known_session = st.claude_session_id;
    set_run_state(st, kRunIdle, events);
  }

  auto stderr_done = std::make_shared<Watch<bool>>(false);
  if (child->in) {
    asio::co_spawn(ex, write_run_input(std::move(input_rx), std::move(*child->in)), asio::detached);
    child->in.reset();
  }
  if (child->err) {
    asio::co_spawn(ex, keep_stderr_tail(run, std::move(*child->err), stderr_done), asio::detached);
    child->err.reset();
  } else {
    stderr_done->set(true);
  }
  std::optional<Descriptor> out;
  if (child->out) {
    out.emplace(std::move(*child->out));
    child->out.reset();
    // A pipe of 1 MiB (the most an unprivileged process may ask for; a
    // refusal keeps the default 64 KiB): claude goes on writing while the
    // lines read before are being handled.
    (void)::fcntl(out->native_handle(), F_SETPIPE_SZ, 1 << 20);
  }
  asio::co_spawn(ex, read_claude_stdout_lines(run, child, std::move(out), stderr_done, std::move(kill_rx), record, pid),
                 asio::detached);

  if (known_session) publish_start_started(*run, *known_session);
}

void finish_claude_run(const std::shared_ptr<SessionRun>& run, bool exited_normally, int exit_code) {
  RunEvents events;
  std::vector<fs::path> own_files;
  {
    RunLock lock(*run, events);
    auto& st = run->state;
    // 1. What is left of the run's processes ends, its orphans too; the
    // process leaves the runs record once they are gone.
    auto record = std::exchange(st.process, std::nullopt);
    if (auto mark = std::exchange(st.process_mark, {}); record || !mark.empty()) {
      asio::co_spawn(run->executor(), end_run_and_drop_record(record, std::move(mark)), asio::detached);
    }
    // 2, 3. Claude's own list empties; running background tasks are lost.
    st.claude_tasks = Json::array();
    if (mark_running_tasks_lost(st.tasks, now_ms())) add_tasks_event(st, events, st.stop_requested ? "stopped" : "exited");
    // 4, 5. The standard-error tail explains a failed exit, unless the host
    // itself asked the process to end.
    std::string tail = st.stderr_tail;
    std::string trimmed(trim_unicode(tail));
    bool host_asked = st.stop_requested || st.interrupt_requested;
    if (exited_normally && exit_code != 0 && !trimmed.empty() && !host_asked) {
      if (!report_run_error(*run, st, trimmed, std::nullopt, events)) {
        Json e = Json::object();
        e["t"] = "error";
        e["message"] = last_lines(trimmed, 3);
        events.push_back(std::move(e));
      }
    }
    // 6. Pending approvals are gone; host approvals' waiters learn that the
    // session ended.
    approvals_gone_locked(st.approvals, events);
    // 7, 8. The exit message, or the classifier's sentence for the last error.
    std::string code_text = exited_normally ? std::to_string(exit_code) : std::string("signal");
    std::string last(cut_utf16(last_line(trimmed), 300));
    bool succeeded = exited_normally && exit_code == 0;
    std::string message = !last.empty() && !succeeded ? "claude exited (" + code_text + "): " + last
                                                       : "claude exited (" + code_text + ")";
    std::optional<std::string> outcome_code = st.last_error_code;
    if (st.last_error_code) {
      std::optional<std::string_view> hint;
      if (*st.last_error_code == "claude_not_found") hint = "ENOENT";
      if (auto f = classify_claude_failure(tail, run->config().profile, hint)) message = f->message;
    }
    // 9. A start that never reported its session fails with this.
    publish_start_failed(*run, message, outcome_code);
    // 10, 11. No more input; queued messages come back; the run has exited.
    st.input.reset();
    st.accepting_input = false;
    st.kill_switch.reset();
    st.ended_mid_turn = st.state == kRunBusy;
    run_end_cleanup(st, events);
    set_run_state(st, kRunExited, events);
    own_files = std::move(st.own_files);
  }
  remove_own_files(std::move(own_files));
  signal_run_exited(*run);
}

}  // namespace ax
