/*
 * Works out which model profiles a space can run on, which choice applies there, and what a run is
 * then given: model argument, environment inputs, key reader. Data goes from the stored file and
 * the space's accounts through space_profiles_from into one profile list, and profile_in,
 * default_choice_from and settle_choice pick from that list. The functions that load files come in
 * two kinds: those used for choosing pass on a refusal when a file does not read, while the shown_
 * ones go on with what was last read whole. Former profile ids are turned into account identities
 * before a lookup, except in settle_choice, which compares ids as they come.
 */
#include "models/run_profile.hpp"

#include <algorithm>

namespace ax {

namespace {

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Gives a pointer into `request`, so it is good only while that object lives; null means the key
// is missing or its value is not a text, and callers then use their fallback.
const std::string* request_text(const Json& request, std::string_view key) {
  const Json* v = json_member(request, key);
  return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

bool set_and_not_empty(const std::optional<std::string>& v) { return v && !v->empty(); }

// The profile key of a custom profile, or none.
Task<std::optional<std::string>> read_model_key(KeyStore keys, std::string id) {
  // Both arguments are taken by value because the coroutine may still be running after the
  // caller's own copies are gone.
  auto read = co_await read_key(std::move(keys), std::move(id));
  // A refused read and a profile without a stored key give the same result here, so the caller
  // cannot tell them apart.
  if (!read || !read->has_value()) co_return std::nullopt;
  co_return **read;
}

}  // namespace

std::vector<ModelProfile> space_profiles_from(const ModelsFile& file, std::vector<ModelProfile> accounts,
                                              const std::optional<SpaceTeam>& space) {
  auto records = read_profiles(file.profiles).profiles;
  // A reference into `records`, which must stay unchanged while `base` is in use; read_profiles
  // puts the built-in profile or its stored replacement first, so front() exists.
  const ModelProfile& base = records.front();
  std::optional<std::string> base_model = set_and_not_empty(base.model) ? base.model : std::nullopt;

  // In the personal space the first account takes over everything stored for the built-in profile,
  // such as its environment, but keeps its own id and label. Its folder replaces the stored one
  // only when it has one. A team's accounts skip this step and get just the model below.
  if (!space && !accounts.empty()) {
    ModelProfile first = base;
    first.id = accounts.front().id;
    first.label = accounts.front().label;
    if (accounts.front().config_dir) first.config_dir = accounts.front().config_dir;
    accounts.front() = std::move(first);
  }
  // The model stored on the built-in profile goes to each account, in team spaces too; an empty
  // one counts as unset and leaves the accounts as they are.
  if (base_model) {
    for (auto& a : accounts) a.model = base_model;
  }

  std::string space_id = space_or_personal(space);
  std::vector<ModelProfile> out = std::move(accounts);
  for (const auto& record : records) {
    if (!record.is_custom()) continue;
    // The parsed record does not carry `spaces`, so the raw entry is looked up again by id. The
    // first match is taken, as read_profiles lets the first of duplicate ids win.
    auto entry = std::find_if(file.profiles.begin(), file.profiles.end(), [&](const Json& e) {
      const Json* id = json_member(e, "id");
      return id != nullptr && id->is_string() && id->get_ref<const std::string&>() == record.id;
    });
    if (entry != file.profiles.end() && contains(profile_spaces(*entry), space_id)) out.push_back(record);
  }
  // Keeps the list from ever being empty, so a space without accounts or custom profiles still has
  // the usual login.
  if (out.empty()) out.push_back(builtin_profile());
  return out;
}

Result<SpaceFiles> read_space_files(const ModelsStore& store, const std::optional<SpaceTeam>& space) {
  auto file = load_models_file(store);
  if (!file) return std::unexpected(file.error());
  return space_files_of(store, std::move(*file), space);
}

Result<SpaceFiles> space_files_of(const ModelsStore& store, ModelsFile file, const std::optional<SpaceTeam>& space) {
  ListedAccounts accounts = space_accounts(store, space);
  // Stops before anything is chosen, since the profiles listed alongside `not_read` are only for a
  // screen.
  if (accounts.not_read) return std::unexpected(*accounts.not_read);
  std::optional<SpaceFiles::Unkept> unkept;
  // The first account's id has to be copied here, before the profiles are moved into
  // space_profiles_from.
  if (accounts.first_not_kept && !accounts.profiles.empty())
    unkept = SpaceFiles::Unkept{accounts.profiles.front().id, *accounts.first_not_kept};
  auto profiles = space_profiles_from(file, std::move(accounts.profiles), space);
  return SpaceFiles{std::move(file), std::move(profiles), std::move(unkept)};
}

namespace {

// The same for a screen: what was last read whole of a file that does not read.
SpaceFiles shown_space_files(const ModelsStore& store, const std::optional<SpaceTeam>& space) {
  ModelsFile file = show_models_file(store).file;
  auto profiles = space_profiles_from(file, space_accounts(store, space).profiles, space);
  return SpaceFiles{std::move(file), std::move(profiles)};
}

}  // namespace

std::optional<ModelProfile> profile_in(const SpaceFiles& files, const std::string& id) {
  // With account_map {"work": "acct:7"}, asking for "work" finds the profile "acct:7"; an id the
  // map does not hold is looked up unchanged.
  const std::string wanted = resolve_profile_id(files.file, id);
  for (const auto& p : files.profiles)
    if (p.id == wanted) return p;
  return std::nullopt;
}

Result<std::vector<ModelProfile>> space_profiles(const ModelsStore& store, const std::optional<SpaceTeam>& space) {
  auto files = read_space_files(store, space);
  if (!files) return std::unexpected(files.error());
  return std::move(files->profiles);
}

std::vector<ModelProfile> shown_space_profiles(const ModelsStore& store, const std::optional<SpaceTeam>& space) {
  return shown_space_files(store, space).profiles;
}

std::string resolve_profile_id(const ModelsFile& file, const std::string& id) {
  // One step only: the identity found is not looked up in the map again.
  auto it = file.account_map.find(id);
  return it != file.account_map.end() ? it->second : id;
}

Result<std::optional<ModelProfile>> find_profile(const ModelsStore& store, const std::string& id,
                                                 const std::optional<SpaceTeam>& space) {
  auto files = read_space_files(store, space);
  if (!files) return std::unexpected(files.error());
  return profile_in(*files, id);
}

std::optional<ModelProfile> shown_profile(const ModelsStore& store, const std::string& id,
                                          const std::optional<SpaceTeam>& space) {
  return profile_in(shown_space_files(store, space), id);
}

std::optional<ModelProfile> find_profile_in(const ModelsFile& file, const ModelsStore& store, const std::string& id,
                                            const std::optional<SpaceTeam>& space) {
  // Uses the file the caller holds instead of loading it, so changes not yet saved count in the
  // lookup; the accounts still come from the store's lister.
  return profile_in(SpaceFiles{file, space_profiles_from(file, space_accounts(store, space).profiles, space)}, id);
}

AgentChoice default_choice_from(const ModelsFile& file, const std::vector<ModelProfile>& profiles,
                                const std::optional<SpaceTeam>& space,
                                const std::optional<std::set<std::string>>& signed_in) {
  // A space's stored default replaces the general one as a whole; the two are not merged key by
  // key.
  auto stored = file.space_defaults.find(space_or_personal(space));
  AgentChoice base = stored != file.space_defaults.end() ? stored->second : file.defaults;
  std::string profile = resolve_profile_id(file, base.profile);

  bool listed = std::any_of(profiles.begin(), profiles.end(), [&](const ModelProfile& p) { return p.id == profile; });
  // The stored profile is not offered here, so another is picked: first a login that is in
  // `signed_in` (any login when that set is absent), then the first login even if not signed in,
  // then the first profile of any kind. With logins A and B and `signed_in` {B}, B is picked; with
  // an empty set, A.
  if (!listed) {
    const ModelProfile* pick = nullptr;
    for (const auto& p : profiles) {
      if (p.is_custom()) continue;
      if (!signed_in || signed_in->contains(p.id)) {
        pick = &p;
        break;
      }
    }
    if (pick == nullptr) {
      for (const auto& p : profiles)
        if (!p.is_custom()) {
          pick = &p;
          break;
        }
    }
    if (pick == nullptr && !profiles.empty()) pick = &profiles.front();
    profile = pick != nullptr ? pick->id : builtin_profile().id;
  }
  AgentChoice request = base;
  request.profile = profile;
  // This fallback has the picked profile but otherwise the built-in defaults, so a stored model
  // the profile does not offer ends as "default". For example, "fable" stored with a custom
  // profile becomes "default".
  AgentChoice fallback;
  fallback.profile = profile;
  return settle_choice(agent_choice_json(request), profiles, fallback);
}

Result<AgentChoice> default_choice(const ModelsStore& store, const std::optional<SpaceTeam>& space,
                                   const std::optional<std::set<std::string>>& signed_in) {
  auto files = read_space_files(store, space);
  if (!files) return std::unexpected(files.error());
  return default_choice_from(files->file, files->profiles, space, signed_in);
}

AgentChoice shown_default_choice(const ModelsStore& store, const std::optional<SpaceTeam>& space,
                                 const std::optional<std::set<std::string>>& signed_in) {
  const SpaceFiles files = shown_space_files(store, space);
  return default_choice_from(files.file, files.profiles, space, signed_in);
}

AgentChoice settle_choice(const Json& request, const std::vector<ModelProfile>& profiles,
                          const AgentChoice& fallback) {
  const std::string* want = request_text(request, "profile");
  auto by_id = [&](const std::string& id) {
    return std::find_if(profiles.begin(), profiles.end(), [&](const ModelProfile& p) { return p.id == id; });
  };
  ModelProfile chosen = builtin_profile();
  // The requested profile comes first, then the fallback's, then the first listed; an empty list
  // leaves the built-in profile.
  if (!profiles.empty()) {
    auto it = want != nullptr ? by_id(*want) : profiles.end();
    if (it == profiles.end()) it = by_id(fallback.profile);
    if (it == profiles.end()) it = profiles.begin();
    chosen = *it;
  }

  AgentChoice out;
  out.profile = chosen.id;
  auto models = model_choices(chosen);
  const std::string* model = request_text(request, "model");
  // The fallback's model is used only when its own profile was chosen, because a model name
  // offered by one profile may not be offered by another.
  if (model != nullptr && contains(models, *model)) out.model = *model;
  else if (chosen.id == fallback.profile && contains(models, fallback.model)) out.model = fallback.model;
  else out.model = "default";

  const std::string* effort = request_text(request, "effort");
  // Only the requested effort and mode are checked against the lists; the fallback's values are
  // passed on as given, so callers must supply valid ones.
  out.effort = effort != nullptr && contains(effort_choices(), *effort) ? *effort : fallback.effort;
  const std::string* mode = request_text(request, "permissionMode");
  out.permission_mode = mode != nullptr && contains(permission_modes(), *mode) ? *mode : fallback.permission_mode;
  return out;
}

std::vector<std::string> model_choices(const ModelProfile& profile) {
  // A login offers this fixed list, while a custom profile offers "default" and just the aliases
  // it maps to a non-empty name.
  if (!profile.is_custom()) return {"default", "opus", "sonnet", "haiku", "fable"};
  std::vector<std::string> out{"default"};
  if (profile.models) {
    if (set_and_not_empty(profile.models->opus)) out.push_back("opus");
    if (set_and_not_empty(profile.models->sonnet)) out.push_back("sonnet");
    if (set_and_not_empty(profile.models->haiku)) out.push_back("haiku");
  }
  return out;
}

const std::vector<std::string>& effort_choices() {
  static const std::vector<std::string> list{"default", "low", "medium", "high", "xhigh", "max"};
  return list;
}

const std::vector<std::string>& permission_modes() {
  static const std::vector<std::string> list{"bypassPermissions", "acceptEdits", "plan", "default", "dontAsk", "auto"};
  return list;
}

std::optional<std::string> run_model_argument(const ModelProfile& profile, std::string_view name) {
  // None as the result means that neither the choice nor the profile names a model. For a custom
  // profile with model "m-large" and haiku "m-small", "haiku" gives "m-small" and the unmapped
  // "opus" gives "m-large"; a login gives "opus" back as it is.
  auto own_model = set_and_not_empty(profile.model) ? profile.model : std::nullopt;
  if (name.empty() || name == "default") return own_model;
  if (!profile.is_custom()) return std::string(name);
  if (profile.models) {
    const std::optional<std::string>* alias = nullptr;
    if (name == "opus") alias = &profile.models->opus;
    else if (name == "sonnet") alias = &profile.models->sonnet;
    else if (name == "haiku") alias = &profile.models->haiku;
    if (alias != nullptr && set_and_not_empty(*alias)) return **alias;
  }
  return own_model;
}

ClaudeProfile to_claude_profile(const ModelProfile& profile) {
  ClaudeProfile out;
  out.id = profile.id;
  out.label = profile.label;
  // Unset fields become empty texts, so unset and empty are the same from here on.
  out.base_url = profile.base_url.value_or("");
  out.model = profile.model.value_or("");
  out.auth_env = profile.auth_env.value_or("");
  out.config_dir = profile.config_dir.value_or("");
  if (profile.models) {
    out.opus_model = profile.models->opus.value_or("");
    out.sonnet_model = profile.models->sonnet.value_or("");
    out.haiku_model = profile.models->haiku.value_or("");
  }
  if (profile.env) out.env = *profile.env;
  return out;
}

Result<ClaudeEnvInputs> claude_env_inputs(const ModelsStore& store) {
  auto file = load_models_file(store);
  if (!file) return std::unexpected(file.error());
  return claude_env_inputs_from(*file, store.keys);
}

ClaudeEnvInputs claude_env_inputs_from(const ModelsFile& file, const KeyStore& keys) {
  ClaudeEnvInputs inputs;
  inputs.claude_env = file.claude_env;
  // The lambda holds its own copy of the key store, so it can be called after the caller's store
  // is gone; the key is read at each call, not now.
  inputs.read_profile_key = [keys](std::string id) { return read_model_key(keys, std::move(id)); };
  return inputs;
}

Result<std::optional<std::string>> claude_path_setting(const ModelsStore& store) {
  auto file = load_models_file(store);
  if (!file) return std::unexpected(file.error());
  return std::move(file->claude_path);
}

}  // namespace ax
