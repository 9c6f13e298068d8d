/*
 * Checks the git layer and its helpers against real repositories and real child processes, plus
 * one status text written by hand. Commands get fixed arguments and a cleaned environment, and run
 * under a time limit and an output limit. The later tests cover the repository lookup, the status
 * map, ignored paths, the folder walk and the snapshot. The lookup is cached, so tests drop the
 * cache after making a repository and count git runs to tell a cached answer from a new one.
 */
#include "files/git.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "files/folder_walk.hpp"
#include "git_fixture.hpp"

namespace ax::files {
namespace {

using test::Folder;

TEST(GitCommand, CleanedEnvironmentAndFixedArguments) {
  ::setenv("GIT_DIR", "/elsewhere/.git", 1);
  ::setenv("GIT_WORK_TREE", "/elsewhere", 1);
  // Built while both variables are set, so their absence below shows that they were removed from
  // the child's environment.
  SyncCommand c = git_command("/w", {"status"});
  ::unsetenv("GIT_DIR");
  ::unsetenv("GIT_WORK_TREE");
  EXPECT_EQ(c.args, (std::vector<std::string>{"--no-optional-locks", "-c", "core.quotepath=off", "-C", "/w", "status"}));
  ASSERT_TRUE(c.environment);
  EXPECT_FALSE(c.environment->contains("GIT_DIR"));
  EXPECT_FALSE(c.environment->contains("GIT_WORK_TREE"));
  EXPECT_EQ(c.environment->at("GIT_OPTIONAL_LOCKS"), "0");
  EXPECT_EQ(c.environment->at("GIT_TERMINAL_PROMPT"), "0");
  EXPECT_EQ(c.time_limit, std::chrono::milliseconds(60'000));
  EXPECT_FALSE(c.input);
}

TEST(GitCommand, HostGitDirDoesNotLeadGitAstray) {
  Folder repo, other;
  repo.init_repo();
  other.init_repo();
  ::setenv("GIT_DIR", (other / ".git").c_str(), 1);
  auto top = run_git(repo.path(), {"rev-parse", "--show-toplevel"});
  ::unsetenv("GIT_DIR");
  ASSERT_TRUE(top);
  EXPECT_EQ(*top, repo.path().string() + "\n");
}

// The command would run ten minutes: a run that ends at all was killed at
// its limit.
TEST(SyncCommand, TimeLimitKillsTheGroup) {
  SyncCommand c{"sh", {"-c", "sleep 600"}};
  c.time_limit = std::chrono::milliseconds(200);
  auto r = run_command_sync(c);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.ok());
}

TEST(SyncCommand, InputOutputCutAndMissingProgram) {
  SyncCommand c{"cat", {}};
  // 200,000 bytes are more than a Linux pipe holds by default (65,536), so input must be written
  // while output is read, or cat and the caller would block on each other.
  c.input = std::string(200'000, 'x');
  c.max_stdout = 1000;
  auto r = run_command_sync(c);
  // Keeping just the first 1000 bytes is no failure: the run still counts as ok.
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.stdout.size(), 1000u);
  EXPECT_TRUE(r.stdout_cut);
  auto missing = run_command_sync(SyncCommand{"/no/such/program", {}});
  EXPECT_FALSE(missing.started);
  EXPECT_EQ(missing.spawn_errno, ENOENT);
}

TEST(RepoInfo, TopPrefixCacheAndGitFolder) {
  Folder f;
  f.init_repo();
  f.write("sub/a.txt", "a");
  forget_repo_cache();
  // Earlier tests may have moved this count already, so the checks below use differences.
  auto runs = repo_info_git_runs();
  auto info = repo_info(f / "sub");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->top, f.path());
  EXPECT_EQ(info->prefix, "sub/");
  EXPECT_EQ(info->git_dir, (f / ".git").string());
  EXPECT_TRUE(repo_info(f / "sub"));
  EXPECT_EQ(repo_info_git_runs(), runs + 1);  // the second came from the cache
  EXPECT_FALSE(repo_info(f / ".git/objects"));
  EXPECT_EQ(repo_info_git_runs(), runs + 1);  // no git for a folder inside .git
  Folder plain;
  EXPECT_FALSE(repo_info(plain.path()));
}

TEST(GitStatus, LettersAndRenamesFromPorcelain) {
  using namespace std::string_literals;
  // Records end in NUL bytes, so the s suffix is needed to keep the text past the first one. A
  // rename takes two records, the new path and then the old.
  std::string porcelain = " M sub/a.txt\0?? sub/new.txt\0 M other/x\0R  sub/n.txt\0sub/old.txt\0AD sub/ad\0UU sub/uu\0!! sub/ign\0"s;
  GitStatus s = parse_git_status(porcelain, "sub/");
  EXPECT_EQ(s.states, (std::map<std::string, std::string>{
                          {"a.txt", "M"}, {"new.txt", "A"}, {"n.txt", "R"}, {"ad", "D"}, {"uu", "M"}}));
  // The key is relative to sub/, but the old path stays relative to the repository's top.
  EXPECT_EQ(s.renames, (std::map<std::string, std::string>{{"n.txt", "sub/old.txt"}}));
}

TEST(GitStatus, RealRepositorySubfolderWithRename) {
  Folder f;
  f.init_repo();
  f.write("sub/a.txt", "a\n");
  f.write("sub/old.txt", "old contents that stay the same\n");
  f.write("other/x", "x\n");
  f.commit_all();
  f.write("sub/a.txt", "changed\n");
  f.write("sub/new.txt", "n\n");
  f.write("other/x", "changed\n");
  f.git({"mv", "sub/old.txt", "sub/n.txt"});
  forget_repo_cache();
  auto info = repo_info(f / "sub");
  ASSERT_TRUE(info);
  GitStatus s = git_status(f / "sub", info->prefix);
  EXPECT_EQ(s.states, (std::map<std::string, std::string>{{"a.txt", "M"}, {"n.txt", "R"}, {"new.txt", "A"}}));
  EXPECT_EQ(s.renames.at("n.txt"), "sub/old.txt");
}

TEST(GitIgnored, TrailingSlashRemovedAndNothingIgnored) {
  Folder f;
  f.init_repo();
  f.write(".gitignore", "build/\n");
  f.write("build/out.o", "o");
  f.write("src/main.c", "c");
  EXPECT_EQ(git_ignored(f.path(), {"build/", "src"}), (std::set<std::string>{"build"}));
  EXPECT_TRUE(git_ignored(f.path(), {"src"}).empty());
  EXPECT_TRUE(git_ignored(f.path(), {}).empty());
}

TEST(FolderWalk, LimitGitFolderAndOrder) {
  Folder f;
  f.write("b/z", "");
  f.write("b/a", "");
  f.write("a", "");
  f.write(".git/HEAD", "");
  f.write("deep/.git/x", "");
  auto w = walk_folder(f.path(), true);
  std::vector<std::string> paths;
  for (auto& e : w.entries) paths.push_back(e.path + (e.dir ? "/" : ""));
  // The walk goes level by level: the whole top level first, then what is in b. .git is left out
  // both at the top and inside deep, so deep adds nothing more.
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "b/", "deep/", "b/a", "b/z"}));
  EXPECT_FALSE(w.truncated);
}

TEST(FolderWalk, SixtyThousandFilesStopAtFiftyThousand) {
  Folder f;
  for (int d = 0; d < 60; ++d) {
    auto dir = f / ("d" + std::to_string(d));
    std::filesystem::create_directory(dir);
    for (int i = 0; i < 1000; ++i) {
      FILE* fp = std::fopen((dir / std::to_string(i)).c_str(), "w");
      std::fclose(fp);
    }
  }
  auto w = walk_folder(f.path(), false);
  // The tree has 60 folders and 60,000 files, 60,060 entries in all, and folders count towards the
  // limit as files do.
  EXPECT_EQ(w.entries.size(), 50'000u);
  EXPECT_TRUE(w.truncated);
}

TEST(FolderSnapshot, RepositoryListsUntrackedButNotIgnored) {
  Folder f;
  f.init_repo();
  f.write(".gitignore", "*.log\n");
  f.write("a.txt", "a");
  f.commit_all();
  f.write("new.txt", "new");
  f.write("x.log", "log");
  forget_repo_cache();
  auto snap = folder_snapshot(f.path());
  std::vector<std::string> keys;
  for (auto& [k, v] : snap) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{".gitignore", "a.txt", "new.txt"}));
  // The size is that of the file on disk, 3 bytes for new, though git has never stored this file.
  EXPECT_EQ(snap.at("new.txt").size, 3u);
}

}  // namespace
}  // namespace ax::files
