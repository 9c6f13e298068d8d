#include "sessions/run_preparation.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/random.hpp"
#include "files/touch_sink.hpp"
#include "files/touch_tracker.hpp"

namespace ax {

namespace fs = std::filesystem;

namespace {

// Once the run has ended: its token no longer reaches the host, its MCP
// file and its own folder are gone.
void watch_run_for_cleanup(const std::shared_ptr<SessionRun>& run, std::string token,
                           std::shared_ptr<RunTokenTable> tokens) {
  auto watch = [run, token = std::move(token), tokens]() -> Task<void> {
    co_await run->exited.wait_until([](bool ended) { return ended; });
    tokens->forget(token);
    std::error_code ignored;
    if (!run->config().run_dir.empty()) fs::remove_all(run->config().run_dir, ignored);
  };
  boost::asio::co_spawn(run->executor(), std::move(watch), boost::asio::detached);
}

std::optional<std::string> env_config_dir(const ChildEnv& env) {
  auto it = env.find("CLAUDE_CONFIG_DIR");
  if (it == env.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

}  // namespace

void SessionsContext::note_transcript_rewrite(const std::string& session_id) {
  std::lock_guard lock(rewrites_mu_);
  ++rewrites_[session_id];
}

int SessionsContext::transcript_rewrites(const std::string& session_id) const {
  std::lock_guard lock(rewrites_mu_);
  auto it = rewrites_.find(session_id);
  return it == rewrites_.end() ? 0 : it->second;
}

std::shared_ptr<SessionRun> prepare_session_run(const SessionsContext& context, const std::string& folder,
                                                const std::optional<std::string>& claude_session_id, bool fork,
                                                const Editor& starter, const RunRequest& request) {
  const RunModel& model = request.model;
  FolderMcpServers found = read_folder_mcp_servers(env_config_dir(model.env), folder);
  std::string token = make_run_token();
  RunMcpPlan plan = plan_run_mcp(found, context.port ? context.port() : 0, token);
  fs::path mcp_file = write_run_mcp_file(context.data_dir, plan.servers);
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
  cfg.settings = plan.settings.value_or(Json::object());
  cfg.environment = model.env;
  cfg.fork = fork && claude_session_id.has_value();
  cfg.resume_id = claude_session_id;
  if (cfg.fork) cfg.forked_from = claude_session_id;
  if (!cfg.fork) cfg.claude_session_id = claude_session_id;
  cfg.key = uuid_v4();
  cfg.cwd = folder;
  cfg.editor = starter;
  cfg.run_dir = context.data_dir / "run-files" / cfg.key;
  // What the turn's tools change in the folder: copies and records kept in
  // the data folder's "files" folder.
  cfg.file_tracker = std::make_shared<files::TrackerTouchSink>(files::make_touch_tracker(context.data_dir / "files", folder));

  auto run = make_session_run(context.executor, std::move(cfg));
  finder->fill(run);
  watch_run_for_cleanup(run, token, context.tokens);
  return run;
}

}  // namespace ax
