/*
 * Builds the environment map of a `claude` child in layers, where a later assignment replaces an
 * earlier one, so the order of the steps is the order of precedence. PATH is written last and no
 * layer can replace the result, though its spelling is taken from the layers. The other functions
 * check variable names, read entries out of settings JSON and pick a profile's model for an alias.
 */
#include "claude/claude_env.hpp"

#include <re2/re2.h>

#include "claude/claude_finder.hpp"
#include "common/env.hpp"
#include "common/text.hpp"

namespace ax {

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_outside_steering(const std::string& name) {
  // Names ending in an underscore here are prefixes, those with $ are whole names: CLAUDE_CODE_X
  // and CLAUDECODE are dropped, while CLAUDE_CONFIG_DIR stays.
  static const RE2 filter("^(ANTHROPIC_|CLAUDE_CODE_|CLAUDECODE$|ELECTRON_RUN_AS_NODE$)");
  return name != "CLAUDE_CODE_GIT_BASH_PATH" && RE2::PartialMatch(name, filter);
}

}  // namespace

// ASCII only, with no digit in front: "_A1" passes, "1A", "A-B" and "A=B" do not.
bool is_env_var_name(std::string_view text) {
  if (text.empty()) return false;
  if (text[0] != '_' && !is_ascii_letter(text[0])) return false;
  for (char c : text.substr(1))
    if (c != '_' && !is_ascii_letter(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

std::optional<std::string> alias_model_for(const ClaudeProfile& profile, std::string_view alias) {
  const std::string* m = nullptr;
  if (alias == "opus")
    m = &profile.opus_model;
  else if (alias == "sonnet")
    m = &profile.sonnet_model;
  else if (alias == "haiku")
    m = &profile.haiku_model;
  if (m == nullptr || m->empty()) return std::nullopt;
  return *m;
}

std::vector<std::pair<std::string, std::string>> claude_env_entries(const Json& object) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!object.is_object()) return out;
  for (const auto& [name, value] : object.items())
    if (is_env_var_name(name) && value.is_string()) out.emplace_back(name, value.get<std::string>());
  return out;
}

RunDefaults read_run_defaults(const Json* value) {
  return value == nullptr ? RunDefaults{} : agent_choice_over(*value, RunDefaults{});
}

Task<ChildEnv> build_claude_child_env(std::string claude_path, ClaudeEnvInputs inputs, ClaudeProfile profile) {
  // Kept apart from `env`, because the PATH step below reads the host's own PATH and HOME even
  // when a layer has replaced them.
  std::map<std::string, std::string> host;
  if (inputs.host_env)
    host = std::move(*inputs.host_env);
  else
    host = read_host_env();
  ChildEnv env;
  for (const auto& [name, value] : host)
    if (!is_outside_steering(name)) env[name] = value;

  if (!profile.base_url.empty()) {
    env["ANTHROPIC_BASE_URL"] = profile.base_url;
    if (inputs.read_profile_key) {
      auto key = co_await inputs.read_profile_key(profile.id);
      // A missing or empty key sets no variable at all.
      if (key && !key->empty()) env[profile.auth_env.empty() ? "ANTHROPIC_AUTH_TOKEN" : profile.auth_env] = *key;
    }
    if (!profile.model.empty()) env["ANTHROPIC_MODEL"] = profile.model;
    const std::pair<const char*, const char*> aliases[] = {{"opus", "ANTHROPIC_DEFAULT_OPUS_MODEL"},
                                                           {"sonnet", "ANTHROPIC_DEFAULT_SONNET_MODEL"},
                                                           {"haiku", "ANTHROPIC_DEFAULT_HAIKU_MODEL"}};
    for (const auto& [alias, var] : aliases) {
      auto m = alias_model_for(profile, alias);
      // With opus_model "a", model "b" and the other two empty, opus gets "a" while sonnet and
      // haiku get "b". With neither set, the variable is not written here.
      if (!m && !profile.model.empty()) m = profile.model;
      if (m) env[var] = *m;
    }
  } else if (!profile.config_dir.empty()) {
    env["CLAUDE_CONFIG_DIR"] = profile.config_dir;
  }

  for (const auto& [name, value] : inputs.claude_env) env[name] = value;
  // Names are checked here because, unlike claude_env, the profile's entries have not been through
  // claude_env_entries.
  for (const auto& [name, value] : profile.env)
    if (is_env_var_name(name)) env[name] = value;

  // An existing spelling such as "Path" is reused, so that the child does not get two variables
  // differing only in case.
  std::string path_name = "PATH";
  for (const auto& [name, value] : env)
    if (equals_ascii_ci(name, "PATH")) {
      path_name = name;
      break;
    }
  std::string base;
  for (const auto& [name, value] : host)
    if (equals_ascii_ci(name, "PATH")) {
      base = value;
      break;
    }
  std::optional<std::string> login;
  if (inputs.login_path)
    login = std::move(*inputs.login_path);
  else
    login = co_await login_shell_path();
  auto home_it = host.find("HOME");
  std::string home = home_it != host.end() && !home_it->second.empty() ? home_it->second : home_dir_or_root();
  env[path_name] = claude_child_path(claude_path, login, base, home);
  co_return env;
}

}  // namespace ax
