// A session folder's tree and git state for the screens: one folder's
// entries (folders, files, symbolic links with where they lead, sizes, the
// kind of FIFOs, sockets and devices ("kind"),
// git-ignored entries left out or marked), and the folder's branch, git
// letters and the files that given tool calls touched.
//
// Both block (git, directory reads): run them on the blocking pool. Each
// answers a status with a JSON body to send as it stands.
//
// Thread safety: free functions; they share only git.hpp's cache.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/answer.hpp"

namespace ax::files {

namespace fs = std::filesystem;

inline constexpr std::size_t kListLimit = 5'000;

// GET /api/files/list: {path, escapedPath?, repo, entries, truncated?}
// (an entry or the folder whose bytes are not UTF-8 with its escapedPath,
// files/paths.hpp) or the errors
// bad_path (400), not_found (404), not_a_folder (400), unreadable (403).
Answer list_folder(const fs::path& work_dir, std::string_view path, bool ignored);

// POST /api/files/status: always 200 {repo, branch, git, touched,
// problems?, escapedPaths?}; `escapedPaths` maps each shown path of `git`
// and `touched` whose bytes are not UTF-8 to its escapedPath
// (files/paths.hpp);
// `problems` holds the read's sentence when the folder's file history did
// not read (files/touch_records.hpp).
Answer folder_status(const fs::path& records_folder, const fs::path& work_dir, std::string_view root_as_given,
                     const Json* tools);

}  // namespace ax::files
