#include "main/host.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "browser/browser_link.hpp"
#include "claude/claude_finder.hpp"
#include "common/env.hpp"
#include "common/files.hpp"
#include "common/first_of.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "common/start_pages.hpp"
#include "common/write_behind.hpp"
#include "common/state_file.hpp"
#include "browser/browser_setup.hpp"
#include "connectors/connector_settings.hpp"
#include "main/browser_family.hpp"
#include "main/connector_family.hpp"
#include "main/connections_family.hpp"
#include "main/event_link_family.hpp"
#include "main/forwards_family.hpp"
#include "main/handover_family.hpp"
#include "main/host_hooks.hpp"
#include "needs/needs.hpp"
#include "main/live_runs_link.hpp"
#include "main/mcp_server_secrets_hook.hpp"
#include "main/pages_family.hpp"
#include "main/secrets_family.hpp"
#include "pages/pages_service.hpp"
#include "main/stdin_lines.hpp"
#include "sync/sync_service.hpp"
#include "procs/child_reaper.hpp"
#include "procs/leftover_sweep.hpp"
#include "procs/process_table.hpp"
#include "procs/run_marks.hpp"
#include "procs/runs_record.hpp"
#include "procs/stale_files.hpp"
#include "main/host_server.hpp"
#include "server/connection_threads.hpp"
#include "server/relay_host.hpp"
#include "server/screen_identity.hpp"
#include "server/shared_state.hpp"
#include "main/stop_host.hpp"
#include "vq/session_resume.hpp"
#include "service/data_dir.hpp"
#include "service/host_log.hpp"
#include "sessions/live_runs.hpp"
#include "sessions/run_preparation.hpp"
#include "common/time_text.hpp"
#include "store/session_rows.hpp"
#include "streams/stream_routes.hpp"
#include "transcripts/kept_messages.hpp"
#include "machines/ssh_command.hpp"
#include "vq/vq_state.hpp"

namespace ax {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::uint16_t kDefaultPort = 4630;
constexpr auto kQuitGrace = std::chrono::seconds(3);
constexpr auto kFinalPause = std::chrono::milliseconds(50);

constexpr std::string_view kInsecureLanWarning =
    "WARNING: PELORCAST_INSECURE_LAN=1 — Pelorcast listens on every network interface over plain HTTP, with its "
    "token in the URL. Anyone who can see this network's traffic can read and drive the Claude Code sessions on "
    "this computer. For development only: tablets and your other screens use the end-to-end encrypted link "
    "(Settings → Devices).";
constexpr std::string_view kLanNote =
    "PELORCAST_LAN=1 no longer opens Pelorcast to the network: plain HTTP with the token in the URL is for "
    "development only. Set PELORCAST_INSECURE_LAN=1 if you mean it. Listening on 127.0.0.1 only.";

// Records this start in runs/<pid>.json and makes it the process-wide runs
// record, even when the file could not be written.
void record_this_start(const fs::path& data_dir) {
  auto self = read_process_entry(static_cast<std::int32_t>(::getpid()));
  if (!self) return;
  auto path = runs_file_path(data_dir, self->pid);
  RunsFile file{run_rec_of(*self), {}};
  if (make_private_dirs(path.parent_path())) (void)atomic_write(path, render_runs_file(file), 0600);
  install_runs_record(std::move(path), std::move(file));
}

// The web client's folder: PELORCAST_UI_DIR, else beside the program file
// (an installed layout or a development checkout), else none.
std::optional<fs::path> find_ui_dir() {
  if (auto dir = read_env_nonempty("PELORCAST_UI_DIR")) return fs::path(*dir);
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  for (int strip : {3, 4}) {
    fs::path base = exe;
    for (int i = 0; i < strip; ++i) base = base.parent_path();
    if (fs::is_regular_file(base / "ui/dist/browser/index.html", ec)) return base / "ui/dist/browser";
    if (fs::is_regular_file(base / "ui/index.html", ec) && fs::is_regular_file(base / "host/CMakeLists.txt", ec)) {
      return base / "ui";
    }
  }
  return std::nullopt;
}

// Standard output goes into a file: a log, as a machine's host and the
// login service's write theirs. The access token never goes there: the
// programs that read the ready line read it through a pipe.
bool output_is_a_file() {
  struct stat st {};
  return ::fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode);
}

using StopChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The person's state files that their readers read afresh: each that is
// there but does not read is named in the log now, and its notice shown in
// its status, rather than at the first change (lumenpost.json, read whole
// at its start, says so itself).
void note_unreadable_state_files(const fs::path& data_dir) {
  (void)note_if_unreadable(data_dir / "models.json");
  (void)note_if_unreadable(browser_settings_path(data_dir), true);
  (void)note_if_unreadable(connectors_folder(data_dir) / "settings.json");
}

}  // namespace

std::optional<std::uint16_t> read_port_setting(const std::optional<std::string>& value) {
  auto port = number_setting_value(kPortSetting, value);
  if (!port) return std::nullopt;
  return static_cast<std::uint16_t>(port->value_or(kDefaultPort));
}

Task<int> run_host() {
  // First, before the host starts threads of its own.
  make_folder_settings_absolute();
  // Before any child starts: what the children's trees orphan comes back to
  // the host, to be ended with its run and reaped.
  if (!start_child_reaper()) log_line("Could not make the host a child subreaper: tools a session left behind may outlive it.");
  // Every child from here on carries this host's mark: the stop ends what
  // is still running, and a start after a kill -9 finds it by the mark.
  set_host_child_mark(std::string(kRunMarkVariable), this_host_own_mark());
  // 1-3: settings and the data folder. A number out of its range stops the
  // start with the sentence that names the setting and the range.
  for (const NumberSetting& setting : {kPortSetting, kIoThreadsSetting, kScreenOutputSetting, kSshStartsSetting}) {
    if (auto read = read_number_setting(setting); !read) {
      log_line(read.error());
      co_return 2;
    }
  }
  const auto port = read_port_setting(read_env("PORT"));
  bool insecure_lan = env_flag("PELORCAST_INSECURE_LAN");
  if (insecure_lan) {
    log_line(kInsecureLanWarning);
  } else if (env_flag("PELORCAST_LAN")) {
    log_line(kLanNote);
  }
  // The unsent output every screen's socket may hold together.
  const auto screen_output = read_screen_output_limit(read_env(kScreenOutputSetting.name));
  const fs::path data_dir = resolve_data_dir();
  // The data folder is the person's alone, and nothing below it is written
  // or read through a link.
  if (auto note = make_data_folder_private(data_dir)) log_line(*note);
  // So is the log a login service's manager made for its output.
  if (auto note = make_host_log_private(data_dir)) log_line(*note);
  set_data_folder(data_dir);

  // 4-5: leftovers of dead earlier starts, then this start's runs record.
  // The browsers of this folder's profiles first, then whatever else a
  // dead start left (its runs, and every process carrying its mark).
  if (auto message = browser_sweep_message(co_await sweep_leftover_browsers(data_dir)); !message.empty()) log_line(message);
  if (auto message = sweep_message(co_await sweep_leftover_processes(data_dir)); !message.empty()) log_line(message);
  if (auto message = stale_files_message(co_await sweep_stale_files(data_dir)); !message.empty()) log_line(message);
  // The runs record, the shared state (host.json's token) and this
  // device's identity (device.json, which the server start then takes from
  // its cache) side by side: each waits on flushes of its own file.
  auto record_job = [&data_dir] { record_this_start(data_dir); };
  auto identity_job = [&data_dir] { (void)screen_identity(data_dir); };
  const std::uint16_t listen_port = port.value_or(kDefaultPort);
  const std::size_t output_limit = screen_output.value_or(kScreenOutputLimit);
  const bool without_spaces = env_flag("PELORCAST_NO_SPACES");
  auto state_job = [listen_port, insecure_lan, output_limit, without_spaces] {
    return run_relay_host(StartSettings{find_ui_dir(), listen_port, insecure_lan, output_limit, without_spaces});
  };
  auto recorded = run_blocking(std::move(record_job));
  auto made = run_blocking(std::move(state_job));
  auto identified = run_blocking(std::move(identity_job));
  Result<std::shared_ptr<SharedState>> made_state =
      co_await together(std::move(recorded), std::move(made), std::move(identified));
  if (!made_state) {
    log_error("Error: {}", made_state.error().message);
    co_await run_blocking([] { remove_runs_record(); });
    co_return 1;
  }
  std::shared_ptr<SharedState> state = std::move(*made_state);
  // The state files that do not read are named at the start, and kept
  // aside before a change replaces them.
  auto unreadable_job = [&data_dir] { note_unreadable_state_files(data_dir); };
  co_await run_blocking(std::move(unreadable_job));
  // What an earlier stop kept for sessions' next turns, before any turn.
  auto kept_job = [&data_dir] { kept_messages().open(kept_messages_path(data_dir)); };
  co_await run_blocking(std::move(kept_job));

  // 6-8: the server.
  auto started = co_await start_host_server(state);
  if (!started) {
    log_error("Error: {}", started.error().message);
    co_await run_blocking([] { remove_runs_record(); });
    co_return 1;
  }

  // 11, before the announcement: a stop asked for right after the ready line
  // must find the listeners in place. Never destroyed: while the set exists
  // the signals stay caught, so a second SIGTERM during the stop sequence
  // cannot cut it short.
  auto ex = co_await asio::this_coro::executor;
  // The screens' streams, before the announcement.
  auto streams = install_stream_routes(state, ex);
  // What the needs show of a session has the person's secrets masked.
  if (auto needs = state->needs.get()) needs->set_secrets_mask(mask_secrets_hook(state));
  // Page changes reach the screens' event streams.
  start_page_change_feed(state, streams->host_events, ex);
  follow_live_runs(*streams, state);
  // The cross-machine routes answer from here on, once what a run that
  // ended without its stop left of this computer's sessions is made true;
  // the sessions it made idle are swept as any idle session.
  co_await start_vq_service(state, ex, [runs = state->live_runs.get()](VqState& vq) {
    SettledSessions settled = settle_sessions_after_restart(vq, [&runs](const std::string& claude_session_id) {
      return runs && runs->find_live_run_or_alias(claude_session_id) != nullptr;
    });
    if (!settled.idle.empty()) (void)sweep_idle_sessions(vq.store(), now_ms());
  });
  // Needs and failed background tasks reach the person: the notice
  // stream, the app's badge and notifications, their devices and screens.
  install_attention_hooks(state);
  // A new session's default account is one signed in here.
  if (auto vq = state->vq.get())
    vq->change_run_sources([hook = signed_in_account_ids_hook(state)](RunOptionSources& sources) {
      sources.signed_in_accounts = hook;
    });
  // The agent port forwards, which reach machines through that service.
  start_port_forwards(state, ex);
  // The records of the hand-overs the person has out follow what became of
  // them.
  start_handover_follow(state, ex);
  // Page sync runs take the publishes waiting on the machines' outboxes.
  // and comments and merges reach the sessions as their next turns.
  if (auto pages = state->pages.get()) {
    pages->set_request_source(machines_outbox_hook(state->vq.get()));
    pages->set_session_hook(session_turn_hook(state->vq.get()));
  }
  set_browser_run_source(*state);
  set_connector_sources(*state);
  set_mcp_secrets_source(state);
  set_team_connection_sources(*state);
  // The event link: lumenpost.json, its callbacks and the links its spaces need.
  co_await start_host_event_link(state, ex);
  // Sync after the account slot is filled; its rows of /api/vq answer from here.
  start_sync_service(state, ex,
                     {page_keys_listener(state), page_design_listener(state), secret_room_notice_hook(state),
                      connections_sync_listener(state, ex)});
  // The sessions an update's restart interrupted carry on.
  asio::co_spawn(ex, resume_sessions_after_restart(state, ResumeDeps{data_dir}), asio::detached);
  auto stop = std::make_shared<StopChannel>(ex, 2);
  auto* signals = new asio::signal_set(ex, SIGTERM, SIGINT);
  auto on_signal = [stop](const boost::system::error_code& ec, int) {
    if (!ec) stop->try_send(boost::system::error_code{});
  };
  signals->async_wait(on_signal);

  // 9-10: announce the running host.
  auto runtime_job = [&data_dir, bound = state->bound_port()] { (void)write_runtime_json(data_dir, bound); };
  co_await run_blocking(std::move(runtime_job));
  std::string ready = "PELORCAST_READY " + started->start_url;
  for (const auto& url : started->lan_urls) ready += "\nPELORCAST_INSECURE_LAN " + url;
  write_stdout_line(output_is_a_file() ? redact_tokens_in_text(ready) : ready);
  // The code and read-only data only the start ran or read are let go of;
  // what the host runs from here on maps back in as it is used.
  co_await run_blocking([] { (void)release_start_up_pages(); });

  // 12: wait for SIGTERM, SIGINT or (when asked) the end of standard input.
  if (env_flag("PELORCAST_EXIT_WITH_STDIN")) {
    std::weak_ptr<SharedState> weak = state;
    std::function<void(std::string)> on_line = [weak](std::string line) {
      if (auto s = weak.lock()) s->app_link().handle_app_line(line);
    };
    auto on_end = [stop](std::exception_ptr) { stop->try_send(boost::system::error_code{}); };
    asio::co_spawn(ex, read_stdin_lines(STDIN_FILENO, std::move(on_line)), on_end);
  }
  co_await stop->async_receive(asio::use_awaitable);

  // The stop sequence.
  state->stop.request_stop();  // the listener stops accepting
  end_login_shell_probes();
  remove_runtime_json(resolve_data_dir());
  // Last: the live runs' processes onto the quit list.
  const KeptAtStop quitting = co_await stop_host(state);
  co_await end_process_trees(state->quit_list.take_all(), kQuitGrace);
  // The runs' own folders go with their processes: those of every run
  // the stop closed, and of those entered while it ran.
  std::vector<std::shared_ptr<SessionRun>> runs_at_stop;
  if (auto runs = state->live_runs.get()) runs_at_stop = runs->runs_since_stop();
  co_await remove_folders_of_ended_runs(std::move(runs_at_stop), kQuitGrace);
  // With claude ended, its transcripts hold all it wrote: the sessions it
  // ran under take that before their quit notes.
  co_await run_blocking([&state, &quitting] { settle_quit_sessions(*state, quitting); });
  // Each save still owed (its write failed, a full disk say) is tried once
  // more; the log says what could not be kept.
  (void)co_await save_owed_again();
  co_await end_marked_children_of_this_host(kQuitGrace);  // what the runs left behind
  co_await run_blocking([] { remove_runs_record(); });
  asio::steady_timer pause(ex, kFinalPause);
  co_await pause.async_wait(asio::use_awaitable);
  state.reset();
  co_return 0;
}

}  // namespace ax
