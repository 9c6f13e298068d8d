// The session browsers the host has promised runs: one record per run
// token, entered when a run's MCP servers gain "pcst_browser" and dropped
// when they lose it or the run ends. A record carries what the browser's
// child is started with (the browser session whose folder is its profile,
// the run's folder, an environment without the run's own claude settings),
// the headless flag a take-over may change while the record lives, and,
// behind the record's asynchronous lock, the browser's state: the running
// child, the secrets typed into it and the masker built from them, and its
// flags. A dropped record's browser is closed in the background.
//
// Thread safety: every member of SessionBrowsers may be called from any
// thread; one mutex guards the table and is held only for one lookup,
// insert, removal or walk. A record's `state` is touched only by the holder
// of its `lock`; its headless flag is atomic.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "browser/browser_choice.hpp"
#include "browser/browser_link.hpp"
#include "claude/claude_env.hpp"
#include "common/async_signal.hpp"
#include "runner/session_run.hpp"
#include "secrets/secret_masker.hpp"
#include "tools/tool_result.hpp"

namespace ax {

struct BrowserState {
  std::shared_ptr<PlaywrightLink> link;  // none until the first tool call
  std::vector<TypedSecret> typed;        // what to mask, in typing order
  SecretMasker masker;                   // built from `typed`
  bool script_hook_installed = false;
  // The ids of the tabs the session's code ran in (secret_typing.hpp);
  // emptied by browser_close alone.
  std::set<std::string> scripted_tabs;
  bool unsafe_code_ran = false;
  bool secrets_typed = false;
  bool typed_json_read = false;
};

struct SessionBrowser {
  std::string run_token;
  std::weak_ptr<SessionRun> run;  // gives the run while it still exists
  BrowserChoice choice;           // choice.session names the browser's folder
  std::string folder;
  ChildEnv environment;  // for the browser's child process
  std::atomic<bool> headless{true};
  std::filesystem::path data_dir;
  boost::asio::any_io_executor executor;
  AsyncLock lock;
  BrowserState state;  // only under `lock`
  // The running child's link, reachable without `lock` so that the host's
  // stop can cut short a call in flight.
  std::mutex running_mu;
  std::weak_ptr<PlaywrightLink> running;
};

// The run's environment without what belongs to its claude
// (filter_browser_environment).
ChildEnv browser_child_environment(const ChildEnv& run_environment);

// Appends (name, value) unless the value is empty or the pair is there
// already, and rebuilds the masker.
void add_redaction_value(BrowserState& state, const std::string& name, const std::string& value);
// Every text in the value masked; keys and other values unchanged.
Json mask_answer_value(const SecretMasker& masker, const Json& value);

// Stops the record's child (waiting for a running call first) and forgets
// its typed secrets; runs in the background on the record's executor.
void close_session_browser(std::shared_ptr<SessionBrowser> record);

class SessionBrowsers {
 public:
  explicit SessionBrowsers(std::filesystem::path data_dir = {}) : data_dir_(std::move(data_dir)) {}
  // Puts a new record under the token; one that was there is closed.
  void register_session_browser(const std::string& run_token, const std::shared_ptr<SessionRun>& run,
                                const BrowserChoice& choice, const std::string& folder, const ChildEnv& run_environment);
  // Drops the token's record and closes its browser.
  void unregister_session_browser(const std::string& run_token);
  std::shared_ptr<SessionBrowser> find(const std::string& run_token) const;
  bool has(const std::string& run_token) const { return find(run_token) != nullptr; }
  // Sets the headless flag of every record whose run is `run`.
  void set_headless_for_run(const SessionRun* run, bool headless);
  std::size_t size() const;
  // Every record taken out.
  std::vector<std::shared_ptr<SessionBrowser>> take_all();
  // The host's stop: every record taken out, a call in flight cut short
  // (it fails with the stopped message), and each browser closed, all at
  // once; returns when every close has run.
  Task<void> close_all();
  // Runs `removal` (blocking) while the browsers of one profile (every
  // profile when none) are stopped, a call in flight cut short, their
  // records held so that no call starts one meanwhile; the records stay,
  // and their next call starts a fresh child.
  Task<void> stop_browsers_while(std::optional<std::string> session, std::function<void()> removal);
  const std::filesystem::path& data_dir() const { return data_dir_; }

 private:
  std::filesystem::path data_dir_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<SessionBrowser>> records_;
};

}  // namespace ax
