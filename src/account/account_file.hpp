// The person's sign-in to the maker's team service as this host keeps it:
// `account.json` of the data folder, with the account token and the person
// (`user`: `id`, `name`, `email`, `picture`).
//
// Thread safety: free functions that read the file afresh; they block.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/json.hpp"

namespace ax {

// The whole file when it holds a signed-in account: an object whose `token`
// is a non-empty text and whose `user` is an object with a non-empty text
// `email`. None for a missing, unreadable or other file (left as it is).
std::optional<Json> read_account_file(const std::filesystem::path& data_dir);

// The signed-in person's id on the team service (`user.id`); empty when
// nobody is signed in or the id is not known yet.
std::string signed_in_account_id(const std::filesystem::path& data_dir);

}  // namespace ax
