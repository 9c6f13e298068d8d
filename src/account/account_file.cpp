/*
 * Keeps the sign-in and the team list as two JSON files in the data folder and checks their shape
 * on each read. Account reads pass through signed_in_account_of, so the accessors built on them
 * can take the token and user without checking again. Team reads go through read_teams_root, which
 * also remembers the last completed read for the whole process; read_user_teams_state falls back
 * on it when a later read does not finish.
 */
#include "account/account_file.hpp"

#include "common/files.hpp"
#include "common/json_file.hpp"
#include "common/state_file.hpp"

namespace ax {

namespace {

Status write_pretty(const std::filesystem::path& path, const Json& value) {
  return write_file_atomically(path, dump_pretty(value) + "\n");
}

// Gives the teams only if the file belongs to sub, so one person's list is not taken for another's
// after a change of account. An empty sub skips that test.
std::optional<Json> teams_of(const std::optional<Json>& root, std::string_view sub) {
  if (!root || !root->is_object()) return std::nullopt;
  if (!sub.empty()) {
    const Json* owner = json_member(*root, "sub");
    if (owner == nullptr || !owner->is_string() || owner->get_ref<const std::string&>() != sub) return std::nullopt;
  }
  const Json* teams = json_member(*root, "teams");
  if (teams == nullptr || !teams->is_array()) return std::nullopt;
  return *teams;
}

// The text of a state file read leniently: none for a missing or damaged
// file; "not_read" when the read did not finish.
Result<std::optional<Json>> read_lenient_state(const std::filesystem::path& path) {
  // The limit is 64 * 1,048,576 = 67,108,864 bytes.
  auto text = read_state_file_text(path, 64u << 20);
  if (!text) return std::unexpected(text.error());
  // Two layers tell the outcomes apart: an error means the read did not finish, while a success
  // holding none means there is no file.
  if (!*text) return std::optional<Json>();
  return parse_lenient(**text);
}

std::optional<Json> user_teams_of(const std::optional<Json>& root, std::string_view user_id) {
  // A bare array names no owner, so it is accepted for any user_id.
  if (root && root->is_array()) return root;
  return teams_of(root, user_id);
}

// A function-local static is built on first use and shared by all callers in the process; entries
// are kept by path, so data folders do not mix.
LastReadWhole<std::optional<Json>>& teams_last_read_whole() {
  static LastReadWhole<std::optional<Json>> kept;
  return kept;
}

// teams.json as it reads, kept for the reads that do not finish.
Result<std::optional<Json>> read_teams_root(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = teams_file_path(data_dir);
  auto root = read_lenient_state(path);
  // Completed reads that found nothing are kept too. After the file has been removed and read
  // once, a later unfinished read therefore gives no teams instead of an older list.
  if (root) teams_last_read_whole().keep(path, *root);
  return root;
}

}  // namespace

std::filesystem::path account_file_path(const std::filesystem::path& data_dir) { return data_dir / "account.json"; }
std::filesystem::path teams_file_path(const std::filesystem::path& data_dir) { return data_dir / "teams.json"; }

namespace {

// Each member is tested for presence and type before its value is touched, since get_ref on
// another type would throw. The root is handed back whole, with members not checked here included.
std::optional<Json> signed_in_account_of(std::optional<Json> root) {
  if (!root || !root->is_object()) return std::nullopt;
  const Json* token = json_member(*root, "token");
  const Json* user = json_member(*root, "user");
  if (token == nullptr || !token->is_string() || token->get_ref<const std::string&>().empty()) return std::nullopt;
  if (user == nullptr || !user->is_object()) return std::nullopt;
  const Json* email = json_member(*user, "email");
  if (email == nullptr || !email->is_string() || email->get_ref<const std::string&>().empty()) return std::nullopt;
  return root;
}

}  // namespace

std::optional<Json> read_account_file(const std::filesystem::path& data_dir) {
  return signed_in_account_of(read_json_file(account_file_path(data_dir)));
}

// Differs from read_account_file in passing on the error of an unfinished read, where the other
// answers none.
Result<std::optional<Json>> read_account_state(const std::filesystem::path& data_dir) {
  auto root = read_lenient_state(account_file_path(data_dir));
  if (!root) return std::unexpected(root.error());
  return signed_in_account_of(std::move(*root));
}

std::optional<Json> read_signed_in_user(const std::filesystem::path& data_dir) {
  auto account = read_account_file(data_dir);
  if (!account) return std::nullopt;
  // The indexing needs no check because the account has passed signed_in_account_of; the object is
  // local, so its user can be moved out.
  return std::move((*account)["user"]);
}

std::optional<std::string> read_account_token(const std::filesystem::path& data_dir) {
  auto account = read_account_file(data_dir);
  if (!account) return std::nullopt;
  return (*account)["token"].get<std::string>();
}

std::string signed_in_account_id(const std::filesystem::path& data_dir) {
  auto user = read_signed_in_user(data_dir);
  if (!user) return {};
  const Json* id = json_member(*user, "id");
  // The id is null between the sign-in and the first ticket, which reads here as empty, the same
  // as nobody signed in.
  return id != nullptr && id->is_string() ? id->get<std::string>() : std::string();
}

std::optional<Json> read_teams_file(const std::filesystem::path& data_dir, std::string_view sub) {
  auto root = read_teams_root(data_dir);
  // An unfinished read gives none here; the remembered list is used only by read_user_teams_state.
  return root ? teams_of(*root, sub) : std::nullopt;
}

TeamsFileRead read_user_teams_state(const std::filesystem::path& data_dir, std::string_view user_id) {
  auto root = read_teams_root(data_dir);
  if (root) return TeamsFileRead{user_teams_of(*root, user_id), std::nullopt};
  auto last = teams_last_read_whole().last(teams_file_path(data_dir));
  // The remembered root goes through the same owner check, so a list kept from another user's file
  // is not shown. value_or folds "never read" into "no file".
  return TeamsFileRead{user_teams_of(last.value_or(std::nullopt), user_id), root.error().message};
}

std::optional<Json> read_user_teams_file(const std::filesystem::path& data_dir, std::string_view user_id) {
  return read_user_teams_state(data_dir, user_id).teams;
}

Status write_account_file(const std::filesystem::path& data_dir, const Json& account) {
  return write_pretty(account_file_path(data_dir), account);
}

Status write_teams_file(const std::filesystem::path& data_dir, std::string_view sub, const Json& teams) {
  Json file = Json::object();
  file["sub"] = std::string(sub);
  file["teams"] = teams;
  return write_pretty(teams_file_path(data_dir), file);
}

void remove_account_file(const std::filesystem::path& data_dir) {
  std::error_code ec;
  // The error_code overload does not throw on a file system error, and a file that is already gone
  // is no error to it.
  std::filesystem::remove(account_file_path(data_dir), ec);
}

}  // namespace ax
