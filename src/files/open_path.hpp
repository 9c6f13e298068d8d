// Opening a file or folder of a session folder with the desktop's opener,
// or revealing it: on Linux xdg-open of the item, or of the folder that
// holds it to reveal; on macOS `open <item>`, or `open -R <item>`, which
// shows the item itself selected in the Finder. The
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
#include <vector>

#include "common/answer.hpp"
#include "common/opener.hpp"
#include "common/platform.hpp"

namespace ax::files {

// The opener's arguments for `target` (resolved inside the session folder
// `work_dir`, `rel` its path there): "open" gives the item; a reveal gives
// "-R" and the item on macOS, the item's folder (the item itself when it
// is a folder) on Linux. Looks at the disk for Linux's reveal.
std::vector<std::string> opener_arguments(HostPlatform form, std::string_view mode,
                                          const std::filesystem::path& work_dir,
                                          const std::filesystem::path& target, const std::filesystem::path& rel);

// POST /api/files/open. `how` is "open" or anything else for "reveal".
// `opener` is the program started, with the arguments of `form`.
Answer open_path(const std::filesystem::path& work_dir, std::string_view path, std::string_view how,
                 const std::string& opener = host_desktop_programs().opener,
                 std::chrono::milliseconds limit = kOpenerLimit, HostPlatform form = kHostPlatform);

}  // namespace ax::files
