#include "common/files.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>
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

// A folder is made, or found; anything else standing in its place (a file,
// a link to nothing, a file on the way) fails with a sentence naming what
// stands there, and is left as it is.
TEST(PrivateDirs, OnlyAFolderStandsForAFolder) {
  TempDir t;
  test::write_text(t / "a-file", "kept\n");
  fs::create_directories(t / "folder");
  fs::create_directory_symlink(t / "folder", t / "to-folder");
  fs::create_symlink(t / "nowhere", t / "to-nothing");
  const std::string not_a_folder = std::strerror(ENOTDIR);
  struct Case {
    fs::path dir;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases{
      {t / "new" / "deeper", std::nullopt},
      {t / "folder", std::nullopt},
      {t / "to-folder", std::nullopt},
      {t / "a-file", "Could not create " + (t / "a-file").string() + ": " + not_a_folder},
      {t / "a-file" / "below", "Could not create " + (t / "a-file").string() + ": " + not_a_folder},
      {t / "to-nothing", "Could not create " + (t / "to-nothing").string() + ": " + not_a_folder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir.string());
    Status made = make_private_dirs(c.dir);
    ASSERT_EQ(made.has_value(), !c.refusal.has_value());
    if (c.refusal) {
      EXPECT_EQ(made.error().code, "write_failed");
      EXPECT_EQ(made.error().message, *c.refusal);
    } else {
      EXPECT_TRUE(fs::is_directory(c.dir));
    }
  }
  EXPECT_EQ(test::read_text(t / "a-file"), "kept\n");
  EXPECT_FALSE(fs::exists(t / "nowhere"));
  // A write below what is no folder fails too, never reported as kept.
  EXPECT_FALSE(write_file_atomically(t / "a-file" / "state.json", "{}"));
}

// Lowers this process's file size limit for one scope, with SIGXFSZ
// ignored so a write past it fails with EFBIG instead of ending the process.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = old_;
    lowered.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = SIG_DFL;
  bool ok_ = false;
};

TEST(AtomicWrite, FailedWriteLeavesOldFileIntact) {
  // The write itself fails part way (root included): the old bytes stay
  // and the temp file is gone.
  {
    TempDir t;
    fs::path p = t / "keep.json";
    ASSERT_TRUE(write_file_atomically(p, "old"));
    {
      FileSizeLimit limit(16);
      ASSERT_TRUE(limit.ok());
      auto st = write_file_atomically(p, std::string(4096, 'n'));
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().code, "write_failed");
      EXPECT_NE(st.error().message.find("Could not write " + p.string()), std::string::npos) << st.error().message;
    }
    EXPECT_EQ(test::read_text(p), "old");
    EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"keep.json"});
  }
  if (::geteuid() == 0) {
    // Root ignores folder modes; make the rename fail as well: the target is
    // a non-empty folder.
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

// In a child with its own mount namespace: a 64 KiB tmpfs over the folder,
// the old file, a filler that takes every free block, then a write of
// 32 KiB. Exit status 0 when the write failed, the old bytes stayed and no
// temp file is left; 77 when the namespace or the mount is not allowed.
int full_disk_child(const fs::path& folder) {
  if (::geteuid() == 0 ? ::unshare(CLONE_NEWNS) != 0 : ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return 77;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
  if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) return 77;
  const fs::path p = folder / "keep.json";
  if (!write_file_atomically(p, "old")) return 2;
  {
    int fd = ::open((folder / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return 3;
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }
  auto st = write_file_atomically(p, std::string(32 * 1024, 'n'));
  if (st) return 4;
  if (st.error().message.find("No space left on device") == std::string::npos) return 5;
  if (test::read_text(p) != "old") return 6;
  if (names_in(folder) != std::vector<std::string>{"filler", "keep.json"}) return 7;
  return 0;
}

TEST(AtomicWrite, FullDiskLeavesOldFileAndNoTemp) {
  TempDir t;
  fs::create_directory(t / "small");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(full_disk_child(t / "small"));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace for a small file system here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "step that failed: " << WEXITSTATUS(status);
  // A target whose folder is a file fails as well, and changes nothing.
  test::write_text(t / "plain", "x");
  auto st = write_file_atomically(t / "plain/inner.json", "data");
  EXPECT_FALSE(st);
  EXPECT_EQ(test::read_text(t / "plain"), "x");
}

TEST(AtomicWrite, TemporaryFileIsHiddenAndNamesItsWriter) {
  TempDir t;
  fs::path temp = atomic_temp_path(t / "attachments/abc/0123456789abcdef-big.bin");
  EXPECT_EQ(temp.parent_path(), t / "attachments/abc");
  const std::string name = temp.filename().string();
  const std::string head = fmt::format(".0123456789abcdef-big.bin.{}.", ::getpid());
  EXPECT_TRUE(name.starts_with(head)) << name;
  EXPECT_TRUE(name.ends_with(".tmp")) << name;
}

TEST(DeadWritersTempFiles, RemovesOnlyWhatDeadWritersLeft) {
  TempDir t;
  const pid_t dead = test::dead_pid();
  const pid_t live = ::getppid();
  const pid_t self = ::getpid();
  struct Case {
    std::string path;
    bool removed;
  };
  const std::vector<Case> cases = {
      {fmt::format(".state.json.{}.123.tmp", dead), true},
      {fmt::format("attachments/abc/.0123456789abcdef-big.bin.{}.9.tmp", dead), true},
      {fmt::format("attachments/abc/0123456789abcdef-big.bin.{}.77.tmp", dead), true},
      {fmt::format("remote/remote.tmp{}", dead), true},
      {fmt::format(".state.json.{}.5.tmp", live), false},
      {fmt::format("mcp/.0123456789abcdef.json.{}.5.tmp", live), false},
      {fmt::format(".older.json.{}.5.tmp", self), true},
      {"attachments/abc/0123456789abcdef-notes.tmp", false},
      {"attachments/abc/0123456789abcdef-big.bin", false},
      {fmt::format("a/b/c/d/.deep.json.{}.1.tmp", dead), false},
      {"sessions.db", false},
  };
  for (const auto& c : cases) test::put_text(t / c.path, "half");
  // This process's own file written after the sweep began stays.
  const auto began = fs::file_time_type::clock::now();
  const fs::path fresh = t / fmt::format(".fresh.json.{}.1.tmp", self);
  test::write_text(fresh, "being written");
  fs::last_write_time(fresh, began + std::chrono::seconds(5));
  for (const auto& c : cases) {
    if (c.path.find(".older.json.") != std::string::npos) fs::last_write_time(t / c.path, began - std::chrono::seconds(5));
  }

  std::size_t removed = remove_dead_writers_temp_files(t.path(), 2, began);
  std::size_t expected = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(!fs::exists(t / c.path), c.removed) << c.path;
    expected += c.removed ? 1 : 0;
  }
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_EQ(removed, expected);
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

// Files of one name set aside one after another, within a millisecond or
// not, each keep their own copy: none is written over.
TEST(UnreadableAside, ACopySetAsideBeforeIsNeverWrittenOver) {
  test::TempDir dir;
  const auto file = dir / "trust.json";
  std::vector<std::string> held;
  for (int i = 0; i < 5; ++i) {
    test::write_text(file, "damaged " + std::to_string(i));
    auto aside = move_unreadable_aside(file);
    ASSERT_TRUE(aside) << aside.error().message;
    EXPECT_TRUE(aside->filename().string().starts_with("trust.unreadable-")) << *aside;
    EXPECT_EQ(aside->extension(), ".json");
    EXPECT_FALSE(std::filesystem::exists(file));
  }
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) held.push_back(test::read_text(e.path()));
  std::sort(held.begin(), held.end());
  EXPECT_EQ(held, (std::vector<std::string>{"damaged 0", "damaged 1", "damaged 2", "damaged 3", "damaged 4"}));
  // Nothing there to move: the move fails and says so.
  auto none = move_unreadable_aside(file);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, "write_failed");
}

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
