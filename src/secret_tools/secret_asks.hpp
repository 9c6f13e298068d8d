// What the secret tools send to the person's app for a session: the secret
// calls (`secret_check`, `secret_use`, `secret_log`) answered by this
// host's vault when the host has one behind its tools, else asked of the
// screens that follow the session; the values a `secret_use` answer hands
// out, and the masker built from them.
//
// Thread safety: a context is a copy per tool call; the background
// `secret_log` task keeps its own copy.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/blocking.hpp"
#include "common/json.hpp"
#include "secrets/secret_masker.hpp"
#include "secrets/secret_placeholders.hpp"

namespace ax {

class SessionRun;
struct HostToolServices;

inline constexpr std::uint64_t kSecretAskMs = 15000;
inline constexpr std::uint64_t kSecretLogAskMs = 5000;

// One secret as the app hands it out for one use.
struct SecretGrant {
  std::string name;
  std::string value;  // never shown, logged or sent back
  std::vector<std::string> domains;
};

// What one secret tool call holds of its session.
struct SecretToolContext {
  std::shared_ptr<SessionRun> run;
  std::string computer;
  // The vault's answer to the run's secret calls; none: the screens are asked.
  std::function<Task<std::expected<Json, std::string>>(std::string, Json, std::shared_ptr<SessionRun>)> secret_calls;
  std::optional<std::uint64_t> ask_limit_cap_ms;
};

SecretToolContext secret_tool_context(const HostToolServices& services, std::shared_ptr<SessionRun> run,
                                      std::string computer);

// The answer (any JSON), or the refusal sentence or no-answer text.
Task<std::expected<Json, std::string>> ask_secret_call(const SecretToolContext& context, std::string op, Json args,
                                                       std::uint64_t limit_ms);

// `secret_use` with `args`: the grants in the answer's order (an answer
// without `secrets` gives none), or the ask's failure text.
Task<std::expected<std::vector<SecretGrant>, std::string>> fetch_secret_values(const SecretToolContext& context,
                                                                              Json args);

// A refused or declined use, told to the app in the background
// (`secret_log`, 5 s, its answer dropped); returns at once.
void log_secret_use(const SecretToolContext& context, const std::vector<std::string>& names, std::string tool,
                    std::string detail, std::string why);

SecretMasker grants_masker(const std::vector<SecretGrant>& grants);
std::vector<SecretDestination> grants_destinations(const std::vector<SecretGrant>& grants);

Json strings_to_json_array(const std::vector<std::string>& texts);

}  // namespace ax
