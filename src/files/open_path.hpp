// Opening a file or folder of a session folder with the desktop's opener
// (xdg-open), or revealing it (opening the folder that holds it). The
// answer comes as soon as the opener has started; a detached thread reaps
// it, and ends its whole process group when it still runs after `limit`
// (a hung opener holds nothing for ever). With PELORCAST_TEST=1 nothing is
// started and the answer says `dry`.
//
// Blocks briefly (path checks, the start): run it on the blocking pool.
// Thread safety: a free function; openers share nothing.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/answer.hpp"
#include "common/opener.hpp"

namespace ax::files {

// POST /api/files/open. `how` is "open" or anything else for "reveal".
// `opener` is the program started (xdg-open on this build).
Answer open_path(const std::filesystem::path& work_dir, std::string_view path, std::string_view how,
                 const std::string& opener = "xdg-open", std::chrono::milliseconds limit = kOpenerLimit);

}  // namespace ax::files
