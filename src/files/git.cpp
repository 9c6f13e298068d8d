/*
 * Runs git as a child process with fixed settings and turns its output into a repository's
 * location, a letter per changed file, or the set of ignored paths. git_command builds each
 * command, and run_git passes on the output of a successful run only. The parsers cut that output
 * with split_at, whose pieces are views, so the text must outlive them. repo_info keeps its
 * answers in a cache shared by all threads.
 */
#include "files/git.hpp"

#include <atomic>
#include <mutex>

#include "common/env.hpp"
#include "common/text.hpp"
#include "files/paths.hpp"

namespace ax::files {

namespace {

struct RepoEntry {
  std::chrono::steady_clock::time_point stored;
  std::optional<RepoInfo> info;
};

struct RepoCache {
  std::mutex mu;
  std::vector<std::pair<std::string, RepoEntry>> entries;
};

RepoCache& repo_cache() {
  static RepoCache cache;
  return cache;
}

std::atomic<std::size_t> git_runs{0};

std::vector<std::string_view> split_lines(std::string_view text) {
  auto lines = split_at(text, '\n');
  for (auto& line : lines) {
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  return lines;
}

}  // namespace

SyncCommand git_command(const fs::path& dir, std::vector<std::string> args) {
  SyncCommand cmd;
  cmd.program = "git";
  cmd.args = {"--no-optional-locks", "-c", "core.quotepath=off", "-C", dir.string()};
  cmd.args.insert(cmd.args.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  auto env = process_env_map();
  // These variables would override the repository that -C leads to, for example when the host was
  // itself started from a git hook.
  for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_PREFIX", "GIT_COMMON_DIR"})
    env.erase(name);
  env["GIT_OPTIONAL_LOCKS"] = "0";
  env["GIT_TERMINAL_PROMPT"] = "0";
  cmd.environment = std::move(env);
  cmd.time_limit = kGitTimeLimit;
  return cmd;
}

std::optional<std::string> run_git(const fs::path& dir, std::vector<std::string> args) {
  SyncCommand cmd = git_command(dir, std::move(args));
  cmd.keep_stderr = false;
  SyncCommandResult r = run_command_sync(cmd);
  if (!r.ok()) return std::nullopt;
  return std::move(r.stdout);
}

std::optional<RepoInfo> repo_info(const fs::path& folder) {
  auto& cache = repo_cache();
  std::string key = folder.string();
  auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(cache.mu);
    for (auto& [k, e] : cache.entries) {
      // Age is cut to whole seconds: 4.9 seconds count as 4 and are still served, 5.0 are not.
      if (same_path(k, key) &&
          std::chrono::duration_cast<std::chrono::seconds>(now - e.stored).count() <= 4)
        return e.info;
    }
  }
  std::optional<RepoInfo> info;
  bool in_git_dir = false;
  for (const auto& c : folder) in_git_dir = in_git_dir || c == ".git";
  if (!in_git_dir) {
    ++git_runs;
    // Git prints one line per option, in this order. At the top of a repository the prefix line is
    // empty but still there: "/r", "", "/r/.git". split_at keeps that empty piece, so the indexes
    // below hold.
    if (auto out = run_git(folder, {"rev-parse", "--show-toplevel", "--show-prefix", "--absolute-git-dir"})) {
      std::string text = decode_utf8_lossy(*out);
      auto lines = split_lines(text);
      if (!lines.empty() && !lines[0].empty()) {
        RepoInfo r;
        std::error_code ec;
        fs::path top{std::string(lines[0])};
        fs::path c = fs::canonical(top, ec);
        r.top = ec ? top : c;
        if (lines.size() > 1) r.prefix = lines[1];
        if (lines.size() > 2) r.git_dir = lines[2];
        info = std::move(r);
      }
    }
  }
  // The lock was free while git ran, so another thread may have stored this folder by now.
  // Searching again keeps one entry per folder.
  std::lock_guard lock(cache.mu);
  for (auto& [k, e] : cache.entries) {
    if (same_path(k, key)) {
      e = RepoEntry{std::chrono::steady_clock::now(), info};
      return info;
    }
  }
  cache.entries.emplace_back(key, RepoEntry{std::chrono::steady_clock::now(), info});
  return info;
}

void forget_repo_cache() {
  std::lock_guard lock(repo_cache().mu);
  repo_cache().entries.clear();
}

std::size_t repo_info_git_runs() { return git_runs.load(); }

GitStatus parse_git_status(std::string_view porcelain, std::string_view prefix) {
  GitStatus out;
  auto pieces = split_at(porcelain, '\0');
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    std::string_view piece = pieces[k];
    // A record is two status letters, a space and a path, so anything of three bytes or fewer
    // names no file.
    if (piece.size() <= 3) continue;
    char x = piece[0], y = piece[1];
    std::string path(piece.substr(3));
    std::optional<std::string> before;
    // With -z the old path of a rename or copy follows as a piece of its own. It has to be
    // consumed here, or the next round would read it as a record.
    if ((x == 'C' || x == 'R' || y == 'C' || y == 'R') && k + 1 < pieces.size()) before = std::string(pieces[++k]);
    std::string letter;
    // The first match wins, so deletion goes before rename and rename before addition: "RD" gives
    // D, "AM" gives A, and "MM" or "UU" gives M.
    if (x == '?' && y == '?') letter = "A";
    else if (x == 'D') letter = "D";
    else if (x == '!') continue;
    else if (y == 'D') letter = "D";
    else if (x == 'R' || y == 'R') letter = "R";
    else if (x == 'A' || x == 'C') letter = "A";
    else letter = "M";
    // Git's paths start at the repository's top. With the prefix "a/", "a/b.txt" is kept as
    // "b.txt" and "c.txt" is dropped; the old path of a rename keeps its full form.
    if (!path.starts_with(prefix) || path.size() <= prefix.size()) continue;
    std::string key = path.substr(prefix.size());
    if (letter == "R" && before) out.renames[key] = *before;
    out.states[key] = letter;
  }
  return out;
}

GitStatus git_status(const fs::path& folder, std::string_view prefix) {
  auto out = run_git(folder, {"status", "--porcelain=v1", "-z", "--untracked-files=all", "--", "."});
  if (!out) return {};
  return parse_git_status(*out, prefix);
}

std::set<std::string> git_ignored(const fs::path& folder, const std::vector<std::string>& paths) {
  if (paths.empty()) return {};
  SyncCommand cmd = git_command(folder, {"check-ignore", "-z", "--stdin"});
  cmd.keep_stderr = false;
  std::string input;
  for (const auto& p : paths) input += p, input += '\0';
  cmd.input = std::move(input);
  SyncCommandResult r = run_command_sync(cmd);
  std::set<std::string> out;
  // check-ignore exits with 1 when no path is ignored, so the exit status is not taken as a
  // failure here.
  if (!r.started || r.timed_out) return out;
  for (std::string_view piece : split_at(r.stdout, '\0')) {
    while (piece.ends_with('/')) piece.remove_suffix(1);
    if (!piece.empty()) out.emplace(piece);
  }
  return out;
}

std::vector<std::string_view> split_at(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t at = text.find(separator, i);
    // Without a further separator the piece runs to the end, and i then passes the size, which
    // ends the loop.
    if (at == std::string_view::npos) at = text.size();
    out.push_back(text.substr(i, at - i));
    i = at + 1;
  }
  return out;
}

std::vector<std::string> split_nul_text(std::string_view bytes) {
  std::vector<std::string> out;
  for (auto piece : split_at(bytes, '\0')) {
    if (!piece.empty()) out.push_back(decode_utf8_lossy(piece));
  }
  return out;
}

}  // namespace ax::files
