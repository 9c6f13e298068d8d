/*
 * Drives a touch tracker for one work folder and reads back the records it wrote. Edits are
 * recorded from a tool's name and input, with a copy of the old content kept as a blob. Shell
 * commands name no files, so their changes come from comparing the folder with a baseline, which
 * must be taken first. A folder that does not exist gives a tracker that records nothing.
 */
#include "files/touch_tracker.hpp"

#include <gtest/gtest.h>

#include "common/digest.hpp"
#include "files/git.hpp"
#include "files/touch_records.hpp"
#include "git_fixture.hpp"

namespace ax::files {
namespace {

using test::Folder;

// The nested braces hold one key and value pair, which makes the JSON an object and not an array.
Json input(std::string key, std::string path) { return Json{{key, path}}; }

TEST(TouchTracker, EditKeepsOneCopyPerFileAndRunningSession) {
  Folder work;
  test::TempDir data;
  auto records = data / "files";
  work.write("ten.txt", "0123456789");
  work.write("same1.txt", "same");
  work.write("same2.txt", "same");
  // One file of exactly kCopyLimit bytes and one a single byte longer test both sides of the
  // limit.
  work.write("exact.bin", std::string(kCopyLimit, 'e'));
  work.write("over.bin", std::string(kCopyLimit + 1, 'o'));
  auto t = make_touch_tracker(records, work.path());
  record_edit_touch(*t, "t1", "Edit", input("file_path", (work / "ten.txt").string()));
  record_edit_touch(*t, "t1", "Edit", input("file_path", (work / "ten.txt").string()));  // the full message
  // A relative path is taken from the work folder, so this is ten.txt once more and adds no
  // record, even under another tool id.
  record_edit_touch(*t, "t2", "Edit", input("file_path", "ten.txt"));                     // same file again
  record_edit_touch(*t, "t3", "Write", input("file_path", (work / "new.txt").string()));
  record_edit_touch(*t, "t4", "Write", input("file_path", "/etc/hosts"));
  record_edit_touch(*t, "t5", "NotebookEdit", input("notebook_path", (work / "nb.ipynb").string()));
  record_edit_touch(*t, "t6", "Read", input("file_path", (work / "same1.txt").string()));
  record_edit_touch(*t, "t7", "Edit", input("file_path", (work / "same1.txt").string()));
  record_edit_touch(*t, "t8", "MultiEdit", input("file_path", (work / "same2.txt").string()));
  record_edit_touch(*t, "t9", "Edit", input("file_path", (work / "exact.bin").string()));
  record_edit_touch(*t, "t10", "Edit", input("file_path", (work / "over.bin").string()));
  record_edit_touch(*t, "t11", "Edit", Json{{"file_path", 5}});

  auto got = read_records(records, work.path()).value();
  std::vector<std::string> tools;
  for (auto& r : got) tools.push_back(r.tool);
  // Absent are t2 (file already recorded), t4 (outside the folder), t6 (Read changes nothing) and
  // t11 (the path is no text).
  EXPECT_EQ(tools, (std::vector<std::string>{"t1", "t3", "t5", "t7", "t8", "t9", "t10"}));
  // A blob is named by the SHA-256 of its content, which is why same1.txt and same2.txt share one
  // below.
  std::string digest = sha256_hex("0123456789");
  EXPECT_EQ(got[0].copy, digest);
  EXPECT_TRUE(got[0].existed);
  EXPECT_EQ(test::read_text(blobs_folder(records) / digest), "0123456789");
  EXPECT_EQ(test::file_mode(blobs_folder(records) / digest), 0600u);
  EXPECT_EQ(test::file_mode(records_file(records, work.path())), 0600u);
  EXPECT_FALSE(got[1].existed);
  EXPECT_FALSE(got[1].copy);
  EXPECT_EQ(got[2].path, "nb.ipynb");
  EXPECT_EQ(got[3].copy, got[4].copy);  // one blob for the same content
  EXPECT_TRUE(got[5].copy);
  // The file above the limit is still recorded as having existed, only without a copy.
  EXPECT_TRUE(got[6].existed);
  EXPECT_FALSE(got[6].copy);
}

TEST(TouchTracker, BashChangesInPathOrderForEachId) {
  Folder work;
  test::TempDir data;
  auto records = data / "files";
  work.write("b.txt", "b");
  work.write("keep.txt", "k");
  auto t = make_touch_tracker(records, work.path());
  record_bash_changes_now(*t, {"early"});  // no baseline yet: none recorded
  EXPECT_TRUE(read_records(records, work.path()).value().empty());
  take_baseline(*t);
  work.write("a.txt", "a");
  std::filesystem::remove(work / "b.txt");
  record_bash_changes_now(*t, {"x1", "x2"});
  auto got = read_records(records, work.path()).value();
  // Two changes under two ids make four records, sorted by path first and then in the order of the
  // ids: a.txt for x1 and x2, then b.txt for x1 and x2.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], (Record{"x1", "bash", "a.txt", false, std::nullopt, "added", got[0].at}));
  // The time is compared with that of the first record, as all records of one check share it.
  EXPECT_EQ(got[1], (Record{"x2", "bash", "a.txt", false, std::nullopt, "added", got[0].at}));
  EXPECT_EQ(got[2], (Record{"x1", "bash", "b.txt", true, std::nullopt, "deleted", got[0].at}));
  EXPECT_EQ(got[3].tool, "x2");
  // The pool form returns at once and records later.
  work.write("keep.txt", "changed size");
  record_bash_changes(t, {"x3"});
  // Waits for the fifth record for about five seconds at most, in steps of 10 ms.
  for (int i = 0; i < 500 && read_records(records, work.path()).value().size() < 5; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto later = read_records(records, work.path()).value();
  // Five and not more: a.txt and b.txt are not reported again, so the earlier check moved the
  // baseline forward.
  ASSERT_EQ(later.size(), 5u);
  EXPECT_EQ(later[4].change, "modified");
}

TEST(TouchTracker, FolderNotOnThisComputerRecordsNothing) {
  test::TempDir data;
  auto t = make_touch_tracker(data / "files", "/no/such/folder");
  EXPECT_FALSE(t->work_dir);
  record_edit_touch(*t, "t1", "Write", input("file_path", "/no/such/folder/a"));
  record_bash_changes_now(*t, {"b"});
  // Not even the records folder is created.
  EXPECT_FALSE(std::filesystem::exists(data / "files"));
}

}  // namespace
}  // namespace ax::files
