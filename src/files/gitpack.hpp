// Moving a folder's uncommitted work between machines with git itself: a
// summary of it, a package (the binary diff against HEAD, the untracked
// files with their contents, the branch) and applying a package with a
// three-way merge, writing the untracked files that are not there yet.
//
// Untracked files from a package are written only inside the folder: each
// parent folder is checked on its canonical path as it is reached or made,
// and the file is created with O_CREAT|O_EXCL|O_NOFOLLOW, so neither a
// symbolic link nor a ".." in a path carries a write outside.
//
// All calls block (git runs to its end, at most 60 s per command): run them
// on the blocking pool.
// Thread safety: free functions; requests on one folder are not serialised.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/answer.hpp"

namespace ax::files {

namespace fs = std::filesystem;

inline constexpr std::size_t kGitOutputLimit = 67'108'864;
inline constexpr std::uint64_t kPackageBudget = 5'242'880;

struct GitRun {
  std::string stdout;  // at most 64 MiB
  std::string stderr;  // lossy UTF-8, or the runner's own message
  bool ok = false;
};
GitRun run_git_timed(const fs::path& folder, std::vector<std::string> args, std::optional<std::string> input = {});

struct UntrackedFile {
  std::string path;  // its bytes
  std::string data;
  // A package's name that names no file (an escapedPath that does not
  // decode, a NUL byte in the name): never written.
  bool bad_name = false;
  std::string shown;  // a package's entry as `conflicts` names it
};

struct GitPackage {
  std::string patch;
  std::vector<UntrackedFile> untracked;
  std::optional<std::string> branch;  // none on a detached HEAD
  std::uint64_t bytes = 0;            // patch plus the files taken
};

// With `read_contents` false the files are only counted from their
// metadata (the summary never loads them).
GitPackage package_git_changes(const fs::path& folder, std::optional<std::uint64_t> budget, bool read_contents = true);

// GET /api/git?cwd=
Answer git_summary(const std::optional<std::string>& cwd);
// GET /api/git/package?cwd=: {branch, patch, untracked: [{path, data,
// escapedPath?}]}, an untracked file whose name is not UTF-8 with its
// escapedPath (files/paths.hpp) beside its shown path.
Answer git_package(const std::optional<std::string>& cwd);
// POST /api/git/apply {cwd, patch, untracked}; an untracked file is
// written under the bytes of its escapedPath when it has one (and named by
// its shown path in `conflicts`). An entry is written only inside the
// folder and outside its .git: one that names the folder itself, a place
// outside it or inside .git, or that names no file (bad_name), is in
// `conflicts` (by its shown path, else its escapedPath) and nothing of it is
// written; so is one already there or whose write fails, which leaves no
// folder it made behind.
Answer apply_git_package(const Json& body);

std::vector<UntrackedFile> read_untracked_files(const Json* value);

}  // namespace ax::files
