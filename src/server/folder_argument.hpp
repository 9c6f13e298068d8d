// The one rule by which routes read a folder of this computer that the web
// client names: the query's "folder", else the body's; "~" expanded; an
// absolute path, cleaned and resolved through its links when it exists.
//
// Thread safety: free function; it only reads the file system.
#pragma once

#include <expected>
#include <string>

#include "common/answer.hpp"
#include "common/json.hpp"
#include "server/request_guards.hpp"

namespace ax {

// The absolute folder (it need not exist), or 400 bad_folder "Choose a
// folder on that machine." for a missing, empty or relative one, and for
// one holding a NUL byte (can_name_a_file).
std::expected<std::string, ApiError> read_folder_argument(const QueryMap& query, const Json& body);

}  // namespace ax
