/*
 * Runs the folder browser, the on-screen file check and the desktop opener on real temporary
 * folders. Browsing and file checks are judged by the returned status and JSON alone. Opening
 * starts a separate program, so those tests put a small script in its place, let it write to a
 * file and poll that file, because the answer comes back without waiting for the program to end.
 * An environment variable switches the opener to a dry mode and is set and cleared around the
 * calls that need it.
 */
#include "files/folder_browser.hpp"

#include <signal.h>

#include <sstream>

#include <gtest/gtest.h>

#include "files/open_path.hpp"
#include "git_fixture.hpp"

namespace ax::files {
namespace {

using test::Folder;

TEST(BrowseFolder, SortedFoldersWithGitMarks) {
  Folder f;
  for (const char* d : {"readme", "Readme", "b", "A", ".hidden", "repo/.git"}) std::filesystem::create_directories(f / d);
  f.write("plain.txt", "");
  std::filesystem::create_symlink(f / "b", f / "c-link");
  // x is never created, yet the answer names the folder itself, so x/../ has to cancel out without
  // x being on disk.
  auto a = browse_folder((f / "x/../").string());
  std::vector<std::string> names;
  for (auto& e : a.body["entries"]) names.push_back(e["name"]);
  // plain.txt and .hidden are left out, the link to a folder is kept, and the order ignores case.
  // The checks below rely on repo being last, at index 5.
  EXPECT_EQ(names, (std::vector<std::string>{"A", "b", "c-link", "readme", "Readme", "repo"}));
  EXPECT_EQ(a.body["path"], f.path().string());
  EXPECT_EQ(a.body["parent"], f.path().parent_path().string());
  EXPECT_EQ(a.body["entries"][5]["git"], true);
  EXPECT_EQ(a.body["entries"][5]["path"], (f / "repo").string());
  EXPECT_EQ(browse_folder("/").body["parent"], nullptr);
  auto missing = browse_folder((f / "nope").string());
  EXPECT_EQ(missing.status, 404);
  EXPECT_TRUE(missing.body["message"].get<std::string>().ends_with(": no such folder"));
}

TEST(BrowseFolder, SixHundredFoldersGiveFiveHundred) {
  Folder f;
  for (int i = 0; i < 600; ++i) std::filesystem::create_directory(f / std::to_string(1000 + i));
  auto a = browse_folder(f.path().string());
  EXPECT_EQ(a.body["entries"].size(), 500u);
  // Names run from 1000 to 1599, so the first 500 in sorted order end at 1000 + 499 = 1499.
  EXPECT_EQ(a.body["entries"][499]["name"], "1499");
}

TEST(ScreenFile, LimitsAndMessages) {
  Folder f;
  f.write("exact.bin", "");
  // Resizing the empty file sets its length without writing that much data. A file of exactly the
  // limit still passes.
  std::filesystem::resize_file(f / "exact.bin", kScreenFileLimit);
  f.write("video.mp4", "");
  std::filesystem::resize_file(f / "video.mp4", 10 * 1024 * 1024);
  EXPECT_EQ(screen_file((f / "exact.bin").string()).status, 200);
  auto big = screen_file((f / "video.mp4").string());
  EXPECT_EQ(big.body["message"], "video.mp4 is 10.0 MB: files up to 8.0 MB can be shown.");
  EXPECT_EQ(screen_file(f.path().string()).body["message"], f.path().string() + " is not a file.");
  EXPECT_EQ(screen_file((f / "none").string()).body["message"], "There is no file at " + (f / "none").string() + ".");
  // 13,107,200 / 1,048,576 = 12.5, so a megabyte here is 1024 * 1024 bytes.
  EXPECT_EQ(megabytes_text(13'107'200), "12.5 MB");
}

TEST(OpenPath, DryModeTargetsAndErrors) {
  Folder f;
  f.write("d/file.txt", "x");
  ::setenv("PELORCAST_TEST", "1", 1);
  // The word is case-sensitive: OPEN is not taken as open and falls back to reveal.
  EXPECT_EQ(open_path(f.path(), "d/file.txt", "OPEN").body.dump(), R"({"ok":true,"dry":true,"how":"reveal"})");
  EXPECT_EQ(open_path(f.path(), "d", "open").body["how"], "open");
  EXPECT_EQ(open_path(f.path(), "../x", "open").body["error"], "bad_path");
  EXPECT_EQ(open_path(f.path(), "missing", "open").body["message"], "That file is gone.");
  ::setenv("PELORCAST_TEST", "yes", 1);
  // The value yes does not turn dry mode on, so the opener is really started and its failure
  // reaches the answer.
  auto failed = open_path(f.path(), "d", "open", "/no/such/opener");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body["message"], "No such file or directory (os error 2)");
  // A stand-in opener records its argument: reveal of a file opens its folder.
  test::TempDir bin;
  auto seen = bin / "seen";
  test::write_text(bin / "opener", "#!/bin/sh\necho \"$1\" > " + seen.string() + "\n");
  std::filesystem::permissions(bin / "opener", std::filesystem::perms::owner_all);
  EXPECT_EQ(open_path(f.path(), "d/file.txt", "reveal", (bin / "opener").string()).body.dump(), R"({"ok":true})");
  for (int i = 0; i < 300 && !std::filesystem::exists(seen); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The shell creates the file before echo fills it, so the file's existence alone doesn't mean
  // the line is there.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(test::read_text(seen), (f / "d").string() + "\n");
  ::unsetenv("PELORCAST_TEST");
}

// The macOS form: `open <item>` and `open -R <item>`, the item's own path.
TEST(OpenPath, MacosOpenAndReveal) {
  Folder f;
  f.write("d/file.txt", "x");
  test::TempDir logs;
  test::ScopedEnv log("FAKE_OPENER_LOG", (logs / "log").string());
  const std::string open = (test::source_dir() / "tests/fakes/opener/open").string();
  auto seen = [&] { return std::filesystem::exists(logs / "log") ? test::read_text(logs / "log") : std::string(); };
  {
    test::ScopedEnv dry("PELORCAST_TEST", "1");
    EXPECT_EQ(open_path(f.path(), "d/file.txt", "reveal", open, kOpenerLimit, HostPlatform::macos).body.dump(),
              R"({"ok":true,"dry":true,"how":"reveal"})");
  }
  test::ScopedEnv launch("PELORCAST_TEST", std::nullopt);
  struct Case {
    const char* path;
    const char* how;
    std::string args;
  };
  const Case cases[] = {
      {"d/file.txt", "open", "arg: " + (f / "d/file.txt").string() + "\n"},
      {"d/file.txt", "reveal", "arg: -R\narg: " + (f / "d/file.txt").string() + "\n"},
      {"d", "reveal", "arg: -R\narg: " + (f / "d").string() + "\n"},
  };
  // The log grows with each launch, so the expected text grows too: after the second case it holds
  // both runs.
  std::string want;
  for (const auto& c : cases) {
    EXPECT_EQ(open_path(f.path(), c.path, c.how, open, kOpenerLimit, HostPlatform::macos).body.dump(), R"({"ok":true})");
    want += "open\n" + c.args;
    EXPECT_TRUE(test::poll_until([&] { return seen() == want; })) << seen();
  }
  // On a Linux desktop, revealing d/file.txt passes just its folder d, with no option in front.
  EXPECT_EQ(opener_arguments(HostPlatform::linux_desktop, "reveal", f.path(), f / "d/file.txt", "d/file.txt"),
            std::vector<std::string>{(f / "d").string()});
}

// An opener that hangs is ended with everything in its process group once
// its time is up.
TEST(OpenPath, AHungOpenerEndsWithItsGroupAtTheLimit) {
  Folder f;
  f.write("file.txt", "x");
  test::TempDir bin;
  auto pids = bin / "pids";
  // It starts a child in its group, says both pids, and waits for ever.
  test::write_text(bin / "opener", "#!/bin/sh\nsleep 600 &\necho \"$$ $!\" > " + pids.string() + ".tmp\nmv " +
                                       pids.string() + ".tmp " + pids.string() + "\nwait\n");
  std::filesystem::permissions(bin / "opener", std::filesystem::perms::owner_all);
  auto answer = open_path(f.path(), "file.txt", "open", (bin / "opener").string(), std::chrono::milliseconds(3000));
  EXPECT_EQ(answer.body.dump(), R"({"ok":true})");
  // The script writes under a temporary name and then renames, so once this file exists both pids
  // are in it.
  for (int i = 0; i < 1000 && !std::filesystem::exists(pids); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  pid_t opener = 0, child = 0;
  std::istringstream(test::read_text(pids)) >> opener >> child;
  ASSERT_GT(child, 0);
  EXPECT_FALSE(test::process_gone(child));  // still running before the limit
  bool gone = false;
  // Polls for up to about 1000 * 20 ms = 20 s, well past the 3 s limit, so a slow machine doesn't
  // fail the test.
  for (int i = 0; i < 1000 && !gone; ++i) {
    gone = test::process_gone(opener) && test::process_gone(child);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone);
  ::kill(child, SIGKILL);
}

}  // namespace
}  // namespace ax::files
