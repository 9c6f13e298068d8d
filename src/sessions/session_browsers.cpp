#include "sessions/session_browsers.hpp"

namespace ax {

ChildEnv browser_child_environment(const ChildEnv& run_environment) {
  ChildEnv out;
  for (const auto& [name, value] : run_environment) {
    if (name.starts_with("ANTHROPIC_") || name.starts_with("CLAUDE_CODE_") || name.starts_with("PLAYWRIGHT_MCP_") ||
        name == "DEBUG" || name == "NODE_OPTIONS" || name == "MCP_CLIENT_SECRET") {
      continue;
    }
    out.emplace(name, value);
  }
  return out;
}

void SessionBrowsers::register_session_browser(const std::string& run_token, const std::shared_ptr<SessionRun>& run,
                                               const BrowserChoice& choice, const std::string& folder,
                                               const ChildEnv& run_environment) {
  auto record = std::make_shared<SessionBrowser>();
  record->run_token = run_token;
  record->run = run;
  record->choice = choice;
  record->folder = folder;
  record->environment = browser_child_environment(run_environment);
  record->headless.store(choice.headless);
  std::shared_ptr<SessionBrowser> dropped;
  std::lock_guard lock(mu_);
  auto& slot = records_[run_token];
  dropped = std::exchange(slot, std::move(record));
}

void SessionBrowsers::unregister_session_browser(const std::string& run_token) {
  std::shared_ptr<SessionBrowser> dropped;
  std::lock_guard lock(mu_);
  auto it = records_.find(run_token);
  if (it == records_.end()) return;
  dropped = std::move(it->second);
  records_.erase(it);
}

std::shared_ptr<SessionBrowser> SessionBrowsers::find(const std::string& run_token) const {
  std::lock_guard lock(mu_);
  auto it = records_.find(run_token);
  return it == records_.end() ? nullptr : it->second;
}

void SessionBrowsers::set_headless_for_run(const SessionRun* run, bool headless) {
  std::lock_guard lock(mu_);
  for (auto& [token, record] : records_) {
    if (record->run.lock().get() == run) record->headless.store(headless);
  }
}

std::size_t SessionBrowsers::size() const {
  std::lock_guard lock(mu_);
  return records_.size();
}

}  // namespace ax
