// The session browsers the host has promised runs: one record per run
// token, entered when a run's MCP servers gain "pcst_browser" and dropped
// when they lose it or the run ends. A record carries what the browser's
// child will be started with (the session's browser profile, the folder,
// an environment without the run's own claude settings) and the headless
// flag a take-over may change while the record lives.
//
// Thread safety: every member may be called from any thread; one mutex
// guards the table and is held only for one lookup, insert, removal or
// walk. Records are shared; their headless flag is atomic.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "claude/claude_env.hpp"
#include "runner/session_run.hpp"
#include "sessions/session_requests.hpp"

namespace ax {

struct SessionBrowser {
  std::string run_token;
  std::weak_ptr<SessionRun> run;  // gives the run while it still exists
  BrowserChoice choice;
  std::string folder;
  ChildEnv environment;  // for the browser's child process
  std::atomic<bool> headless{true};
};

// The run's environment without what belongs to its claude: every
// variable beginning with "ANTHROPIC_", "CLAUDE_CODE_" or "PLAYWRIGHT_MCP_",
// and "DEBUG", "NODE_OPTIONS", "MCP_CLIENT_SECRET".
ChildEnv browser_child_environment(const ChildEnv& run_environment);

class SessionBrowsers {
 public:
  // Puts a new record under the token, dropping one that was there.
  void register_session_browser(const std::string& run_token, const std::shared_ptr<SessionRun>& run,
                                const BrowserChoice& choice, const std::string& folder, const ChildEnv& run_environment);
  void unregister_session_browser(const std::string& run_token);
  std::shared_ptr<SessionBrowser> find(const std::string& run_token) const;
  bool has(const std::string& run_token) const { return find(run_token) != nullptr; }
  // Sets the headless flag of every record whose run is `run`.
  void set_headless_for_run(const SessionRun* run, bool headless);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<SessionBrowser>> records_;
};

}  // namespace ax
