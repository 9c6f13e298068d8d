// The fields of a model profile that starting and diagnosing `claude` read.
// The models settings own the full profile; they hand the runner this view
// (an empty field counts as absent everywhere it is read).
//
// Thread safety: a plain value.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace ax {

struct ClaudeProfile {
  std::string id = "claude";
  std::string label = "Usual login";
  std::string base_url;     // an Anthropic-compatible endpoint, or empty
  std::string model;        // ANTHROPIC_MODEL for such an endpoint, or empty
  std::string auth_env;     // "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN" or empty
  std::string config_dir;   // a Claude account's own configuration folder, or empty
  std::string opus_model, sonnet_model, haiku_model;  // the `models` record
  std::map<std::string, std::string> env;            // the profile's own variables
};

// The built-in profile of the person's usual `claude` login.
inline ClaudeProfile usual_login_profile() { return ClaudeProfile{}; }

}  // namespace ax
