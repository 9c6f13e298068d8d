// Which model profile a `claude` run uses, with which model, effort and
// permission mode, and what the runner needs of that profile.
//
// Each call given only the store reads `models.json` afresh
// (load_models_file) and asks the store's Claude account lister for the
// space's logins; nothing is kept between calls. A missing file gives the
// defaults, unknown ids fall back, values outside the offered lists are
// replaced; a file whose read did not finish fails the call ("not_read",
// model_profiles.hpp): nothing is chosen in its place. What a start
// decides (its choice, the identity its record keeps, the profile,
// `claudeEnv` and `claudePath` of its run) comes from one read
// (read_space_files, or a ModelsFile read once) handed to the functions
// that take one.
//
// The run's environment itself is built by the runner's
// build_claude_child_env (claude/claude_env.hpp) from to_claude_profile and
// claude_env_inputs below.
//
// Thread safety: the functions marked "blocks" read the file (and may read
// the accounts); call them from the blocking pool. The others are pure.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "claude/claude_env.hpp"
#include "claude/claude_profile.hpp"
#include "common/blocking.hpp"
#include "common/json.hpp"
#include "models/model_profiles.hpp"

namespace ax {

// Blocks. The profiles usable in a space, in order: the space's Claude
// account profiles (for the personal space the first is the stored "claude"
// entry under the account's id and label), then the custom profiles whose
// `spaces` name the space. Every login profile takes the model of the
// stored "claude" entry when it has one. Never empty.
Result<std::vector<ModelProfile>> space_profiles(const ModelsStore& store, const std::optional<SpaceTeam>& space);
// Blocks. space_profiles for what a screen is shown: while models.json
// cannot be read, from what was last read whole of it (show_models_file).
std::vector<ModelProfile> shown_space_profiles(const ModelsStore& store, const std::optional<SpaceTeam>& space);
// models.json and the space's profiles as one read of each gave them.
struct SpaceFiles {
  ModelsFile file;
  std::vector<ModelProfile> profiles;
  // The team's first account while the accounts file did not keep its
  // entry (ListedAccounts::first_not_kept): its id and why. It is listed,
  // but nothing is started or kept for it.
  struct Unkept {
    std::string account;
    Error why;
  };
  std::optional<Unkept> first_not_kept;
};
// Blocks. One read of models.json and of the space's accounts, for a
// choice and everything a run takes of it; "not_read" when either did not
// read whole.
Result<SpaceFiles> read_space_files(const ModelsStore& store, const std::optional<SpaceTeam>& space);
// Blocks. The same over a read of models.json already made (the accounts
// are read).
Result<SpaceFiles> space_files_of(const ModelsStore& store, ModelsFile file, const std::optional<SpaceTeam>& space);
// The profile of the files with the id after accountMap, or none.
std::optional<ModelProfile> profile_in(const SpaceFiles& files, const std::string& id);
// Pure core of space_profiles.
std::vector<ModelProfile> space_profiles_from(const ModelsFile& file, std::vector<ModelProfile> accounts,
                                              const std::optional<SpaceTeam>& space);

// The refusal of a run or a question to the fast model whose choice names
// a profile this computer does not have in the request's space.
inline constexpr std::string_view kUnknownProfileText = "That model is not set up on this computer.";

// `accountMap`'s value for the id, else the id.
std::string resolve_profile_id(const ModelsFile& file, const std::string& id);

// Blocks. The profile of space_profiles with the id after accountMap, or none.
Result<std::optional<ModelProfile>> find_profile(const ModelsStore& store, const std::string& id,
                                                 const std::optional<SpaceTeam>& space);
// Blocks. find_profile for what a screen is shown, from show_models_file.
std::optional<ModelProfile> shown_profile(const ModelsStore& store, const std::string& id,
                                          const std::optional<SpaceTeam>& space);
// find_profile on a file already read, for a screen (the accounts are
// still asked, and taken as last read whole when their file does not read).
std::optional<ModelProfile> find_profile_in(const ModelsFile& file, const ModelsStore& store, const std::string& id,
                                            const std::optional<SpaceTeam>& space);

// Blocks. The default choice of a space: its `spaceDefaults` entry, else
// `defaults`, settled against the space's profiles. When the stored profile
// is not usable there, the first login profile that is in `signed_in`
// (when given), else the first login profile, else the first profile.
Result<AgentChoice> default_choice(const ModelsStore& store, const std::optional<SpaceTeam>& space,
                                   const std::optional<std::set<std::string>>& signed_in = std::nullopt);
// Blocks. default_choice for what a screen is shown, from show_models_file.
AgentChoice shown_default_choice(const ModelsStore& store, const std::optional<SpaceTeam>& space,
                                 const std::optional<std::set<std::string>>& signed_in = std::nullopt);
// Pure core of default_choice.
AgentChoice default_choice_from(const ModelsFile& file, const std::vector<ModelProfile>& profiles,
                                const std::optional<SpaceTeam>& space,
                                const std::optional<std::set<std::string>>& signed_in);

// A valid choice from a request (any of `profile`, `model`, `effort`,
// `permissionMode`; only strings count), the profiles to choose from and a
// fallback. An empty list settles on the built-in profile.
AgentChoice settle_choice(const Json& request, const std::vector<ModelProfile>& profiles,
                          const AgentChoice& fallback);

// "default", "opus", "sonnet", "haiku", "fable" for a login profile;
// "default" and each alias a custom profile sets (non-empty) for a custom one.
std::vector<std::string> model_choices(const ModelProfile& profile);
const std::vector<std::string>& effort_choices();    // default low medium high xhigh max
const std::vector<std::string>& permission_modes();  // bypassPermissions acceptEdits plan default dontAsk auto

// The model a run is given for the chosen name, or none (Claude Code's own
// choice): "default" or "" gives the profile's model; a login profile passes
// the name; a custom profile passes its alias for opus/sonnet/haiku when
// set, else its model.
std::optional<std::string> run_model_argument(const ModelProfile& profile, std::string_view name);

// The runner's view of a profile (absent fields become empty).
ClaudeProfile to_claude_profile(const ModelProfile& profile);

// Blocks. What build_claude_child_env needs beside the profile: the
// `claudeEnv` of models.json and a reader of a custom profile's stored key
// from the model key store (an unreadable key file reads as no key).
Result<ClaudeEnvInputs> claude_env_inputs(const ModelsStore& store);
// The same from a read of the file already made.
ClaudeEnvInputs claude_env_inputs_from(const ModelsFile& file, const KeyStore& keys);

// Blocks. The `claudePath` setting, when set.
Result<std::optional<std::string>> claude_path_setting(const ModelsStore& store);

}  // namespace ax
