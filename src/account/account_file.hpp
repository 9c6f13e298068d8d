// The person's sign-in to the maker's team service as this host keeps it:
// `account.json` of the data folder, with the account token and the person
// (`user`: `id`, `name`, `email`, `picture`), and `teams.json`, the team
// list of the last ticket with the user id it belongs to (`sub`, `teams`).
//
// Both are written whole as two-space indented JSON with a final line feed
// through write_file_atomically (0600). Damaged files read as absent and are
// left where they are.
//
// Thread safety: free functions that read or write the files afresh; they
// block. Callers that read, change and write back serialise themselves
// (the team account does it under its state lock).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"

namespace ax {

std::filesystem::path account_file_path(const std::filesystem::path& data_dir);
std::filesystem::path teams_file_path(const std::filesystem::path& data_dir);

// The whole file when it holds a signed-in account: an object whose `token`
// is a non-empty text and whose `user` is an object with a non-empty text
// `email`. None for a missing, unreadable or other file (left as it is).
std::optional<Json> read_account_file(const std::filesystem::path& data_dir);
// As read_account_file, for what the person is shown and asks: "not_read"
// (common/state_file.hpp) when the read did not finish, since the person
// may well be signed in.
Result<std::optional<Json>> read_account_state(const std::filesystem::path& data_dir);

// The `user` object and the `token` of a signed-in account.
std::optional<Json> read_signed_in_user(const std::filesystem::path& data_dir);
std::optional<std::string> read_account_token(const std::filesystem::path& data_dir);

// The signed-in person's id on the team service (`user.id`); empty when
// nobody is signed in or the id is not known yet.
std::string signed_in_account_id(const std::filesystem::path& data_dir);

// The `teams` array of teams.json when the file is an object whose `sub` is
// a text equal to `sub` (an empty `sub` accepts any file) and whose `teams`
// is an array; none otherwise.
std::optional<Json> read_teams_file(const std::filesystem::path& data_dir, std::string_view sub);

// The person's teams as teams.json keeps them: the file itself when it is a
// bare array (an older form), else read_teams_file with the user's id.
// While the file does not read: the teams of what this process last read
// whole of it (none when nothing was), and the read's sentence.
struct TeamsFileRead {
  std::optional<Json> teams;
  std::optional<std::string> not_read;
};
TeamsFileRead read_user_teams_state(const std::filesystem::path& data_dir, std::string_view user_id);
// The teams of read_user_teams_state.
std::optional<Json> read_user_teams_file(const std::filesystem::path& data_dir, std::string_view user_id);

Status write_account_file(const std::filesystem::path& data_dir, const Json& account);
Status write_teams_file(const std::filesystem::path& data_dir, std::string_view sub, const Json& teams);

// Removes account.json; a failure is ignored.
void remove_account_file(const std::filesystem::path& data_dir);

}  // namespace ax
