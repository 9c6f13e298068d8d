/*
 * Changes files in watched folders and checks how far a per-folder change counter moves. File
 * events arrive in the background, so a test either polls for the counter to pass a known value or
 * sleeps and checks that it stood still. Watchers are found by folder path and outlive the call
 * that made them, until a sweep closes them.
 */
#include "files/folder_watch.hpp"

#include <sys/inotify.h>

#include <gtest/gtest.h>

#include "common/time_text.hpp"
#include "files/git.hpp"
#include "git_fixture.hpp"

namespace ax::files {
namespace {

using test::Folder;
using namespace std::chrono_literals;

// Waits up to `limit` for the counter to pass `seq`; gives the value seen.
std::int64_t wait_past(const fs::path& dir, std::int64_t seq, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end && current_change_counter(dir) <= seq)
    std::this_thread::sleep_for(10ms);
  // After a timeout this is still no higher than seq, so the caller's comparison fails.
  return current_change_counter(dir);
}

TEST(FilterWatchEvent, AccessAndLockFilesDropped) {
  EXPECT_FALSE(counts_as_change(IN_ACCESS, "a.txt"));
  EXPECT_FALSE(counts_as_change(IN_OPEN | IN_ISDIR, ""));
  EXPECT_FALSE(counts_as_change(IN_CLOSE_NOWRITE, "a.txt"));
  // Dropped for its .lock ending; the plain name lock below counts.
  EXPECT_FALSE(counts_as_change(IN_CREATE, "index.lock"));
  EXPECT_TRUE(counts_as_change(IN_CREATE, "lock"));
  EXPECT_TRUE(counts_as_change(IN_MODIFY, "index"));
  EXPECT_TRUE(counts_as_change(IN_ATTRIB, ""));
}

TEST(FolderWatch, OneStepPerBurstOnlyInWatchedFolders) {
  Folder f;
  f.write("sub/inner.txt", "x");
  auto before = now_ms();
  auto counter = watch_folders(f.path(), {""});
  auto seq = counter->get().value;
  // The counter starts no lower than the current time in milliseconds, not at zero.
  EXPECT_GE(seq, before);
  EXPECT_EQ(current_change_counter(f.path()), seq);

  for (int i = 0; i < 5; ++i) f.write("a.txt", std::to_string(i));  // one burst
  EXPECT_EQ(wait_past(f.path(), seq, 3s), seq + 1);
  // Leaves time for a second step to show, should the burst be counted twice.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(current_change_counter(f.path()), seq + 1);

  f.write("sub/inner.txt", "changed");  // sub is not watched
  (void)test::read_text(f / "a.txt");   // a read is no change
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(current_change_counter(f.path()), seq + 1);

  watch_folders(f.path(), {"sub", "../x", "missing"});
  // The new list replaces the old one, and the path outside the folder and the missing one are
  // skipped.
  EXPECT_EQ(watched_folders(f.path()), (std::vector<fs::path>{f / "sub"}));
  f.write("sub/inner.txt", "again");
  EXPECT_EQ(wait_past(f.path(), seq + 1, 3s), seq + 2);
}

TEST(FolderWatch, GitIndexLockIgnoredIndexChangeCounted) {
  Folder f;
  f.init_repo();
  f.write("a.txt", "a");
  forget_repo_cache();
  watch_folders(f.path(), {});
  EXPECT_EQ(watched_folders(f.path()), (std::vector<fs::path>{f / ".git"}));
  auto seq = current_change_counter(f.path());
  f.write(".git/index.lock", "");
  std::filesystem::remove(f / ".git/index.lock");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(current_change_counter(f.path()), seq);
  f.git({"add", "a.txt"});
  // git add writes index.lock and renames it to index, and that rename is what counts.
  EXPECT_EQ(wait_past(f.path(), seq, 3s), seq + 1);
}

TEST(FolderWatch, IdleWatchersSweptAndRestartHigher) {
  Folder f;
  auto counter = watch_folders(f.path(), {""});
  auto first = counter->get().value;
  sweep_idle_watchers(std::chrono::steady_clock::now() + 59s);
  EXPECT_EQ(current_change_counter(f.path()), first);
  // The idle limit is 60 s, and passing in a later time tests it without a real wait.
  sweep_idle_watchers(std::chrono::steady_clock::now() + 60s);
  EXPECT_EQ(current_change_counter(f.path()), 0);
  EXPECT_TRUE(counter->get().closed);  // waiting screens answer at once
  auto again = watch_folders(f.path(), {""});
  EXPECT_GT(again->get().value, first);
}

}  // namespace
}  // namespace ax::files
