/*
 * Builds small trees of files, links and named pipes in a temporary folder and checks how files
 * and folders are opened relative to a base folder. Reads go through read_file_in_folder, single
 * opens through open_in_folder, and chains of folders through open_folder_below followed by
 * write_file_below. A link on the way is refused even when its target lies inside the base, and
 * the tests look at the outside folder afterwards to see that nothing was made there. Error codes
 * are compared exactly, and messages too where they must name the component that stopped the walk.
 */
#include "common/folder_open.hpp"
#include "common/folder_below.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// "<code>" of a failed read, or "ok <bytes>".
std::string read_outcome(const fs::path& folder, const fs::path& relative, std::uint64_t max = UINT64_MAX) {
  // The default max is the largest 64-bit value, so only a call that passes its own limit can meet
  // "too_large".
  auto got = read_file_in_folder(folder, relative, max);
  return got ? "ok " + *got : got.error().code;
}

TEST(FolderOpen, ReadsOnlyRegularFilesReachedWithoutLinks) {
  TempDir t;
  const fs::path folder = t / "folder";
  const fs::path outside = t / "outside";
  test::put_text(folder / "a" / "file.txt", "inside");
  test::put_text(outside / "secret.txt", "outside");
  fs::create_symlink(outside / "secret.txt", folder / "a" / "out.txt");
  fs::create_symlink(folder / "a" / "file.txt", folder / "a" / "same.txt");  // a link, even to a file inside
  fs::create_symlink(outside, folder / "b");
  // A link to nothing must come back as "is_link", not "not_found": the answer is about the link
  // itself, not its target.
  fs::create_symlink(outside / "none", folder / "dangling");
  // No writer ever opens this pipe, so a plain blocking open for reading would wait forever.
  ASSERT_EQ(::mkfifo((folder / "a" / "pipe").c_str(), 0600), 0);
  fs::create_directories(folder / "a" / "sub");
  struct Row {
    const char* relative;
    std::string want;
  };
  // Dots are refused by their form, not by where they lead: "a/../a/file.txt" would stay inside
  // and is still "bad_path". A regular file used as a folder, as in "a/file.txt/x", counts as
  // "not_found".
  const Row rows[] = {
      {"a/file.txt", "ok inside"},
      {"a/out.txt", "is_link"},
      {"a/same.txt", "is_link"},
      {"b/secret.txt", "is_link"},
      {"dangling", "is_link"},
      {"a/pipe", "not_regular"},  // answered at once, not after a writer
      {"a/sub", "not_regular"},
      {"a/missing", "not_found"},
      {"missing/file.txt", "not_found"},
      {"a/file.txt/x", "not_found"},
      {"../outside/secret.txt", "bad_path"},
      {"a/../a/file.txt", "bad_path"},
      {"./a/file.txt", "bad_path"},
      {"", "bad_path"},
  };
  for (const Row& row : rows) {
    // The read runs on its own thread so that a blocked open shows up as a named failure after 20
    // seconds.
    auto outcome = std::async(std::launch::async, [&] { return read_outcome(folder, row.relative); });
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(20)), std::future_status::ready) << row.relative << " hangs";
    EXPECT_EQ(outcome.get(), row.want) << row.relative;
  }
  // An absolute path is refused even though it names a file inside the folder.
  EXPECT_EQ(read_outcome(folder, folder / "a" / "file.txt"), "bad_path");
  // The file holds "inside", 6 bytes, which is over the limit of 3.
  EXPECT_EQ(read_outcome(folder, "a/file.txt", 3), "too_large");
  EXPECT_EQ(read_outcome(t / "no-folder", "a/file.txt"), "not_found");
}

TEST(FolderOpen, CreatesNothingThroughALink) {
  TempDir t;
  const fs::path folder = t / "folder";
  const fs::path outside = t / "outside";
  fs::create_directories(folder / "own");
  fs::create_directories(outside);
  fs::create_symlink(outside, folder / "away");
  // An ordinary open with O_CREAT follows a link whose target is missing and creates that target,
  // so this would put a file in the outside folder if the link were followed.
  fs::create_symlink(outside / "made.txt", folder / "own" / "made.txt");

  auto made = open_in_folder(folder, "own/new.txt", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(made) << made.error().message;
  ASSERT_EQ(::write(made->get(), "x", 1), 1);
  EXPECT_EQ(test::read_text(folder / "own" / "new.txt"), "x");
  struct stat st {};
  ASSERT_EQ(::stat((folder / "own" / "new.txt").c_str(), &st), 0);
  // The mask drops the file type bits. Mode 0600 has no group or other bits, so a usual umask such
  // as 022 does not change it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto through_folder = open_in_folder(folder, "away/made.txt", O_WRONLY | O_CREAT, 0600);
  ASSERT_FALSE(through_folder);
  EXPECT_EQ(through_folder.error().code, "is_link");
  // The message names the link at "away", the component that stopped the open, not the whole path
  // asked for.
  EXPECT_EQ(through_folder.error().message, (folder / "away").string() + " is a link, which is not followed here.");
  // Here the link is the last component, where the walk through folders is already done and the
  // final open itself has to refuse it.
  auto through_file = open_in_folder(folder, "own/made.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_FALSE(through_file);
  EXPECT_EQ(through_file.error().code, "is_link");
  EXPECT_FALSE(fs::exists(outside / "made.txt"));
}

TEST(FolderOpen, ReadFileAnswersANamedPipeAtOnce) {
  TempDir t;
  ASSERT_EQ(::mkfifo((t / "pipe").c_str(), 0600), 0);
  auto outcome = std::async(std::launch::async, [&] { return read_file(t / "pipe"); });
  ASSERT_EQ(outcome.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the read waits for a writer";
  auto got = outcome.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, "read_failed");
  // The plain read reports a pipe as "read_failed" with this reason, while the read relative to a
  // folder uses the code "not_regular".
  EXPECT_EQ(got.error().message, "Could not read " + (t / "pipe").string() + ": it is not a regular file");
}

// Each refusal names the component it stopped at with its own reason, and
// a path that leads out is refused before anything is made.
TEST(FolderBelow, RefusesWithTheReasonOfTheComponentItStoppedAt) {
  TempDir t;
  const fs::path base = t / "repo";
  test::put_text(base / "file", "x");
  fs::create_directories(t / "elsewhere");
  fs::create_symlink(t / "elsewhere", base / ".claude");
  struct Row {
    const char* relative;
    const char* code;
    std::string message;
  };
  // The last row would step out of "made" again, so it is refused as a whole; the check after the
  // loop shows that "made" was not created on the way.
  const Row rows[] = {
      {".claude/inner", "linked",
       (base / ".claude").string() + " is a link: Pelorcast writes nothing through a link in a session's folder."},
      {"file/inner", "write_failed", "Could not open " + (base / "file").string() + ": Not a directory"},
      {"made/../up", "write_failed", (base / "made" / "..").string() + " is not below " + base.string()},
  };
  for (const Row& row : rows) {
    auto opened = open_folder_below(base, row.relative, true);
    ASSERT_FALSE(opened) << row.relative;
    EXPECT_EQ(opened.error().code, row.code) << row.relative;
    EXPECT_EQ(opened.error().message, row.message) << row.relative;
  }
  EXPECT_FALSE(fs::exists(base / "made"));
  EXPECT_TRUE(fs::is_empty(t / "elsewhere"));
  // A leading "./" is accepted here, unlike in read_file_in_folder, and is gone from the path the
  // opened folder reports.
  auto made = open_folder_below(base, "./a/b", true);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(made->path(), base / "a" / "b");
  EXPECT_TRUE(write_file_below(*made, "f.txt", "hi", 0600));
  EXPECT_EQ(test::read_text(base / "a" / "b" / "f.txt"), "hi");
}

}  // namespace
}  // namespace ax
