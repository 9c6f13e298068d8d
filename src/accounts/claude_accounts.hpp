// The Claude accounts of the person's spaces: `claude-accounts.json`, the
// names, ids and folders of the accounts, and the usual login's skills and
// plugins linked into an account's folder.
//
// A Claude account is one sign-in of Claude Code: a configuration folder
// handed to `claude` as CLAUDE_CONFIG_DIR. Each space offers, in order: the
// personal space the usual login ("claude") and the accounts added there
// ("acct:<id>"); a team space the team's first account ("team:<team id>",
// a folder the host assigns on first use) and the accounts added to the team.
//
// The file lives beside the data folder (claude_accounts_file(), read by
// read_claude_accounts_document): {"version":1, "teams":{id: {name, slug,
// configDir, accounts:[...]}}, "personal":{"accounts":[...]}}, two-space
// indented with a final line feed; keys keep their order and entries this
// host cannot read are kept untouched by every change. Every change is one
// read-change-write under the file's lock (lock_state_file), so changes from
// requests and from the start-up migration never lose one another. A change
// refuses to replace a file that exists but is not a JSON object.
//
// Thread safety: free functions. Everything that touches the file or the
// folders blocks: call it from the blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "models/model_profiles.hpp"
#include "models/space_team.hpp"

namespace ax {

// An account the person added (personal or in a team).
struct ClaudeAccount {
  std::string id;
  std::string label;
  std::string config_dir;  // absolute
  friend bool operator==(const ClaudeAccount&, const ClaudeAccount&) = default;
};

struct AccountPaths {
  std::filesystem::path file;  // claude_accounts_file()
  std::string home;            // home_dir_or_root()
};
AccountPaths claude_accounts_paths();

// Never fails, for a screen: an absent or broken file is {}, one whose read
// did not finish what this process last read whole of it (else {});
// `version` is 1 and `teams` an object afterwards.
Json load_accounts_file(const std::filesystem::path& path);
// As load_accounts_file, for a change: "not_read" when the read did not
// finish (common/state_file.hpp), and nothing may be written over it.
Result<Json> read_accounts_file(const std::filesystem::path& path);
// Error "unreadable_registry" (the path and " isn't a registry this app can
// read: fix or remove it first.") when the file on disk exists but is no
// JSON object; "not_read" when its read did not finish
// (common/state_file.hpp); else the write's own error.
Status save_accounts_file(const std::filesystem::path& path, const Json& file);

// Readers of a loaded file; entries that are not accepted are skipped.
std::vector<ClaudeAccount> personal_accounts(const Json& file);
std::vector<ClaudeAccount> team_accounts(const Json& file, std::string_view team_id);
std::vector<std::string> account_team_ids(const Json& file);
std::set<std::string> all_account_ids(const Json& file);
// An object with a non-empty string `id` and a `configDir` starting "/";
// a blank or missing label reads as the id.
std::optional<ClaudeAccount> read_account_entry(const Json& value);
Json account_entry_json(const ClaudeAccount& account);

// A string's words joined by single spaces, cut to 80 characters; "" for
// anything else.
std::string normalize_account_name(const Json& value);
// Lower-cased; runs of anything but a-z and 0-9 become one "-"; trimmed of
// "-", at most 40 characters; `fallback` when nothing is left.
std::string slugify(std::string_view text, std::string_view fallback);
// Eight characters of a-z0-9 not in `taken`.
std::string new_account_id(const std::set<std::string>& taken);
// <folder>/.claude-<name> for try number n below 2, <folder>/.claude-<name>-<n>
// from 2 on; invalid UTF-8 replaced. An account's folder is the first free
// one of n = 1, 2, 3 ...
std::string claude_account_folder_candidate(std::string_view folder, std::string_view name, int n);
// The first folder for the name no account of the file uses and nothing on
// disk occupies (a dangling link counts as occupying).
std::string free_account_folder(std::string_view name, const Json& file, std::string_view home);

struct TeamEntry {
  std::string name, slug, config_dir;
  // Why a new entry is not in the file: its read did not finish ("not_read",
  // nothing written) or its save failed. None when the file keeps it.
  std::optional<Error> not_kept;
};
// The team's entry, made (with a folder no other team uses) or its name
// refreshed (a new name the file does not take is no fault of the entry).
// Never fails: an entry the file could not keep says why in `not_kept`,
// its folder the one it would have.
TeamEntry ensure_team_entry(const AccountPaths& paths, const SpaceTeam& team);
// ensure_team_entry in the accounts file of this process (blocks): for a
// route about to use the team's folder, which a later team might otherwise
// be given too. Fails with the entry's `not_kept`.
Status keep_team_entry(const SpaceTeam& team);

// Adds an account to the team's space (none: the personal space). Error
// "models": "Give the account a name (e.g. the company it belongs to).", or
// the save's sentence (the team's entry's too, when it is not kept). The
// folder is not created.
Result<ClaudeAccount> add_claude_account(const std::optional<SpaceTeam>& team, const Json& name);
// The account with its new label, none when no entry has the id. Error
// "models": "Give the account a name.", or the save's sentence.
Result<std::optional<ClaudeAccount>> rename_claude_account(std::string_view id, const Json& name);
// Drops every entry with the id (personal and in every team); saves when one
// was dropped. True when one was dropped and saved, false when none was
// there; the save's failure (the record stays) as it is.
Result<bool> remove_claude_account(std::string_view id);
// The per-array steps: the accepted account whose id matched, if any.
std::optional<ClaudeAccount> remove_account_entries(Json& accounts, std::string_view id);
std::optional<ClaudeAccount> relabel_account_entries(Json& accounts, std::string_view id, const std::string& label);

// The space's accounts as model profiles (id, label, config_dir only): the
// usual login then the personal accounts; or the team's first account (its
// entry made or refreshed, ensure_team_entry's `not_kept` as
// `first_not_kept`) then the team's accounts. While the file does not read,
// those it held when last read whole, with the refusal in `not_read`
// (models/model_profiles.hpp).
ListedAccounts claude_account_profiles(const std::optional<SpaceTeam>& team);

// True without an address or without domains; else the address's domain
// (between its first "@" and the next) equals a listed one or ends in "."
// and one, compared in lower case.
bool email_domain_allowed(const std::optional<std::string>& email,
                          const std::optional<std::vector<std::string>>& domains);

// The usual login's own folder: CLAUDE_CONFIG_DIR when set and not empty,
// else <home>/.claude.
std::string usual_claude_folder();
// The five names a folder may share with the usual login, in this order.
const std::vector<std::string>& usual_config_names();
// Links each of the names the usual login has and the folder lacks (the
// folder made first, 0700); gives the names linked now.
std::vector<std::string> link_usual_config(const std::string& folder);
// Removes the folder's links to the usual login's entries (only the links);
// gives the names removed.
std::vector<std::string> unlink_usual_config(const std::string& folder);
// The names whose entry in the folder is a link to the usual login's own
// entry; none when the folder is the usual login's.
std::vector<std::string> linked_config_entries(const std::string& folder);
// True when both name the same folder, component by component.
bool same_folder(std::string_view a, std::string_view b);

// "CLAUDE_CONFIG_DIR=<folder> <claude> auth login", each word quoted for
// the shell when needed; without a folder only "<claude> auth login".
std::string sign_in_command(std::string_view claude_path, const std::optional<std::string>& folder);

// Removes an account's folder with everything in it, never following a
// link (a link inside is removed as a link, its target stays). Refused
// (false, nothing removed) unless the path is absolute, has no "." or ".."
// component, its last component begins ".claude-", and it is neither the
// home folder nor the usual login's folder nor itself a link.
bool remove_account_folder(const std::string& folder);

}  // namespace ax
