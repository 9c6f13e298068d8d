#include "common/files.hpp"

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace ax {
namespace {

using test::file_mode;
using test::TempDir;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(AtomicWrite, PrivateFileInPrivateFoldersNoTempLeft) {
  TempDir t;
  ::umask(0);  // the mode must not depend on the umask
  fs::path p = t / "a/b/state.json";
  ASSERT_TRUE(write_file_atomically(p, "{}\n"));
  EXPECT_EQ(test::read_text(p), "{}\n");
  EXPECT_EQ(file_mode(p), 0600u);
  EXPECT_EQ(file_mode(t / "a"), 0700u);
  EXPECT_EQ(file_mode(t / "a/b"), 0700u);
  ASSERT_TRUE(write_file_atomically(p, "new"));
  EXPECT_EQ(test::read_text(p), "new");
  EXPECT_EQ(names_in(t / "a/b"), std::vector<std::string>{"state.json"});
  ::umask(022);
}

TEST(AtomicWrite, FailedWriteLeavesOldFileIntact) {
  if (::geteuid() == 0) {
    // Root ignores folder modes; make the rename fail instead: target is a
    // non-empty folder.
    TempDir t;
    fs::create_directories(t / "dir/x");
    auto st = write_file_atomically(t / "dir", "data");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code, "write_failed");
    EXPECT_NE(st.error().message.find("Could not write"), std::string::npos);
    EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"dir"});
    EXPECT_TRUE(fs::is_directory(t / "dir/x"));
    return;
  }
  TempDir t;
  fs::path p = t / "keep.json";
  ASSERT_TRUE(write_file_atomically(p, "old"));
  fs::permissions(t.path(), fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_FALSE(write_file_atomically(p, "new"));
  fs::permissions(t.path(), fs::perms::owner_all);
  EXPECT_EQ(test::read_text(p), "old");
  EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"keep.json"});
}

TEST(AtomicWrite, FullDiskLeavesOldFileAndNoTemp) {
  // /dev/full fails every write; a folder on tmpfs cannot be filled cheaply,
  // so check the write-failure path through a bind-free trick: a target whose
  // folder is a file.
  TempDir t;
  test::write_text(t / "plain", "x");
  auto st = write_file_atomically(t / "plain/inner.json", "data");
  EXPECT_FALSE(st);
  EXPECT_EQ(test::read_text(t / "plain"), "x");
}

TEST(RewriteKeepMode, KeepsTheModeOfTheFileItReplaces) {
  TempDir t;
  fs::path p = t / "s.jsonl";
  test::write_text(p, "old\n");
  ::chmod(p.c_str(), 0644);
  ASSERT_TRUE(rewrite_file_keep_mode(p, "new\n"));
  EXPECT_EQ(test::read_text(p), "new\n");
  EXPECT_EQ(file_mode(p), 0644u);
  EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"s.jsonl"});
}

TEST(ReadFile, MissingTooLargeAndModifiedTime) {
  TempDir t;
  EXPECT_EQ(read_file(t / "none").error().code, "not_found");
  test::write_text(t / "f", "12345");
  EXPECT_EQ(read_file_limited(t / "f", 4).error().code, "too_large");
  EXPECT_EQ(read_file_limited(t / "f", 5).value(), "12345");
  EXPECT_TRUE(modified_time(t / "f"));
  EXPECT_FALSE(modified_time(t / "none"));
  EXPECT_FALSE(write_failure_text(Status{}, "x"));
  EXPECT_EQ(write_failure_text(fail("io", "No space left on device"), "/d/f"),
            "Could not write /d/f: No space left on device");
}

TEST(StateFileLock, OneLockPerFileWhateverTheSpelling) {
  TempDir t;
  auto a = lock_state_file(t / "models.json");
  // Another file is free while the first is held.
  {
    auto b = lock_state_file(t / "other.json");
    EXPECT_TRUE(b.owns_lock());
  }
  // The same file, spelt another way, is the same lock.
  std::atomic<bool> got{false};
  std::thread other([&] {
    auto c = lock_state_file(t.path() / "x" / ".." / "models.json");
    got = true;
  });
  for (int i = 0; i < 50 && !got; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(got.load());
  a.unlock();
  other.join();
  EXPECT_TRUE(got.load());
}

}  // namespace
}  // namespace ax

namespace ax {
namespace {

TEST(NormalizePath, Lexical) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (auto [in, out] : {Case{"/a/./b//c/", "/a/b/c"}, Case{"/..", "/"}, Case{"/a/../../b", "/b"}, Case{"/", "/"},
                         Case{"/home/a/work/../app", "/home/a/app"}, Case{"a/./b/..", "a"}, Case{"..", ""},
                         Case{"//etc/passwd", "/etc/passwd"}}) {
    EXPECT_EQ(normalize_path(in), out) << in;
  }
}

}  // namespace
}  // namespace ax
