// The clean-up of the file history: directly, and by the running host at
// its start.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/time_text.hpp"
#include "files/touch_records.hpp"
#include "support/running_host.hpp"
#include "support/test_support.hpp"

namespace ax::files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One log line without its line end, which the callers add themselves to mix LF, CRLF and a last
// line with none. A null `copy` leaves the record's copy unset.
std::string line(std::int64_t at, const char* copy) {
  Record r{"t", "edit", "a.txt", true, std::nullopt, std::nullopt, static_cast<std::uint64_t>(at)};
  if (copy) r.copy = copy;
  return record_line(r);
}

// A history of every kind of log and copy, as of `now`.
struct History {
  fs::path dir;
  // The members below are initialized in the order they are declared, and each uses earlier ones:
  // the two times need `now`, and the two texts need the times. Moving one up would read an unset
  // value.
  std::int64_t now = now_ms();
  // One hour to either side of the keep limit. The clean-up reads the clock later than this, so
  // `recent` needs that margin to stay within the limit while the test runs.
  std::int64_t old = now - kFileHistoryKeepMs - 3600'000, recent = now - kFileHistoryKeepMs + 3600'000;
  // The expected text ends in LF although the line is written with CRLF below: a log that loses
  // lines is written anew. recent_text loses none and so keeps its CRLF.
  std::string mixed_kept = line(recent, "kept-1") + "\n";
  std::string recent_text = line(now, "kept-2") + "\r\n" + line(recent, nullptr) + "\n";

  explicit History(fs::path d) : dir(std::move(d)) {
    test::put_text(dir / "old.jsonl", line(old, "gone-1") + "\n" + line(old, nullptr) + "\n");
    // Six lines, of which one stays: an old record, a broken one, the recent one, one without a
    // time, an empty line, and an old record with no line end. The copy named by the record
    // without a time, gone-3, goes with it.
    test::put_text(dir / "mixed.jsonl", line(old, "gone-2") + "\n{broken\n" + line(recent, "kept-1") + "\r\n" +
                                            R"({"tool":"t","kind":"edit","path":"p","existed":true,"copy":"gone-3"})" +
                                            "\n\n" + line(old, nullptr));
    test::put_text(dir / "recent.jsonl", recent_text);
    test::put_text(dir / "empty.jsonl", "");
    // These hold an old record too, but their names do not end in exactly .jsonl, so they are not
    // taken for logs.
    test::put_text(dir / "other.json", line(old, nullptr));
    test::put_text(dir / "upper.JSONL", line(old, nullptr));
    for (const char* blob : {"kept-1", "kept-2", "gone-1", "gone-2", "gone-3", "stray"})
      test::put_text(blobs_folder(dir) / blob, blob);
    // Last changed an hour ago, as every copy but one a session saves
    // while the clean-up runs.
    for (const auto& entry : fs::directory_iterator(blobs_folder(dir)))
      fs::last_write_time(entry.path(), fs::file_time_type::clock::now() - 1h);
    // Has to follow the loop above, which would otherwise set this copy's time back as well.
    set_saving("new");
  }
  // No log names this copy, just as none names stray. Its time, an hour ahead, is what sets it
  // apart, as for a copy saved before its record is written.
  void set_saving(const char* blob) const {
    test::put_text(blobs_folder(dir) / blob, blob);
    fs::last_write_time(blobs_folder(dir) / blob, fs::file_time_type::clock::now() + 1h);
  }
  // The logs after one pass (with every log readable or not).
  void expect_logs_pruned(fs::file_time_type recent_written) const {
    EXPECT_FALSE(fs::exists(dir / "old.jsonl"));
    EXPECT_FALSE(fs::exists(dir / "empty.jsonl"));
    EXPECT_EQ(test::read_text(dir / "mixed.jsonl"), mixed_kept);
    EXPECT_EQ(test::read_text(dir / "recent.jsonl"), recent_text);
    // The text alone would also match after a rewrite with the same content; the unchanged time
    // shows the log was left alone.
    EXPECT_EQ(fs::last_write_time(dir / "recent.jsonl"), recent_written);
    EXPECT_TRUE(fs::exists(dir / "other.json"));
    EXPECT_TRUE(fs::exists(dir / "upper.JSONL"));
  }
  // `orphans_kept` is true when some log could not be read. The first three copies stay either
  // way.
  void expect_blobs(bool orphans_kept) const {
    for (const char* blob : {"kept-1", "kept-2", "new"}) EXPECT_TRUE(fs::exists(blobs_folder(dir) / blob)) << blob;
    for (const char* blob : {"gone-1", "gone-2", "gone-3", "stray"})
      EXPECT_EQ(fs::exists(blobs_folder(dir) / blob), orphans_kept) << blob;
  }
};

TEST(FileHistory, OldRecordsAndTheirCopiesGo) {
  test::TempDir tmp;
  History h(tmp / "files");
  const auto recent_written = fs::last_write_time(h.dir / "recent.jsonl");
  prune_file_history(h.dir);
  h.expect_logs_pruned(recent_written);
  h.expect_blobs(false);
  // The rewritten log must be readable and writable by its owner alone.
  EXPECT_EQ(test::file_mode(h.dir / "mixed.jsonl"), 0600u);

  // A missing history is no error, and the pass must not create the folder.
  prune_file_history(tmp / "none");
  EXPECT_FALSE(fs::exists(tmp / "none"));
}

TEST(FileHistory, AnUnreadableLogKeepsEveryCopy) {
  test::TempDir tmp;
  History h(tmp / "files");
  // The first two bytes are not valid UTF-8, so the log cannot be read as text. It may name copies
  // that no other log does, here gone-1, so no copy can be called an orphan, while the readable
  // logs are still pruned.
  test::put_text(h.dir / "unreadable.jsonl", "\xff\xfe" + line(h.now, "gone-1") + "\n");
  const auto recent_written = fs::last_write_time(h.dir / "recent.jsonl");
  prune_file_history(h.dir);
  h.expect_logs_pruned(recent_written);
  h.expect_blobs(true);
  EXPECT_TRUE(fs::exists(h.dir / "unreadable.jsonl"));
}

// The host cleans its history up once at its start, while it serves.
TEST(FileHistory, TheHostPrunesAtItsStart) {
  // Later holds back the start, so the history is in place before start_host runs the host.
  test::RunningHost unreadable(test::RunningHost::Later{});
  History first(unreadable.data / "files");
  test::put_text(first.dir / "unreadable.jsonl", "\xff" + line(first.now, nullptr));
  const auto first_written = fs::last_write_time(first.dir / "recent.jsonl");
  ASSERT_TRUE(unreadable.start_host());
  EXPECT_EQ(unreadable.call("GET", "/api/host").status, 200);
  // Every copy stays in this half, so the wait has to be for a log to go. The second half can wait
  // for the orphaned copies themselves.
  ASSERT_TRUE(test::poll_until([&] { return !fs::exists(first.dir / "old.jsonl"); }));
  first.expect_logs_pruned(first_written);
  first.expect_blobs(true);

  test::RunningHost host(test::RunningHost::Later{});
  History h(host.data / "files");
  const auto recent_written = fs::last_write_time(h.dir / "recent.jsonl");
  ASSERT_TRUE(host.start_host());
  ASSERT_TRUE(test::poll_until([&] {
    for (const char* blob : {"gone-1", "gone-2", "gone-3", "stray"})
      if (fs::exists(blobs_folder(h.dir) / blob)) return false;
    return true;
  }));
  h.expect_logs_pruned(recent_written);
  h.expect_blobs(false);
}

}  // namespace
}  // namespace ax::files
