// The model status and download routes of the running host, against the
// stand-in download site.
#include <signal.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "support/download_site.hpp"
#include "support/host_process.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

using namespace ax::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct StatusHost {
  TempDir dir;
  std::optional<HostProcess> host;
  std::string token;

  explicit StatusHost(std::map<std::string, std::string> env) {
    for (const char* sub : {"home", "data"}) fs::create_directories(dir / sub);
    env.emplace("PORT", "0");
    env.emplace("PELORCAST_DATA_DIR", (dir / "data").string());
    env.emplace("HOME", (dir / "home").string());
    env.emplace("AMBRODYN_SPEECH_DIR", (dir / "speech").string());
    host.emplace(env, std::vector<std::string>{},
                 std::vector<std::string>{"PELORCAST_SHELL", "PELORCAST_EXIT_WITH_STDIN", "PELORCAST_INSECURE_LAN",
                                          "PELORCAST_LAN", "PELORCAST_SPEECH_MANIFESTS",
                                          "PELORCAST_SPEECH_BASE_URL"});
    auto url = host->wait_ready(30s);
    if (!url) throw std::runtime_error("the host did not start: " + host->err());
    token = url->substr(url->find("?t=") + 3);
  }
  ~StatusHost() {
    host->signal(SIGTERM);
    host->wait_exit(20s);
  }
  std::pair<int, Json> call(const std::string& method, const std::string& path) {
    const std::string headers = "Authorization: Bearer " + token + "\r\nContent-Type: application/json\r\n";
    auto response = http_request(host->port(), method, path, "{}", headers, 60s);
    if (!response) return {0, Json()};
    return {response->status, parse_lenient(response->body).value_or(Json())};
  }
};

TEST(SpeechStatusOnTheHost, TheBuiltInSetIsMissingUntilItIsDownloaded) {
  StatusHost h({});
  auto [status, body] = h.call("GET", "/api/speech/status");
  ASSERT_EQ(status, 200) << h.host->err();
  EXPECT_EQ(dump_compact(body), R"({"state":"missing","size":2065720253,"packed":1446999970})");
  EXPECT_EQ(h.call("POST", "/api/speech/status").first, 404);
}

TEST(SpeechStatusOnTheHost, ADownloadRequestInstallsTheSetAndTheStatusTurnsReady) {
  TempDir work;
  DownloadSite site(work.path());
  speech::Manifest current = build_test_set(
      "tiny-12", {{"enc/encoder.onnx", noisy_bytes(30000, 3), 10000, {}}, {"enc/tokens.txt", "a 1\n", 100, {}}},
      site.root());
  speech::Manifest earlier = build_test_set("tiny-11", {{"other.onnx", "x", 10, {}}}, site.root());
  write_text(work / "current.json", manifest_text(current));
  write_text(work / "earlier.json", manifest_text(earlier));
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
    saw_downloading = saw_downloading || seen["state"] == "downloading";
    if (seen["state"] == "ready") break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(saw_downloading);
  EXPECT_EQ(dump_compact(seen), R"({"state":"ready","loaded":false,"live":"aed"})");
  EXPECT_EQ(read_text(h.dir / "speech" / "tiny-12" / "enc" / "tokens.txt"), "a 1\n");
}

TEST(SpeechStatusOnTheHost, ACancelledDownloadIsMissingAgainAndAManifestThatDoesNotReadIsNamed) {
  TempDir work;
  DownloadSite site(work.path());
  speech::Manifest current =
      build_test_set("tiny-12", {{"enc/encoder.onnx", noisy_bytes(30000, 4), 10000, {}}}, site.root());
  write_text(work / "current.json", manifest_text(current));
  write_text(work / "earlier.json", manifest_text(current));
  site.set_rules({{"00-00.gz", {{"mode", "stall"}, {"bytes", 10}}}});
  {
    StatusHost h({{"PELORCAST_SPEECH_MANIFESTS", work.path().string()}, {"PELORCAST_SPEECH_BASE_URL", site.base_url()}});
    EXPECT_EQ(h.call("POST", "/api/speech/download").first, 200);
    auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end && h.call("GET", "/api/speech/status").second["state"] != "downloading")
      std::this_thread::sleep_for(50ms);
    EXPECT_EQ(h.call("POST", "/api/speech/download/cancel").first, 200);
    Json after;
    while (std::chrono::steady_clock::now() < end && (after = h.call("GET", "/api/speech/status").second)["state"] != "missing")
      std::this_thread::sleep_for(50ms);
    EXPECT_EQ(after["state"], "missing");
  }
  write_text(work / "current.json", "{\"set\": 1}");
  StatusHost h({{"PELORCAST_SPEECH_MANIFESTS", work.path().string()}});
  auto [status, body] = h.call("GET", "/api/speech/status");
  EXPECT_EQ(status, 500);
  EXPECT_TRUE(body["message"].get<std::string>().starts_with("the built-in model set manifest")) << dump_compact(body);
}

}  // namespace
}  // namespace ax
