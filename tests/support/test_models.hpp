// models.json of a data folder for runs of the real `claude` against the
// stand-in Messages API (support/fake_messages_api.hpp). Include it only
// where ax_models is linked.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include "common/json.hpp"
#include "models/key_store.hpp"
#include "support/test_support.hpp"

namespace ax::test {

inline std::filesystem::path real_claude_program() { return npm_bin() / "claude"; }

// models.json of a test data folder: the custom profile "local" on the
// stand-in API (its key in model-keys.json), the real `claude` (or
// `program`), and the test-only variables in `claudeEnv`: root may use
// bypassPermissions in a sandbox, and a refused key is not retried for
// minutes.
inline void write_test_models(const std::filesystem::path& data_dir, const std::string& api_url,
                              const std::filesystem::path& program = real_claude_program()) {
  Json models = Json::object();
  models["profiles"] = Json::array({Json{{"id", "local"},
                                         {"label", "Local model"},
                                         {"baseUrl", api_url},
                                         {"authEnv", "ANTHROPIC_API_KEY"},
                                         {"spaces", Json::array({"personal"})}}});
  models["claudePath"] = program.string();
  models["claudeEnv"] = Json{{"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                             {"IS_SANDBOX", "1"},
                             {"CLAUDE_CODE_MAX_RETRIES", "0"}};
  models["defaults"] = Json{{"profile", "local"}, {"model", "default"}, {"effort", "default"},
                            {"permissionMode", "bypassPermissions"}};
  write_text(data_dir / "models.json", dump_compact(models));
  KeyStore keys = FileKeyStore{data_dir / "model-keys.json"};
  if (!run_task(write_key(keys, "local", "sk-test"))) throw std::runtime_error("no key store");
}

}  // namespace ax::test
