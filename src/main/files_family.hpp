// The session folder routes inside the session route family: every path
// under /api/files/, the folder browser (/api/fs, /api/fs/file) and git
// packing (/api/git, /api/git/package, /api/git/apply). The family calls
// this first and goes on with its own routes when it gives nullopt.
//
// Thread safety: any number of requests at once.
#pragma once

#include <filesystem>
#include <optional>

#include "server/host_view.hpp"

namespace ax {

// `data_dir` holds the touched-file records in its "files" folder.
Task<std::optional<ApiAnswer>> route_files_family(const ApiRequest& request, std::filesystem::path data_dir);

}  // namespace ax
