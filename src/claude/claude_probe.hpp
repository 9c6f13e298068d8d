// What the host knows about the `claude` program on this computer: which
// program to run (the search kept between turns), its version, whether the
// usual login and each account with a folder of its own are signed in, and
// the warnings that explain why `claude` may not use the credentials the
// person expects.
//
// Screens ask often and every answer would otherwise start `claude`, so the
// search is cached (a cached path is only checked to still be executable),
// searches are serialised, the version is run once per program path, and
// concurrent sign-in checks of the same program and folder share one
// `claude auth status --json` run.
//
// `ClaudeProbeState` is one per host. What it needs of the models settings
// and the key store comes in `ClaudeProbeDeps`. Nothing here fails towards
// its caller: what cannot be had becomes nothing, false, `error` or a
// warning.
//
// Thread safety: every member may be called from any thread; the locks are
// held only for a read or a replacement, except the async search lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "claude/claude_env.hpp"
#include "common/error.hpp"
#include "claude/claude_finder.hpp"
#include "claude/claude_profile.hpp"
#include "common/async_signal.hpp"
#include "common/blocking.hpp"
#include "common/json.hpp"
#include "common/json_record.hpp"

namespace ax {

struct SignInStatus {
  bool logged_in = false;
  std::optional<std::string> email;
  std::optional<std::string> subscription_type;
  friend bool operator==(const SignInStatus&, const SignInStatus&) = default;
};

struct AccountSignIn {
  std::string id, label, config_dir;
  std::optional<std::string> email, subscription_type;
  bool logged_in = false;
};
constexpr auto json_members(std::type_identity<AccountSignIn>) {
  using A = AccountSignIn;
  return std::tuple{json_field("id", &A::id),       json_field("label", &A::label),
                    json_field("configDir", &A::config_dir), json_field("email", &A::email),
                    json_field("subscriptionType", &A::subscription_type), json_field("loggedIn", &A::logged_in)};
}
Json account_sign_in_json(const AccountSignIn& account);

struct ClaudeProbeDeps {
  // The models settings' `claudePath`, when set; "not_read" when the
  // settings could not be read (no program is then looked for without it).
  std::function<Result<std::optional<std::string>>()> claude_path_setting;
  // The model profiles of the models settings (no space), in list order.
  std::function<std::vector<ClaudeProfile>()> profiles;
  // Whether the key store holds a non-empty key for a profile id.
  std::function<Task<bool>(std::string)> has_profile_key;
  // The complete environment of a `claude` run for a profile.
  std::function<Task<ChildEnv>(std::string, ClaudeProfile)> child_env;
  // The search for the program, given the configured path.
  std::function<Task<std::optional<ClaudeLocation>>(std::optional<std::string>)> search;
  // The host's environment (CLAUDE_CONFIG_DIR, HOME, PELORCAST_MANAGED_SETTINGS).
  std::map<std::string, std::string> host_env;
  std::chrono::milliseconds version_limit{15000};
  std::chrono::milliseconds status_limit{20000};

  // The host's own: the search of claude_finder, the environment of
  // claude_env without a key store, this process's environment.
  static ClaudeProbeDeps for_host();
};

class ClaudeProbeState {
 public:
  explicit ClaudeProbeState(ClaudeProbeDeps deps);
  const ClaudeProbeDeps& deps() const { return deps_; }

  std::optional<ClaudeLocation> read_cached_command() const;
  void forget_cached_command();
  std::int64_t checked_at() const;

 private:
  friend Task<std::optional<ClaudeLocation>> search_claude_command(std::shared_ptr<ClaudeProbeState>, bool,
                                                                   std::optional<std::optional<std::string>>);
  friend Task<std::optional<std::string>> claude_version(std::weak_ptr<ClaudeProbeState>);
  friend Task<AccountSignIn> shared_sign_in_check(std::shared_ptr<ClaudeProbeState>, std::optional<std::string>,
                                                  ClaudeProfile);
  friend Task<bool> sign_out_claude_login(std::shared_ptr<ClaudeProbeState>, ClaudeProfile);

  struct Check {
    Watch<std::optional<SignInStatus>> result;
  };

  ClaudeProbeDeps deps_;
  mutable std::mutex mutex_;  // cached command, checked time, version
  std::optional<ClaudeLocation> cached_;
  std::optional<std::string> cached_setting_;  // the `claudePath` it was found with
  std::int64_t checked_at_ = 0;
  std::optional<std::pair<std::string, std::optional<std::string>>> version_;
  Watch<bool> searching_{false};
  std::mutex checks_mutex_;
  std::map<std::string, std::shared_ptr<Check>> checks_;
};

Task<std::optional<ClaudeLocation>> find_claude_command_cached(std::shared_ptr<ClaudeProbeState> state, bool force);
// The program for the `claudePath` of a read of the models settings already
// made (a run's, so that it takes its program from the read its profile
// came from): the cached one when it was found with that setting, else a
// search with it (kept for later), without reading the settings again.
Task<std::optional<ClaudeLocation>> find_claude_command_for(std::shared_ptr<ClaudeProbeState> state,
                                                            std::optional<std::string> setting);
// Starts, on `ex` and without waiting for them, the two searches that make
// the first turn fast: the cached search for the program and the login
// shell's PATH (kept for the environment of every run).
void start_claude_warm_ups(boost::asio::any_io_executor ex, std::shared_ptr<ClaudeProbeState> state);
Task<std::optional<std::string>> claude_version(std::weak_ptr<ClaudeProbeState> state);
// The profile "claude" of the list, else the built-in usual login.
ClaudeProfile claude_login_profile(const ClaudeProbeState& state);
Task<AccountSignIn> shared_sign_in_check(std::shared_ptr<ClaudeProbeState> state, std::optional<std::string> claude_path,
                                         ClaudeProfile profile);
Task<bool> sign_out_claude_login(std::shared_ptr<ClaudeProbeState> state, ClaudeProfile profile);
// The status object screens get: found, path, how, version, signedIn,
// account, subscription, authMethod, error, warnings, claudePath,
// checkedAt, install. The warnings name the settings of `folder` (an
// absolute path that can name a file, common/files.hpp can_name_a_file)
// that outrank the app's.
Task<Json> read_claude_auth_status(std::shared_ptr<ClaudeProbeState> state, std::optional<std::string> folder, bool force);

// The JSON object that starts at the first "{" and runs to the end.
std::optional<Json> json_object_in_output(std::string_view text);
std::vector<std::string> claude_auth_env_names(const Json& object);
std::string claude_settings_path(const std::map<std::string, std::string>& env);
std::vector<std::pair<std::string, Json>> mcp_server_entries(const Json* value);
// The version in `--version` output: the first "1.2.3…" up to white space,
// else the whole output trimmed; nothing when that is empty.
std::optional<std::string> parse_version_text(std::string_view text);

// Profile look-ups for a batch of session views.
using ProfileResolver = std::function<std::optional<ClaudeProfile>(const std::string& space, const std::string& id)>;
using ProfileMemo = std::map<std::string, std::optional<ClaudeProfile>>;
std::optional<ClaudeProfile> memo_profile_lookup(ProfileMemo& memo, const ProfileResolver& resolve,
                                                 const std::optional<std::string>& space, const std::string& id);
std::optional<ClaudeProfile> direct_profile_lookup(const ProfileResolver& resolve,
                                                   const std::optional<std::string>& space, const std::string& id);

}  // namespace ax
