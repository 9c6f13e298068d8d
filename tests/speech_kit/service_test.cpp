// The speech service: the shared engine slot, the download worker and its
// failures, the status, the recordings table and the sweep, on a clock the
// tests move.
#include "speech_kit/service.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "speech_kit/catalogue.hpp"
#include "speech_kit/fake_recognisers.hpp"
#include "speech_kit/site_fetch.hpp"
#include "support/download_site.hpp"
#include "support/test_support.hpp"

namespace ax::speech {
namespace {

using ax::test::DownloadSite;
using ax::test::TempDir;
using namespace std::chrono_literals;

// An engine that recognises nothing and only remembers the folder it was loaded from, which tells
// the tests which set was used. Having no streaming model, it makes the status say aed while it is
// loaded, even when the set on disk has one.
class FakeEngine : public SpeechEngine {
 public:
  explicit FakeEngine(fs::path folder) : folder(std::move(folder)) {}
  std::expected<TranscribeResult, EngineError> transcribe(std::span<const std::int16_t>) override { return {}; }
  std::expected<std::unique_ptr<Recording>, std::string> start_recording(std::span<const std::string>) override {
    return std::unexpected(std::string("Silero VAD"));
  }
  bool has_streaming() const override { return false; }
  std::expected<bool, std::string> load_streaming(const fs::path&) override { return false; }
  fs::path folder;
};

class NoSpaceCheck : public FreeSpace {
 public:
  // No value means the free space is unknown; downloads then go ahead, so the tests do not depend
  // on how full the disk is.
  std::optional<std::uint64_t> free_space(const fs::path&) override { return std::nullopt; }
};

// Polls on the real steady clock, not the fixture's, because the worker runs in real time. The
// last call after the deadline catches a condition that came true during the final sleep.
bool wait_until(const std::function<bool()>& done) {
  auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

const std::string kEncoder = ax::test::noisy_bytes(20000, 7);
const std::string kStream = ax::test::noisy_bytes(5000, 8);

struct Service : ::testing::Test {
  TempDir dir;
  std::unique_ptr<DownloadSite> site;
  // The service's time in seconds, which moves only when a test adds to it. Atomic because the
  // service may read it from its own threads.
  std::atomic<std::int64_t> seconds{1000};
  // Counts attempts, failed ones included, since the loader raises it before anything else.
  std::atomic<int> loads{0};
  std::atomic<int> load_delay_ms{0};
  std::atomic<bool> load_fails{false};
  Manifest current_manifest, earlier_manifest;
  // Declared last and so destroyed first, while the site and the atomics that its clock and loader
  // reach through this still exist.
  std::shared_ptr<SpeechService> service;

  fs::path data() const { return dir.path() / "speech"; }
  std::chrono::steady_clock::time_point now() const {
    return std::chrono::steady_clock::time_point(std::chrono::seconds(seconds.load()));
  }

  void SetUp() override {
    site = std::make_unique<DownloadSite>(dir.path());
    // The encoder is the same in both sets, and the current set names tiny-11 as the source of its
    // parts. Only the streaming file is new. Part names begin with the file's position, so a rule
    // for 01-00.gz touches the streaming file alone.
    earlier_manifest = ax::test::build_test_set("tiny-11", {{"enc.onnx", kEncoder, 8000, {}}}, site->root());
    current_manifest = ax::test::build_test_set(
        "tiny-12",
        {{"enc.onnx", kEncoder, 8000, std::string("tiny-11")},
         {std::string(kStreamingModelFolder) + "/tokens.txt", kStream, 8000, {}}},
        site->root());
  }

  std::unique_ptr<DownloadJob> job(const Manifest& manifest, std::vector<Manifest> earlier = {}) {
    auto j = std::make_unique<DownloadJob>();
    j->data_folder = data();
    j->manifest = manifest;
    j->base_url = site->base_url();
    j->earlier_sets = std::move(earlier);
    j->fetcher = make_site_fetcher();
    j->free_space = std::make_shared<NoSpaceCheck>();
    return j;
  }

  // Without an earlier set the service has nothing to fall back on, and asking for the status or
  // an engine does not start a download.
  void build(bool with_earlier = true) {
    SpeechServiceConfig config;
    // The earlier manifest serves two purposes: inside the current job its files save downloads,
    // and as a job of its own it can be loaded and served.
    config.current = job(current_manifest, with_earlier ? std::vector<Manifest>{earlier_manifest} : std::vector<Manifest>{});
    if (with_earlier) config.earlier = job(earlier_manifest);
    config.clock = [this] { return now(); };
    // The tests call sweep_idle themselves, so nothing is dropped between two steps.
    config.run_sweeper = false;
    config.loader = [this](const fs::path& folder) -> std::expected<EngineHandle, std::string> {
      ++loads;
      std::this_thread::sleep_for(std::chrono::milliseconds(load_delay_ms.load()));
      if (load_fails) return std::unexpected(std::string("the encoder file is missing"));
      return std::make_shared<FakeEngine>(folder);
    };
    service = SpeechService::create(std::move(config));
  }

  // Writes a set's files and its verified.json as a finished download would.
  void install(const Manifest& manifest, const std::vector<std::pair<std::string, std::string>>& files) {
    fs::path folder = data() / manifest.set;
    for (const auto& [path, content] : files) {
      fs::create_directories((folder / path).parent_path());
      ax::test::write_text(folder / path, content);
    }
    // Checking needs only the data folder and the manifest. A failed ASSERT leaves this helper but
    // not the test that called it.
    DownloadJob j;
    j.data_folder = data();
    j.manifest = manifest;
    ASSERT_TRUE(*verify_set_folder(j, folder, {}));
  }
  void install_current() {
    install(current_manifest, {{"enc.onnx", kEncoder}, {std::string(kStreamingModelFolder) + "/tokens.txt", kStream}});
  }
  void install_earlier() { install(earlier_manifest, {{"enc.onnx", kEncoder}}); }
  // gtest runs this after a failed ASSERT as well. The worker has to be idle before the fixture
  // goes, since the service uses the site and members of this object.
  void TearDown() override {
    if (service) {
      // With the earlier set installed a stopped download is started again
      // by the next status; let that one fail at once.
      site->set_rules({{"01-00.gz", {{"mode", "status"}, {"status", 404}}},
                       {"00-00.gz", {{"mode", "status"}, {"status", 404}}}});
      service->cancel_download();
      service->wait_idle();
    }
  }
};

TEST_F(Service, TwoConcurrentRequestsShareOneLoad) {
  install_current();
  build();
  // Keeps the first load open for 300 ms so that the second request can arrive during it; with an
  // instant load the two might not overlap.
  load_delay_ms = 300;
  std::expected<EngineHandle, SpeechError> a, b;
  std::thread first([&] { a = service->get_engine(); });
  std::thread second([&] { b = service->get_engine(); });
  first.join();
  second.join();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(loads.load(), 1);
  EXPECT_EQ(dynamic_cast<FakeEngine&>(**a).folder, data() / "tiny-12");
  EXPECT_EQ(service->speech_status(), (Json{{"state", "ready"}, {"loaded", true}, {"live", "aed"}}));
}

TEST_F(Service, AFailedLoadIsReportedAndTriedAgainByTheNextRequest) {
  install_current();
  build();
  load_fails = true;
  auto failed = service->get_engine();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, SpeechError::Kind::Unavailable);
  EXPECT_EQ(failed.error().text, "the encoder file is missing");
  // The failure stays visible in the status but is not final: the next request runs the loader
  // again, which makes two loads.
  EXPECT_EQ(service->speech_status(), (Json{{"state", "error"}, {"message", "the encoder file is missing"}}));
  load_fails = false;
  EXPECT_TRUE(service->get_engine());
  EXPECT_EQ(loads.load(), 2);
}

TEST_F(Service, AnIdleEngineIsDroppedAfterTenMinutesWhenNoRecordingIsOpen) {
  install_current();
  build();
  ASSERT_TRUE(service->get_engine());
  // The engine was last used at 1000 s, so this is 599 s of idleness, one short of the limit.
  // Asking for the status does not count as use.
  seconds += 599;
  service->sweep_idle();
  EXPECT_EQ(service->speech_status()["loaded"], true);

  auto recording = std::make_shared<OpenRecording>();
  recording->key = "k";
  recording->created = recording->last_activity = now();
  ASSERT_TRUE(service->open_recording("ab12cd34", recording));
  seconds += 1;
  service->sweep_idle();  // a recording is open: the engine stays
  EXPECT_EQ(service->speech_status()["loaded"], true);
  service->close_recording("ab12cd34");
  // Closing a recording does not restart the ten minutes: the clock has not moved since the last
  // sweep, yet this one drops the engine.
  service->sweep_idle();
  // With no engine loaded, live follows the files on disk, where the streaming folder is
  // installed; hence stream here, though the loaded fake engine gives aed.
  EXPECT_EQ(service->speech_status(), (Json{{"state", "ready"}, {"loaded", false}, {"live", "stream"}}));
  ASSERT_TRUE(service->get_engine());
  EXPECT_EQ(loads.load(), 2);
}

TEST_F(Service, StatusGoesFromMissingThroughDownloadingToReady) {
  build(false);
  Json missing = service->speech_status();
  EXPECT_EQ(missing["state"], "missing");
  EXPECT_EQ(missing["size"], current_manifest.size);
  EXPECT_EQ(missing["packed"], current_manifest.packed);
  EXPECT_EQ(service->get_engine().error().kind, SpeechError::Kind::NoModel);
  EXPECT_TRUE(ax::test::read_json_lines(dir.path() / "site-log.jsonl").empty());  // get_engine fetched nothing

  // Slows the streaming file so that the polling can see the downloading state before it is over.
  site->set_rules({{"01-00.gz", {{"mode", "drip"}, {"bytes", 300}, {"ms", 50}}}});
  service->start_download();
  EXPECT_TRUE(wait_until([&] { return service->speech_status()["state"] == "downloading"; }));
  service->wait_idle();
  EXPECT_EQ(service->speech_status(), (Json{{"state", "ready"}, {"loaded", false}, {"live", "stream"}}));
  EXPECT_FALSE(service->last_download_failure());
}

TEST_F(Service, TheEarlierSetServesWhileTheCurrentOneDownloads) {
  install_earlier();
  build();
  // The encoder is already on disk in tiny-11, so just the one part of the streaming file is left
  // to fetch.
  EXPECT_EQ(bytes_to_fetch(*service->config().current), current_manifest.files[1].parts[0].packed);
  // The part does not complete, so the upgrade stays in its downloading state until TearDown ends
  // it.
  site->set_rules({{"01-00.gz", {{"mode", "stall"}, {"bytes", 100}}}});
  auto engine = service->get_engine();
  ASSERT_TRUE(engine);
  EXPECT_EQ(dynamic_cast<FakeEngine&>(**engine).folder, data() / "tiny-11");
  // Asking for an engine also started the download of the current set, though the earlier set met
  // the request.
  EXPECT_TRUE(service->download_running());
  EXPECT_TRUE(wait_until([&] {
    Json s = service->speech_status();
    return s["state"] == "ready" && s.contains("upgrade") && s["upgrade"]["state"] == "downloading";
  }));
  Json status = service->speech_status();
  EXPECT_EQ(status["loaded"], true);
  EXPECT_EQ(status["live"], "aed");
}

TEST_F(Service, AFailedDownloadIsShownAndRetriedOnlyAfterFiveMinutes) {
  install_earlier();
  build();
  site->set_rules({{"01-00.gz", {{"mode", "status"}, {"status", 500}}}});
  Json first = service->speech_status();  // starts the download
  EXPECT_EQ(first["state"], "ready");
  service->wait_idle();
  std::string message = "the speech model could not be downloaded: the download server answered 500";
  EXPECT_EQ(service->last_download_failure(), message);
  auto upgrade_error = Json{{"state", "error"}, {"message", message}};
  EXPECT_EQ(service->speech_status()["upgrade"], upgrade_error);
  // The failure is dated 1000 s, because the clock did not move during the download. At 1299 s the
  // status repeats the error and starts nothing; at 1300 s it starts a new try.
  seconds += 299;
  EXPECT_EQ(service->speech_status()["upgrade"], upgrade_error);
  EXPECT_FALSE(service->download_running());
  // Lifted before the clock reaches the limit, because the next status request starts the retry at
  // once.
  site->set_rules(Json::object());
  seconds += 1;
  (void)service->speech_status();  // 300 s after the failure: started again
  service->wait_idle();
  EXPECT_FALSE(service->last_download_failure());
  EXPECT_EQ(service->speech_status()["state"], "ready");
  EXPECT_FALSE(service->speech_status().contains("upgrade"));
}

TEST_F(Service, ACancelledDownloadLeavesNoFailure) {
  build(false);
  site->set_rules({{"00-00.gz", {{"mode", "drip"}, {"bytes", 200}, {"ms", 100}}}});
  service->start_download();
  service->start_download();  // a second start while it runs does nothing
  EXPECT_TRUE(wait_until([&] { return service->speech_status()["state"] == "downloading"; }));
  // wait_idle makes sure the worker has ended before the state is read. A cancel is not kept as a
  // failure, so the status returns to missing and not to an error.
  service->cancel_download();
  service->wait_idle();
  EXPECT_FALSE(service->last_download_failure());
  EXPECT_EQ(service->speech_status()["state"], "missing");
}

TEST_F(Service, RecordingsAreFoundByIdAndKeyAndSweptWhenIdleOrTooOld) {
  build(false);
  auto open = [&](const std::string& id) {
    auto r = std::make_shared<OpenRecording>();
    r->key = "key-" + id;
    r->created = r->last_activity = now();
    EXPECT_TRUE(service->open_recording(id, r));
    return r;
  };
  auto idle = open("0000000a");
  auto busy = open("0000000b");
  auto old = open("0000000c");
  auto refused = std::make_shared<OpenRecording>();
  // Three recordings are open, so the fourth is refused.
  EXPECT_EQ(service->open_recording("0000000d", refused).error().kind, SpeechError::Kind::TooManyRecordings);
  EXPECT_TRUE(service->find_recording("0000000a", "key-0000000a"));
  // A wrong key gives the same NotOpen as a recording that is gone, so the caller cannot tell the
  // two apart.
  EXPECT_EQ(service->find_recording("0000000a", "key-0000000b").error().kind, SpeechError::Kind::NotOpen);
  EXPECT_TRUE(recording_belongs_to(*idle, "key-0000000a"));

  busy->stream_in_place = false;  // a piece is being recognised
  seconds += 240;
  // Idle for longer than the recording that gets swept, yet kept, because its stream is out for
  // recognition.
  busy->last_activity = now() - 200s;
  // Only idleness can remove this one: 91 s without activity is too long, while its age of 240 s
  // is still allowed.
  idle->last_activity = now() - 91s;
  old->last_activity = now();  // active, but opened 240 s ago
  service->sweep_idle();
  EXPECT_EQ(service->find_recording("0000000a", "key-0000000a").error().kind, SpeechError::Kind::NotOpen);
  EXPECT_TRUE(service->find_recording("0000000b", "key-0000000b"));
  EXPECT_TRUE(service->find_recording("0000000c", "key-0000000c"));  // 240 s old: not more than the limit
  // At 241 s the age limit takes the third recording although it was active 1 s ago; the one being
  // recognised outlives this limit too.
  seconds += 1;
  service->sweep_idle();
  EXPECT_EQ(service->find_recording("0000000c", "key-0000000c").error().kind, SpeechError::Kind::NotOpen);
  EXPECT_TRUE(service->find_recording("0000000b", "key-0000000b"));

  // Closing a recording also cancels the tidy-up it still holds.
  auto tidy = make_cancel_token();
  busy->pause_tidy = tidy;
  service->close_recording("0000000b");
  EXPECT_TRUE(tidy->is_cancelled());
}

TEST_F(Service, APresentSetIsCheckedOnceInTheBackground) {
  install_current();
  // Without verified.json the files are present but unchecked, so the first status starts the
  // check and answers verifying without waiting for it.
  fs::remove(data() / "tiny-12" / "verified.json");
  build(false);
  Json first = service->speech_status();
  EXPECT_EQ(first, (Json{{"state", "verifying"}}));
  service->wait_idle();
  EXPECT_EQ(service->speech_status()["state"], "ready");
  // A damaged folder is removed by its check.
  ax::test::write_text(data() / "tiny-12" / "enc.onnx", "damaged");
  // verified.json is still there, but enc.onnx now has 7 bytes in place of 20000, so the earlier
  // check no longer counts and a new one begins.
  EXPECT_EQ(service->speech_status(), (Json{{"state", "verifying"}}));
  service->wait_idle();
  EXPECT_EQ(service->speech_status()["state"], "missing");
  EXPECT_FALSE(fs::exists(data() / "tiny-12"));
}

}  // namespace
}  // namespace ax::speech

namespace ax::speech {
namespace {

// The service with the real engine over the stand-in recognisers: an engine
// loaded from the earlier set (without the streaming model) takes in the
// current set's streaming model when that set's download ends.
TEST(ServiceWithTheEngine, AnEngineFromTheEarlierSetTakesInTheStreamingModelOfTheDownloadedSet) {
  TempDir dir;
  DownloadSite site(dir.path());
  std::vector<ax::test::TestFile> earlier_files, current_files;
  // Adds a file to the current set and, unless it belongs to the streaming model, to the earlier
  // one too. Shared files name set-11 as the source of their parts. An empty folder adds no slash,
  // which puts the file at the root of the set.
  auto add = [&](std::string_view folder, const char* file, bool streaming) {
    std::string path = std::string(folder) + (folder.empty() ? "" : "/") + file;
    std::string content = std::string(file) == "tokens.txt" ? "a 1\n" : "stand-in " + path;
    if (!streaming) earlier_files.push_back({path, content, 1000, {}});
    current_files.push_back({path, content, 1000, streaming ? std::nullopt : std::optional<std::string>("set-11")});
  };
  // The order matters, since part names begin with the file's position: 3 + 4 + 1 shared files
  // take 0 to 7, so the first streaming file is 8 and its part 08-00.gz is the one slowed below.
  for (const char* f : {"encoder.int8.onnx", "decoder.int8.onnx", "tokens.txt"}) add(kFireRedFolder, f, false);
  for (const char* f : {"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"})
    add(kParakeetFolder, f, false);
  add("", "silero_vad.onnx", false);
  for (const char* f : {"encoder.int8.onnx", "decoder.onnx", "joiner.int8.onnx", "tokens.txt"})
    add(kStreamingModelFolder, f, true);
  Manifest earlier = ax::test::build_test_set("set-11", earlier_files, site.root());
  Manifest current = ax::test::build_test_set("set-12", current_files, site.root());
  // The streaming model's parts arrive slowly, so the earlier set serves first.
  site.set_rules({{"08-00.gz", {{"mode", "drip"}, {"bytes", 10}, {"ms", 200}}}});

  auto job = [&](const Manifest& manifest, std::vector<Manifest> reuse) {
    auto j = std::make_unique<DownloadJob>();
    j->data_folder = dir / "speech";
    j->manifest = manifest;
    j->base_url = site.base_url();
    j->earlier_sets = std::move(reuse);
    j->fetcher = make_site_fetcher();
    j->free_space = std::make_shared<NoSpaceCheck>();
    return j;
  };
  SpeechServiceConfig config;
  config.current = job(current, {earlier});
  config.earlier = job(earlier, {});
  config.run_sweeper = false;
  auto script = std::make_shared<FakeScript>();
  // The script is captured by value, so the loader shares ownership of it and keeps it alive.
  config.loader = [script](const fs::path& folder) -> std::expected<EngineHandle, std::string> {
    auto engine = load_speech_engine(folder, host_engine_options(1, 180),
                                     [&]() -> std::expected<BackendHandle, std::string> {
                                       return make_fake_backend(script);
                                     });
    if (!engine) return std::unexpected(engine.error().message());
    return EngineHandle(*engine);
  };
  auto service = SpeechService::create(std::move(config));

  // Install the earlier set the way its own download would.
  {
    // The service already exists at this point, so it has to find the earlier set when an engine
    // is asked for and not only when it is created.
    auto earlier_job = job(earlier, {});
    CancelToken never;
    ASSERT_TRUE(download_speech_models(*earlier_job, [] {}, never));
  }
  // Loads from set-11 and starts the download of set-12, whose slowed part leaves time for the
  // checks before it ends.
  auto engine = service->get_engine();
  ASSERT_TRUE(engine) << engine.error().text;
  EXPECT_FALSE((*engine)->has_streaming());
  EXPECT_EQ(service->speech_status()["live"], "aed");
  EXPECT_TRUE(service->download_running());

  service->wait_idle();
  EXPECT_EQ(service->last_download_failure(), std::nullopt);
  // This is the handle taken before the download: the streaming model was added to the engine in
  // place, so callers that hold it need not ask for a new one.
  EXPECT_TRUE((*engine)->has_streaming());
  Json status = service->speech_status();
  EXPECT_EQ(status["state"], "ready");
  EXPECT_EQ(status["live"], "stream");
  // A recording started after the download streams, which shows that the added model is used and
  // not just reported.
  auto recording = (*engine)->start_recording();
  ASSERT_TRUE(recording);
  EXPECT_TRUE((*recording)->is_streaming());
}

}  // namespace
}  // namespace ax::speech
