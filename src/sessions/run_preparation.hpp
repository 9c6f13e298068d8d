// Preparing a session's run before its `claude` starts: the run token and
// MCP file (run_mcp.hpp), the settings and allowed tools, who started it,
// whether it resumes or forks, the `SessionRun` itself, and the watcher
// that removes the token, the MCP file and the run's own folder once the
// run has ended.
//
// Thread safety: prepare_session_run blocks (it reads Claude Code's files
// and writes the run's MCP file): call it from the blocking pool, as
// start_prepared_run does.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "models/space_team.hpp"
#include "server/request_space.hpp"
#include "runner/session_run.hpp"
#include "sessions/live_runs.hpp"
#include "sessions/run_mcp.hpp"
#include "sessions/run_model.hpp"
#include "browser/session_browsers.hpp"
#include "sessions/session_requests.hpp"

namespace ax {

struct ApiRequest;
class TaskStore;

// What the session routes share for the life of the host.
struct SessionsContext {
  boost::asio::any_io_executor executor;
  std::filesystem::path data_dir;
  std::function<std::uint16_t()> port;  // the host's own port, for its MCP endpoint
  RunModelDeps models;
  std::shared_ptr<LiveRuns> runs = std::make_shared<LiveRuns>();
  std::shared_ptr<RunTokenTable> tokens = std::make_shared<RunTokenTable>();
  // The session browsers promised to runs, by run token.
  std::shared_ptr<SessionBrowsers> browsers = std::make_shared<SessionBrowsers>();
  // What the session MCP builder reads of the connectors and the vault for
  // one run (its token, its model profile, its folder); none: no
  // connectors. Does small file reads.
  std::function<SessionMcpDeps(const std::string& run_token, const std::string& profile, const std::string& folder)>
      mcp_deps;
  // Which of the host's own MCP endpoints answer now; none: none does.
  std::function<HostMcpEndpoints()> mcp_endpoints;
  // The hooks object that sends the named connections' tool calls to the
  // host before claude makes them.
  std::function<Json(const std::string& run_token, const std::vector<std::string>& connections)> hook_settings;
  // The program a run's helper commands (mcp-headers, conn-hook,
  // aws-creds) name; empty: helper_program_path().
  std::string helper_program;
  // The family's routes that need no running session (the session
  // folder's files, attachments, transcript export and import, title,
  // summary, ports), asked first; the host's start-up gives them. None:
  // only the routes of this area.
  std::function<Task<std::optional<Answer>>(const ApiRequest&)> stand_alone_routes;
  // Where a request's team space finds its team's name and slug (the
  // signed-in account's teams); empty: the names the request gives.
  TeamLookups teams;
  // The host-wide store of sessions' background tasks; none until the
  // sessions store is open (or ever, without one).
  std::function<std::shared_ptr<TaskStore>()> task_store;

  // Blocks. The session's newest transcript in every configuration folder
  // (the default one, the accounts' and the model profiles' own): the one
  // folder list every transcript lookup of the family searches.
  std::optional<std::filesystem::path> find_session_transcript(const std::string& session_id) const;

  // What the session MCP builder gets for one run: `mcp_deps` with the
  // host's port and the MCP endpoints it answers. Does small file reads.
  SessionMcpDeps run_mcp_deps(const std::string& run_token, const std::string& profile,
                              const std::string& folder) const;

  // How often the host carried or rewrote a session's transcript.
  void note_transcript_rewrite(const std::string& session_id);
  int transcript_rewrites(const std::string& session_id) const;

  // The lock that lets one take-over of a session start its run at a time;
  // shared by everyone who asks while one holds it.
  std::shared_ptr<AsyncLock> takeover_lock(const std::string& session_id);

 private:
  std::mutex takeover_mu_;
  std::map<std::string, std::weak_ptr<AsyncLock>> takeover_locks_;
  mutable std::mutex rewrites_mu_;
  std::map<std::string, int> rewrites_;
};

// Everything a run is started with.
struct RunRequest {
  RunModel model;
  StartOptions options;
  std::optional<SpaceTeam> space;
};

// The live run a run token leads to, or nothing (an empty or unknown
// token, or a run that is gone).
std::shared_ptr<SessionRun> find_run_by_token(const RunTokenTable& tokens, const std::string& token);
// The live run of what a helper command sends as its `run`: the run's
// reference, or its token itself (the helper routes answer only callers
// that present the access token, so either names the run to them alone).
std::shared_ptr<SessionRun> find_run_for_helper(const RunTokenTable& tokens, const std::string& reference);

// The names of the hook records of connections (kind "connection"), in order.
std::vector<std::string> connection_hook_names(const std::vector<Json>& hook_records);

// Makes the run (not started): resuming `claude_session_id` when given, as
// a fork of it when `fork`. Fails with the write's error when the run's MCP
// file could not be written (claude would not start without it); another
// file that could not be written only leaves the run without it.
Result<std::shared_ptr<SessionRun>> prepare_session_run(const SessionsContext& context, const std::string& folder,
                                                        const std::optional<std::string>& claude_session_id, bool fork,
                                                        const Editor& starter, const RunRequest& request);

// The host's stop, with the runs' processes ended: waits up to `limit` for
// each run's end and removes the own folders (its run folder, its AWS
// profiles) of those that ended, as the watch of each run's end does, so
// they go before the host's process does (and that watch with it); a run
// still running keeps them.
Task<void> remove_folders_of_ended_runs(std::vector<std::shared_ptr<SessionRun>> runs,
                                        std::chrono::milliseconds limit);

// Stops the run and waits until its claude has let go of the session's
// transcript: 4 s for the stop (input closed, killed 3 s later), then up to
// 20 s more for the kill to take effect. False when it still runs: nothing
// may rewrite the transcript then.
Task<bool> stop_run_and_wait_gone(std::shared_ptr<SessionRun> run);

// prepare_session_run, the run entered in the live table under its own key
// (and removed once it has ended), its background tasks kept in the task
// store, its `claude` started, and the session's run streams woken; all on
// the blocking pool. Fails as prepare_session_run does, with nothing
// started.
Task<Result<std::shared_ptr<SessionRun>>> start_prepared_run(const SessionsContext& context, const std::string& folder,
                                                             const std::optional<std::string>& claude_session_id,
                                                             bool fork, const Editor& starter,
                                                             const RunRequest& request);

}  // namespace ax
