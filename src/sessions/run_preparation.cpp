/*
 * Turns a chosen model and a run request into a `SessionRun`, starts it, and clears away what it
 * leaves behind. `prepare_session_run` merges the folder's own MCP servers, the host's, the
 * session's connectors and the AWS servers, writes the run's files, and registers the run under a
 * fresh token. `start_prepared_run` does this on the blocking pool, then registers the run and
 * starts the process. The token ties the pieces together: helper lookups, the browser and the AWS
 * credentials are found by it, and a detached watcher releases them once the run's `exited` turns
 * true.
 */
#include "sessions/run_preparation.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/blocking.hpp"
#include "common/random.hpp"
#include "claude_stream/stream_lines.hpp"
#include "common/env.hpp"
#include "common/files.hpp"
#include "common/helper_program.hpp"
#include "common/not_saved.hpp"
#include "common/process.hpp"
#include "connectors/run_aws.hpp"
#include "runner/claude_process.hpp"
#include "runner/live_mcp.hpp"
#include "runner/run_task_store.hpp"
#include "files/touch_sink.hpp"
#include "files/touch_tracker.hpp"
#include "transcripts/claude_transcripts.hpp"
#include "transcripts/kept_messages.hpp"

namespace ax {

namespace fs = std::filesystem;

namespace {

// The run's own folders (its run folder, its AWS profiles); on the
// blocking pool.
void remove_run_folders(const SessionRun& run) {
  // Either path may be empty when the run has no such folder, and an empty path is skipped.
  // Removal errors are ignored, so a second call for the same run does no harm.
  for (const fs::path& dir : {run.config().run_dir, run.config().aws_dir})
    if (!dir.empty()) (void)remove_all_below(dir);
}

// Once the run has ended: its token no longer reaches the host, its MCP
// file and its own folder are gone.
void watch_run_for_cleanup(const std::shared_ptr<SessionRun>& run, std::string token,
                           std::shared_ptr<RunTokenTable> tokens, std::shared_ptr<SessionBrowsers> browsers) {
  // The closure holds the run, the token table and the browsers by shared pointer, so they outlive
  // the caller until the clean-up is done.
  auto watch = [run, token = std::move(token), tokens, browsers]() -> Task<void> {
    co_await run->exited.wait_until([](bool ended) { return ended; });
    // The token goes first, so the host stops resolving it before the folders behind the run
    // disappear.
    tokens->forget(token);
    browsers->unregister_session_browser(token);
    forget_run_aws_credentials(token);
    if (!run->config().run_dir.empty() || !run->config().aws_dir.empty()) {
      auto remove = [run] { remove_run_folders(*run); };
      co_await run_blocking(std::move(remove));
    }
  };
  // The closure itself is passed, not the task it returns: `co_spawn` keeps a callable alive until
  // its coroutine ends. Calling `watch()` here would leave the coroutine reading captures of a
  // closure destroyed on return.
  boost::asio::co_spawn(run->executor(), std::move(watch), boost::asio::detached);
}

}  // namespace

Task<void> remove_folders_of_ended_runs(std::vector<std::shared_ptr<SessionRun>> runs,
                                        std::chrono::milliseconds limit) {
  // The waits run one after another and each has its own limit, so three runs with a limit of 2000
  // ms can take about 6 s in all.
  for (const auto& run : runs) co_await wait_for_run_end(run, limit);
  auto remove = [&runs] {
    for (const auto& run : runs)
      if (run->exited.get()) remove_run_folders(*run);
  };
  co_await run_blocking(std::move(remove));
}

Task<bool> stop_run_and_wait_gone(std::shared_ptr<SessionRun> run) {
  stop_claude_run(run);
  // Waits in two rounds, 4 s and then 20 s more if the run is still there, so about 24 s at the
  // longest. The answer is read from `exited` at the end, and false means the process has not gone
  // yet.
  co_await wait_for_run_end(run, std::chrono::milliseconds(4000));
  if (!run->exited.get()) co_await wait_for_run_end(run, std::chrono::milliseconds(20000));
  co_return run->exited.get();
}

std::shared_ptr<SessionRun> find_run_by_token(const RunTokenTable& tokens, const std::string& token) {
  if (token.empty()) return nullptr;
  auto entry = tokens.find(token);
  if (!entry || !entry->run_handle) return nullptr;
  // The handle is stored as `shared_ptr<void>` and the cast checks nothing, so whatever is
  // inserted into the table as `run_handle` must be a `SessionRunFinder`, as `prepare_session_run`
  // does.
  return (*std::static_pointer_cast<SessionRunFinder>(entry->run_handle))();
}

// Tries the value as a reference first and, when no token belongs to it, as a token itself, so
// helper callers may present either.
std::shared_ptr<SessionRun> find_run_for_helper(const RunTokenTable& tokens, const std::string& reference) {
  if (auto token = tokens.token_of_reference(reference)) return find_run_by_token(tokens, *token);
  return find_run_by_token(tokens, reference);
}

// Keeps the order and any duplicates of the records; `prepare_session_run` sorts and thins the
// list before storing it on the run. Records without a "server" text are skipped.
std::vector<std::string> connection_hook_names(const std::vector<Json>& records) {
  std::vector<std::string> names;
  for (const Json& record : records) {
    if (json_text_at(record, "kind").value_or("") != "connection") continue;
    if (auto name = json_text_at(record, "server")) names.push_back(*name);
  }
  return names;
}

std::optional<fs::path> SessionsContext::find_session_transcript(const std::string& session_id) const {
  return find_transcript(session_id, profile_config_dirs(models.models));
}

void SessionsContext::note_transcript_rewrite(const std::string& session_id) {
  {
    // The count goes up before the streams are woken, so a woken stream sees the new number. The
    // inner block releases the mutex first, because a stream calling `transcript_rewrites` needs
    // the same one.
    std::lock_guard lock(rewrites_mu_);
    ++rewrites_[session_id];
  }
  runs->wake_streams(session_id);
}

int SessionsContext::transcript_rewrites(const std::string& session_id) const {
  std::lock_guard lock(rewrites_mu_);
  // Uses `find` so that asking about a session adds no entry; one never rewritten counts as 0.
  auto it = rewrites_.find(session_id);
  return it == rewrites_.end() ? 0 : it->second;
}

SessionMcpDeps SessionsContext::run_mcp_deps(const std::string& run_token, const std::string& profile,
                                             const std::string& folder) const {
  // Each callback may be unset, in which case its part stays at a default. Port and endpoints are
  // filled in last and override whatever `mcp_deps` put there.
  SessionMcpDeps deps = mcp_deps ? mcp_deps(run_token, profile, folder) : SessionMcpDeps{};
  deps.host_port = port ? port() : 0;
  deps.endpoints = mcp_endpoints ? mcp_endpoints() : HostMcpEndpoints{};
  return deps;
}

// Callers naming the same session get the same lock for as long as one of them holds the pointer.
// The map keeps only weak pointers, so a lock vanishes with its last holder, and each call sweeps
// out the expired entries. Lookup and creation share one mutex, or two callers could each create a
// lock.
std::shared_ptr<AsyncLock> SessionsContext::takeover_lock(const std::string& session_id) {
  std::lock_guard lock(takeover_mu_);
  std::erase_if(takeover_locks_, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = takeover_locks_[session_id];
  auto held = slot.lock();
  if (!held) {
    held = std::make_shared<AsyncLock>();
    slot = held;
  }
  return held;
}

// Builds and registers everything for a run but does not start the process. It reads and writes
// files, so it belongs on the blocking pool.
Result<std::shared_ptr<SessionRun>> prepare_session_run(const SessionsContext& context, const std::string& folder,
                                                        const std::optional<std::string>& claude_session_id, bool fork,
                                                        const Editor& starter, const RunRequest& request) {
  const RunModel& model = request.model;
  const StartOptions& options = request.options;
  // Uses the run's own environment, not the host's, since an account with its own
  // CLAUDE_CONFIG_DIR has other servers configured.
  OwnMcpServers own = read_folder_mcp_servers(run_config_dir(model.env), folder);
  std::string token = make_run_token();
  // The session's connectors, the vault's servers and the browser, placed
  // around what Claude Code already loads for the folder.
  SessionMcpDeps deps = context.run_mcp_deps(token, model.choice.profile, folder);
  // Refused before a file is written or the token is registered, so nothing has to be undone.
  if (deps.not_read)
    return std::unexpected(Error{deps.not_read->code, not_read_sentence("The session could not be started", *deps.not_read)});
  RunMcpPlan plan = plan_run_mcp(own, deps.host_port, token, deps.endpoints.tools);
  SessionMcpServers placed = build_session_mcp_servers(session_connectors_of(options.connectors),
                                                       options.connector_notes, token, own, options.browser.enabled,
                                                       nullptr, deps);
  // Servers already in the plan win over a placed one of the same name. `servers` and
  // `server_names` must grow together, because both are stored on the run below.
  for (auto it = placed.servers.begin(); it != placed.servers.end(); ++it) {
    if (plan.servers.contains(it.key())) continue;
    plan.servers[it.key()] = it.value();
    plan.server_names.push_back(it.key());
  }
  // The session's AWS connections: the run's own profiles, AWS's MCP
  // server for those that want it, never a key.
  std::map<std::string, std::string> env = model.env;
  RunAwsProfilesInput aws_input;
  // The reference stands in for the token here, as helper command lines can be read by other users
  // of the computer.
  aws_input.run_id = run_reference(token);
  aws_input.data_dir = context.data_dir;
  aws_input.program = context.helper_program.empty() ? helper_program_path() : context.helper_program;
  aws_input.temp_dir = fs::path(read_env_nonempty("TMPDIR").value_or("/tmp"));
  for (const std::string& name : own.names) aws_input.excluded.insert(name);
  // Starts as a copy of the plan, so the AWS step sees the names already taken. The loop below
  // then takes over only the names that are new.
  Json aws_servers = plan.servers;
  RunAwsProfiles aws = write_run_aws_profiles(aws_input, read_run_aws_entries(options.aws_connections), env,
                                              aws_servers, placed.statuses);
  for (auto it = aws_servers.begin(); it != aws_servers.end(); ++it) {
    if (plan.servers.contains(it.key())) continue;
    plan.servers[it.key()] = it.value();
    plan.server_names.push_back(it.key());
  }
  Json settings = plan.settings.value_or(Json::object());
  if (!placed.project_names.empty()) {
    // Adds to the plan's list instead of replacing it: with ["a"] already disabled and "b" placed,
    // the setting becomes ["a","b"]. Replacing it would switch the folder's unapproved servers
    // back on.
    Json off = settings.contains("disabledMcpjsonServers") ? settings["disabledMcpjsonServers"] : Json::array();
    for (const std::string& name : placed.project_names) off.push_back(name);
    settings["disabledMcpjsonServers"] = std::move(off);
  }
  std::vector<std::string> hooked = connection_hook_names(placed.hook_records);
  if (!hooked.empty() && context.hook_settings) settings["hooks"] = context.hook_settings(token, hooked);
  // Written only after every merge, because the file must hold the final set of servers. A failure
  // returns before the token enters the table.
  auto mcp_written = write_run_mcp_file(context.data_dir, plan.servers);
  if (!mcp_written) return std::unexpected(mcp_written.error());
  fs::path mcp_file = std::move(*mcp_written);
  // The table entry has to exist before the run does, so it gets an empty finder that is filled
  // once the run is made. Only the watcher started at the end forgets the token, so a return added
  // between here and there would leave the token and its file behind.
  auto finder = std::make_shared<SessionRunFinder>();
  context.tokens->insert(token, RunTokenEntry{mcp_file, finder});

  SessionRunConfig cfg;
  cfg.profile = to_claude_profile(model.profile);
  cfg.allowed_tools = plan.allowed_tools;
  cfg.claude_path = model.claude_path;
  cfg.agent = model.choice;
  cfg.agent.permission_mode = model.permission_mode;
  cfg.model = model.model;
  cfg.effort = model.effort;
  cfg.mcp_config = mcp_file.string();
  cfg.settings = std::move(settings);
  cfg.pending_project_servers = own.awaiting_approval;
  cfg.environment = std::move(env);
  if (aws.folder) cfg.aws_dir = *aws.folder;
  // A fork needs a session to fork from, so without an id the flag is dropped. With id "abc", a
  // fork gets `resume_id` and `forked_from` "abc" but no `claude_session_id`, as it will have its
  // own; a continuation gets `resume_id` and `claude_session_id` "abc".
  cfg.fork = fork && claude_session_id.has_value();
  cfg.resume_id = claude_session_id;
  if (cfg.fork) cfg.forked_from = claude_session_id;
  if (!cfg.fork) cfg.claude_session_id = claude_session_id;
  // A fresh key for each run; it also names the run's folder below, so it must be set before
  // `run_dir`.
  cfg.key = uuid_v4();
  cfg.cwd = folder;
  cfg.editor = starter;
  // What the person sent stays on the disk until claude's transcript holds it.
  cfg.messages_settled = settle_sent_messages;
  // The session's space as the caller named it, and only when it is the
  // space the run's model was chosen for.
  if (options.session) {
    const std::optional<SpaceRef>& named = options.session->space;
    // Two missing spaces count as the same, and two present ones are compared by id. If only one
    // side names a space, or the ids differ, `cfg.session` stays unset.
    const bool same = named ? request.space && request.space->id == named->id : !request.space;
    if (same) cfg.session = options.session;
  }
  cfg.run_dir = context.data_dir / "run-files" / cfg.key;
  // What the turn's tools change in the folder: copies and records kept in
  // the data folder's "files" folder.
  cfg.file_tracker = std::make_shared<files::TrackerTouchSink>(files::make_touch_tracker(context.data_dir / "files", folder));

  auto run = make_session_run(context.executor, std::move(cfg));
  finder->fill(run);
  {
    // Sorted first because `unique` drops only neighbouring duplicates: ["b","a","b"] ends as
    // ["a","b"].
    std::sort(hooked.begin(), hooked.end());
    hooked.erase(std::unique(hooked.begin(), hooked.end()), hooked.end());
    std::lock_guard lock(run->mcp_mutex);
    // Records the same servers the MCP file was written with; the two must agree for this to
    // describe what the process loads.
    run->mcp.applied_servers = plan.servers;
    run->mcp.host_server_names = plan.server_names;
    run->mcp.clashing_names = placed.left_out;
    run->mcp.held_servers = placed.statuses;
    run->mcp.hook_connections = std::move(hooked);
    run->mcp.run_token = token;
    run->mcp.uses_host_server = plan.host_server;
  }
  Json records = Json::array();
  for (const Json& record : placed.hook_records) records.push_back(record);
  set_session_connectors(*run, records);
  set_session_events(*run, options.events);
  Json aws_entries = Json::array();
  for (const RunAwsConnection& c : aws.connections) aws_entries.push_back(run_aws_connection_json(c));
  set_session_aws_entries(*run, aws_entries);
  set_session_mcp_secrets(*run, mcp_secrets_json(options.mcp_secrets));
  // Registered under the run token, which is also what the watcher uses to unregister it.
  if (placed.browser_added) {
    context.browsers->register_session_browser(token, run, options.browser, folder, model.env);
  }
  // Comes after the registrations it will undo. The run has not started yet, so the watcher simply
  // waits.
  watch_run_for_cleanup(run, token, context.tokens, context.browsers);
  return run;
}

Task<Result<std::shared_ptr<SessionRun>>> start_prepared_run(const SessionsContext& context, const std::string& folder,
                                                             const std::optional<std::string>& claude_session_id,
                                                             bool fork, const Editor& starter,
                                                             const RunRequest& request) {
  // Claude Code's files read, the run's files written and the process
  // started, all on the blocking pool.
  auto job = [&]() -> Result<std::shared_ptr<SessionRun>> {
    auto prepared = prepare_session_run(context, folder, claude_session_id, fork, starter, request);
    if (!prepared) return prepared;
    std::shared_ptr<SessionRun> run = std::move(*prepared);
    // Registered, and given its task store, before the process starts, so that its first output
    // already finds both in place.
    register_session_run(context.runs, run, run->config().key);
    if (auto tasks = context.task_store ? context.task_store() : nullptr) {
      // A fork passes an empty session id, so its tasks are not tied to the session it came from.
      store_run_tasks(*run, std::move(tasks), fork ? std::string() : claude_session_id.value_or(""));
    }
    start_claude_run(run);
    // Wakes the streams of the session that was named, which for a fork is the one it branched
    // from.
    if (claude_session_id) context.runs->wake_streams(*claude_session_id);
    return run;
  };
  // Awaiting the job here keeps this frame alive while it uses its reference captures. The
  // reference parameters belong to the caller, who must keep them until the task ends.
  co_return co_await run_blocking(std::move(job));
}

}  // namespace ax
