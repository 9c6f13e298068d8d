/*
 * Works out which model profile a run uses and turns it into what the `claude` child is started
 * with. `prepare_run_model` takes an inline profile when the request carries one with its secret;
 * otherwise `pick_stored_profile` settles on a stored one for the space. It then finds the key,
 * locates the program and builds the environment, all from a single `ModelsFile` kept in the
 * result. `choose_run_profile` makes the same stored pick but stops before key and program, so
 * both must go on sharing `pick_stored_profile`. Blocking file reads are handed to `run_blocking`,
 * and refusals come back as values with a code and a sentence.
 */
#include "sessions/run_model.hpp"

#include <algorithm>

#include "common/env.hpp"
#include "common/not_saved.hpp"
#include "common/text.hpp"
#include "models/key_store.hpp"

namespace ax {

namespace {

ApiError conflict(std::string code, std::string message) { return ApiError{std::move(code), std::move(message), 409}; }

// A run whose models.json could not be read is not started.
ApiError not_started(const Error& why) {
  // Keeps the code of the underlying error, so a caller can still tell "not_read" apart, and
  // changes only the sentence and the status.
  return ApiError{why.code, not_read_sentence("The session could not be started", why), 500};
}

std::string in_quotes(const std::string& label) { return "\"" + label + "\""; }

// Reads a member leniently: missing and null both give nothing, a string is taken as it is, and
// another value becomes its compact JSON, so 5 gives "5" and true gives "true". An empty string is
// returned as a value, so a `value_or` default does not replace it.
std::optional<std::string> text_of(const Json& object, std::string_view key) {
  const Json* v = object.is_object() ? json_member(object, key) : nullptr;
  if (!v || v->is_null()) return std::nullopt;
  return v->is_string() ? v->get<std::string>() : dump_compact(*v);
}

// The outcome of a stored pick. With `error` set the other fields are not to be used; with neither
// `error` nor `profile` set, the settled id matched none of the space's profiles, which
// `prepare_run_model` answers as "no_profile".
struct StoredPick {
  std::optional<ModelProfile> profile;
  AgentChoice choice;
  std::optional<ApiError> error;
};

// A models.json that could not be read names no profile: the session is
// refused rather than run on another model. Blocks.
Result<ModelsFile> read_for_run(const ModelsStore& store) {
  auto read = read_models_file(store);
  if (!read) return std::unexpected(read.error());
  return std::move(read->file);
}

// What a run's choice is read from when none was made.
const Json& no_choice() {
  // Static because callers keep a pointer or reference to it; a temporary object would be gone by
  // the time the choice is read.
  static const Json kNone = Json::object();
  return kNone;
}

// Blocks: reads the space's Claude accounts.
StoredPick pick_stored_profile(const ModelsStore& store, const ModelsFile& file, const Json& agent,
                               const std::optional<SpaceTeam>& space) {
  // The order matters: the request's id is resolved first, an explicit but unusable id is refused
  // next, and only then are defaults settled. Settling earlier could replace a model the person
  // named with another one.
  StoredPick pick;
  auto files = space_files_of(store, file, space);
  if (!files) {
    pick.error = to_api_error(files.error(), 500);
    return pick;
  }
  const std::vector<ModelProfile>& profiles = files->profiles;
  // The request is read where it is (often a whole body); copied only to
  // name a profile by the id it resolves to.
  const Json* request = agent.is_object() ? &agent : &no_choice();
  // Declared outside the `if` because `request` may point at it until the choice is settled
  // further down.
  Json resolved;
  if (auto it = request->find("profile"); it != request->end() && it->is_string()) {
    std::string id = resolve_profile_id(file, it->get<std::string>());
    // An id that resolves to itself needs no copy. The copy keeps the request's other members, so
    // its model, effort and permission mode still count under the resolved id.
    if (id != it->get_ref<const std::string&>()) {
      resolved = *request;
      resolved["profile"] = std::move(id);
      request = &resolved;
    }
  }
  // The first lookup only checks the type, since asking the JSON library for a string throws when
  // the member holds another type. A "profile" of 7 or null therefore counts as no choice and goes
  // on to the defaults.
  std::string wanted = request->value("profile", Json("")).is_string() ? request->value("profile", std::string()) : "";
  bool usable = std::any_of(profiles.begin(), profiles.end(), [&](const ModelProfile& p) { return p.id == wanted; });
  if (!usable && !wanted.empty()) {
    // Searches the custom profiles of models.json itself, not just those offered in this space, to
    // tell "exists but not usable here" (409) from "not on this computer" (400). The place named
    // is the space's name, its id when the name is empty, or "Personal" without a space.
    for (const ModelProfile& stored : read_profiles(file.profiles).profiles) {
      if (stored.id != wanted || !stored.is_custom()) continue;
      std::string place = space ? (space->name.empty() ? space->id : space->name) : "Personal";
      pick.error = conflict("not_in_space", in_quotes(stored.label) + " isn't usable in " + place +
                                                ": Settings → You → Custom models → Usable in.");
      return pick;
    }
    // A model this computer does not have is refused, never swapped for the
    // default behind the person's back. The usual login is on every
    // computer: a space that does not offer it settles on its own login.
    if (wanted != builtin_profile().id) {
      pick.error = ApiError{"unknown_profile", std::string(kUnknownProfileText), 400};
      return pick;
    }
  }
  pick.choice = settle_choice(*request, profiles, default_choice_from(file, profiles, space, std::nullopt));
  // Checked on the settled profile rather than the wanted one, because a default can also lead to
  // the account whose entry was not kept.
  if (auto refusal = unkept_account_refusal(*files, pick.choice.profile)) {
    pick.error = std::move(*refusal);
    return pick;
  }
  // Copies the profile out, as `profiles` refers into `files`, which ends with this function.
  for (const ModelProfile& p : profiles) {
    if (p.id == pick.choice.profile) pick.profile = p;
  }
  return pick;
}

}  // namespace

std::optional<ApiError> unkept_account_refusal(const SpaceFiles& files, const std::string& profile) {
  // A team's first account whose entry the accounts file did not keep has
  // a folder no record holds: a run there would sign in and keep its
  // transcripts where a later start may not look.
  if (!files.first_not_kept || files.first_not_kept->account != profile) return std::nullopt;
  return ApiError{"not_saved", not_saved_sentence("The team's account entry", files.first_not_kept->why.message), 500};
}

// The match is exact and case-sensitive: "high" passes, while "High" or an empty text gives
// nothing. `prepare_run_model` then starts the run without an effort instead of refusing it.
std::optional<std::string> check_effort_level(const std::string& effort) {
  static const std::vector<std::string> levels = {"low", "medium", "high", "xhigh", "max"};
  if (std::find(levels.begin(), levels.end(), effort) == levels.end()) return std::nullopt;
  return effort;
}

// Without a usable secret the inline profile is ignored as a whole, and `prepare_run_model` falls
// back to the stored profiles.
std::optional<ModelProfile> read_inline_profile(const Json& agent_profile, const Json& agent_secret) {
  if (!agent_secret.is_string() || agent_secret.get<std::string>().empty()) return std::nullopt;
  return read_inline_profile_fields(agent_profile);
}

std::optional<ModelProfile> read_inline_profile_fields(const Json& agent_profile) {
  if (!agent_profile.is_object()) return std::nullopt;
  auto base = text_of(agent_profile, "baseUrl");
  if (!base || !(base->starts_with("http://") || base->starts_with("https://"))) return std::nullopt;
  ModelProfile p;
  p.base_url = *base;
  // The defaults stand in for missing or null members only. The label is cut to 80 characters,
  // while the id is kept at whatever length it came.
  p.id = text_of(agent_profile, "id").value_or("custom");
  p.label = std::string(cut_chars(text_of(agent_profile, "label").value_or("Custom model"), 80));
  p.model = text_of(agent_profile, "model");
  // Only the exact name "ANTHROPIC_API_KEY" selects that variable. A missing or different name
  // gives "ANTHROPIC_AUTH_TOKEN", so the request cannot have its key put in a variable of its own
  // choosing.
  p.auth_env = text_of(agent_profile, "authEnv") == "ANTHROPIC_API_KEY" ? "ANTHROPIC_API_KEY" : "ANTHROPIC_AUTH_TOKEN";
  if (const Json* models = json_member(agent_profile, "models"); models && models->is_object()) {
    AliasModels aliases;
    aliases.opus = text_of(*models, "opus");
    aliases.sonnet = text_of(*models, "sonnet");
    aliases.haiku = text_of(*models, "haiku");
    p.models = aliases;
  }
  if (const Json* env = json_member(agent_profile, "env"); env && env->is_object()) {
    std::map<std::string, std::string> vars;
    // Takes only the entries `claude_env_entries` yields; if a name comes twice, the later value
    // stays.
    for (auto& [name, value] : claude_env_entries(*env)) vars[name] = value;
    p.env = std::move(vars);
  }
  return p;
}

Task<std::expected<RunModel, ApiError>> prepare_run_model(RunModelDeps deps, const Json& agent,
                                                          const Json& agent_profile, const Json& agent_secret,
                                                          std::optional<SpaceTeam> space,
                                                          std::optional<ModelsFile> read) {
  RunModel out;
  ModelsStore store = deps.models;
  // One read of models.json gives the choice, `claudeEnv` and `claudePath`,
  // so that a run never takes its profile from one state of the file and
  // its environment or program from another.
  if (!read) {
    auto read_job = [store] { return read_for_run(store); };
    Result<ModelsFile> made = co_await run_blocking(std::move(read_job));
    if (!made) co_return std::unexpected(not_started(made.error()));
    read = std::move(*made);
  }
  out.read = std::move(*read);
  // Refers into `out`, so `out.read` must not be moved or replaced before the function ends.
  const ModelsFile& file = out.read;
  std::optional<std::string> inline_key;
  if (auto inline_profile = read_inline_profile(agent_profile, agent_secret)) {
    out.profile = *inline_profile;
    inline_key = agent_secret.get<std::string>();
    // The empty profile list gives `settle_choice` no inline profile to find, so its `profile` is
    // overwritten on the next line. Model, effort and permission mode still come from the request
    // and the file's defaults; the space plays no part here.
    out.choice = settle_choice(agent.is_object() ? agent : no_choice(), {}, file.defaults);
    out.choice.profile = out.profile.id;
  } else {
    // The job may capture by reference because this coroutine stays suspended, with its frame
    // alive, until the job has finished.
    auto job = [&store, &file, &agent, &space] { return pick_stored_profile(store, file, agent, space); };
    StoredPick pick = co_await run_blocking(std::move(job));
    // An accounts file that did not read arrives here under the same code as a models.json that
    // did not, and gets the same "could not be started" sentence. Other refusals pass unchanged.
    if (pick.error && pick.error->code == "not_read")
      co_return std::unexpected(not_started(Error{pick.error->code, pick.error->message}));
    if (pick.error) co_return std::unexpected(*pick.error);
    if (!pick.profile) co_return std::unexpected(conflict("no_profile", "That model is not set up on this computer."));
    out.profile = *pick.profile;
    out.choice = pick.choice;
  }
  ClaudeEnvInputs inputs = claude_env_inputs_from(file, store.keys);
  // Only custom profiles need a key; for the others neither the key store nor the "no_key" refusal
  // comes into play.
  if (out.profile.is_custom()) {
    std::optional<std::string> key = inline_key;
    if (!key) {
      KeyStore keys = store.keys;
      std::string id = out.profile.id;
      auto read = read_key(std::move(keys), std::move(id));
      auto stored = co_await std::move(read);
      // A damaged key file is named, not taken for a missing key.
      if (!stored) co_return std::unexpected(conflict(stored.error().code, stored.error().message));
      // Two layers are unwrapped: the outer result says whether the key file could be read, the
      // inner optional whether it holds a key for this id. A stored but empty key is treated below
      // like a missing one.
      if (stored->has_value()) key = **stored;
    }
    if (!key || key->empty()) {
      co_return std::unexpected(conflict(
          "no_key", in_quotes(out.profile.label) + " has no API key on this computer — add it in Settings → Models."));
    }
    std::string k = *key;
    // Hands the environment builder the key already in hand, whatever id it asks for. An inline
    // key is not in the store, so a lookup there could not find it. The key is captured by value
    // because the reader outlives this block.
    inputs.read_profile_key = [k](std::string) -> Task<std::optional<std::string>> { co_return k; };
  }
  // Looked up after the profile and key checks, so a run lacking both a key and the program
  // reports "no_key" first.
  auto location = co_await find_claude_command_for(deps.probe, file.claude_path);
  if (!location) {
    co_return std::unexpected(conflict(
        "claude_not_found", "Claude Code wasn't found on this computer. Install it, or set its path in Settings → Models."));
  }
  out.claude_path = location->path;
  out.env = co_await build_claude_child_env(out.claude_path, std::move(inputs), to_claude_profile(out.profile));
  out.model = run_model_argument(out.profile, out.choice.model);
  out.effort = check_effort_level(out.choice.effort);
  out.permission_mode = out.choice.permission_mode;
  co_return out;
}

Status remember_space_agent_choice(const ModelsStore& models, const AgentChoice& choice,
                                   const std::optional<SpaceTeam>& space) {
  std::string key = space_or_personal(space);
  std::function<Result<bool>(ModelsFile&)> change = [&](ModelsFile& file) -> Result<bool> {
    // Replaces the whole stored choice of this space, or adds one; the entries of other spaces
    // stay untouched.
    file.space_defaults[key] = choice;
    return true;
  };
  if (auto saved = update_models_file<bool>(models, change); !saved) return std::unexpected(saved.error());
  return {};
}

Task<Result<std::optional<ModelProfile>>> choose_run_profile(ModelsStore models, const Json& agent,
                                                             const Json& agent_profile, std::optional<SpaceTeam> space) {
  // The key is not looked at here, as the header promises only the profile.
  if (auto inline_profile = read_inline_profile_fields(agent_profile)) co_return inline_profile;
  auto job = [&models, &agent, &space] {
    auto file = read_for_run(models);
    if (!file) return StoredPick{std::nullopt, AgentChoice{}, to_api_error(file.error(), 500)};
    return pick_stored_profile(models, *file, agent, space);
  };
  StoredPick pick = co_await run_blocking(std::move(job));
  // Failures to read or keep a file are passed on as errors. Other refusals, such as
  // "not_in_space" or "unknown_profile", become a successful but empty answer, so callers must
  // check the optional as well as the result.
  if (pick.error && is_write_failure(Error{pick.error->code, pick.error->message}))
    co_return std::unexpected(Error{pick.error->code, pick.error->message});
  if (pick.error) co_return std::optional<ModelProfile>();
  co_return pick.profile;
}

Task<Result<std::filesystem::path>> profile_run_config_folder(ModelsStore models, ModelProfile profile) {
  auto inputs_job = [models] { return claude_env_inputs(models); };
  Result<ClaudeEnvInputs> inputs = co_await run_blocking(std::move(inputs_job));
  if (!inputs) co_return std::unexpected(inputs.error());
  // Neither the key nor the program's PATH moves the folder.
  inputs->read_profile_key = nullptr;
  inputs->login_path = std::optional<std::string>();
  // The program path is left empty because only the configuration folder is read from the
  // resulting environment.
  ChildEnv env = co_await build_claude_child_env("", std::move(*inputs), to_claude_profile(profile));
  co_return run_config_folder(env);
}

std::filesystem::path run_config_folder(const ChildEnv& env) {
  auto it = env.find("CLAUDE_CONFIG_DIR");
  // A variable that is set but empty counts as unset; taken literally it would give an empty path.
  if (it != env.end() && !it->second.empty()) return it->second;
  return std::filesystem::path(home_dir_or_root()) / ".claude";
}

}  // namespace ax
