/*
 * Keeps the registry of Claude accounts, a JSON document with a personal part and one entry per
 * team, and handles the config folders its entries point to. Adding, renaming and removing an
 * account run the same way: take the file's lock, read the document whole, edit it in memory, save
 * it, so members unknown to this code survive. Listing works without that lock and falls back on
 * the last document read whole, which must not be written back. Registry and disk are changed
 * separately: adding an account only reserves a folder path, and removing its entry leaves the
 * folder where it is.
 */
#include "accounts/claude_accounts.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/env.hpp"
#include "common/files.hpp"
#include "common/random.hpp"
#include "common/state_file.hpp"
#include "common/terminal.hpp"
#include "common/text.hpp"
#include "transcripts/claude_transcripts.hpp"

namespace ax {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kNameChars = 80;
// Counted in bytes, which equals characters here because a slug is built from ASCII only.
constexpr std::size_t kSlugChars = 40;

// The pointer leads into the object itself, so it holds only while that object lives and the
// member is not changed. Null covers a missing member, a value of another type and a holder that
// is not an object.
const std::string* string_member(const Json& object, std::string_view key) {
  const Json* v = object.is_object() ? json_member(object, key) : nullptr;
  return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

std::string string_or_empty(const Json& object, std::string_view key) {
  const std::string* s = string_member(object, key);
  return s != nullptr ? *s : std::string();
}

// Entries that read_account_entry turns down are left out of the list but stay in the document, so
// a later save writes them back unchanged.
std::vector<ClaudeAccount> accounts_of(const Json* holder) {
  std::vector<ClaudeAccount> out;
  const Json* list = holder != nullptr && holder->is_object() ? json_member(*holder, "accounts") : nullptr;
  if (list == nullptr || !list->is_array()) return out;
  for (const Json& entry : *list)
    if (auto a = read_account_entry(entry)) out.push_back(std::move(*a));
  return out;
}

const Json* teams_of(const Json& file) {
  const Json* teams = file.is_object() ? json_member(file, "teams") : nullptr;
  return teams != nullptr && teams->is_object() ? teams : nullptr;
}

// The `accounts` array of a holder object, made (replacing a value of
// another type) when needed.
Json& accounts_array(Json& holder) {
  // The holder may be the null that operator[] has just put in for a missing key, as with
  // `personal` in a new file, so it becomes an object before it is indexed.
  if (!holder.is_object()) holder = Json::object();
  Json& list = holder["accounts"];
  if (!list.is_array()) list = Json::array();
  return list;
}

// Every `accounts` array of the file: the personal one, then each team's.
template <class F>
void for_each_accounts_array(Json& file, F&& f) {
  // Unlike accounts_array, this creates nothing: a part that is missing or of another type is
  // passed over and the document keeps its shape.
  if (auto p = file.find("personal"); p != file.end() && p->is_object()) {
    if (auto list = p->find("accounts"); list != p->end() && list->is_array()) f(*list);
  }
  if (auto teams = file.find("teams"); teams != file.end() && teams->is_object()) {
    for (auto& [id, team] : teams->items()) {
      if (!team.is_object()) continue;
      if (auto list = team.find("accounts"); list != team.end() && list->is_array()) f(*list);
    }
  }
}

// The team entry's folder, when the entry is an object with a non-empty one.
std::optional<std::string> team_folder(const Json& entry) {
  const std::string* dir = string_member(entry, "configDir");
  if (dir == nullptr || dir->empty()) return std::nullopt;
  return *dir;
}

// Takes in the teams' own folders as well as the accounts', because both are made from the same
// `.claude-` pattern and could otherwise meet.
std::set<std::string> all_account_folders(const Json& file) {
  std::set<std::string> out;
  for (const auto& a : personal_accounts(file)) out.insert(a.config_dir);
  if (const Json* teams = teams_of(file)) {
    for (const auto& [id, team] : teams->items()) {
      if (auto dir = team_folder(team)) out.insert(*dir);
      for (const auto& a : accounts_of(&team)) out.insert(a.config_dir);
    }
  }
  return out;
}

bool entry_exists(const fs::path& path) {
  // With lstat a link whose target is gone still counts as an entry, so its name is neither given
  // to a new account nor linked over.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Path components after dropping empty ones and "." (so "/a//b/" is /a/b).
std::vector<std::string_view> components(std::string_view path) {
  // The parts are views into the caller's string, which has to outlive them. A ".." is kept as an
  // ordinary part and not resolved.
  std::vector<std::string_view> out;
  for (std::string_view part : split_keeping_empty(path, '/'))
    if (!part.empty() && part != ".") out.push_back(part);
  return out;
}

// Removes what the directory descriptor holds, never following a link.
bool remove_inside(int dir_fd) {
  // From here the directory stream owns the descriptor and closedir closes it. Only when fdopendir
  // fails does it have to be closed by hand; callers never close what they passed in.
  DIR* dir = ::fdopendir(dir_fd);
  if (dir == nullptr) {
    ::close(dir_fd);
    return false;
  }
  bool ok = true;
  // The names are collected before anything is deleted, since readdir gives no promise about
  // entries that change during the walk.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  for (const std::string& name : names) {
    struct stat st {};
    // A link to a directory is seen as a link here and goes to the plain unlinkat below. A
    // `skills` link into the usual folder is thus removed while the skills themselves stay.
    if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ok = false;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW makes the open fail if the name has turned into a link since the fstatat above.
      int child = ::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      // One failure does not end the walk: the siblings are still removed, and the false result
      // climbs to the top so that no directory with something left in it is then taken for empty.
      if (child < 0 || !remove_inside(child)) {
        ok = false;
        continue;
      }
      if (::unlinkat(::dirfd(dir), name.c_str(), AT_REMOVEDIR) != 0) ok = false;
    } else if (::unlinkat(::dirfd(dir), name.c_str(), 0) != 0) {
      ok = false;
    }
  }
  ::closedir(dir);
  return ok;
}

}  // namespace

AccountPaths claude_accounts_paths() { return AccountPaths{claude_accounts_file(), home_dir_or_root()}; }

namespace {

Json accounts_file_of(const std::optional<std::string>& text) {
  Json out = merge_json_value_into(Json{{"version", 1}}, claude_accounts_document_of(text));
  // Set again after the merge, because a version found in the text would otherwise win over the
  // default.
  out["version"] = 1;
  return out;
}

// What this process last read whole (or saved) of each accounts file, for
// the screens while it cannot be read.
LastReadWhole<Json>& last_read_whole() {
  static LastReadWhole<Json> kept;
  return kept;
}

void keep_read_whole(const fs::path& path, const Json& file) { last_read_whole().keep(path, file); }

// Always gives a usable document: the last one kept for this path, or else the one a new file
// would start with. Nothing in it tells that it may be out of date, so callers have to remember
// that the read failed and skip the save.
Json last_read_whole_of(const fs::path& path) {
  return last_read_whole().last(path).value_or(accounts_file_of(std::nullopt));
}

}  // namespace

// An error means the content is unknown, not that there are no accounts. Whoever means to write
// must stop on it.
Result<Json> read_accounts_file(const fs::path& path) {
  auto text = read_state_file_text(path);
  if (!text) return std::unexpected(text.error());
  Json file = accounts_file_of(*text);
  keep_read_whole(path, file);
  return file;
}

// For display only. The failure is swallowed, so saving an edited copy of this result could put
// old entries over newer ones.
Json load_accounts_file(const fs::path& path) {
  auto file = read_accounts_file(path);
  return file ? std::move(*file) : last_read_whole_of(path);
}

// Takes no lock itself. The caller holds lock_state_file from before its read until this returns,
// or a change saved in between would be lost. The file on disk is parsed once more before it is
// replaced, so damaged content is refused rather than overwritten.
Status save_accounts_file(const fs::path& path, const Json& file) {
  auto on_disk = read_file(path);
  // A read that did not finish says nothing of the file: no damage.
  if (!on_disk && read_did_not_finish(path, on_disk.error()))
    return std::unexpected(state_file_not_read(path, on_disk.error()));
  // Stays false when the file is there but cannot be read. The parse below then has nothing to
  // work on and the save fails as unreadable; only a path where nothing is found may be written
  // without that check.
  bool absent = false;
  if (!on_disk) {
    // Missing only when the look finds nothing there.
    auto there = look_at_state_file(path);
    if (!there) return std::unexpected(there.error());
    absent = *there == fs::file_type::not_found;
  }
  if (!absent) {
    auto parsed = on_disk ? parse_lenient(*on_disk) : std::nullopt;
    if (!parsed || !parsed->is_object()) {
      return fail("unreadable_registry", path.string() + " isn't a registry this app can read: fix or remove it first.");
    }
  }
  auto written = write_file_atomically(path, dump_pretty(file) + "\n");
  // Kept only after a successful write, so the fallback for screens does not show a change that
  // never reached the file.
  if (written) keep_read_whole(path, file);
  return written;
}

// An entry needs a non-empty id and an absolute folder; the label is optional. With id "a1",
// folder "/h/.claude-x" and a label of blanks, the account is labelled "a1". With folder "x" the
// entry is not an account at all.
std::optional<ClaudeAccount> read_account_entry(const Json& value) {
  const std::string* id = string_member(value, "id");
  const std::string* dir = string_member(value, "configDir");
  if (id == nullptr || id->empty() || dir == nullptr || !dir->starts_with("/")) return std::nullopt;
  const std::string* label = string_member(value, "label");
  return ClaudeAccount{*id, label != nullptr && !trim_unicode(*label).empty() ? *label : *id, *dir};
}

// Writes just these three members, so it suits new entries. Replacing a stored entry with it would
// drop whatever else that entry holds.
Json account_entry_json(const ClaudeAccount& account) {
  Json out = Json::object();
  out["id"] = account.id;
  out["label"] = account.label;
  out["configDir"] = account.config_dir;
  return out;
}

std::vector<ClaudeAccount> personal_accounts(const Json& file) {
  return accounts_of(file.is_object() ? json_member(file, "personal") : nullptr);
}

// An unknown team and a team without accounts both give an empty list.
std::vector<ClaudeAccount> team_accounts(const Json& file, std::string_view team_id) {
  const Json* teams = teams_of(file);
  if (teams == nullptr) return {};
  auto it = teams->find(std::string(team_id));
  return it == teams->end() ? std::vector<ClaudeAccount>{} : accounts_of(&*it);
}

// Lists every key under `teams`, even one whose value is not an object, so callers check the entry
// before they look inside.
std::vector<std::string> account_team_ids(const Json& file) {
  std::vector<std::string> out;
  if (const Json* teams = teams_of(file))
    for (const auto& [id, team] : teams->items()) out.push_back(id);
  return out;
}

// Ids have to be unique across the personal part and all teams together, because renaming and
// removing search every list by id alone.
std::set<std::string> all_account_ids(const Json& file) {
  std::set<std::string> out;
  for (const auto& a : personal_accounts(file)) out.insert(a.id);
  for (const auto& team : account_team_ids(file))
    for (const auto& a : team_accounts(file, team)) out.insert(a.id);
  return out;
}

// Runs of white space become one space and the ends are dropped: "  Acme   Corp " gives "Acme
// Corp". A value that is not a string gives an empty name, which adding and renaming both refuse.
std::string normalize_account_name(const Json& value) {
  if (!value.is_string()) return {};
  std::string joined;
  for (std::string_view word : split_unicode_white_space(value.get_ref<const std::string&>())) {
    if (word.empty()) continue;
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  return std::string(cut_chars(joined, kNameChars));
}

// Each run of characters outside a-z and 0-9 becomes one dash: "Acme & Co." turns into "acme-co-"
// and, trimmed, "acme-co". Accented letters count as outside too. Text with nothing usable in it
// gives the fallback.
std::string slugify(std::string_view text, std::string_view fallback) {
  std::string lower = to_lower_unicode(text);
  std::string out;
  std::size_t pos = 0;
  while (pos < lower.size()) {
    char32_t c = next_scalar(lower, pos);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
    } else if (out.empty() || out.back() != '-') {
      out += '-';
    }
  }
  auto trim_dashes = [](std::string& s, bool front) {
    while (!s.empty() && s.back() == '-') s.pop_back();
    if (front) {
      std::size_t n = s.find_first_not_of('-');
      s.erase(0, n == std::string::npos ? s.size() : n);
    }
  };
  trim_dashes(out, true);
  if (out.size() > kSlugChars) out.resize(kSlugChars);
  // The cut can fall just behind a dash: 39 letters, a dash and more text are cut to 40 and end in
  // that dash. The front was trimmed before and cannot have changed.
  trim_dashes(out, false);
  return out.empty() ? std::string(fallback) : out;
}

// Uniqueness comes from the check against the taken ids, so the caller keeps the lock from reading
// them until the new id is saved. is_kept_account_id in the migration tests for this same form,
// eight characters of a-z and 0-9; the two have to change together.
std::string new_account_id(const std::set<std::string>& taken) {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (;;) {
    std::string id;
    for (auto b : make_random_bytes(8)) id += kAlphabet[static_cast<unsigned char>(b) % kAlphabet.size()];
    if (!taken.contains(id)) return id;
  }
}

// The first candidate has no number: "acme" under /home/u gives /home/u/.claude-acme, and n = 2
// gives /home/u/.claude-acme-2. remove_account_folder relies on the ".claude-" start.
std::string claude_account_folder_candidate(std::string_view folder, std::string_view name, int n) {
  std::string leaf = ".claude-" + std::string(name);
  if (n >= 2) leaf += "-" + std::to_string(n);
  // The path ends up as a string in the JSON document, so bytes of the home path that are not
  // UTF-8 are replaced.
  return decode_utf8_lossy((fs::path(std::string(folder)) / leaf).string());
}

// Both checks are needed: a registered folder may not exist on disk yet, and a folder on disk may
// belong to an account whose entry was removed. The path is reserved only once the caller has
// saved it under the lock.
std::string free_account_folder(std::string_view name, const Json& file, std::string_view home) {
  const auto used = all_account_folders(file);
  for (int n = 1;; ++n) {
    std::string candidate = claude_account_folder_candidate(home, name, n);
    if (!used.contains(candidate) && !entry_exists(candidate)) return candidate;
  }
}

// Gives the team's stored entry or makes one. Slug and folder stay as first stored when the team
// is renamed, so its sign-in stays reachable; only the name follows. It takes the file's lock, so
// callers must not hold it already.
TeamEntry ensure_team_entry(const AccountPaths& paths, const SpaceTeam& team) {
  auto lock = lock_state_file(paths.file);
  auto read = read_accounts_file(paths.file);
  // A file that could not be read is left as it is: the entry is the one it
  // held when last read whole (else the one a new file would get), and it
  // is not kept.
  std::optional<Error> unread;
  if (!read) unread = read.error();
  Json file = read ? std::move(*read) : last_read_whole_of(paths.file);
  Json& teams = file["teams"];
  auto stored = teams.find(team.id);
  if (stored != teams.end() && team_folder(*stored)) {
    TeamEntry out{string_or_empty(*stored, "name"), string_or_empty(*stored, "slug"), *team_folder(*stored)};
    // An empty incoming name does not wipe the stored one.
    if (!team.name.empty() && team.name != out.name) {
      (*stored)["name"] = team.name;
      out.name = team.name;
      // A failed save is passed over here: the folder is already on record, and the next call
      // finds the old name and tries again.
      if (!unread) (void)save_accounts_file(paths.file, file);
    }
    return out;
  }
  std::string slug = slugify(!team.slug.empty() ? team.slug : team.name, "team");
  std::set<std::string> folders;
  for (const auto& [id, entry] : teams.items())
    if (auto dir = team_folder(entry)) folders.insert(*dir);
  std::string folder;
  // Compared with the other teams' folders only. Two teams with the slug "core" get .claude-core
  // and .claude-core-2. Unlike in free_account_folder the disk is not looked at, so a folder
  // already standing under the chosen name becomes the team's.
  for (int n = 1;; ++n) {
    folder = claude_account_folder_candidate(paths.home, slug, n);
    if (!folders.contains(folder)) break;
  }
  // An entry that merely lacks a usable folder is completed rather than replaced, which keeps the
  // accounts listed in it.
  Json entry = stored != teams.end() && stored->is_object() ? *stored : Json::object();
  entry["name"] = team.name;
  entry["slug"] = slug;
  entry["configDir"] = folder;
  teams[team.id] = std::move(entry);
  // Carries the read error along as not_kept. That also skips the save below, because the document
  // may then be an old copy.
  TeamEntry out{team.name, slug, folder, std::move(unread)};
  if (!out.not_kept) {
    if (auto saved = save_accounts_file(paths.file, file); !saved) out.not_kept = saved.error();
  }
  return out;
}

Status keep_team_entry(const SpaceTeam& team) {
  TeamEntry entry = ensure_team_entry(claude_accounts_paths(), team);
  if (entry.not_kept) return std::unexpected(*entry.not_kept);
  return {};
}

Result<ClaudeAccount> add_claude_account(const std::optional<SpaceTeam>& team, const Json& name_value) {
  std::string name = normalize_account_name(name_value);
  if (name.empty()) return fail("models", "Give the account a name (e.g. the company it belongs to).");
  const AccountPaths paths = claude_accounts_paths();
  if (team) {
    // The account's folder is named after the team's entry: one that is not
    // kept keeps the account out too.
    TeamEntry entry = ensure_team_entry(paths, *team);
    if (entry.not_kept) return std::unexpected(*entry.not_kept);
  }
  // Taken only now because ensure_team_entry locks the same file itself. The document is read
  // afresh afterwards and so includes the entry that call may have saved.
  auto lock = lock_state_file(paths.file);
  auto read = read_accounts_file(paths.file);
  if (!read) return std::unexpected(read.error());
  Json& file = *read;
  ClaudeAccount account;
  account.id = new_account_id(all_account_ids(file));
  account.label = name;
  std::string folder_name = slugify(name, "account");
  if (team) {
    const Json* entry = json_member(file["teams"], team->id);
    const std::string* stored_slug = entry != nullptr ? string_member(*entry, "slug") : nullptr;
    // The stored slug goes through slugify again because the file may hold any string there. Slug
    // "acme" and name "Client X" give the folder name "acme-client-x".
    std::string team_slug = stored_slug != nullptr && !stored_slug->empty()
                                ? slugify(*stored_slug, "team")
                                : slugify(!team->slug.empty() ? team->slug : team->name, "team");
    folder_name = team_slug + "-" + folder_name;
  }
  // Chooses the path only; the folder itself is not created here.
  account.config_dir = free_account_folder(folder_name, file, paths.home);
  Json& holder = team ? file["teams"][team->id] : file["personal"];
  accounts_array(holder).push_back(account_entry_json(account));
  if (auto saved = save_accounts_file(paths.file, file); !saved) return std::unexpected(saved.error());
  return account;
}

// Every entry with the id goes, duplicates included, and the first is returned. Entries that
// cannot be read as accounts are carried over untouched, and a value that is not an array is left
// alone.
std::optional<ClaudeAccount> remove_account_entries(Json& accounts, std::string_view id) {
  std::optional<ClaudeAccount> found;
  if (!accounts.is_array()) return found;
  Json kept = Json::array();
  for (Json& entry : accounts) {
    auto a = read_account_entry(entry);
    if (a && a->id == id) {
      if (!found) found = std::move(*a);
      continue;
    }
    kept.push_back(std::move(entry));
  }
  accounts = std::move(kept);
  return found;
}

std::optional<ClaudeAccount> relabel_account_entries(Json& accounts, std::string_view id, const std::string& label) {
  std::optional<ClaudeAccount> found;
  if (!accounts.is_array()) return found;
  for (Json& entry : accounts) {
    auto a = read_account_entry(entry);
    if (!a || a->id != id) continue;
    // Edited in place so that the entry's other members stay.
    entry["label"] = label;
    a->label = label;
    if (!found) found = std::move(*a);
  }
  return found;
}

// Three outcomes: an error, an empty optional when no account has the id (nothing is saved then),
// or the account with its new label.
Result<std::optional<ClaudeAccount>> rename_claude_account(std::string_view id, const Json& name_value) {
  std::string name = normalize_account_name(name_value);
  if (name.empty()) return fail("models", "Give the account a name.");
  const AccountPaths paths = claude_accounts_paths();
  auto lock = lock_state_file(paths.file);
  auto read = read_accounts_file(paths.file);
  if (!read) return std::unexpected(read.error());
  Json& file = *read;
  std::optional<ClaudeAccount> found;
  for_each_accounts_array(file, [&](Json& list) {
    auto a = relabel_account_entries(list, id, name);
    // Goes on through the remaining lists after a hit, so an id that appears twice gets the same
    // label in both places.
    if (a && !found) found = std::move(a);
  });
  if (!found) return std::optional<ClaudeAccount>{};
  if (auto saved = save_accounts_file(paths.file, file); !saved) return std::unexpected(saved.error());
  return found;
}

Result<bool> remove_claude_account(std::string_view id) {
  const AccountPaths paths = claude_accounts_paths();
  auto lock = lock_state_file(paths.file);
  auto read = read_accounts_file(paths.file);
  if (!read) return std::unexpected(read.error());
  Json& file = *read;
  bool dropped = false;
  // The removal stands before `|| dropped` on purpose: the other way round, the first hit would
  // short-circuit the call and leave duplicates in later lists.
  for_each_accounts_array(file, [&](Json& list) { dropped = remove_account_entries(list, id).has_value() || dropped; });
  if (!dropped) return false;
  if (auto saved = save_accounts_file(paths.file, file); !saved) return std::unexpected(saved.error());
  return true;
}

// The first profile is the default login of the scope: the built-in one without a team, the team's
// own folder with one. The "acct:" and "team:" ids are the same identities that the migration
// writes to accountMap.
ListedAccounts claude_account_profiles(const std::optional<SpaceTeam>& team) {
  const AccountPaths paths = claude_accounts_paths();
  auto read = read_accounts_file(paths.file);
  const Json file = read ? std::move(*read) : last_read_whole_of(paths.file);
  std::optional<Error> not_read;
  if (!read) not_read = read.error();
  std::vector<ModelProfile> out;
  auto as_profile = [](const ClaudeAccount& a) {
    ModelProfile p;
    p.id = "acct:" + a.id;
    p.label = a.label;
    p.config_dir = a.config_dir;
    return p;
  };
  if (!team) {
    out.push_back(builtin_profile());
    for (const auto& a : personal_accounts(file)) out.push_back(as_profile(a));
    return ListedAccounts(std::move(out), std::move(not_read));
  }
  // May write the file, so listing a team is not purely a read. The accounts below come from the
  // document read before this call, which is enough because ensuring the entry adds no accounts.
  TeamEntry entry = ensure_team_entry(paths, *team);
  ModelProfile first;
  first.id = "team:" + team->id;
  first.label = !team->name.empty() ? team->name : entry.name;
  first.config_dir = entry.config_dir;
  out.push_back(std::move(first));
  for (const auto& a : team_accounts(file, team->id)) out.push_back(as_profile(a));
  return ListedAccounts(std::move(out), std::move(not_read), std::move(entry.not_kept));
}

bool email_domain_allowed(const std::optional<std::string>& email,
                          const std::optional<std::vector<std::string>>& domains) {
  if (!email || email->empty() || !domains || domains->empty()) return true;
  std::string domain;
  if (auto at = email->find('@'); at != std::string::npos) {
    auto end = email->find('@', at + 1);
    domain = to_lower_unicode(std::string_view(*email).substr(at + 1, end == std::string::npos ? end : end - at - 1));
  }
  for (const auto& listed : *domains) {
    std::string d = to_lower_unicode(listed);
    if (domain == d || domain.ends_with("." + d)) return true;
  }
  return false;
}

std::string usual_claude_folder() {
  if (auto dir = read_env_nonempty("CLAUDE_CONFIG_DIR")) return *dir;
  return (fs::path(home_dir_or_root()) / ".claude").string();
}

// Linking and unlinking both go by this list. A name taken out of it leaves the links already made
// under that name, since linked_config_entries would no longer look for them.
const std::vector<std::string>& usual_config_names() {
  static const std::vector<std::string> names{"CLAUDE.md", "skills", "agents", "commands", "plugins"};
  return names;
}

// Compares the text only: "/a//b/" equals "/a/./b", while links and ".." are not resolved. A
// relative path never equals an absolute one.
bool same_folder(std::string_view a, std::string_view b) {
  return a.starts_with("/") == b.starts_with("/") && components(a) == components(b);
}

std::vector<std::string> link_usual_config(const std::string& folder) {
  const fs::path usual = usual_claude_folder();
  (void)make_private_dirs(folder);
  std::vector<std::string> linked;
  if (same_folder(folder, usual.string())) return linked;
  for (const std::string& name : usual_config_names()) {
    std::error_code ec;
    // Whatever already has the name in the folder is kept, even a broken link. The result
    // therefore names just the links made by this call.
    if (!fs::exists(usual / name, ec) || entry_exists(fs::path(folder) / name)) continue;
    if (::symlink((usual / name).c_str(), (fs::path(folder) / name).c_str()) == 0) linked.push_back(name);
  }
  return linked;
}

std::vector<std::string> linked_config_entries(const std::string& folder) {
  const std::string usual = usual_claude_folder();
  std::vector<std::string> out;
  if (same_folder(folder, usual)) return out;
  for (const std::string& name : usual_config_names()) {
    std::error_code ec;
    // Reading fails for a real file or directory, so the account's own content is not listed. A
    // link counts only while it points into the present usual folder; one made under another
    // CLAUDE_CONFIG_DIR is left out.
    fs::path target = fs::read_symlink(fs::path(folder) / name, ec);
    if (!ec && same_folder(target.string(), (fs::path(usual) / name).string())) out.push_back(name);
  }
  return out;
}

// Removes the link, not what it points to. A name that could not be removed is missing from the
// result, which the migration records per folder.
std::vector<std::string> unlink_usual_config(const std::string& folder) {
  std::vector<std::string> removed;
  for (const std::string& name : linked_config_entries(folder))
    if (::unlink((fs::path(folder) / name).c_str()) == 0) removed.push_back(name);
  return removed;
}

std::string sign_in_command(std::string_view claude_path, const std::optional<std::string>& folder) {
  std::string line;
  // Without a folder no variable is set, and the command signs in to whatever folder the shell's
  // own environment selects.
  if (folder) line = "CLAUDE_CONFIG_DIR=" + shell_quote_word(*folder) + " ";
  return line + shell_quote_word(claude_path) + " auth login";
}

// Deletes for good, so the path has to pass every test first: absolute, a last part starting with
// ".claude-", and neither the home nor the usual folder. /home/u/.claude-acme passes;
// /home/u/.claude does not.
bool remove_account_folder(const std::string& folder) {
  if (!folder.starts_with("/")) return false;
  auto parts = components(folder);
  // Looks at the raw parts because components() has already dropped each ".", and a ".." would
  // make the textual comparisons below meaningless.
  for (std::string_view p : split_keeping_empty(folder, '/'))
    if (p == "." || p == "..") return false;
  if (parts.empty() || !parts.back().starts_with(".claude-")) return false;
  if (same_folder(folder, home_dir_or_root()) || same_folder(folder, usual_claude_folder())) return false;
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  // Closes the descriptor whatever the outcome. After a failure the folder stays, possibly with
  // part of its content gone.
  if (!remove_inside(fd)) return false;
  return ::rmdir(folder.c_str()) == 0;
}

}  // namespace ax
