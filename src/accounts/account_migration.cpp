#include "accounts/account_migration.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "accounts/claude_accounts.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/time_text.hpp"

namespace ax {

namespace {

bool is_kept_account_id(const std::string& id, const std::set<std::string>& taken) {
  if (id.size() != 8 || taken.contains(id)) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

std::string legacy_folder(const LegacyLoginProfile& legacy) {
  const auto& dir = legacy.profile.config_dir;
  if (dir && dir->starts_with("/")) return *dir;
  return default_claude_config_dir(legacy.profile.id);
}

// Steps 3 to 5: every legacy profile mapped to an identity, new personal
// accounts saved; none when they could not be (the profiles then stay
// where they are for a later start).
std::optional<std::map<std::string, std::string>> map_to_accounts(const std::vector<LegacyLoginProfile>& legacy) {
  const AccountPaths paths = claude_accounts_paths();
  auto lock = lock_state_file(paths.file);
  auto read = read_accounts_file(paths.file);
  if (!read) return std::nullopt;
  Json& file = *read;
  std::set<std::string> ids = all_account_ids(file);
  std::vector<ClaudeAccount> existing = personal_accounts(file);
  for (const auto& team : account_team_ids(file))
    for (auto& a : team_accounts(file, team)) existing.push_back(std::move(a));
  std::vector<ClaudeAccount> added;
  std::map<std::string, std::string> mapping;
  for (const auto& one : legacy) {
    const std::string folder = legacy_folder(one);
    std::optional<std::string> identity;
    for (const auto& [team_id, entry] : file["teams"].items()) {
      const Json* dir = entry.is_object() ? json_member(entry, "configDir") : nullptr;
      if (dir != nullptr && dir->is_string() && dir->get_ref<const std::string&>() == folder) {
        identity = "team:" + team_id;
        break;
      }
    }
    for (const auto* list : {&existing, &added}) {
      if (identity) break;
      for (const auto& a : *list)
        if (a.config_dir == folder) {
          identity = "acct:" + a.id;
          break;
        }
    }
    if (!identity) {
      ClaudeAccount account;
      account.id = is_kept_account_id(one.profile.id, ids) ? one.profile.id : new_account_id(ids);
      ids.insert(account.id);
      account.label = normalize_account_name(Json(one.profile.label));
      if (account.label.empty()) account.label = account.id;
      account.config_dir = folder;
      identity = "acct:" + account.id;
      added.push_back(std::move(account));
    }
    mapping[one.profile.id] = *identity;
  }
  if (!added.empty()) {
    Json& personal = file["personal"];
    if (!personal.is_object()) personal = Json::object();
    Json& accounts = personal["accounts"];
    if (!accounts.is_array()) accounts = Json::array();
    for (const auto& a : added) accounts.push_back(account_entry_json(a));
    if (auto saved = save_accounts_file(paths.file, file); !saved) {
      log_line("Older Claude logins stay in models.json until a later start: " + saved.error().message);
      return std::nullopt;
    }
  }
  return mapping;
}

// Step 6, on the file as it is now: the moved profiles go (matched by id, so
// what was saved meanwhile stays), the old ids resolve through accountMap.
// Gives the ids the saved file no longer holds; fails as update_models_file
// does, and then nothing was moved.
Result<std::set<std::string>> record_moves(const ModelsStore& store, const std::map<std::string, std::string>& mapping) {
  return update_models_file<std::set<std::string>>(store, [&](ModelsFile& file) -> Result<std::set<std::string>> {
    std::set<std::size_t> moved;
    for (const auto& one : legacy_login_profiles(file.profiles))
      if (mapping.contains(one.profile.id)) moved.insert(one.position);
    std::vector<Json> kept;
    for (std::size_t i = 0; i < file.profiles.size(); ++i)
      if (!moved.contains(i)) kept.push_back(std::move(file.profiles[i]));
    file.profiles = std::move(kept);
    for (const auto& [old_id, identity] : mapping) file.account_map[old_id] = identity;
    if (auto it = mapping.find(file.defaults.profile); it != mapping.end()) file.defaults.profile = it->second;
    for (auto& [space, choice] : file.space_defaults)
      if (auto it = mapping.find(choice.profile); it != mapping.end()) choice.profile = it->second;
    std::set<std::string> left, gone;
    for (const auto& one : legacy_login_profiles(file.profiles)) left.insert(one.profile.id);
    for (const auto& [old_id, identity] : mapping)
      if (!left.contains(old_id)) gone.insert(old_id);
    return gone;
  });
}

bool has_team_links(const ModelsFile& file) { return file.team_links && file.team_links->is_object(); }

// The migration's second step: the usual login's links leave every team
// folder, once.
void unlink_team_folders(const ModelsStore& store) {
  // A models.json that could not be read is left as it is: the next start
  // looks again.
  auto read = read_models_file(store);
  if (!read || has_team_links(read->file)) return;
  auto read_accounts = read_accounts_file(claude_accounts_paths().file);
  if (!read_accounts) return;
  Json& accounts = *read_accounts;
  std::vector<std::string> folders;
  for (const auto& team : account_team_ids(accounts)) {
    const Json& entry = accounts["teams"][team];
    const Json* dir = entry.is_object() ? json_member(entry, "configDir") : nullptr;
    if (dir != nullptr && dir->is_string() && !dir->get_ref<const std::string&>().empty()) folders.push_back(*dir);
    for (const auto& a : team_accounts(accounts, team)) folders.push_back(a.config_dir);
  }
  Json unlinked = Json::object();
  for (const auto& folder : folders) {
    auto names = unlink_usual_config(folder);
    if (!names.empty()) unlinked[folder] = names;
  }
  (void)update_models_file<bool>(store, [&](ModelsFile& file) -> Result<bool> {
    if (has_team_links(file)) return fail("done");
    file.team_links = Json{{"at", now_ms()}, {"unlinked", unlinked}};
    return true;
  });
}

// The ids of logins an earlier start moved (accountMap) that no profile
// holds now: their keys were owed to go with the move.
std::vector<std::string> moved_login_ids(const ModelsFile& file) {
  std::set<std::string> held;
  for (const Json& p : file.profiles)
    if (const Json* id = p.is_object() ? json_member(p, "id") : nullptr; id != nullptr && id->is_string())
      held.insert(id->get<std::string>());
  std::vector<std::string> out;
  for (const auto& [old_id, identity] : file.account_map)
    if (!held.contains(old_id)) out.push_back(old_id);
  return out;
}

// Deletes each login's key; one that stays is said, and the next start
// tries again.
Task<void> delete_login_keys(KeyStore keys, std::vector<std::string> ids) {
  for (const std::string& id : ids) {
    Status removed = co_await delete_key(keys, id);
    if (!removed)
      log_line("The key of the older Claude login " + id + " stays in " + describe_key_store(keys) +
               " until a later start: " + removed.error().message);
  }
}

}  // namespace

Task<void> migrate_claude_accounts(ModelsStore store) {
  // A models.json that could not be read is left as it is: the next start
  // looks again.
  auto read_job = [&]() -> Result<ModelsFile> { return load_models_file(store); };
  Result<ModelsFile> read = co_await run_blocking(std::move(read_job));
  if (!read) co_return;
  const std::vector<LegacyLoginProfile> legacy = legacy_login_profiles(read->profiles);
  // The keys an earlier start's moves left, as far as the key store still
  // holds them (one read of it).
  ShownKeys owed = co_await show_keys(store.keys, moved_login_ids(*read));
  std::vector<std::string> to_delete(owed.held.begin(), owed.held.end());
  if (!legacy.empty()) {
    // The ids models.json no longer holds once the move is saved; none
    // when it was not (every key is kept, and the next start moves them).
    auto move_job = [&]() -> Result<std::set<std::string>> {
      auto mapping = map_to_accounts(legacy);
      if (!mapping) return std::set<std::string>{};
      return record_moves(store, *mapping);
    };
    const Result<std::set<std::string>> moved = co_await run_blocking(std::move(move_job));
    if (!moved) {
      log_line("Older Claude logins stay in models.json until a later start: " + moved.error().message);
      co_await delete_login_keys(store.keys, std::move(to_delete));
      co_return;
    }
    // A login's key goes only with its profile.
    for (const auto& one : legacy)
      if (one.oauth && moved->contains(one.profile.id)) to_delete.push_back(one.profile.id);
  }
  co_await delete_login_keys(store.keys, std::move(to_delete));
  auto links_job = [&] {
    unlink_team_folders(store);
    return true;
  };
  (void)co_await run_blocking(std::move(links_job));
}

}  // namespace ax
