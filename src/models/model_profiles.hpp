// Model profiles and `models.json`.
//
// A model profile says how a `claude` run reaches a model: the person's
// usual Claude Code login (the built-in profile "claude"), a Claude account
// with a configuration folder of its own, or a custom provider's
// Anthropic-compatible endpoint with a key. `models.json` in the data folder
// keeps the stored profile entries, the default choices of profile, model,
// effort and permission mode (for all spaces and per space), and two Claude
// Code settings (`claudePath`, `claudeEnv`). The keys of custom profiles are
// not in the file: the model key store keeps one entry per profile id.
//
// Every operation reads the file afresh. A missing or damaged file reads as
// all defaults; a damaged one is noted (common/state_file.hpp: logged, its
// notice among the models' problems) and set aside before a change replaces
// it, never written over unread. A read that did not finish (a disk error,
// no descriptor left) refuses every reader that chooses from the file and
// every change ("not_read"): the file is left as it is, and nothing runs on
// a choice the person did not make. The screens are shown what this process
// last read whole of the file, with the refusal's sentence among the
// problems (show_models_file). Every change runs load, change
// and save under the file's one lock (update_models_file), so two
// overlapping changes never lose either, and a change whose save fails is
// not kept and says so; readers need no lock, since the file is replaced
// whole in one rename.
//
// Thread safety: the functions marked "blocks" read or write the file; call
// them from the blocking pool (run_blocking), never on an io_context thread.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "claude/claude_env.hpp"
#include "common/blocking.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/state_file.hpp"
#include "models/key_store.hpp"
#include "models/space_team.hpp"

namespace ax {

// A session's `choice` and the stored defaults are one `AgentChoice`
// (common/agent_choice.hpp): `profile`, `model`, `effort`,
// `permissionMode`, with the defaults "claude", "default", "default",
// "bypassPermissions".
inline AgentChoice default_agent_choice() { return AgentChoice{}; }
// Each of the four keys that is a string replaces its default (even when
// empty); a value that is not an object gives all defaults.
inline AgentChoice read_agent_choice(const Json* value) { return read_run_defaults(value); }
// The object with the four keys in order.
Json agent_choice_json(const AgentChoice& choice);

// The model names a custom profile maps Claude Code's aliases to.
struct AliasModels {
  std::optional<std::string> opus, sonnet, haiku;
  friend bool operator==(const AliasModels&, const AliasModels&) = default;
};
// The aliases that are set, in this order; each read only when it is a
// text (common/json_record.hpp).
constexpr auto json_members(std::type_identity<AliasModels>) {
  using M = AliasModels;
  using Text = std::optional<std::string>;
  return std::tuple{json_field("opus", &M::opus).omit_when_empty().read_with(text_if_text<Text>),
                    json_field("sonnet", &M::sonnet).omit_when_empty().read_with(text_if_text<Text>),
                    json_field("haiku", &M::haiku).omit_when_empty().read_with(text_if_text<Text>)};
}
// Only the aliases that are set, in the order opus, sonnet, haiku.
Json alias_models_json(const AliasModels& models);

// The record read from one stored profile entry.
struct ModelProfile {
  std::optional<std::map<std::string, std::string>> env;
  std::string id;
  std::string label;
  std::optional<std::string> base_url;
  std::optional<std::string> model;
  std::optional<std::string> auth_env;  // "ANTHROPIC_API_KEY" or "ANTHROPIC_AUTH_TOKEN"
  std::optional<std::string> config_dir;
  std::optional<AliasModels> models;

  // A custom profile has a non-empty base URL; any other runs on a login.
  bool is_custom() const { return base_url && !base_url->empty(); }
  friend bool operator==(const ModelProfile&, const ModelProfile&) = default;
};

// The kind of Claude login an identity names: "usual" for "claude", "team"
// for "team:<team id>" (five bytes or more), "added" for "acct:<id>"; none
// for any other text.
std::optional<std::string> identity_slot(std::string_view identity);

// "claude", "Usual login", nothing else.
ModelProfile builtin_profile();

// The content of `models.json`.
struct ModelsFile {
  std::vector<Json> profiles;  // the entries exactly as stored, in file order
  std::optional<std::string> claude_path;
  std::map<std::string, std::string> claude_env;  // valid names, string values
  AgentChoice defaults;
  std::map<std::string, AgentChoice> space_defaults;
  std::map<std::string, std::string> account_map;  // former profile id -> Claude account identity
  std::optional<Json> team_links;                  // carried, unread here
};

// The Claude account profiles of a space, in order: for the personal space
// the usual login first, for a team space the team's first account first.
// Only id, label and config_dir are set. While the accounts' file cannot be
// read, the profiles are those it held when last read whole, for a screen,
// and `not_read` says why: nothing is chosen from them. `first_not_kept`
// says why the file did not keep the team's first account's entry (its
// folder is then one no record holds, and a later start may be given
// another): that account is listed but no run is started on it.
struct ListedAccounts {
  std::vector<ModelProfile> profiles;
  std::optional<Error> not_read;
  std::optional<Error> first_not_kept;
  ListedAccounts(std::vector<ModelProfile> listed = {}, std::optional<Error> why = std::nullopt,
                 std::optional<Error> first_why = std::nullopt)
      : profiles(std::move(listed)), not_read(std::move(why)), first_not_kept(std::move(first_why)) {}
};
using ClaudeAccountLister = std::function<ListedAccounts(const std::optional<SpaceTeam>&)>;

// Until the Claude accounts are wired in: the usual login for the personal
// space; "team:<id>" labelled with the team's name (else its id) for a team.
std::vector<ModelProfile> usual_login_only(const std::optional<SpaceTeam>& space);

// What every operation here is handed by the host's shared state.
struct ModelsStore {
  std::filesystem::path file;  // <data folder>/models.json
  KeyStore keys;               // the model key store
  ClaudeAccountLister claude_accounts = usual_login_only;
};

// The store of a data folder with the given model key store, listing the
// Claude accounts with the host's lister.
ModelsStore make_models_store(const std::filesystem::path& data_dir, KeyStore keys);
// The lister every store made by make_models_store afterwards takes; the
// host gives the Claude accounts' own at start (usual_login_only until then).
void set_host_claude_account_lister(ClaudeAccountLister lister);
// The store's lister's accounts of the space (usual_login_only without one).
ListedAccounts space_accounts(const ModelsStore& store, const std::optional<SpaceTeam>& space);

// Blocks. The file; "not_read" when its read did not finish (see above).
Result<ModelsFile> load_models_file(const ModelsStore& store);
// Blocks. What the screens show of the file: as load_models_file reads it,
// or while it cannot be read what this process last read whole of it (all
// defaults before any), with the refusal's sentence in `not_read`.
struct ShownModelsFile {
  ModelsFile file;
  std::optional<std::string> not_read;
};
ShownModelsFile show_models_file(const ModelsStore& store);
// Blocks. The file as it is, and how it read; "not_read" when the read did
// not finish (nothing may then be written over it).
struct ModelsFileRead {
  ModelsFile file;
  StateFileRead read;
};
Result<ModelsFileRead> read_models_file(const ModelsStore& store);
// Blocks. Writes the whole file (keys in the order profiles, claudePath,
// claudeEnv, defaults, spaceDefaults, accountMap, teamLinks), 0600 in a 0700
// folder. A failure is logged once and given back ("write_failed"); the
// earlier file stays. Callers that changed what they loaded use
// update_models_file.
Status save_models_file(const ModelsStore& store, const ModelsFile& file);
// The file's text as save_models_file writes it.
std::string models_file_text(const ModelsFile& file);

// Blocks. Loads the file under its lock and hands it to `change`; when that
// returns a value the file is saved (still under the lock) and the value
// given back; on an error nothing is written. A file that does not read is
// set aside first. When it cannot be, or the save fails, the change is not
// kept: "write_failed" with the reason.
template <class T>
Result<T> update_models_file(const ModelsStore& store, const std::function<Result<T>(ModelsFile&)>& change);

// A record, or none when `id` is not a string with non-blank text.
std::optional<ModelProfile> read_profile_entry(const Json& entry);

struct ProfileList {
  std::vector<ModelProfile> profiles;  // the built-in profile (or its stored replacement) first
  std::vector<std::string> problems;   // texts for the person
};
// Entries with id "claude" replace the head in place (the last one wins);
// of other duplicates the first wins and the later one is a problem.
ProfileList read_profiles(const std::vector<Json>& entries);

// A login profile of models.json in the older form, which the host moves
// into the Claude accounts: an entry with `oauth` true or its own non-empty
// `configDir`, no endpoint (`baseUrl` missing, not a text or empty) and an
// id other than "claude".
struct LegacyLoginProfile {
  ModelProfile profile;
  std::size_t position = 0;  // in `profiles`, counting every element from 0
  bool oauth = false;        // `oauth` was exactly true
};
// A walk over the `profiles` array: each call gives the next legacy login
// profile (read with read_profile_entry; values it refuses are passed over)
// or none at the end.
struct LoginProfileWalk {
  const std::vector<Json>* values = nullptr;
  std::size_t position = 0;
};
std::optional<LegacyLoginProfile> next_claude_account_profile(LoginProfileWalk& walk);
// Every one, in order.
std::vector<LegacyLoginProfile> legacy_login_profiles(const std::vector<Json>& profiles);

// Blocks. The profiles' own Claude Code configuration folders
// (`configDir`), in the file's order; profiles without one are left out.
// While the file cannot be read, those of what was last read whole.
std::vector<std::string> profile_config_dirs(const ModelsStore& store);

// The string items of the entry's `spaces` when it is an array; else
// {"personal"}.
std::vector<std::string> profile_spaces(const Json& entry);

// A map of variables sent by a screen: absent or not an object gives an
// empty map; a name that is not a valid variable name fails (code
// "bad_env", "\"NAME\" is not a valid variable name."); values that are not
// strings are skipped.
Result<std::map<std::string, std::string>> read_env_map(const Json* value);

// The home folder joined with ".claude-" + id.
std::string default_claude_config_dir(std::string_view id);

// What to do with a profile's stored key when it is saved.
struct KeyChange {
  enum class Kind { keep, remove, set };
  Kind kind = Kind::keep;
  std::string text;  // for set
  static KeyChange keep() { return {}; }
  static KeyChange remove() { return {Kind::remove, {}}; }
  static KeyChange set(std::string text) { return {Kind::set, std::move(text)}; }
};

// Saves a profile from a screen's request body and gives its id. Errors, in
// the order they are tested (nothing is written): "account_profile",
// "no_name" ("Give it a name."), "bad_base_url", "bad_env", "no_such_model"
// ("No such model."), "bad_spaces"; the save's "write_failed" (nothing
// kept); then, after the file was saved, a key the key store did not take
// (write_key's or delete_key's refusal, its sentence kept): the entry is
// put back as it was, "profile_not_saved" (nothing kept), or, when that
// write fails too, "key_not_saved" (the entry is kept, its key change is
// not). The built-in profile never touches the key store.
Task<Result<std::string>> save_profile(ModelsStore store, Json body, KeyChange key);
// Removes every entry of the profile `id` (the defaults go to the usual
// login's when they chose it), then its key. Errors: "not_found" (no entry
// of that id; never for the built-in "claude", whose stored replacement
// goes and which never touches the key store), the save's "write_failed"
// (nothing kept); then a key removal the key store refused (its sentence
// kept): the entries and defaults are put back, "profile_not_saved"
// (nothing kept), or, when that write fails too, "key_not_saved" (the
// profile is gone, its key is not).
Task<Status> remove_profile(ModelsStore store, std::string id);
// The file part of save_profile (blocks): steps up to and including the
// save, under the file's lock. Gives the id.
Result<std::string> save_profile_entry(const ModelsStore& store, const Json& body);

// Blocks. Sets or clears `claudePath` (a string with non-blank text sets it,
// trimmed; null or blank clears it) and replaces `claudeEnv` (an object of
// variable names and texts; null empties it). A value of another type, an
// entry that is not a text or not a valid name, and a path that does not
// exist or that this user cannot run are refused with a sentence ("bad_env",
// "bad_path") and change nothing. Absent arguments leave the setting as it
// is.
Status save_claude_settings(const ModelsStore& store, const std::optional<Json>& claude_path,
                            const std::optional<Json>& claude_env);

// ---- implementation of the template ----

std::unique_lock<std::mutex> lock_models_file(const ModelsStore& store);
// Sets a damaged file aside (as `was` found it), then saves `was.file`.
Status save_changed_models_file(const ModelsStore& store, const ModelsFileRead& was);

template <class T>
Result<T> update_models_file(const ModelsStore& store, const std::function<Result<T>(ModelsFile&)>& change) {
  auto lock = lock_models_file(store);
  auto read = read_models_file(store);
  if (!read) return std::unexpected(read.error());
  auto out = change(read->file);
  if (!out) return out;
  if (auto saved = save_changed_models_file(store, *read); !saved) return std::unexpected(saved.error());
  return out;
}

}  // namespace ax
