// The routes of a session folder's files and of git packing, as the
// session route family hands them over: every path under /api/files/
// (root checked first, then the route chosen by exact path and method),
// /api/fs and /api/fs/file (the folder browser), /api/git,
// /api/git/package and /api/git/apply. The disk and git work of each
// request runs as one job on the blocking pool; a job that fails answers
// 500 "internal". A path whose bytes are not UTF-8 is named by
// `escapedPath` (query or body, as `path` is; files/paths.hpp), which the
// listing (and the folder browser's) gives beside such a name and which
// stands in for `path`; the watch takes such folders as `escapedDirs`, a
// JSON array of them beside `dirs`; a git package's untracked files carry
// theirs.
//
// Thread safety: any number of requests at once.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "common/answer.hpp"
#include "common/blocking.hpp"

namespace ax::files {

using FilesQuery = std::map<std::string, std::string, std::less<>>;

struct FilesRequest {
  std::string method;
  std::string path;  // without the query
  FilesQuery query;
  const Json& body;  // the request's own: an object, or anything else (read as no fields)
  std::filesystem::path data_dir;
};

// nullopt when the path is none of these routes (or /api/fs and /api/git
// with another method): the family goes on with its later routes.
Task<std::optional<Answer>> route_files_api(FilesRequest request);

}  // namespace ax::files
