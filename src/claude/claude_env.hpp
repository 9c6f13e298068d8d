// The complete environment of every `claude` process the host starts.
//
// `build_claude_child_env` starts from the host's own environment without
// the variables that would steer `claude` from outside (ANTHROPIC_*,
// CLAUDE_CODE_* but CLAUDE_CODE_GIT_BASH_PATH, CLAUDECODE,
// ELECTRON_RUN_AS_NODE), adds what the model profile implies (an endpoint,
// its key and model names, or an account's configuration folder), then the
// models settings' `claudeEnv`, the profile's own `env`, and finally a PATH
// that holds the program's folder, the login shell's PATH, the host's PATH
// and the usual folders. Whoever starts the process clears the inherited
// environment and sets exactly this map.
//
// Thread safety: free functions; the inputs are copied.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "claude/claude_profile.hpp"
#include "common/blocking.hpp"
#include "common/agent_choice.hpp"
#include "common/json.hpp"

namespace ax {

using ChildEnv = std::map<std::string, std::string>;

// What the environment is built from, beside the profile.
struct ClaudeEnvInputs {
  // The models settings' `claudeEnv` (already filtered by claude_env_entries).
  std::map<std::string, std::string> claude_env;
  // Reads the stored key of a profile id from the key store; nothing when
  // there is none. Absent: no key store, so no credential variable.
  std::function<Task<std::optional<std::string>>(std::string)> read_profile_key;
  // The host's environment; absent: read_host_env() at the call.
  std::optional<std::map<std::string, std::string>> host_env;
  // The login shell's PATH; absent: login_shell_path() at the call.
  std::optional<std::optional<std::string>> login_path;
};

Task<ChildEnv> build_claude_child_env(std::string claude_path, ClaudeEnvInputs inputs, ClaudeProfile profile);

bool is_env_var_name(std::string_view text);

// "opus", "sonnet", "haiku" name the profile's matching model; anything
// else, or an empty entry, gives nothing.
std::optional<std::string> alias_model_for(const ClaudeProfile& profile, std::string_view alias);

// The (name, text) entries of a JSON object whose name is a usable variable
// name and whose value is a string, in the object's order.
std::vector<std::pair<std::string, std::string>> claude_env_entries(const Json& object);

// The model settings' defaults of a run (`defaults` in models.json).
using RunDefaults = AgentChoice;
RunDefaults read_run_defaults(const Json* value);

}  // namespace ax
