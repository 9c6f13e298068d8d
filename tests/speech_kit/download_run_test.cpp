// The model download against the stand-in download site on loopback.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "speech_kit/cancel.hpp"
#include "speech_kit/download.hpp"
#include "speech_kit/site_fetch.hpp"
#include "support/download_site.hpp"
#include "support/test_support.hpp"

namespace ax::speech {
namespace {

using ax::test::DownloadSite;
using ax::test::read_text;
using ax::test::TempDir;
using ax::test::TestFile;

// Answers each free-space question with one preset amount, whatever path is asked about. An empty
// optional stands for an amount that cannot be told, and a run then goes ahead instead of being
// refused.
class FixedSpace : public FreeSpace {
 public:
  explicit FixedSpace(std::optional<std::uint64_t> bytes) : bytes_(bytes) {}
  std::optional<std::uint64_t> free_space(const fs::path&) override { return bytes_; }

 private:
  std::optional<std::uint64_t> bytes_;
};

// Part names join the file's index in the manifest and the part's index within the file. This text
// becomes 00-00.gz, 00-01.gz and 00-02.gz, while kTokens, shorter than its part size of 1000, is
// the single part 01-00.gz.
const std::string kEncoder = ax::test::noisy_bytes(30000, 1);  // three parts of 10000
const std::string kTokens = "a 1\nb 2\nc 3\n";

// Polls every 20 ms until done answers true or the limit passes. The last call after the loop
// counts a condition that came true during the final sleep.
bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// A two-file set served from loopback and a job that downloads it. The order of the members
// matters: site is built from dir's path, and since members are destroyed in reverse order, the
// folder outlives the site and the job.
struct DownloadRun : ::testing::Test {
  TempDir dir;
  DownloadSite site{dir.path()};
  DownloadJob job;
  std::atomic<int> broadcasts{0};

  DownloadRun() {
    job.data_folder = dir.path() / "speech";
    job.manifest = ax::test::build_test_set(
        "tiny-12", {{"enc/encoder.onnx", kEncoder, 10000, {}}, {"enc/tokens.txt", kTokens, 1000, {}}}, site.root());
    job.base_url = site.base_url();
    job.fetcher = make_site_fetcher();
    job.free_space = std::make_shared<FixedSpace>(std::nullopt);
  }
  // Each run gets a fresh token that nobody cancels, so it ends by success or by an error of its
  // own. The broadcasts add up over all runs of one test.
  DownloadOutcome run() {
    CancelToken cancel;
    return download_speech_models(job, [this] { ++broadcasts; }, cancel);
  }
  fs::path part_place(const std::string& name) const { return partial_folder(job) / "parts" / name; }
  // Matches on the end of the path, in the order the site saw the requests. The site's log covers
  // the whole test, so a part fetched by two runs gives two entries.
  std::vector<Json> requests_for(const std::string& name) const {
    std::vector<Json> out;
    for (const Json& r : site.requests())
      if (r["path"].get<std::string>().ends_with("/" + name)) out.push_back(r);
    return out;
  }
  // Beyond the contents, this checks that a finished run cleans up: the partial folder and the
  // progress file are gone and the status is idle again. It can be called after any run that
  // should have succeeded.
  void expect_installed() const {
    fs::path folder = set_folder(job);
    EXPECT_EQ(read_text(folder / "enc/encoder.onnx"), kEncoder);
    EXPECT_EQ(read_text(folder / "enc/tokens.txt"), kTokens);
    EXPECT_TRUE(quick_verify(folder, job.manifest));
    EXPECT_FALSE(fs::exists(job.data_folder / ".partial"));
    EXPECT_FALSE(fs::exists(progress_file_path(job.data_folder)));
    EXPECT_EQ(job.status.get(), DownloadStatus::idle());
  }
};

TEST_F(DownloadRun, InstallsAThreePartSetAndLaterTouchesNoNetwork) {
  ASSERT_EQ(job.manifest.files[0].parts.size(), 3u);
  auto outcome = run();
  ASSERT_TRUE(outcome) << outcome.error().message();
  expect_installed();
  auto requests = site.requests();
  // Three encoder parts and one tokens part.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0]["path"], "/tiny-12/00-00.gz");
  EXPECT_EQ(requests[0]["agent"], "ambrodyn-speech/0.3.1");
  EXPECT_TRUE(requests[0]["range"].is_null());
  EXPECT_GT(broadcasts.load(), 0);

  // The installed set passes its check, so the second run succeeds and the count of requests stays
  // at four.
  ASSERT_TRUE(run());
  EXPECT_EQ(site.requests().size(), 4u);
}

TEST_F(DownloadRun, AShortBodyIsResumedByTheNextRunFromItsLastByte) {
  std::uint64_t packed = job.manifest.files[0].parts[1].packed;
  // The site ends the body of the middle part after 1000 bytes, so the first part is already
  // complete and the last one not yet begun.
  site.set_rules({{"00-01.gz", {{"mode", "short"}, {"bytes", 1000}}}});
  auto outcome = run();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(),
            fmt::format("the speech model could not be downloaded: the connection closed after 1000 of {} bytes",
                        packed));
  // A broken connection keeps what arrived. The size of this file is what the next run resumes
  // from, hence the range bytes=1000- below.
  EXPECT_EQ(fs::file_size(part_place("00-01.gz")), 1000u);
  EXPECT_FALSE(fs::exists(set_folder(job)));

  site.set_rules(Json::object());
  ASSERT_TRUE(run());
  auto again = requests_for("00-01.gz");
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[1]["range"], "bytes=1000-");
  expect_installed();
  EXPECT_EQ(requests_for("00-00.gz").size(), 1u);  // a finished part is never fetched again
}

TEST_F(DownloadRun, AProcessKilledMidPartLeavesBytesTheNextRunResumesFrom) {
  site.set_rules({{"00-01.gz", {{"mode", "drip"}, {"bytes", 500}, {"ms", 200}}}});
  // A real process is needed here, since SIGKILL gives the download no chance to tidy up. The
  // child leaves with _exit so that it runs neither the fixture's destructors nor the rest of the
  // test program.
  pid_t child = ::fork();
  if (child == 0) {
    CancelToken cancel;
    (void)download_speech_models(job, [] {}, cancel);
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  // The kill must land in the middle of the part: at least 1000 bytes are on disk, while the slow
  // body is still on its way. A file that does not exist yet sets ec and counts as not ready.
  ASSERT_TRUE(wait_until([&] {
    std::error_code ec;
    return fs::file_size(part_place("00-01.gz"), ec) >= 1000 && !ec;
  }));
  ::kill(child, SIGKILL);
  int st;
  ::waitpid(child, &st, 0);
  // Read after waitpid, when the child can write no more. It may have stored more than the 1000
  // bytes waited for, so the expected range is built from this size.
  std::uint64_t kept = fs::file_size(part_place("00-01.gz"));
  EXPECT_FALSE(fs::exists(set_folder(job)));

  site.set_rules(Json::object());
  ASSERT_TRUE(run());
  auto again = requests_for("00-01.gz");
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[1]["range"], fmt::format("bytes={}-", kept));
  expect_installed();
}

// Stored bytes of the first part before the run, and how the site answers.
TEST_F(DownloadRun, StoredBytesThatCannotBeResumedStartThePartAgain) {
  struct Case {
    const char* name;
    std::size_t stored;  // bytes in the part's place; above packed: too long
    bool site_ignores_range;
    Json expected_range;
  };
  std::uint64_t packed = job.manifest.files[0].parts[0].packed;
  const Case cases[] = {
      {"a 200 to a Range", 100, true, "bytes=100-"},
      {"a place longer than the part", packed + 5, false, nullptr},
  };
  // Both cases share one site and one job, so the data folder is cleared each time and requests
  // are counted from where the case began.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(job.data_folder, ec);
    fs::create_directories(part_place("00-00.gz").parent_path());
    // The stored bytes are junk on purpose. The run installs the right contents only if it throws
    // them away and does not append to them.
    ax::test::write_text(part_place("00-00.gz"), std::string(c.stored, 'j'));
    // In full mode the site answers the Range request with the whole part. Adding that to the 100
    // stored bytes would give a part 100 bytes too long.
    site.set_rules(c.site_ignores_range ? Json{{"00-00.gz", {{"mode", "full"}}}} : Json::object());
    std::size_t before = requests_for("00-00.gz").size();
    auto outcome = run();
    ASSERT_TRUE(outcome) << outcome.error().message();
    auto sent = requests_for("00-00.gz");
    ASSERT_EQ(sent.size(), before + 1);
    // With 100 stored bytes the run asks for bytes=100- and then has to start over within that
    // same request. With packed + 5 bytes there is nothing left to ask for, so the request carries
    // no range and the log holds null.
    EXPECT_EQ(sent.back()["range"], c.expected_range);
    expect_installed();
  }
}

TEST_F(DownloadRun, PartsThatArriveWrongEndTheDownload) {
  struct Case {
    const char* name;
    Json rule;
    std::size_t requests;
    std::string message;
    bool installs;
  };
  // A part with a bad digest is fetched three times at most. Two bad answers leave the third one
  // good, so the set installs after 3 requests; three bad answers use up the tries. A body that is
  // too long or an error status ends the download at the first request.
  const Case cases[] = {
      {"one byte too many", {{"mode", "long"}}, 1,
       "a part of the speech model (00-01.gz) kept arriving damaged", false},
      {"three bad digests", {{"mode", "corrupt"}, {"times", 3}}, 3,
       "a part of the speech model (00-01.gz) kept arriving damaged", false},
      {"two bad digests", {{"mode", "corrupt"}, {"times", 2}}, 3, "", true},
      {"not found", {{"mode", "status"}, {"status", 404}}, 1,
       "the speech model could not be downloaded: the download server answered 404", false},
      {"a server error", {{"mode", "status"}, {"status", 500}}, 1,
       "the speech model could not be downloaded: the download server answered 500", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a site of its own, so its request log starts empty. The manifest is built
    // again because the part files must lie under this site's root.
    DownloadSite own_site{dir.path() / c.name};
    job.manifest = ax::test::build_test_set(
        "tiny-12", {{"enc/encoder.onnx", kEncoder, 10000, {}}, {"enc/tokens.txt", kTokens, 1000, {}}},
        own_site.root());
    job.base_url = own_site.base_url();
    std::error_code ec;
    fs::remove_all(job.data_folder, ec);
    own_site.set_rules({{"00-01.gz", c.rule}});
    auto outcome = run();
    std::size_t sent = 0;
    // The comparison adds 1 for each request that names the part and 0 for the others.
    for (const Json& r : own_site.requests()) sent += r["path"].get<std::string>().ends_with("/00-01.gz");
    EXPECT_EQ(sent, c.requests);
    if (c.installs) {
      EXPECT_TRUE(outcome);
      expect_installed();
      continue;
    }
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), c.message);
    // Damaged bytes must not stay in the part's place, or the next run would try to resume from
    // them.
    EXPECT_FALSE(fs::exists(part_place("00-01.gz")));
    EXPECT_FALSE(fs::exists(set_folder(job)));
    // The part before the failing one stays recorded as done, so a later run need not fetch it
    // again.
    EXPECT_EQ(read_partial_state(partial_folder(job) / "state.json")->done, std::vector<std::string>{"00-00.gz"});
  }
}

TEST_F(DownloadRun, TooLittleFreeSpaceIsRefusedBeforeAnyFetch) {
  // The need is the set's size and a tenth more, rounded down: 2065720253 + 206572025 =
  // 2272292278, which the message shows as 2.3 GB.
  job.manifest.size = 2065720253;  // the size of the real set; nothing is fetched
  job.free_space = std::make_shared<FixedSpace>(1500000000);
  auto outcome = run();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, DownloadError::Kind::NotEnoughSpace);
  EXPECT_EQ(outcome.error().needed, 2272292278u);
  EXPECT_EQ(outcome.error().message(), "this computer needs 2.3 GB free for the speech model and has 1.5 GB");
  EXPECT_TRUE(site.requests().empty());
}

TEST_F(DownloadRun, AFileThatFailsTheFinalCheckIsFetchedAgainAndNothingIsInstalled) {
  // Only the digest of the whole file is changed. The part still matches its own digest and is
  // accepted, so the mismatch shows up in the final check.
  job.manifest.files[1].sha256 = std::string(64, '0');
  auto outcome = run();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "the speech model file enc/tokens.txt did not match its checksum");
  EXPECT_FALSE(fs::exists(set_folder(job)));
  // The part 01-00.gz is taken off the list, which makes the next run fetch the tokens file again.
  // The three encoder parts stay on it.
  EXPECT_EQ(read_partial_state(partial_folder(job) / "state.json")->done,
            (std::vector<std::string>{"00-00.gz", "00-01.gz", "00-02.gz"}));
}

// The earlier set holds the encoder; the current set adds a file.
struct Reuse : DownloadRun {
  Manifest earlier;
  // Lays out the tiny-11 set by hand, runs the full check so that the folder gets its record, then
  // points the job at a tiny-12 set whose encoder entry names tiny-11 as its source. Since the
  // assertion sits in a helper, a failure returns from here only and the calling test goes on.
  void install_earlier(const fs::path& folder) {
    earlier = ax::test::build_test_set("tiny-11", {{"enc/encoder.onnx", kEncoder, 10000, {}}}, site.root());
    // The comma operator makes the folder first and then yields the file's path.
    ax::test::write_text((fs::create_directories(folder / "enc"), folder / "enc/encoder.onnx"), kEncoder);
    DownloadJob earlier_job;
    earlier_job.data_folder = job.data_folder;
    earlier_job.manifest = earlier;
    ASSERT_TRUE(*verify_set_folder(earlier_job, folder, {}));
    job.manifest = ax::test::build_test_set("tiny-12",
                                            {{"enc/encoder.onnx", kEncoder, 10000, std::string("tiny-11")},
                                             {"enc/tokens.txt", kTokens, 1000, {}}},
                                            site.root());
    job.earlier_sets = {earlier};
  }
};

TEST_F(Reuse, AnEarlierSetsFileIsHardLinkedNotFetched) {
  fs::path earlier_folder = job.data_folder / "tiny-11";
  install_earlier(earlier_folder);
  ASSERT_TRUE(run());
  expect_installed();
  struct stat a {}, b {};
  ASSERT_EQ(::stat((earlier_folder / "enc/encoder.onnx").c_str(), &a), 0);
  ASSERT_EQ(::stat((set_folder(job) / "enc/encoder.onnx").c_str(), &b), 0);
  // The same inode number means one file under two names, so no second copy of the data was made.
  EXPECT_EQ(a.st_ino, b.st_ino);
  auto requests = site.requests();
  // Only the tokens part is fetched. It keeps the name 01-00.gz, because the numbering follows the
  // manifest and not what had to be downloaded.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/tiny-12/01-00.gz");
}

TEST_F(Reuse, AnEarlierSetOnAnotherFileSystemIsCopied) {
  TempDir elsewhere;  // the test's temp folder; /dev/shm is another file system
  fs::path shm = fs::path("/dev/shm") / ("speech-reuse-" + std::to_string(::getpid()));
  struct stat t {}, s {};
  // A hard link cannot cross file systems, so the copy is only put to the test when the two device
  // numbers differ.
  if (::stat("/dev/shm", &s) != 0 || ::stat(dir.path().c_str(), &t) != 0 || s.st_dev == t.st_dev)
    GTEST_SKIP() << "no second file system";
  fs::create_directories(shm);
  fs::create_directories(job.data_folder);
  // The link lets the earlier set appear inside the data folder while its files live on the other
  // file system.
  fs::create_directory_symlink(shm, job.data_folder / "tiny-11");
  install_earlier(job.data_folder / "tiny-11");
  auto outcome = run();
  std::error_code ec;
  ASSERT_TRUE(outcome) << outcome.error().message();
  expect_installed();
  struct stat a {}, b {};
  ::stat((shm / "enc/encoder.onnx").c_str(), &a);
  ::stat((set_folder(job) / "enc/encoder.onnx").c_str(), &b);
  EXPECT_NE(a.st_dev, b.st_dev);
  EXPECT_EQ(site.requests().size(), 1u);
  fs::remove_all(shm, ec);
}

TEST_F(DownloadRun, CancelStopsAtOnceAndKeepsTheBytesForLater) {
  // A slow body is stopped within one read; a body that stalls is stopped
  // without waiting for the read time limit.
  const Json rules[] = {{{"00-01.gz", {{"mode", "drip"}, {"bytes", 500}, {"ms", 100}}}},
                        {{"00-01.gz", {{"mode", "stall"}, {"bytes", 1000}}}}};
  for (const Json& rule : rules) {
    SCOPED_TRACE(rule.dump());
    std::error_code ec;
    // Clearing the folder makes sure that the bytes waited for below come from this rule's run.
    fs::remove_all(job.data_folder, ec);
    site.set_rules(rule);
    CancelToken cancel;
    std::optional<DownloadOutcome> outcome;
    std::thread worker([&] { outcome = download_speech_models(job, [] {}, cancel); });
    // An expectation and not an assertion: leaving the test here would destroy a thread that was
    // not joined, which ends the whole program.
    EXPECT_TRUE(wait_until([&] {
      std::error_code ec;
      return fs::file_size(part_place("00-01.gz"), ec) >= 1000 && !ec;
    }));
    EXPECT_FALSE(fs::exists(set_folder(job)));
    auto cancelled_at = std::chrono::steady_clock::now();
    cancel.cancel();
    worker.join();
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, std::chrono::seconds(30));
    // The worker fills outcome, so it may be read only after join.
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().kind, DownloadError::Kind::Stopped);
    EXPECT_GE(fs::file_size(part_place("00-01.gz")), 1000u);
    EXPECT_EQ(job.status.get(), DownloadStatus::idle());
  }
}

TEST_F(DownloadRun, AnotherProcessHoldingTheLockIsMirroredUntilCancelled) {
  fs::create_directories(job.data_folder);
  // The child writes one byte once it holds the lock and the progress file is in place. Without
  // that signal the worker could start first and take the lock itself.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t holder = ::fork();
  if (holder == 0) {
    int fd = ::open(lock_file_path(job.data_folder).c_str(), O_RDWR | O_CREAT, 0666);
    ::flock(fd, LOCK_EX);
    Progress p{"tiny-12", 1234, 5678, static_cast<std::uint32_t>(::getpid())};
    ax::test::write_text(progress_file_path(job.data_folder), progress_text(p));
    (void)::write(ready[1], "r", 1);
    ::pause();
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  CancelToken cancel;
  std::atomic<int> mirrored{0};
  std::optional<DownloadOutcome> outcome;
  std::thread worker([&] {
    outcome = download_speech_models(job, [&] { ++mirrored; }, cancel);
  });
  // While it waits, the run copies the holder's numbers from the progress file into its own status
  // and calls back for them.
  EXPECT_TRUE(wait_until([&] { return job.status.get() == DownloadStatus::downloading(1234, 5678); }));
  EXPECT_GT(mirrored.load(), 0);
  cancel.cancel();
  worker.join();
  ::kill(holder, SIGKILL);
  int st;
  ::waitpid(holder, &st, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().kind, DownloadError::Kind::Stopped);
  // A run that never got the lock leaves no partial folder and sends no request.
  EXPECT_FALSE(fs::exists(job.data_folder / ".partial"));
  EXPECT_TRUE(site.requests().empty());
  EXPECT_EQ(job.status.get(), DownloadStatus::idle());
}

TEST(DownloadMessages, GigabytesAndAnEmptySet) {
  EXPECT_EQ(gigabytes_text(2272292278u), "2.3 GB");
  // A gigabyte is 1000000000 bytes here, rounded to one decimal: 375799978 bytes are 0.376 GB and
  // print as 0.4 GB.
  EXPECT_EQ(gigabytes_text(375799978u), "0.4 GB");
  EXPECT_EQ(gigabytes_text(0), "0.0 GB");

  TempDir dir;
  DownloadJob job;
  job.data_folder = dir.path() / "speech";
  job.manifest = ax::test::build_test_set("empty-1", {}, dir.path() / "site");
  // A set without files has no parts to ask for, so the run succeeds although nothing is served at
  // this address.
  job.base_url = "http://127.0.0.1:1/";
  job.fetcher = make_site_fetcher();
  job.free_space = std::make_shared<FixedSpace>(std::nullopt);
  CancelToken cancel;
  ASSERT_TRUE(download_speech_models(job, [] {}, cancel));
  EXPECT_TRUE(quick_verify(set_folder(job), job.manifest));
  std::vector<fs::path> inside;
  for (const auto& e : fs::directory_iterator(set_folder(job))) inside.push_back(e.path().filename());
  // Even an empty set gets its record, which is what the quick check reads.
  EXPECT_EQ(inside, std::vector<fs::path>{"verified.json"});
}

}  // namespace
}  // namespace ax::speech
