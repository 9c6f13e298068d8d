#include "claude/claude_probe.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <re2/re2.h>

#include "common/command.hpp"
#include "common/env.hpp"
#include "common/files.hpp"
#include "common/gather.hpp"
#include "common/json_file.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"

namespace ax {

namespace fs = std::filesystem;

namespace {

std::string env_value(const std::map<std::string, std::string>& env, const std::string& name) {
  auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

// Claude Code's own configuration folder for an environment.
std::string claude_config_dir(const std::map<std::string, std::string>& env) {
  std::string dir = env_value(env, "CLAUDE_CONFIG_DIR");
  if (!dir.empty()) return dir;
  std::string home = env_value(env, "HOME");
  if (home.empty()) home = home_dir_or_root();
  return (fs::path(home) / ".claude").string();
}

std::string first_line(std::string_view text) {
  text = trim_unicode(text);
  auto nl = text.find('\n');
  return std::string(trim_unicode(text.substr(0, nl)));
}

std::optional<std::string> text_member(const Json& object, std::string_view key) {
  const Json* v = json_member(object, key);
  return v && v->is_string() ? std::optional(v->get<std::string>()) : std::nullopt;
}

bool folder_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Json opt_json(const std::optional<std::string>& v) { return json_or_null(v); }

// The warnings about one Claude Code settings file.
void settings_file_warnings(const fs::path& path, std::vector<std::string>& warnings) {
  auto parsed = read_json_file_within(path, kToolFileBound);
  if (!parsed && parsed.error().code == "too_large") warnings.push_back(parsed.error().message);
  if (!parsed && parsed.error().code == "bad_json") warnings.push_back(path.string() + " is not valid JSON.");
  if (!parsed || !*parsed) return;
  const Json* env = (*parsed)->is_object() ? json_member(**parsed, "env") : nullptr;
  if (env == nullptr || !env->is_object()) return;
  auto names = claude_auth_env_names(*env);
  if (names.empty()) return;
  std::string joined;
  for (std::size_t i = 0; i < names.size(); ++i) joined += (i ? ", " : "") + names[i];
  warnings.push_back(path.string() + " sets " + joined +
                     ": env in a Claude Code settings file outranks the app's, for every model.");
}

void managed_settings_warning(const std::map<std::string, std::string>& env, std::vector<std::string>& warnings) {
  std::string path = env_value(env, "PELORCAST_MANAGED_SETTINGS");
  if (path.empty()) path = "/etc/claude-code/managed-settings.json";
  auto read = read_json_file_within(path, kToolFileBound);
  if (!read && read.error().code == "too_large") warnings.push_back(read.error().message);
  if (!read || !*read) return;
  const Json& parsed = **read;
  std::vector<std::string> keys;
  if (parsed.is_object())
    for (const char* k : {"forceLoginMethod", "forceLoginOrgUUID"})
      if (parsed.contains(k)) keys.push_back(k);
  if (keys.empty()) {
    warnings.push_back(path + " (managed settings) applies to every Claude Code folder on this computer.");
    return;
  }
  std::string joined = keys[0] + (keys.size() > 1 ? ", " + keys[1] : "");
  warnings.push_back(path + " (managed settings) sets " + joined +
                     " for every Claude Code folder on this computer: team accounts can't be separated from it.");
}

Task<SignInStatus> run_sign_in_check(std::shared_ptr<ClaudeProbeState> state, std::optional<std::string> claude_path,
                                     ClaudeProfile profile) {
  std::string program;
  if (claude_path && !claude_path->empty()) {
    program = *claude_path;
  } else if (auto found = co_await find_claude_command_cached(state, false)) {
    program = found->path;
  } else {
    co_return SignInStatus{};
  }
  if (!profile.config_dir.empty() && !folder_exists(profile.config_dir)) co_return SignInStatus{};
  auto env = co_await state->deps().child_env(program, profile);
  auto run = co_await run_with_timeout(state->deps().status_limit, program, arg_list("auth", "status", "--json"), std::move(env));
  auto object = json_object_in_output(run.stdout);
  if (!object) co_return SignInStatus{};
  SignInStatus s;
  const Json* logged = json_member(*object, "loggedIn");
  s.logged_in = logged && logged->is_boolean() && logged->get<bool>();
  s.email = text_member(*object, "email");
  s.subscription_type = text_member(*object, "subscriptionType");
  co_return s;
}

// Waits until no search runs, then takes the search lock.
Task<void> lock_search(Watch<bool>& searching) {
  for (;;) {
    co_await searching.wait_until([](bool busy) { return !busy; });
    if (searching.set_if([](bool busy) { return !busy; }, true)) co_return;
  }
}

}  // namespace

Json account_sign_in_json(const AccountSignIn& a) { return write_json_record(a); }

ClaudeProbeDeps ClaudeProbeDeps::for_host() {
  ClaudeProbeDeps d;
  d.claude_path_setting = []() -> Result<std::optional<std::string>> { return std::nullopt; };
  d.profiles = [] { return std::vector<ClaudeProfile>(); };
  d.has_profile_key = [](std::string) -> Task<bool> { co_return false; };
  d.child_env = [](std::string path, ClaudeProfile profile) -> Task<ChildEnv> {
    co_return co_await build_claude_child_env(std::move(path), ClaudeEnvInputs{}, std::move(profile));
  };
  d.search = [](std::optional<std::string> configured) { return find_claude_command(std::move(configured)); };
  d.host_env = read_host_env();
  return d;
}

ClaudeProbeState::ClaudeProbeState(ClaudeProbeDeps deps) : deps_(std::move(deps)) {}

std::optional<ClaudeLocation> ClaudeProbeState::read_cached_command() const {
  std::lock_guard lock(mutex_);
  return cached_;
}

void ClaudeProbeState::forget_cached_command() {
  std::lock_guard lock(mutex_);
  cached_.reset();
}

std::int64_t ClaudeProbeState::checked_at() const {
  std::lock_guard lock(mutex_);
  return checked_at_;
}

// The cached search; with `given`, for that setting rather than the one the
// models settings read now.
Task<std::optional<ClaudeLocation>> search_claude_command(std::shared_ptr<ClaudeProbeState> state, bool force,
                                                          std::optional<std::optional<std::string>> given) {
  auto usable_cache = [&]() -> std::optional<ClaudeLocation> {
    std::lock_guard lock(state->mutex_);
    if (given && state->cached_setting_ != *given) return std::nullopt;
    if (state->cached_ && is_executable_file(state->cached_->path)) return state->cached_;
    return std::nullopt;
  };
  if (!force)
    if (auto c = usable_cache()) co_return c;
  co_await lock_search(state->searching_);
  if (!force)
    if (auto c = usable_cache()) {
      state->searching_.set(false);
      co_return c;
    }
  std::optional<ClaudeLocation> found;
  std::optional<std::string> setting;
  try {
    // The models settings are a file: read on the blocking pool.
    auto read_setting = [&]() -> Result<std::optional<std::string>> {
      return state->deps_.claude_path_setting ? state->deps_.claude_path_setting() : std::nullopt;
    };
    Result<std::optional<std::string>> configured = std::optional<std::string>();
    if (given) configured = *given;
    else configured = co_await run_blocking(std::move(read_setting));
    // Without the setting no other program is taken in its place, nor kept
    // for later: the next search reads it again.
    if (!configured) {
      state->searching_.set(false);
      co_return std::nullopt;
    }
    setting = *configured;
    found = co_await state->deps_.search(*configured);
  } catch (...) {
    found.reset();
  }
  {
    std::lock_guard lock(state->mutex_);
    state->cached_ = found;
    state->cached_setting_ = setting;
    state->checked_at_ = now_ms();
  }
  state->searching_.set(false);
  co_return found;
}

Task<std::optional<ClaudeLocation>> find_claude_command_cached(std::shared_ptr<ClaudeProbeState> state, bool force) {
  co_return co_await search_claude_command(std::move(state), force, std::nullopt);
}

Task<std::optional<ClaudeLocation>> find_claude_command_for(std::shared_ptr<ClaudeProbeState> state,
                                                            std::optional<std::string> setting) {
  co_return co_await search_claude_command(std::move(state), false, std::optional(std::move(setting)));
}

void start_claude_warm_ups(boost::asio::any_io_executor ex, std::shared_ptr<ClaudeProbeState> state) {
  auto search = [state]() -> Task<void> { (void)co_await find_claude_command_cached(state, false); };
  boost::asio::co_spawn(ex, std::move(search), boost::asio::detached);
  auto login_path = []() -> Task<void> { (void)co_await login_shell_path(); };
  boost::asio::co_spawn(ex, std::move(login_path), boost::asio::detached);
}

Task<std::optional<std::string>> claude_version(std::weak_ptr<ClaudeProbeState> weak) {
  auto state = weak.lock();
  if (!state) co_return std::nullopt;
  auto found = co_await find_claude_command_cached(state, false);
  if (!found) co_return std::nullopt;
  {
    std::lock_guard lock(state->mutex_);
    if (state->version_ && state->version_->first == found->path) co_return state->version_->second;
  }
  auto login_job = [&] { return claude_login_profile(*state); };
  ClaudeProfile login = co_await run_blocking(std::move(login_job));
  auto env = co_await state->deps_.child_env(found->path, std::move(login));
  auto run = co_await run_with_timeout(state->deps_.version_limit, found->path, arg_list("--version"), std::move(env));
  std::optional<std::string> version = run.ok ? parse_version_text(run.stdout) : std::nullopt;
  std::lock_guard lock(state->mutex_);
  state->version_ = std::pair(found->path, version);
  co_return version;
}

ClaudeProfile claude_login_profile(const ClaudeProbeState& state) {
  if (state.deps().profiles)
    for (auto& p : state.deps().profiles())
      if (p.id == "claude") return p;
  return usual_login_profile();
}

Task<AccountSignIn> shared_sign_in_check(std::shared_ptr<ClaudeProbeState> state, std::optional<std::string> claude_path,
                                         ClaudeProfile profile) {
  std::string key = claude_path.value_or("") + "|" + profile.config_dir;
  std::shared_ptr<ClaudeProbeState::Check> check;
  bool drive = false;
  {
    std::lock_guard lock(state->checks_mutex_);
    auto it = state->checks_.find(key);
    if (it != state->checks_.end()) {
      check = it->second;
    } else {
      check = std::make_shared<ClaudeProbeState::Check>();
      state->checks_.emplace(key, check);
      drive = true;
    }
  }
  if (drive) {
    // The joined callers wait for this result: it is always set, and the
    // entry always leaves the map, whatever the run did.
    SignInStatus status;
    try {
      status = co_await run_sign_in_check(state, claude_path, profile);
    } catch (...) {
      status = SignInStatus{};
    }
    {
      std::lock_guard lock(state->checks_mutex_);
      auto it = state->checks_.find(key);
      if (it != state->checks_.end() && it->second == check) state->checks_.erase(it);
    }
    check->result.set(status);
  } else {
    co_await check->result.wait_until([](const std::optional<SignInStatus>& s) { return s.has_value(); });
  }
  SignInStatus status = check->result.get().value_or(SignInStatus{});
  co_return AccountSignIn{profile.id, profile.label, profile.config_dir, status.email, status.subscription_type,
                          status.logged_in};
}

Task<bool> sign_out_claude_login(std::shared_ptr<ClaudeProbeState> state, ClaudeProfile profile) {
  auto found = co_await find_claude_command_cached(state, false);
  if (!found) co_return false;
  if (!profile.base_url.empty() || profile.config_dir.empty()) co_return false;
  auto env = co_await state->deps_.child_env(found->path, profile);
  auto run = co_await run_with_timeout(state->deps_.status_limit, found->path, arg_list("auth", "logout"), std::move(env));
  {
    std::lock_guard lock(state->checks_mutex_);
    state->checks_.clear();
  }
  co_return run.ok;
}

Task<Json> read_claude_auth_status(std::shared_ptr<ClaudeProbeState> state, std::optional<std::string> folder, bool force) {
  const auto& deps = state->deps();
  auto found = co_await find_claude_command_cached(state, force);
  // What is read from files (the models settings, Claude Code's settings
  // files, the managed settings) is read on the blocking pool.
  auto setting_job = [&]() -> Result<std::optional<std::string>> {
    return deps.claude_path_setting ? deps.claude_path_setting() : std::nullopt;
  };
  Result<std::optional<std::string>> setting = co_await run_blocking(std::move(setting_job));
  std::optional<std::string> claude_path = setting ? *setting : std::nullopt;
  if (claude_path && claude_path->empty()) claude_path.reset();

  std::optional<std::string> version, error, account, subscription, auth_method;
  bool signed_in = false, record_read = false;
  std::vector<std::string> warnings;
  if (!found) {
    if (!setting) error = setting.error().message;
    else if (claude_path) error = *claude_path + " is not an executable claude.";
  } else {
    auto login_job = [&] { return claude_login_profile(*state); };
    ClaudeProfile login = co_await run_blocking(std::move(login_job));
    auto env = co_await deps.child_env(found->path, std::move(login));
    std::vector<Task<RunOutcome>> runs;
    runs.push_back(run_with_timeout(deps.version_limit, found->path, arg_list("--version"), env));
    runs.push_back(run_with_timeout(deps.status_limit, found->path, arg_list("auth", "status", "--json"), env));
    auto outcomes = co_await gather(std::move(runs));
    const RunOutcome& v = outcomes[0];
    const RunOutcome& s = outcomes[1];
    if (v.ok)
      version = parse_version_text(v.stdout);
    else
      error = "claude --version failed: " + first_line(v.message);
    if (auto object = json_object_in_output(s.stdout)) {
      record_read = true;
      const Json* logged = json_member(*object, "loggedIn");
      signed_in = logged && logged->is_boolean() && logged->get<bool>();
      account = text_member(*object, "email");
      subscription = text_member(*object, "subscriptionType");
      auth_method = text_member(*object, "authMethod");
    } else if (!error) {
      std::string why = first_line(s.message);
      if (why.empty()) why = first_line(s.stdout);
      error = std::string(trim_unicode("cannot read claude auth status: " + why));
    }
  }

  auto files_job = [&] {
    settings_file_warnings(fs::path(claude_config_dir(deps.host_env)) / "settings.json", warnings);
    if (folder && folder->starts_with("/") && can_name_a_file(*folder)) {
      settings_file_warnings(fs::path(*folder) / ".claude" / "settings.json", warnings);
      settings_file_warnings(fs::path(*folder) / ".claude" / "settings.local.json", warnings);
    }
    return deps.profiles && deps.has_profile_key ? deps.profiles() : std::vector<ClaudeProfile>();
  };
  std::vector<ClaudeProfile> profiles = co_await run_blocking(std::move(files_job));
  for (const auto& p : profiles) {
    if (p.base_url.empty()) continue;
    if (!co_await deps.has_profile_key(p.id)) warnings.push_back("\"" + p.label + "\" has no API key yet.");
  }
  auto managed_job = [&] { managed_settings_warning(deps.host_env, warnings); };
  co_await run_blocking(std::move(managed_job));
  if (found && !record_read && (!error || error->find("--version") == std::string::npos))
    warnings.push_back("This Claude Code has no `auth status --json`: update Claude Code.");
  if (record_read && auth_method) {
    std::string method = to_lower_unicode(*auth_method);
    if (method.find("console") != std::string::npos || method.find("api") != std::string::npos)
      warnings.push_back(
          "This is a Claude Console (API) login: those are not kept apart by folders — use a custom model with an "
          "API key for pay-per-use.");
  }

  Json j = Json::object();
  j["found"] = found.has_value();
  j["path"] = found ? Json(found->path) : Json(nullptr);
  j["how"] = found ? Json(found->how) : Json(nullptr);
  j["version"] = opt_json(version);
  j["signedIn"] = signed_in;
  j["account"] = opt_json(account);
  j["subscription"] = opt_json(subscription);
  j["authMethod"] = opt_json(auth_method);
  j["error"] = opt_json(error);
  j["warnings"] = warnings;
  j["claudePath"] = opt_json(claude_path);
  j["checkedAt"] = state->checked_at();
  Json install = Json::object();
  install["url"] = "https://docs.anthropic.com/en/docs/claude-code/setup";
  install["npm"] = "npm i -g @anthropic-ai/claude-code";
  j["install"] = std::move(install);
  co_return j;
}

std::optional<Json> json_object_in_output(std::string_view text) {
  auto brace = text.find('{');
  if (brace == std::string_view::npos) return std::nullopt;
  auto parsed = parse_lenient(text.substr(brace));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed;
}

std::vector<std::string> claude_auth_env_names(const Json& object) {
  std::vector<std::string> names;
  if (!object.is_object()) return names;
  for (auto it = object.begin(); it != object.end(); ++it)
    if (it.key().starts_with("ANTHROPIC_") || it.key() == "CLAUDE_CODE_OAUTH_TOKEN") names.push_back(it.key());
  return names;
}

std::string claude_settings_path(const std::map<std::string, std::string>& env) {
  return (fs::path(claude_config_dir(env)) / "settings.json").string();
}

std::vector<std::pair<std::string, Json>> mcp_server_entries(const Json* value) {
  std::vector<std::pair<std::string, Json>> out;
  if (value == nullptr || !value->is_object()) return out;
  const Json* servers = json_member(*value, "mcpServers");
  if (servers == nullptr || !servers->is_object()) return out;
  for (auto it = servers->begin(); it != servers->end(); ++it)
    if (it.value().is_object()) out.emplace_back(it.key(), it.value());
  return out;
}

std::optional<std::string> parse_version_text(std::string_view text) {
  static const RE2 pattern(R"((\d+\.\d+\.\d+\S*))");
  std::string found;
  if (RE2::PartialMatch(text, pattern, &found)) return found;
  std::string whole(trim_unicode(text));
  if (whole.empty()) return std::nullopt;
  return whole;
}

std::optional<ClaudeProfile> memo_profile_lookup(ProfileMemo& memo, const ProfileResolver& resolve,
                                                 const std::optional<std::string>& space, const std::string& id) {
  std::string key = space.value_or("personal") + "|" + id;
  if (auto it = memo.find(key); it != memo.end()) return it->second;
  auto profile = resolve(space.value_or("personal"), id);
  memo.emplace(key, profile);
  return profile;
}

std::optional<ClaudeProfile> direct_profile_lookup(const ProfileResolver& resolve,
                                                   const std::optional<std::string>& space, const std::string& id) {
  return resolve(space.value_or("personal"), id);
}

}  // namespace ax
