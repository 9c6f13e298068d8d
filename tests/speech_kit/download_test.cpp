/*
 * Exercises what surrounds a download without fetching anything: the JSON records, the full and
 * quick checks of a set folder, the progress reports and the lock between processes. The full
 * check compares files with the manifest and writes verified.json; the quick check then relies on
 * that record and on sizes and times. The tests on a folder share a fixture that only describes
 * the set, so each one calls install first when it needs the files. Lock tests use a child process
 * as the other holder.
 */
#include "speech_kit/download.hpp"

#include <chrono>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "small_set.hpp"
#include "support/test_support.hpp"

namespace ax::speech {
namespace {

using ax::test::read_text;
using ax::test::TempDir;
using ax::test::write_text;

// Tests reach into this list by index: 0 is the encoder, 1 the tokens file and 2 the detector. A
// change of order or length has to be followed there.
const std::vector<std::pair<std::string, std::string>> kFiles = {
    {"model-a/encoder.onnx", "encoder bytes"},
    {"model-a/tokens.txt", "a 1\nb 2\n"},
    {"silero_vad.onnx", "vad"},
};

// A job for the three files above in a folder of its own. Nothing exists on disk until install is
// called, so a test can also start from a missing set.
struct JobFixture : ::testing::Test {
  TempDir dir;
  DownloadJob job;
  JobFixture() {
    job.data_folder = dir.path() / "speech";
    job.manifest = test::small_manifest("tiny-2", kFiles);
    job.base_url = "http://127.0.0.1:1/";
  }
  fs::path folder() const { return set_folder(job); }
  void install() {
    test::write_set_files(folder(), kFiles);
  }
};

// Sets access and modification time to the same moment. Checks that compare times need this,
// because a file that is merely rewritten could get a time too close to the old one.
void set_mtime(const fs::path& path, std::int64_t seconds, long nanoseconds) {
  struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(Records, PartialStateReadsAndWritesCompactly) {
  PartialState s{"zh-en-2026-12", {"00-00.gz", "00-01.gz"}, {}};
  EXPECT_EQ(partial_state_text(s), R"({"set":"zh-en-2026-12","done":["00-00.gz","00-01.gz"],"reused":[]})");
  EXPECT_EQ(parse_partial_state(partial_state_text(s)), s);
  // Without reused: an empty list.
  EXPECT_EQ(parse_partial_state(R"({"done":["a"],"set":"x"})"), (PartialState{"x", {"a"}, {}}));
  // Each text breaks one rule: no JSON at all, done missing, a number in done, reused not a list,
  // and an array in place of the object.
  for (std::string_view bad : {"not json", R"({"set":"x"})", R"({"set":"x","done":[1]})",
                               R"({"set":"x","done":[],"reused":"y"})", "[]"})
    EXPECT_FALSE(parse_partial_state(bad)) << bad;

  TempDir dir;
  // The folder p does not exist before this call, so writing the state also has to make its parent
  // folder.
  ASSERT_TRUE(write_partial_state(dir / "p" / "state.json", s));
  EXPECT_EQ(read_partial_state(dir / "p" / "state.json"), s);
  EXPECT_FALSE(read_partial_state(dir / "missing.json"));
}

TEST(Records, ProgressAndVerifiedTexts) {
  Progress p{"tiny", 10, 20, 4711};
  EXPECT_EQ(progress_text(p), R"({"set":"tiny","done":10,"total":20,"pid":4711})");
  EXPECT_EQ(parse_progress(progress_text(p)), p);
  // Unlike reused above, pid has no default: a record without it is refused.
  EXPECT_FALSE(parse_progress(R"({"set":"tiny","done":10,"total":20})"));
  // 4294967296 is one more than a 32-bit pid can hold. The record is refused and not cut down to
  // 0.
  EXPECT_FALSE(parse_progress(R"({"set":"tiny","done":10,"total":20,"pid":4294967296})"));

  Verified v{"tiny", {{"a/b.onnx", 3, 1700000000123456789u}}};
  // This record is indented by two spaces, unlike the two compact ones, and the time keeps all its
  // nanoseconds.
  EXPECT_EQ(verified_text(v),
            "{\n  \"set\": \"tiny\",\n  \"files\": [\n    {\n      \"path\": \"a/b.onnx\",\n      \"size\": 3,\n"
            "      \"mtime_ns\": 1700000000123456789\n    }\n  ]\n}");
  EXPECT_EQ(verified_text(Verified{"empty", {}}), "{\n  \"set\": \"empty\",\n  \"files\": []\n}");
  EXPECT_EQ(parse_verified(verified_text(v)), v);
}

// Records as earlier downloads left them: keys in another order, keys this
// version does not know, the largest numbers.
TEST(Records, StoredRecordsReadAsTheyAre) {
  EXPECT_EQ(parse_partial_state(R"({"reused":["m/ü.txt"],"later":{"x":1},"done":[],"set":"s"})"),
            (PartialState{"s", {}, {"m/ü.txt"}}));
  EXPECT_EQ(partial_state_text(PartialState{"s", {}, {"m/ü.txt"}}), R"({"set":"s","done":[],"reused":["m/ü.txt"]})");
  // The largest 64-bit count and the largest 32-bit pid must come back digit for digit. A parser
  // that went through double would lose the low digits of 18446744073709551615.
  Progress most{"s", 18446744073709551615u, 0, 4294967295u};
  EXPECT_EQ(progress_text(most), R"({"set":"s","done":18446744073709551615,"total":0,"pid":4294967295})");
  EXPECT_EQ(parse_progress(R"({"pid":4294967295,"total":0,"extra":null,"done":18446744073709551615,"set":"s"})"), most);
  // Counts must be whole numbers that are not negative. Even 1.0 is refused, because it is written
  // as a fraction.
  for (std::string_view bad : {R"({"set":"s","done":-1,"total":0,"pid":1})", R"({"set":"s","done":1.0,"total":0,"pid":1})",
                               R"({"set":null,"done":1,"total":0,"pid":1})", R"({"set":"s","done":1,"total":0,"pid":-1})"})
    EXPECT_FALSE(parse_progress(bad)) << bad;
  EXPECT_EQ(parse_verified(R"({"files":[{"mtime_ns":0,"size":1,"path":"p","kept":true}],"set":"t"})"),
            (Verified{"t", {{"p", 1, 0}}}));
  for (std::string_view bad : {R"({"set":"t"})", R"({"set":"t","files":[1]})", R"({"set":"t","files":[{"path":"p","size":1}]})",
                               R"({"set":"t","files":{}})"})
    EXPECT_FALSE(parse_verified(bad)) << bad;
}

TEST(FileFacts, TimeBefore1970IsZero) {
  TempDir dir;
  write_text(dir / "f", "x");
  // Ten seconds before 1970 would be a negative count, which the unsigned field cannot hold, so
  // the time is given as 0.
  set_mtime(dir / "f", -10, 5);
  ASSERT_TRUE(file_facts(dir / "f"));
  EXPECT_EQ(file_facts(dir / "f")->mtime_ns, 0u);
  set_mtime(dir / "f", 2, 5);
  // 2 seconds and 5 nanoseconds: 2 * 1000000000 + 5.
  EXPECT_EQ(file_facts(dir / "f")->mtime_ns, 2000000005u);
  EXPECT_FALSE(file_facts(dir / "none"));
}

TEST_F(JobFixture, FullCheckWritesVerifiedAndTouchingFailsOnlyTheQuickCheck) {
  install();
  EXPECT_FALSE(quick_verify(folder(), job.manifest));  // nothing recorded yet
  // The result holds either an error or a bool. Comparing it with true makes a check that could
  // not be carried out fail the test as well.
  ASSERT_EQ(verify_set_folder(job, folder(), {}), true);
  auto recorded = read_verified(folder() / "verified.json");
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->set, "tiny-2");
  ASSERT_EQ(recorded->files.size(), 3u);
  EXPECT_EQ(recorded->files[1].path, "model-a/tokens.txt");
  EXPECT_EQ(recorded->files[1].size, kFiles[1].second.size());
  // The recorded time is the file's own and not the moment of the check. The quick check compares
  // the two later.
  EXPECT_EQ(recorded->files[1].mtime_ns, file_facts(folder() / "model-a/tokens.txt")->mtime_ns);
  EXPECT_TRUE(quick_verify(folder(), job.manifest));

  // Touched: same size, new time.
  set_mtime(folder() / "model-a/tokens.txt", 1000, 0);
  // The bytes are unchanged, but the time no longer fits the record. Only another full check can
  // tell that the file is still good, and it records the new time.
  EXPECT_FALSE(quick_verify(folder(), job.manifest));
  ASSERT_EQ(verify_set_folder(job, folder(), {}), true);
  EXPECT_EQ(read_verified(folder() / "verified.json")->files[1].mtime_ns, 1000000000000u);
  EXPECT_TRUE(quick_verify(folder(), job.manifest));
}

TEST_F(JobFixture, QuickCheckComparesSetPathsAndSizes) {
  install();
  ASSERT_EQ(verify_set_folder(job, folder(), {}), true);
  // Each variant changes one thing in the manifest while the folder and its record stay as they
  // are, so each failure comes from that one difference.
  Manifest other_set = job.manifest;
  other_set.set = "tiny-3";
  EXPECT_FALSE(quick_verify(folder(), other_set));
  Manifest fewer = job.manifest;
  fewer.files.pop_back();
  EXPECT_FALSE(quick_verify(folder(), fewer));
  Manifest renamed = job.manifest;
  renamed.files[0].path = "model-a/other.onnx";
  EXPECT_FALSE(quick_verify(folder(), renamed));
  Manifest longer = job.manifest;
  longer.files[2].size += 1;
  EXPECT_FALSE(quick_verify(folder(), longer));
  // A record that cannot be read counts as no record.
  write_text(folder() / "verified.json", "{");
  EXPECT_FALSE(quick_verify(folder(), job.manifest));
}

TEST_F(JobFixture, FullCheckFailsOnDigestUnlessTrustedAndOnSizeAlways) {
  install();
  write_text(folder() / "silero_vad.onnx", "VAD");  // same size, other bytes
  EXPECT_EQ(verify_set_folder(job, folder(), {}), false);
  EXPECT_FALSE(fs::exists(folder() / "verified.json"));
  // A path in the last argument is spared the digest, so the changed bytes pass.
  EXPECT_EQ(verify_set_folder(job, folder(), {"silero_vad.onnx"}), true);

  write_text(folder() / "silero_vad.onnx", "va");
  // The size is still compared for such a path: 2 bytes against the 3 in the manifest.
  EXPECT_EQ(verify_set_folder(job, folder(), {"silero_vad.onnx"}), false);
}

TEST_F(JobFixture, InstalledSetCheck) {
  // Missing folder: not installed, nothing made.
  EXPECT_EQ(check_installed_set(job), false);
  EXPECT_FALSE(fs::exists(folder()));

  // A sound folder without records is checked in full and recorded.
  install();
  EXPECT_EQ(check_installed_set(job), true);
  EXPECT_TRUE(quick_verify(folder(), job.manifest));
  EXPECT_EQ(job.status.get(), DownloadStatus::idle());

  // One file a byte short: the whole folder goes.
  write_text(folder() / "model-a/encoder.onnx", "encoder byte");
  EXPECT_EQ(check_installed_set(job), false);
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_EQ(job.status.get(), DownloadStatus::idle());
}

// No record exists at the start, so the threads may run the full check and write verified.json at
// the same time. Each must still see a sound set, and the record must be readable afterwards.
TEST_F(JobFixture, InstalledSetCheckFromManyThreadsAtOnce) {
  install();
  std::vector<std::thread> threads;
  std::atomic<int> installed{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (check_installed_set(job) == true) ++installed;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(installed.load(), 8);
  EXPECT_TRUE(quick_verify(folder(), job.manifest));
}

TEST_F(JobFixture, ProgressReporterLimitsReportsUnlessForced) {
  fs::create_directories(job.data_folder);
  // The reporter takes its time from this variable, so the test moves the clock by hand and never
  // sleeps.
  auto now = std::chrono::steady_clock::time_point{};
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  std::vector<DownloadStatus> seen_status;
  ProgressReporter reporter(
      "tiny-2", job, 100,
      [&](std::uint64_t done, std::uint64_t total) {
        calls.emplace_back(done, total);
        // Read inside the callback to show that the status is already up to date when the callback
        // runs.
        seen_status.push_back(job.status.get());
      },
      [&] { return now; });
  reporter.report(0, true);
  reporter.report(10, false);  // too soon
  now += std::chrono::milliseconds(499);
  reporter.report(20, false);  // still too soon
  now += std::chrono::milliseconds(1);
  // Exactly 500 ms after the report of 0 the next one passes; at 499 ms it was still held back.
  // The refused values 10 and 20 are dropped and not sent later. A forced report ignores the gap.
  reporter.report(30, false);
  reporter.report(100, true);
  EXPECT_EQ(calls, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 100}, {30, 100}, {100, 100}}));
  EXPECT_EQ(seen_status.back(), DownloadStatus::downloading(100, 100));
  EXPECT_EQ(job.status.get(), DownloadStatus::downloading(100, 100));
  auto written = parse_progress(read_text(progress_file_path(job.data_folder)));
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, (Progress{"tiny-2", 100, 100, static_cast<std::uint32_t>(::getpid())}));
}

// Holds D/.lock in a child process until told to let go.
class LockHolder {
 public:
  // Returns only when the child has answered over the first pipe that it holds the lock, so the
  // test can rely on it from the next line on. The second pipe keeps the child alive: its read
  // blocks until the parent's end closes.
  explicit LockHolder(const fs::path& lock_path) {
    int ready[2], release[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(release), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0666);
      char ok = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
      (void)!::write(ready[1], &ok, 1);
      char c;
      (void)!::read(release[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    // This must be the only open write end. The child closed its own copy, otherwise its read
    // would never see the end of the file.
    release_ = release[1];
    char ok = 0;
    EXPECT_EQ(::read(ready[0], &ok, 1), 1);
    EXPECT_EQ(ok, 'y');
    ::close(ready[0]);
  }
  // Waits for the child to end, after which its lock is gone and the next check can take it.
  ~LockHolder() {
    ::close(release_);  // the child reads end of file and exits
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

TEST_F(JobFixture, OtherProgressOnlyWhileAnotherHoldsTheLock) {
  fs::create_directories(job.data_folder);
  // The numbers are valid from the start. What decides whether they count is the lock, not the
  // file.
  write_text(progress_file_path(job.data_folder), R"({"set":"tiny-2","done":5,"total":50,"pid":1234})");
  // No lock file at all.
  EXPECT_FALSE(read_other_progress(job));
  {
    LockHolder holder(lock_file_path(job.data_folder));
    auto progress = read_other_progress(job);
    ASSERT_TRUE(progress);
    EXPECT_EQ(*progress, (Progress{"tiny-2", 5, 50, 1234}));

    // Another set's progress is not ours.
    write_text(progress_file_path(job.data_folder), R"({"set":"tiny-1","done":5,"total":50,"pid":1234})");
    // The lock is still held, but the progress belongs to tiny-1 while the job wants tiny-2.
    EXPECT_FALSE(read_other_progress(job));
    write_text(progress_file_path(job.data_folder), "{broken");
    EXPECT_FALSE(read_other_progress(job));
    write_text(progress_file_path(job.data_folder), R"({"set":"tiny-2","done":6,"total":50,"pid":1234})");
    EXPECT_EQ(read_other_progress(job)->done, 6u);
  }
  // Left over after the holder ended: the lock can be taken.
  EXPECT_FALSE(read_other_progress(job));

  // This process's own download holds the lock through another open.
  auto own = LockFile::open(lock_file_path(job.data_folder), true);
  ASSERT_TRUE(own);
  ASSERT_TRUE(own->try_lock());
  EXPECT_TRUE(read_other_progress(job));
  own->unlock();
  EXPECT_FALSE(read_other_progress(job));
}

}  // namespace
}  // namespace ax::speech
