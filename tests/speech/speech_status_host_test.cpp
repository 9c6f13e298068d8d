// The model status and download routes of the running host, against the
// stand-in download site.
#include <signal.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "speech/speech_service.hpp"
#include "speech_kit/models.hpp"
#include "support/download_site.hpp"
#include "support/host_process.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

using namespace ax::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A running host with folders of its own. dir is declared first so that it is destroyed last,
// after the host that writes into it has gone.
struct StatusHost {
  TempDir dir;
  std::optional<HostProcess> host;
  std::string token;

  // The settings below are added with emplace, so whatever the caller passes wins. The release
  // script's test uses this to give two hosts in turn the same AMBRODYN_SPEECH_DIR.
  explicit StatusHost(std::map<std::string, std::string> env) {
    for (const char* sub : {"home", "data"}) fs::create_directories(dir / sub);
    // Port 0 lets the system choose a free port; call asks the host which one it got.
    env.emplace("PORT", "0");
    env.emplace("PELORCAST_DATA_DIR", (dir / "data").string());
    env.emplace("HOME", (dir / "home").string());
    env.emplace("AMBRODYN_SPEECH_DIR", (dir / "speech").string());
    host.emplace(env, std::vector<std::string>{},
                 std::vector<std::string>{"PELORCAST_SHELL", "PELORCAST_EXIT_WITH_STDIN", "PELORCAST_INSECURE_LAN",
                                          "PELORCAST_LAN", "PELORCAST_SPEECH_MANIFESTS",
                                          "PELORCAST_SPEECH_BASE_URL"});
    auto url = host->wait_ready(30s);
    // Throwing from the constructor means the destructor below does not run, though the members
    // already built are still destroyed.
    if (!url) throw std::runtime_error("the host did not start: " + host->err());
    // The token is everything after "?t=", and 3 is the length of that mark.
    token = url->substr(url->find("?t=") + 3);
  }
  // Asks the host to stop and waits up to 20 seconds before the members go, so that dir is not
  // removed under a host still shutting down.
  ~StatusHost() {
    host->signal(SIGTERM);
    host->wait_exit(20s);
  }
  // Sends one request with the token and returns the status and parsed body. No response gives
  // status 0 and a body that does not parse gives a null Json, so a failed call shows up in the
  // caller's expectations.
  std::pair<int, Json> call(const std::string& method, const std::string& path) {
    const std::string headers = "Authorization: Bearer " + token + "\r\nContent-Type: application/json\r\n";
    auto response = http_request(host->port(), method, path, "{}", headers, 60s);
    if (!response) return {0, Json()};
    return {response->status, parse_lenient(response->body).value_or(Json())};
  }
};

// A host whose program came without its speech sets says so, and a
// download asks the site for nothing.
TEST(SpeechStatusOnTheHost, AHostWithoutItsSpeechSetsSaysSoAndDownloadsNothing) {
  // The test needs a host with no sets installed beside it; a build that has them would answer
  // differently.
  if (installed_speech_sets_folder(host_binary()))
    GTEST_SKIP() << "this build has its speech sets (AX_SPEECH_SETS)";
  TempDir work;
  DownloadSite site(work.path());
  StatusHost h({{"PELORCAST_SPEECH_BASE_URL", site.base_url()}});
  const std::string text(kNoSpeechSetsText);
  auto [status, body] = h.call("GET", "/api/speech/status");
  ASSERT_EQ(status, 200) << h.host->err();
  EXPECT_EQ(body, (Json{{"state", "error"}, {"code", "no_speech_sets"}, {"message", text}}));
  EXPECT_EQ(h.call("POST", "/api/speech/download"),
            std::make_pair(409, Json{{"error", "no_speech_sets"}, {"message", text}}));
  EXPECT_EQ(h.call("POST", "/api/speech/open").first, 409);
  // The status path answers GET only, so a POST to it is not found.
  EXPECT_EQ(h.call("POST", "/api/speech/status").first, 404);
  EXPECT_TRUE(site.requests().empty());
}

TEST(SpeechSets, TheInstalledFolderLiesBesideTheProgramOrInItsShareFolder) {
  TempDir dir;
  fs::create_directories(dir / "build");
  // The program file itself is never created in this test: the lookup works from its path and asks
  // only whether a sets folder exists.
  EXPECT_EQ(installed_speech_sets_folder(dir / "build" / "ax-host"), std::nullopt);
  fs::create_directories(dir / "usr" / "share" / "pelorcast" / "speech-sets");
  // From usr/bin/ax-host the share folder is reached one level above the program's own folder, at
  // usr/share.
  EXPECT_EQ(installed_speech_sets_folder(dir / "usr" / "bin" / "ax-host"),
            dir / "usr" / "share" / "pelorcast" / "speech-sets");
  fs::create_directories(dir / "build" / "speech-sets");
  EXPECT_EQ(installed_speech_sets_folder(dir / "build" / "ax-host"), dir / "build" / "speech-sets");
}

// The release's script makes a set from a folder of model files; served by
// the stand-in site, the host installs it and its check passes. A later set
// made with the earlier one's manifest takes the files they share from the
// installed earlier set.
TEST(SpeechSets, ASetTheReleaseScriptMadeInstallsAndPassesItsCheck) {
  TempDir work;
  DownloadSite site(work.path());
  const fs::path models = work / "models";
  // The manifest is expected to list the files in this path order, so index 0 is the encoder, 1
  // the tokens and 2 the detector. Part names start with the same number.
  const std::map<std::string, std::string> files{{"enc/encoder.onnx", noisy_bytes(30000, 7)},
                                                 {"enc/tokens.txt", "a 1\nb 2\n"},
                                                 {"vad.onnx", noisy_bytes(5000, 8)}};
  for (const auto& [path, content] : files) {
    fs::create_directories((models / path).parent_path());
    write_text(models / path, content);
  }
  write_text(work / "licenses.json", R"([{"covers":"enc","model":"Test encoder","license":"MIT","source":"local"}])");
  const std::string script = (source_dir() / "scripts" / "make-speech-set").string();
  // With parts of 12000 bytes the encoder is cut in three, while the other two files fit in one
  // part each.
  auto made = run_program({"python3", script, "--set", "tiny-21", "--models", models.string(), "--site",
                           site.root().string(), "--sets", (work / "sets-21").string(), "--part-size", "12000",
                           "--licenses", (work / "licenses.json").string(), "--created", "2026-12-01T00:00:00Z"});
  ASSERT_EQ(made.code, 0) << made.err;
  auto manifest = speech::parse_manifest(read_text(work / "sets-21" / "current.json"));
  ASSERT_TRUE(manifest) << manifest.error().message;
  std::uint64_t size = 0, packed = 0;
  for (const auto& f : manifest->files) {
    size += f.size;
    // Parts must follow one another without gap or overlap and end at the file's size. For the
    // encoder the offsets are 0, 12000 and 24000, and the last part holds 6000 bytes, which brings
    // next to 30000.
    std::uint64_t next = 0;
    for (const auto& p : f.parts) {
      EXPECT_EQ(p.offset, next) << f.path;
      next += p.size;
      packed += p.packed;
      EXPECT_TRUE(fs::exists(site.root() / "tiny-21" / p.name)) << p.name;
    }
    EXPECT_EQ(next, f.size) << f.path;
  }
  // The manifest's totals must equal the sums over its files and parts; size here is 30000 + 8 +
  // 5000 = 35008.
  EXPECT_EQ(manifest->size, size);
  EXPECT_EQ(manifest->packed, packed);
  EXPECT_EQ(manifest->files.size(), 3u);
  EXPECT_EQ(manifest->files[0].parts.size(), 3u);  // 30000 bytes in parts of 12000
  EXPECT_EQ(manifest->files[0].parts[2].name, "00-02.gz");
  ASSERT_EQ(manifest->licenses.size(), 1u);
  EXPECT_EQ(manifest->licenses[0].model, "Test encoder");

  // Starts a fresh host on the given sets folder, asks for the download and returns the last
  // status seen. The host stops on return, but the speech folder lies in work and stays, which is
  // how the second call finds tiny-21 installed. Checks in here are EXPECT because ASSERT can only
  // be used in a function returning void.
  auto install = [&](const fs::path& sets) {
    StatusHost h({{"PELORCAST_SPEECH_MANIFESTS", sets.string()}, {"PELORCAST_SPEECH_BASE_URL", site.base_url()},
                  {"AMBRODYN_SPEECH_DIR", (work / "speech").string()}});
    EXPECT_EQ(h.call("POST", "/api/speech/download").first, 200) << h.host->err();
    Json seen;
    // Ends on ready with no upgrade pending, on an error of either kind, or after 120 seconds. On
    // a timeout the last status is returned and the caller's checks judge it.
    for (auto end = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < end;) {
      seen = h.call("GET", "/api/speech/status").second;
      // With the earlier set installed the status is "ready" at once and
      // the new set's download shows as its "upgrade" until it is in.
      const bool upgrading = seen.contains("upgrade");
      if (upgrading && seen["upgrade"].value("state", "") == "error") break;
      if ((seen["state"] == "ready" && !upgrading) || seen["state"] == "error") break;
      std::this_thread::sleep_for(50ms);
    }
    return seen;
  };
  EXPECT_EQ(install(work / "sets-21")["state"], "ready");
  for (const auto& [path, content] : files) EXPECT_EQ(read_text(work / "speech" / "tiny-21" / path), content) << path;
  EXPECT_TRUE(fs::exists(work / "speech" / "tiny-21" / "verified.json"));

  // The next set: the same encoder and tokens, a new detector.
  write_text(models / "vad.onnx", noisy_bytes(6000, 9));
  // Passing the first manifest as --earlier lets the script refer to parts already published
  // instead of making them again.
  made = run_program({"python3", script, "--set", "tiny-22", "--models", models.string(), "--site",
                      site.root().string(), "--sets", (work / "sets-22").string(), "--part-size", "12000",
                      "--earlier", (work / "sets-21" / "current.json").string()});
  ASSERT_EQ(made.code, 0) << made.err;
  auto next = speech::parse_manifest(read_text(work / "sets-22" / "current.json"));
  ASSERT_TRUE(next) << next.error().message;
  ASSERT_EQ(next->files.size(), 3u);
  // A part's set names the earlier set that holds it. The unchanged encoder points to tiny-21,
  // while the new detector has no such name because its part belongs to tiny-22 itself.
  EXPECT_EQ(next->files[0].parts[0].set, std::optional<std::string>("tiny-21"));
  EXPECT_EQ(next->files[2].path, "vad.onnx");
  EXPECT_EQ(next->files[2].parts[0].set, std::nullopt);
  // The script puts the earlier manifest next to the new one, unchanged, so the host has both at
  // hand.
  EXPECT_EQ(read_text(work / "sets-22" / "earlier.json"), read_text(work / "sets-21" / "current.json"));
  // The site's list still holds the first install's requests, so the count is taken here and only
  // later entries are looked at.
  const std::size_t asked = site.requests().size();
  const Json upgraded = install(work / "sets-22");
  EXPECT_EQ(upgraded["state"], "ready") << upgraded.dump();
  EXPECT_FALSE(upgraded.contains("upgrade")) << upgraded.dump();
  EXPECT_EQ(read_text(work / "speech" / "tiny-22" / "vad.onnx"), read_text(models / "vad.onnx"));
  // The encoder was not fetched again, so this shows that the copy taken from tiny-21 is whole.
  EXPECT_EQ(read_text(work / "speech" / "tiny-22" / "enc" / "encoder.onnx"), files.at("enc/encoder.onnx"));
  // Only the new file came from the site.
  std::vector<std::string> fetched;
  for (std::size_t i = asked; i < site.requests().size(); ++i) fetched.push_back(site.requests()[i]["path"]);
  // File 2, part 0: the 6000-byte detector fits in one part. A request for an encoder or tokens
  // part would make the list longer and fail.
  EXPECT_EQ(fetched, std::vector<std::string>{"/tiny-22/02-00.gz"});
}

TEST(SpeechStatusOnTheHost, ADownloadRequestInstallsTheSetAndTheStatusTurnsReady) {
  TempDir work;
  DownloadSite site(work.path());
  // The third value is the part size: 30000 bytes in parts of 10000 give 00-00.gz to 00-02.gz, and
  // the rule below picks the middle one.
  speech::Manifest current = build_test_set(
      "tiny-12", {{"enc/encoder.onnx", noisy_bytes(30000, 3), 10000, {}}, {"enc/tokens.txt", "a 1\n", 100, {}}},
      site.root());
  speech::Manifest earlier = build_test_set("tiny-11", {{"other.onnx", "x", 10, {}}}, site.root());
  write_text(work / "current.json", manifest_text(current));
  write_text(work / "earlier.json", manifest_text(earlier));
  // Slows one part down so that the download lasts long enough for a poll every 50 ms to catch it
  // in progress.
  site.set_rules({{"00-01.gz", {{"mode", "drip"}, {"bytes", 1000}, {"ms", 100}}}});
  StatusHost h({{"PELORCAST_SPEECH_MANIFESTS", work.path().string()}, {"PELORCAST_SPEECH_BASE_URL", site.base_url()}});

  EXPECT_EQ(h.call("GET", "/api/speech/status").second["state"], "missing");
  auto [started, first] = h.call("POST", "/api/speech/download");
  ASSERT_EQ(started, 200) << h.host->err();
  auto end = std::chrono::steady_clock::now() + 120s;
  Json seen;
  bool saw_downloading = false;
  while (std::chrono::steady_clock::now() < end) {
    seen = h.call("GET", "/api/speech/status").second;
    // Once true it stays true, since later polls will see other states.
    saw_downloading = saw_downloading || seen["state"] == "downloading";
    if (seen["state"] == "ready") break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(saw_downloading);
  // The whole text is compared, so a progress field left over from the download would fail here.
  EXPECT_EQ(dump_compact(seen), R"({"state":"ready","loaded":false,"live":"aed"})");
  EXPECT_EQ(read_text(h.dir / "speech" / "tiny-12" / "enc" / "tokens.txt"), "a 1\n");
}

// An installed host finds the sets installed with it, beside the program or
// in its share folder, with no setting naming them, and installs from them.
TEST(SpeechStatusOnTheHost, AnInstalledHostFindsTheSetsInstalledWithIt) {
  TempDir work;
  DownloadSite site(work.path());
  speech::Manifest current = build_test_set("tiny-12", {{"enc/tokens.txt", "a 1\n", 100, {}}}, site.root());
  int n = 0;
  // Both places are relative to the install prefix, whose program lies in bin. Each round has a
  // prefix of its own, so the sets folder of the first cannot be found in the second.
  for (const fs::path& sets : {fs::path("bin") / "speech-sets", fs::path("share") / "pelorcast" / "speech-sets"}) {
    SCOPED_TRACE(sets.string());
    const fs::path prefix = work / ("usr-" + std::to_string(++n));
    fs::create_directories(prefix / "bin");
    const fs::path program = prefix / "bin" / "ax-host";
    std::error_code ec;
    // A hard link saves copying the program but cannot cross file systems; the error code keeps
    // that from throwing, and the copy takes over.
    fs::create_hard_link(host_binary(), program, ec);
    if (ec) fs::copy_file(host_binary(), program);
    fs::create_directories(prefix / sets);
    write_text(prefix / sets / "current.json", manifest_text(current));
    // Must be set before the host starts and still hold while it runs. Being declared before h, it
    // is undone after h has stopped, at the end of each round.
    ScopedEnv installed("AX_HOST_BIN", program.string());
    StatusHost h({{"PELORCAST_SPEECH_BASE_URL", site.base_url()}});
    // The answer "missing" already shows that the sets were found; without them the state would be
    // "error" with no_speech_sets.
    EXPECT_EQ(h.call("GET", "/api/speech/status").second["state"], "missing") << h.host->err();
    ASSERT_EQ(h.call("POST", "/api/speech/download").first, 200) << h.host->err();
    EXPECT_TRUE(poll_until([&] { return h.call("GET", "/api/speech/status").second["state"] == "ready"; }, 120s))
        << h.host->err();
    EXPECT_EQ(read_text(h.dir / "speech" / "tiny-12" / "enc" / "tokens.txt"), "a 1\n");
  }
}

TEST(SpeechStatusOnTheHost, ACancelledDownloadIsMissingAgainAndAManifestThatDoesNotReadIsNamed) {
  TempDir work;
  DownloadSite site(work.path());
  speech::Manifest current =
      build_test_set("tiny-12", {{"enc/encoder.onnx", noisy_bytes(30000, 4), 10000, {}}}, site.root());
  write_text(work / "current.json", manifest_text(current));
  write_text(work / "earlier.json", manifest_text(current));
  // Holds up the first part so that the download cannot finish before the cancel arrives.
  site.set_rules({{"00-00.gz", {{"mode", "stall"}, {"bytes", 10}}}});
  {
    // The inner block ends this host before current.json is rewritten for the next one.
    StatusHost h({{"PELORCAST_SPEECH_MANIFESTS", work.path().string()}, {"PELORCAST_SPEECH_BASE_URL", site.base_url()}});
    EXPECT_EQ(h.call("POST", "/api/speech/download").first, 200);
    // One deadline serves both waits, so reaching "downloading" and getting back to "missing"
    // share the 60 seconds.
    auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end && h.call("GET", "/api/speech/status").second["state"] != "downloading")
      std::this_thread::sleep_for(50ms);
    EXPECT_EQ(h.call("POST", "/api/speech/download/cancel").first, 200);
    Json after;
    // Cancelling is not taken to be instant, so the status is polled. If the time is already up,
    // after stays null and the check below fails.
    while (std::chrono::steady_clock::now() < end && (after = h.call("GET", "/api/speech/status").second)["state"] != "missing")
      std::this_thread::sleep_for(50ms);
    EXPECT_EQ(after["state"], "missing");
  }
  // Valid JSON, but the set is a number and not a name, so reading it as a manifest fails.
  write_text(work / "current.json", "{\"set\": 1}");
  // The host still has to start with such a manifest, as the constructor throws otherwise; the
  // fault appears when the status is asked for.
  StatusHost h({{"PELORCAST_SPEECH_MANIFESTS", work.path().string()}});
  auto [status, body] = h.call("GET", "/api/speech/status");
  EXPECT_EQ(status, 500);
  EXPECT_TRUE(body["message"].get<std::string>().starts_with("the built-in model set manifest")) << dump_compact(body);
}

}  // namespace
}  // namespace ax
