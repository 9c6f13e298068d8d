// The model profile of a run: which profile a session's run uses, and what
// that means for its `claude` child (program, environment, model, effort,
// permission mode, configuration folder). The session routes call
// `prepare_run_model` after the request's space is known and hand its
// result on to the run preparation, or answer its error unchanged.
//
// Thread safety: the coroutines may run on any executor; the file reads
// go through the blocking pool.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "claude/claude_env.hpp"
#include "claude/claude_probe.hpp"
#include "common/answer.hpp"
#include "common/blocking.hpp"
#include "common/json.hpp"
#include "models/model_profiles.hpp"
#include "models/run_profile.hpp"

namespace ax {

// What every run's model part is worked out from.
struct RunModelDeps {
  ModelsStore models;
  std::shared_ptr<ClaudeProbeState> probe;
};

// The model part of a run request.
struct RunModel {
  ModelProfile profile;
  AgentChoice choice;  // profile, model, effort, permission mode as chosen
  std::string claude_path;
  ChildEnv env;  // CLAUDE_CONFIG_DIR, when set, is the run's configuration folder
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::string permission_mode;
  ModelsFile read;  // the one read of models.json all of the above came from
};

// "low" "medium" "high" "xhigh" "max", else nothing.
std::optional<std::string> check_effort_level(const std::string& effort);

// The inline custom profile of "agentProfile" with its key "agentSecret",
// or nothing when the base URL is not http(s) or the secret is empty.
std::optional<ModelProfile> read_inline_profile(const Json& agent_profile, const Json& agent_secret);
// The same profile without its key, or nothing when the base URL is not
// http(s).
std::optional<ModelProfile> read_inline_profile_fields(const Json& agent_profile);

// The profile a run of `agent` takes ("agentProfile" inline, else the
// stored profile that `prepare_run_model` settles on in the space), without
// its key or the program; nothing where `prepare_run_model` refuses, but
// its "not_read" and "not_saved" as they are (a file that did not read, a
// team's first account whose entry was not kept).
// The choices are read where they are (a request's body, often), not
// copied, and must stay until the task ends.
Task<Result<std::optional<ModelProfile>>> choose_run_profile(ModelsStore models, const Json& agent,
                                                             const Json& agent_profile, std::optional<SpaceTeam> space);

// The configuration folder a run of the profile keeps Claude Code's
// transcripts in: `run_config_folder` of the environment the runner builds
// for it (an account's own folder; for a custom endpoint none of the
// profile's, so the host's CLAUDE_CONFIG_DIR or ~/.claude; `claudeEnv` and
// the profile's `env` may set it too). Reads models.json: "not_read" when
// it could not be read.
Task<Result<std::filesystem::path>> profile_run_config_folder(ModelsStore models, ModelProfile profile);

// Errors (409): "no_profile", "no_key", "not_in_space", "claude_not_found"
// with their sentences; 400 "unknown_profile" (kUnknownProfileText) for a
// choice that names a profile this computer does not have in the space;
// 500 "not_read" when models.json or the accounts file does not read, and
// 500 "not_saved" ("The team's account entry could not be saved: …") for a
// run on a team's first account whose entry the accounts file did not
// keep, so that no run uses a folder no record holds. With `read`, from
// that read of models.json (a run chosen again on the way) instead of a
// new one. The choices are read where they are, as above.
Task<std::expected<RunModel, ApiError>> prepare_run_model(RunModelDeps deps, const Json& agent,
                                                          const Json& agent_profile, const Json& agent_secret,
                                                          std::optional<SpaceTeam> space,
                                                          std::optional<ModelsFile> read = std::nullopt);

// 500 "not_saved" ("The team's account entry could not be saved: …") for
// a run on `profile` when it is the team's first account whose entry the
// accounts file did not keep (SpaceFiles::first_not_kept); nothing
// otherwise. A start refused so keeps nothing.
std::optional<ApiError> unkept_account_refusal(const SpaceFiles& files, const std::string& profile);

// Stores the choice as the default of the space ("personal" without one)
// under models.json's lock; update_models_file's refusal when it was not
// kept ("not_read", "write_failed").
Status remember_space_agent_choice(const ModelsStore& models, const AgentChoice& choice,
                                 const std::optional<SpaceTeam>& space);

// CLAUDE_CONFIG_DIR of the run's environment when set and not empty, else
// ~/.claude.
std::filesystem::path run_config_folder(const ChildEnv& env);

}  // namespace ax
