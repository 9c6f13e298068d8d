// Git in a session's folder: the one way the file routes and the packer
// run git (prompts and optional locks off, git's location variables of
// the host's environment removed, standard input from the null device,
// a 60-second limit after which git's process group is killed), and the
// repository queries built on it.
//
// All calls block: run them on the blocking pool or a thread of their own.
// A git that is missing or fails is never an error here: the queries
// answer "no repository", empty maps or nothing.
//
// Thread safety: free functions; the repository cache has its own mutex,
// held only for a lookup or a store, never while git runs.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/sync_command.hpp"

namespace ax::files {

namespace fs = std::filesystem;

inline constexpr std::chrono::milliseconds kGitTimeLimit{60'000};

// git --no-optional-locks -c core.quotepath=off -C <dir> <args...>, with
// GIT_OPTIONAL_LOCKS=0, GIT_TERMINAL_PROMPT=0 and without GIT_DIR,
// GIT_WORK_TREE, GIT_INDEX_FILE, GIT_PREFIX, GIT_COMMON_DIR.
SyncCommand git_command(const fs::path& dir, std::vector<std::string> args);

// Git's standard output when it exits with status 0, else nullopt.
std::optional<std::string> run_git(const fs::path& dir, std::vector<std::string> args);

struct RepoInfo {
  fs::path top;         // canonical when it resolves
  std::string prefix;   // "a/b/" for the folder a/b of the repository; "" at the top
  std::string git_dir;  // absolute, as git printed it (may be empty)
};

// Answered from a cache for 5 seconds (also "no repository"). A folder with
// a ".git" component is no repository, without running git.
std::optional<RepoInfo> repo_info(const fs::path& folder);
// Empties the cache (tests).
void forget_repo_cache();
// How many times repo_info ran git (tests).
std::size_t repo_info_git_runs();

// Paths as git gives their bytes (a name that is not UTF-8 stays as it is).
struct GitStatus {
  std::map<std::string, std::string> states;   // relative path -> "A" "D" "R" "M"
  std::map<std::string, std::string> renames;  // relative path -> old path from the top
};

// Reads `git status --porcelain=v1 -z` into one letter per file under the
// folder's prefix.
GitStatus parse_git_status(std::string_view porcelain, std::string_view prefix);
GitStatus git_status(const fs::path& folder, std::string_view prefix);

// The given relative paths that git ignores (git's trailing "/" removed),
// their bytes as given.
std::set<std::string> git_ignored(const fs::path& folder, const std::vector<std::string>& paths);

// The pieces between the separators; a text that ends with the separator
// gives no empty last piece ("a\nb\n" is a, b; "" is nothing).
std::vector<std::string_view> split_at(std::string_view text, char separator);
// Splits NUL-separated output into its non-empty pieces (lossy UTF-8).
std::vector<std::string> split_nul_text(std::string_view bytes);

}  // namespace ax::files
