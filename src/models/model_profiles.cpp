/*
 * Turns models.json and the key store into model profiles, and writes changes back to both.
 * Reading fills a ModelsFile whose profile entries stay raw JSON; read_profile_entry and
 * read_profiles turn them into ModelProfile values on demand. A change goes through
 * update_models_file with a function that edits the ModelsFile, and an error from that function is
 * handed to the caller. Saving or removing a profile together with its key is two steps, first the
 * entry and then the key, so a refused key is followed by a second edit that puts the entry back.
 * The last ModelsFile read or written is kept per path for screens and lookups while the file
 * cannot be read.
 */
#include "models/model_profiles.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>

#include <boost/url/parse.hpp>

#include "common/env.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/not_saved.hpp"
#include "common/state_file.hpp"
#include "common/text.hpp"

namespace ax {

namespace {

// Limits for the texts a person gives: a longer label or model name is cut to this length, not
// refused.
constexpr std::size_t kLabelChars = 80;
constexpr std::size_t kModelChars = 200;

bool is_blank(std::string_view text) { return trim_unicode(text).empty(); }

// The pointer leads into `object` itself, so it is good only while that object lives and is not
// changed. Null covers both an absent member and one that is not a string.
const std::string* string_member(const Json& object, std::string_view key) {
  const Json* v = json_member(object, key);
  return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// Drops what does not fit instead of failing. With `names_must_be_valid` a name that cannot be an
// environment variable is dropped too; without it any name is kept, as for account maps.
// read_env_map is the strict counterpart, for input that must be refused.
std::map<std::string, std::string> string_map(const Json* value, bool names_must_be_valid) {
  std::map<std::string, std::string> out;
  if (value == nullptr || !value->is_object()) return out;
  for (const auto& [name, v] : value->items()) {
    if (!v.is_string()) continue;
    if (names_must_be_valid && !is_env_var_name(name)) continue;
    out[name] = v.get<std::string>();
  }
  return out;
}

// An entry without a text id gives nullopt, which compares unequal to every string, so callers can
// write entry_id(e) == id without testing for an id first.
std::optional<std::string> entry_id(const Json& entry) {
  const std::string* id = string_member(entry, "id");
  if (id == nullptr) return std::nullopt;
  return *id;
}

}  // namespace

Json agent_choice_json(const AgentChoice& choice) { return write_json_record(choice); }

Json alias_models_json(const AliasModels& models) { return write_json_record(models); }

// Sorts an identity by its form: "claude" is "usual", "team:red" is "team", "acct:7" is "added".
// Anything else, such as the id of a custom profile, gives nullopt.
std::optional<std::string> identity_slot(std::string_view identity) {
  if (identity == "claude") return "usual";
  if (identity.size() >= 5 && identity.starts_with("team:")) return "team";
  if (identity.starts_with("acct:")) return "added";
  return std::nullopt;
}

ModelProfile builtin_profile() {
  ModelProfile p;
  p.id = "claude";
  p.label = "Usual login";
  return p;
}

// Without a space the list is the built-in login alone; with one it is that team's login alone,
// and the built-in is not in it. A team with id "red" and an empty name gives id "team:red" and
// label "red".
std::vector<ModelProfile> usual_login_only(const std::optional<SpaceTeam>& space) {
  if (!space) return {builtin_profile()};
  ModelProfile team;
  team.id = "team:" + space->id;
  team.label = space->name.empty() ? space->id : space->name;
  return {team};
}

namespace {

// Guards host_lister(), which hands out a bare reference: hold this mutex for as long as that
// reference is used.
std::mutex& host_lister_mutex() {
  static std::mutex mu;
  return mu;
}
ClaudeAccountLister& host_lister() {
  static ClaudeAccountLister lister = usual_login_only;
  return lister;
}

}  // namespace

// make_models_store takes the lister at the moment it makes a store, so set it before making the
// stores that should use it.
void set_host_claude_account_lister(ClaudeAccountLister lister) {
  std::lock_guard lock(host_lister_mutex());
  host_lister() = std::move(lister);
}

ListedAccounts space_accounts(const ModelsStore& store, const std::optional<SpaceTeam>& space) {
  // A store whose lister is empty falls back to the usual login.
  return store.claude_accounts ? store.claude_accounts(space) : ListedAccounts(usual_login_only(space));
}

ModelsStore make_models_store(const std::filesystem::path& data_dir, KeyStore keys) {
  std::lock_guard lock(host_lister_mutex());
  return ModelsStore{data_dir / "models.json", std::move(keys), host_lister()};
}

// ---- the file ----------------------------------------------------------------

// Readers of the file's members: a value of another kind reads as the
// default, never as a fault.
namespace {

// Entries are kept as raw JSON, not as ModelProfile, so one with no id or with members this code
// does not know is still there when the file is written again. A value that is not an array leaves
// `out` as it was.
std::optional<std::string_view> read_profile_entries(const Json& v, std::vector<Json>& out) {
  if (v.is_array()) out.assign(v.begin(), v.end());
  return std::nullopt;
}
// A blank path counts as none, and spaces around a path are dropped.
std::optional<std::string_view> read_claude_path(const Json& v, std::optional<std::string>& out) {
  out.reset();
  if (!v.is_string()) return std::nullopt;
  std::string trimmed(trim_unicode(v.get_ref<const std::string&>()));
  if (!trimmed.empty()) out = std::move(trimmed);
  return std::nullopt;
}
std::optional<std::string_view> read_env_names(const Json& v, std::map<std::string, std::string>& out) {
  out = string_map(&v, true);
  return std::nullopt;
}
std::optional<std::string_view> read_text_map(const Json& v, std::map<std::string, std::string>& out) {
  out = string_map(&v, false);
  return std::nullopt;
}
std::optional<std::string_view> read_defaults(const Json& v, AgentChoice& out) {
  out = read_agent_choice(&v);
  return std::nullopt;
}
// Each space gets an AgentChoice even when its value is of the wrong kind; read_agent_choice
// decides what such a value reads as.
std::optional<std::string_view> read_space_defaults(const Json& v, std::map<std::string, AgentChoice>& out) {
  out.clear();
  if (!v.is_object()) return std::nullopt;
  for (const auto& [space, choice] : v.items()) out[space] = read_agent_choice(&choice);
  return std::nullopt;
}

}  // namespace

// The members of models.json in their written order (common/json_record.hpp).
constexpr auto json_members(std::type_identity<ModelsFile>) {
  using F = ModelsFile;
  // The order here is the order in the written file. Each read_with function returns nullopt,
  // meaning no fault, whatever it is given, and read_models_file relies on that when it ignores
  // the record's result.
  return std::tuple{json_field("profiles", &F::profiles).read_with(read_profile_entries),
                    json_field("claudePath", &F::claude_path).read_with(read_claude_path),
                    json_field("claudeEnv", &F::claude_env).read_with(read_env_names),
                    json_field("defaults", &F::defaults).read_with(read_defaults),
                    json_field("spaceDefaults", &F::space_defaults).read_with(read_space_defaults),
                    json_field("accountMap", &F::account_map).read_with(read_text_map),
                    json_field("teamLinks", &F::team_links)};
}

namespace {

// One memory for the whole process, looked up by the store's path, so two ModelsStore values for
// the same file share it.
LastReadWhole<ModelsFile>& last_read_whole() {
  static LastReadWhole<ModelsFile> kept;
  return kept;
}

void keep_read_whole(const ModelsStore& store, const ModelsFile& file) { last_read_whole().keep(store.file, file); }

}  // namespace

// An error here means the file could not be read, and nothing is kept then. When the read succeeds
// but holds no value, the result is a ModelsFile of defaults, and that is kept as the last one
// read. `read` goes along in the result because save_changed_models_file needs it to decide
// whether the old file must be set aside.
Result<ModelsFileRead> read_models_file(const ModelsStore& store) {
  auto read = read_json_state_file(store.file);
  if (!read) return std::unexpected(read.error());
  ModelsFileRead out{{}, std::move(*read)};
  // Every member reads leniently, so nothing inside an object is a fault.
  if (out.read.value) (void)read_json_record_into(*out.read.value, out.file);
  keep_read_whole(store, out.file);
  return out;
}

Result<ModelsFile> load_models_file(const ModelsStore& store) {
  auto read = read_models_file(store);
  if (!read) return std::unexpected(read.error());
  return std::move(read->file);
}

// For showing only. On a failed read it gives the last kept file, or an empty one if there is
// none, along with the error's message. Saving from this result could write old settings over
// newer ones; changes go through update_models_file.
ShownModelsFile show_models_file(const ModelsStore& store) {
  auto read = load_models_file(store);
  if (read) return ShownModelsFile{std::move(*read), std::nullopt};
  return ShownModelsFile{last_read_whole().last(store.file).value_or(ModelsFile{}), read.error().message};
}

Status save_changed_models_file(const ModelsStore& store, const ModelsFileRead& was) {
  // Setting aside comes before the write, because the write replaces the file and the damaged text
  // would be gone. If setting aside fails, nothing is written.
  if (auto aside = set_aside_if_damaged(store.file, was.read); !aside) return aside;
  return save_models_file(store, was.file);
}

std::string models_file_text(const ModelsFile& file) { return dump_pretty(write_json_record(file)) + "\n"; }

// The file is remembered only after the write succeeds, so show_models_file does not offer
// settings that never reached the disk. The log key includes the message, so a repeated failure is
// logged once while a different one still gets its own line.
Status save_models_file(const ModelsStore& store, const ModelsFile& file) {
  auto st = write_file_atomically(store.file, models_file_text(file));
  if (!st) log_once("models-json-write:" + st.error().message, "models: " + st.error().message);
  else keep_read_whole(store, file);
  return st;
}

// The lock lasts as long as the returned object; a caller that does not keep it in a variable
// releases it at once.
std::unique_lock<std::mutex> lock_models_file(const ModelsStore& store) { return lock_state_file(store.file); }

// ---- entries -------------------------------------------------------------------

std::string default_claude_config_dir(std::string_view id) {
  // For id "work" this is ".claude-work" in the home folder.
  return (std::filesystem::path(home_dir_or_root()) / (".claude-" + std::string(id))).string();
}

// Only a missing or blank id rejects an entry; any other member of the wrong kind is treated as
// absent. The id is kept exactly as written, spaces included, since it is also the name its key is
// stored under.
std::optional<ModelProfile> read_profile_entry(const Json& entry) {
  const std::string* id = string_member(entry, "id");
  if (id == nullptr || is_blank(*id)) return std::nullopt;
  ModelProfile p;
  p.id = *id;
  const std::string* label = string_member(entry, "label");
  // A profile always has something to show: a missing or blank label becomes the id.
  p.label = label != nullptr && !is_blank(*label) ? *label : *id;
  if (const Json* models = json_member(entry, "models"); models != nullptr && models->is_object()) {
    AliasModels a;
    (void)read_json_record_into(*models, a);  // the members read only texts: never a fault
    p.models = std::move(a);
  }
  if (const Json* env = json_member(entry, "env"); env != nullptr && env->is_object()) {
    p.env = string_map(env, false);
  }
  // Only these two variable names are accepted; with any other text auth_env keeps its default.
  if (const std::string* auth = string_member(entry, "authEnv");
      auth != nullptr && (*auth == "ANTHROPIC_API_KEY" || *auth == "ANTHROPIC_AUTH_TOKEN")) {
    p.auth_env = *auth;
  }
  if (const std::string* url = string_member(entry, "baseUrl"); url != nullptr && !url->empty()) p.base_url = *url;
  if (const std::string* model = string_member(entry, "model")) p.model = *model;
  if (const std::string* dir = string_member(entry, "configDir"); dir != nullptr && !dir->empty()) p.config_dir = *dir;
  const Json* oauth = json_member(entry, "oauth");
  // An entry marked "oauth" that names no folder gets one made from its id. This must come after
  // baseUrl and configDir are read, since either of them rules it out.
  if (oauth != nullptr && oauth->is_boolean() && oauth->get<bool>() && !p.base_url && !p.config_dir) {
    p.config_dir = default_claude_config_dir(p.id);
  }
  return p;
}

// Finds the next entry that is a login and not a model address: marked "oauth" or naming a
// configDir, with no baseUrl, and not "claude". For example {"id":"work","oauth":true} is
// returned, and the same entry with a baseUrl is passed over. Call it again with the same walk to
// go on; nullopt means the end.
std::optional<LegacyLoginProfile> next_claude_account_profile(LoginProfileWalk& walk) {
  if (walk.values == nullptr) return std::nullopt;
  while (walk.position < walk.values->size()) {
    // The position moves on before any test, so every `continue` below makes progress. `at` is the
    // place in the raw array, counting the skipped entries, so the caller can find the entry
    // again.
    const std::size_t at = walk.position++;
    const Json& value = (*walk.values)[at];
    const std::string* id = string_member(value, "id");
    if (id == nullptr) continue;
    const Json* oauth = json_member(value, "oauth");
    const bool is_oauth = oauth != nullptr && oauth->is_boolean() && oauth->get<bool>();
    const std::string* dir = string_member(value, "configDir");
    const std::string* url = string_member(value, "baseUrl");
    const bool login = is_oauth || (dir != nullptr && !dir->empty());
    if (!login || (url != nullptr && !url->empty()) || *id == "claude") continue;
    auto profile = read_profile_entry(value);
    if (!profile) continue;
    return LegacyLoginProfile{std::move(*profile), at, is_oauth};
  }
  return std::nullopt;
}

std::vector<LegacyLoginProfile> legacy_login_profiles(const std::vector<Json>& profiles) {
  std::vector<LegacyLoginProfile> out;
  LoginProfileWalk walk{&profiles, 0};
  while (auto next = next_claude_account_profile(walk)) out.push_back(std::move(*next));
  return out;
}

std::vector<std::string> profile_config_dirs(const ModelsStore& store) {
  std::vector<std::string> dirs;
  // A lookup: while the file cannot be read, the folders it last named.
  for (const ModelProfile& p : read_profiles(show_models_file(store).file.profiles).profiles) {
    // Going through read_profiles leaves out entries with no id and later duplicates. Two profiles
    // that name the same folder give it twice.
    if (p.config_dir && !p.config_dir->empty()) dirs.push_back(*p.config_dir);
  }
  return dirs;
}

// The built-in profile is put first and stays first, so the result is never empty. Problems are
// sentences for a person and do not stop the reading.
ProfileList read_profiles(const std::vector<Json>& entries) {
  ProfileList out;
  out.profiles.push_back(builtin_profile());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto record = read_profile_entry(entries[i]);
    if (!record) {
      // Counted from one for the reader: the entry at index 0 is "profile 1".
      out.problems.push_back("profile " + std::to_string(i + 1) + " has no id and was ignored");
      continue;
    }
    auto same = std::find_if(out.profiles.begin(), out.profiles.end(),
                             [&](const ModelProfile& p) { return p.id == record->id; });
    // The first element is the built-in one, so a match there is a stored "claude" entry, which
    // takes its place instead of being reported as a duplicate.
    if (same == out.profiles.begin()) {
      *same = std::move(*record);
    } else if (same != out.profiles.end()) {
      out.problems.push_back("duplicate profile id \"" + record->id + "\"; the later one was ignored");
    } else {
      out.profiles.push_back(std::move(*record));
    }
  }
  return out;
}

// A missing list and an empty one differ: without "spaces" the profile belongs to the personal
// space, while [] gives no space at all.
std::vector<std::string> profile_spaces(const Json& entry) {
  const Json* spaces = json_member(entry, "spaces");
  if (spaces == nullptr || !spaces->is_array()) return {kPersonalSpace};
  std::vector<std::string> out;
  for (const auto& item : *spaces)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

Result<std::map<std::string, std::string>> read_env_map(const Json* value) {
  std::map<std::string, std::string> out;
  if (value == nullptr || !value->is_object()) return out;
  for (const auto& [name, v] : value->items()) {
    // The name is checked before the value, so a bad name is refused even when its value is not a
    // text. A good name with a value that is not a text is skipped in silence;
    // read_claude_env_setting checks for that itself.
    if (!is_env_var_name(name)) return fail("bad_env", "\"" + name + "\" is not a valid variable name.");
    if (v.is_string()) out[name] = v.get<std::string>();
  }
  return out;
}

// ---- saving a profile --------------------------------------------------------

namespace {

bool is_http_url(std::string_view text) {
  auto url = boost::urls::parse_absolute_uri(text);
  if (!url) return false;
  std::string scheme = to_lower_ascii(url->scheme());
  if (scheme != "http" && scheme != "https") return false;
  // An address needs a host; "http:example.com" is read as one with it.
  return url->has_authority() ? !url->host().empty() : !url->path().empty();
}

// Makes the readable part of a new id. Every run of other characters becomes one dash, written
// only when a kept character follows, so there is none at either end: "My GPU Box!" gives
// "my-gpu-box". Letters outside a-z count as a gap, and a label with nothing to keep gives
// "model".
std::string label_slug(std::string_view label) {
  std::string lower = to_lower_unicode(label);
  std::string out;
  bool gap = false;
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (gap && !out.empty()) out += '-';
      gap = false;
      out += c;
    } else {
      gap = true;
    }
  }
  return out.empty() ? "model" : out;
}

// "claude" counts as taken even when no entry has it, since it names the built-in profile. With
// "box" and "box-2" stored, a new label "Box" gives "box-3". The search ends because the entries
// are finite.
std::string new_profile_id(std::string_view label, const std::vector<Json>& entries) {
  std::string base = label_slug(label);
  auto taken = [&](const std::string& id) {
    if (id == "claude") return true;
    return std::any_of(entries.begin(), entries.end(), [&](const Json& e) { return entry_id(e) == id; });
  };
  if (!taken(base)) return base;
  for (int n = 2;; ++n) {
    std::string id = base + "-" + std::to_string(n);
    if (!taken(id)) return id;
  }
}

std::optional<std::string> trimmed_text(const Json* value, std::size_t max_chars) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  std::string_view t = trim_unicode(value->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(cut_chars(t, max_chars));
}

// Checks the request, builds a fresh entry and puts it in `file`, returning its id. Every refusal
// comes before `file` is changed, so an error leaves it as it was. The entry is built anew, not
// merged: a member the request leaves out is dropped from the stored entry, except "spaces".
Result<std::string> settle_profile_entry(ModelsFile& file, const Json& body) {
  std::string label(cut_chars(trim_unicode(json_field_to_text(body, "label")), kLabelChars));
  std::optional<std::string> id;
  // An empty id counts as none, which means a new profile.
  if (const std::string* given = string_member(body, "id"); given != nullptr && !given->empty()) id = *given;
  const bool builtin = id && *id == "claude";

  const std::string* kind = string_member(body, "kind");
  if ((kind != nullptr && *kind == "account") || (id && (id->starts_with("team:") || id->starts_with("acct:")))) {
    return fail("account_profile",
                "Claude accounts are added in Settings \u2192 Models \u2192 Claude accounts, in the space they belong to.");
  }
  if (!builtin && label.empty()) return fail("no_name", "Give it a name.");

  std::string base_url(trim_unicode(json_field_to_text(body, "baseUrl")));
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  if (!builtin && !is_http_url(base_url)) {
    return fail("bad_base_url", "The base URL must start with http:// or https://");
  }

  AliasModels aliases;
  bool any_alias = false;
  if (const Json* models = json_member(body, "models"); models != nullptr && models->is_object()) {
    aliases.opus = trimmed_text(json_member(*models, "opus"), kModelChars);
    aliases.sonnet = trimmed_text(json_member(*models, "sonnet"), kModelChars);
    aliases.haiku = trimmed_text(json_member(*models, "haiku"), kModelChars);
    any_alias = aliases.opus || aliases.sonnet || aliases.haiku;
  }
  auto env = read_env_map(json_member(body, "env"));
  if (!env) return std::unexpected(env.error());
  const std::string* auth = string_member(body, "authEnv");
  // Anything but "ANTHROPIC_API_KEY", a missing member included, means the token variable.
  std::string auth_env = auth != nullptr && *auth == "ANTHROPIC_API_KEY" ? "ANTHROPIC_API_KEY" : "ANTHROPIC_AUTH_TOKEN";
  auto model = trimmed_text(json_member(body, "model"), kModelChars);

  if (!id) {
    id = new_profile_id(label, file.profiles);
  } else if (!builtin) {
    // An entry counts as an existing model only if it has a base URL. A stored login entry with
    // this id therefore answers "no_such_model" and is not overwritten.
    bool exists = std::any_of(file.profiles.begin(), file.profiles.end(), [&](const Json& e) {
      const std::string* url = string_member(e, "baseUrl");
      return entry_id(e) == *id && url != nullptr && !url->empty();
    });
    if (!exists) return fail("no_such_model", "No such model.");
  }

  // `stored` stays good until the end because nothing is added to file.profiles before it is used.
  auto stored = std::find_if(file.profiles.begin(), file.profiles.end(),
                             [&](const Json& e) { return entry_id(e) == *id; });
  Json entry = Json::object();
  entry["id"] = *id;
  // The built-in profile takes only a model and an environment from the request; its label is
  // fixed, and a base URL, aliases or spaces sent with it are ignored.
  if (builtin) {
    entry["label"] = "Usual login";
    if (model) entry["model"] = *model;
  } else {
    entry["label"] = label;
    entry["baseUrl"] = base_url;
    if (model) entry["model"] = *model;
    entry["authEnv"] = auth_env;
    if (any_alias) entry["models"] = alias_models_json(aliases);
  }
  if (!env->empty()) {
    entry["env"] = Json::object();
    for (const auto& [name, value] : *env) entry["env"][name] = value;
  }
  if (!builtin) {
    if (const Json* spaces = json_member(body, "spaces")) {
      auto list = read_space_list(*spaces);
      if (!list) return std::unexpected(list.error());
      entry["spaces"] = Json::array();
      for (const auto& s : *list) entry["spaces"].push_back(s);
    } else if (stored != file.profiles.end()) {
      // A request that does not mention spaces keeps the stored list, so an edit of other fields
      // does not move the profile back to the personal space.
      if (const Json* old = json_member(*stored, "spaces"); old != nullptr && old->is_array()) entry["spaces"] = *old;
    }
  }
  if (stored != file.profiles.end()) *stored = std::move(entry);
  else file.profiles.push_back(std::move(entry));
  return *id;
}

Task<Status> apply_key_change(KeyStore keys, std::string id, KeyChange key) {
  if (key.kind == KeyChange::Kind::remove) co_return co_await delete_key(std::move(keys), std::move(id));
  if (key.kind != KeyChange::Kind::set) co_return Status{};
  std::string text(trim_unicode(key.text));
  // A blank text leaves the stored key alone and succeeds; only the remove kind deletes a key.
  if (text.empty()) co_return Status{};
  auto written = co_await write_key(std::move(keys), std::move(id), std::move(text));
  co_return written;
}

// A profile's entry as saved, and the entry of that id before (none: it is
// new).
struct SavedEntry {
  std::string id;
  std::optional<Json> before;
};

// The old entry is copied before settle_profile_entry runs, since that replaces it in place.
// put_entry_back needs the copy if the key is refused later.
Result<SavedEntry> save_entry_keeping(const ModelsStore& store, const Json& body) {
  return update_models_file<SavedEntry>(store, [&](ModelsFile& file) -> Result<SavedEntry> {
    std::optional<Json> before;
    const std::string* given = string_member(body, "id");
    for (const Json& e : file.profiles)
      if (given != nullptr && entry_id(e) == *given) before = e;
    auto id = settle_profile_entry(file, body);
    if (!id) return std::unexpected(id.error());
    return SavedEntry{std::move(*id), std::move(before)};
  });
}

// Puts back the entry `saved` replaced, or takes the new one out (blocks).
Status put_entry_back(const ModelsStore& store, const SavedEntry& saved) {
  auto put = update_models_file<bool>(store, [&](ModelsFile& file) -> Result<bool> {
    // Looks the entry up again by id, because the file may have changed since the save. If the
    // entry is gone there is nothing to undo, and that counts as success.
    auto at = std::find_if(file.profiles.begin(), file.profiles.end(),
                           [&](const Json& e) { return entry_id(e) == saved.id; });
    if (at == file.profiles.end()) return true;
    if (saved.before) *at = *saved.before;
    else file.profiles.erase(at);
    return true;
  });
  if (!put) return std::unexpected(put.error());
  return {};
}

// The entries a removal took out, each with its place, and the defaults
// before, when the removal moved them off the profile.
struct RemovedEntries {
  std::string id;
  std::vector<std::pair<std::size_t, Json>> entries;
  std::optional<AgentChoice> defaults;
};

Result<RemovedEntries> remove_entries_keeping(const ModelsStore& store, const std::string& id) {
  return update_models_file<RemovedEntries>(store, [&](ModelsFile& file) -> Result<RemovedEntries> {
    RemovedEntries removed{id, {}, std::nullopt};
    // The places are those before the removal, in rising order, and put_removed_back depends on
    // both.
    for (std::size_t i = 0; i < file.profiles.size(); ++i)
      if (entry_id(file.profiles[i]) == id) removed.entries.emplace_back(i, file.profiles[i]);
    std::erase_if(file.profiles, [&](const Json& e) { return entry_id(e) == id; });
    // Removing "claude" only drops its stored entry; the built-in profile remains, so having no
    // entry is no error and the defaults stay.
    if (id == "claude") return removed;
    if (removed.entries.empty()) return fail("not_found");
    // The defaults must not point at a profile that is gone, so they move to the built-in one, and
    // the old choice is kept for undoing.
    if (file.defaults.profile == id) {
      removed.defaults = file.defaults;
      file.defaults.profile = "claude";
      file.defaults.model = "default";
    }
    return removed;
  });
}

// Puts the entries a removal took out back at their places, and its
// defaults while nothing chose others since (blocks).
Status put_removed_back(const ModelsStore& store, const RemovedEntries& removed) {
  auto put = update_models_file<bool>(store, [&](ModelsFile& file) -> Result<bool> {
    // Inserting in rising order restores each place. From A, B, C, B the removal of B records 1
    // and 3 and leaves A, C; inserting at 1 gives A, B, C, and at 3 gives A, B, C, B. A place
    // beyond the end of a list that has become shorter turns into the end.
    for (const auto& [at, entry] : removed.entries)
      file.profiles.insert(file.profiles.begin() + static_cast<std::ptrdiff_t>(std::min(at, file.profiles.size())),
                           entry);
    if (removed.defaults && file.defaults.profile == "claude" && file.defaults.model == "default") {
      file.defaults.profile = removed.defaults->profile;
      file.defaults.model = removed.defaults->model;
    }
    return true;
  });
  if (!put) return std::unexpected(put.error());
  return {};
}

// A key change the key store refused, once the entries were put back
// (`undone`) or not: "profile_not_saved" (nothing kept), "key_not_saved"
// (the entries' change kept, the key's not), or a refusal that is the
// request's fault as it is.
Error key_refusal(const Error& why, const Status& undone) {
  if (!undone) return Error{"key_not_saved", why.message};
  // These refusals come from the storage, not from the request. Others, such as
  // "key_has_line_break", keep their own code so the person can correct the key.
  const bool kept_out = is_write_failure(why) || why.code == "key_file_unreadable" || why.code == "keychain_refused";
  if (!kept_out) return why;
  return Error{"profile_not_saved", why.message};
}

Task<Result<std::string>> save_profile_with_key(ModelsStore store, Json body, KeyChange key) {
  // The job owns its arguments through the shared pointer. The store is copied, not moved, because
  // its keys and path are needed again after the job.
  auto args = std::make_shared<std::pair<ModelsStore, Json>>(store, std::move(body));
  auto job = [args] { return save_entry_keeping(args->first, args->second); };
  auto saved = co_await run_blocking(std::move(job));
  if (!saved) co_return std::unexpected(saved.error());
  // A key sent with the built-in profile is ignored.
  if (saved->id == "claude") co_return saved->id;
  // The entry is saved first because a new profile has no id until then, and the id is the name
  // its key is stored under.
  auto keyed = co_await apply_key_change(store.keys, saved->id, std::move(key));
  if (keyed) co_return saved->id;
  // The change is kept whole or not at all: the entry goes back to what it
  // was before its key's refusal is handed on.
  auto kept = std::make_shared<std::pair<ModelsStore, SavedEntry>>(store, std::move(*saved));
  auto undo = [kept] { return put_entry_back(kept->first, kept->second); };
  Status undone = co_await run_blocking(std::move(undo));
  co_return std::unexpected(key_refusal(keyed.error(), undone));
}

Task<Status> remove_profile_and_key(ModelsStore store, std::string id) {
  auto args = std::make_shared<std::pair<ModelsStore, std::string>>(store, id);
  auto job = [args] { return remove_entries_keeping(args->first, args->second); };
  auto removed = co_await run_blocking(std::move(job));
  if (!removed) co_return std::unexpected(removed.error());
  // No key is stored under "claude" by save_profile, so there is none to delete.
  if (id == "claude") co_return Status{};
  Status unkeyed = co_await delete_key(store.keys, id);
  if (unkeyed) co_return Status{};
  // Kept whole or not at all: the entries go back before the refusal is
  // handed on.
  auto kept = std::make_shared<std::pair<ModelsStore, RemovedEntries>>(store, std::move(*removed));
  auto undo = [kept] { return put_removed_back(kept->first, kept->second); };
  Status undone = co_await run_blocking(std::move(undo));
  co_return std::unexpected(key_refusal(unkeyed.error(), undone));
}

}  // namespace

// Saves the entry alone, on the calling thread, and leaves keys untouched; save_profile does the
// same off that thread and with the key.
Result<std::string> save_profile_entry(const ModelsStore& store, const Json& body) {
  auto saved = save_entry_keeping(store, body);
  if (!saved) return std::unexpected(saved.error());
  return std::move(saved->id);
}

Task<Result<std::string>> save_profile(ModelsStore store, Json body, KeyChange key) {
  return save_profile_with_key(std::move(store), std::move(body), std::move(key));
}

Task<Status> remove_profile(ModelsStore store, std::string id) {
  return remove_profile_and_key(std::move(store), std::move(id));
}

namespace {

// The settings' environment as the person gives it: an object of variable
// names and texts (null for none); anything else is refused, not read as
// an empty environment.
Result<std::map<std::string, std::string>> read_claude_env_setting(const Json& value) {
  if (value.is_null()) return std::map<std::string, std::string>{};
  if (!value.is_object())
    return fail("bad_env", "Claude Code's environment is a list of variable names, each with its text.");
  // read_env_map would skip a value that is not a text without a word, so such values are refused
  // here first.
  for (const auto& [name, v] : value.items()) {
    if (!v.is_string()) return fail("bad_env", "\"" + name + "\" needs a text as its value.");
  }
  return read_env_map(&value);
}

// The program's path as the person gives it: a text (blank for none) or
// null. A path is kept only when it names a program this user can run.
Result<std::optional<std::string>> read_claude_path_setting(const Json& value) {
  if (value.is_null()) return std::optional<std::string>();
  if (!value.is_string()) return fail("bad_path", "The path of Claude Code is a text.");
  std::string path(trim_unicode(value.get_ref<const std::string&>()));
  if (path.empty()) return std::optional<std::string>();
  // The checks run on the expanded path, but the trimmed text as the person gave it is what gets
  // stored.
  const std::string file = expand_home_path(path);
  std::error_code ec;
  if (!can_name_a_file(file) || !std::filesystem::exists(file, ec)) return fail("bad_path", path + " does not exist.");
  // The execute permission alone is not enough, because folders commonly have it too; hence the
  // test for a regular file.
  if (!std::filesystem::is_regular_file(file, ec) || ::access(file.c_str(), X_OK) != 0)
    return fail("bad_path", path + " is not a program this computer can run.");
  return std::optional<std::string>(std::move(path));
}

}  // namespace

Status save_claude_settings(const ModelsStore& store, const std::optional<Json>& claude_path,
                            const std::optional<Json>& claude_env) {
  // Both values are read before anything changes: a refused one keeps the
  // settings as they were.
  std::optional<std::map<std::string, std::string>> env;
  if (claude_env) {
    auto read = read_claude_env_setting(*claude_env);
    if (!read) return std::unexpected(read.error());
    env = std::move(*read);
  }
  // Two levels of optional: the outer one empty means the request does not mention the path and it
  // stays, the inner one empty means the path is cleared.
  std::optional<std::optional<std::string>> path;
  if (claude_path) {
    auto read = read_claude_path_setting(*claude_path);
    if (!read) return std::unexpected(read.error());
    path = std::move(*read);
  }
  // Both settings go into one change of the file, so they are saved together.
  return update_models_file<void>(store, [&](ModelsFile& file) -> Status {
    if (path) file.claude_path = *path;
    if (env) file.claude_env = *env;
    return {};
  });
}

}  // namespace ax
