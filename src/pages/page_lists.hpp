// The read side of pages for the screens: the outbox of publish requests
// written here for another computer to take.
//
// Thread safety: free functions; they block on files: call them from the
// blocking pool.
#pragma once

#include <filesystem>

#include "common/json.hpp"

namespace ax {

// Every file of the folder read as one JSON value (a file that cannot be
// read or is not JSON is left out), oldest first by the integer member
// "at" (missing or not an integer: 0; ties keep the folder's order); an
// empty array when the folder is missing.
Json list_page_outbox(const std::filesystem::path& dir);

}  // namespace ax
