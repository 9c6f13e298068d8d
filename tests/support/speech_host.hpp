// A host that records dictation, for the tests of the speech routes: the
// stand-in recognisers with the speech library's real detector hear
// espeak-ng clips, the model set comes from the stand-in download site and
// is installed before the test starts, and the tidy-ups ask the real
// `claude` against the stand-in Messages API.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/encoding.hpp"
#include "common/json.hpp"
#include "speech_kit/speech_models.hpp"
#include "support/download_site.hpp"
#include "support/fake_messages_api.hpp"
#include "support/host_process.hpp"
#include "support/speech_clips.hpp"
#include "support/test_models.hpp"
#include "support/test_support.hpp"

namespace ax::test {

namespace speech_host_detail {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each sample goes out low byte first whatever the machine's own order: -2 becomes 0xfffe, then
// the bytes fe ff. The cast to unsigned keeps the sign from being carried into the shift. No
// samples give an empty text.
inline std::string pcm_text(std::span<const std::int16_t> samples) {
  std::vector<std::uint8_t> bytes;
  for (std::int16_t s : samples) {
    auto u = static_cast<std::uint16_t>(s);
    bytes.push_back(static_cast<std::uint8_t>(u & 0xff));
    bytes.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return base64_encode(bytes);
}

inline std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

// The members stand in the order they are needed: the site and the API keep their files under
// `dir`, and the host is given the addresses of both. They are destroyed in reverse, so the host
// goes first and the folder last. The optionals let the constructor body fill them one by one,
// once the folders exist.
struct RecordingHost {
  TempDir dir;
  std::optional<DownloadSite> site;
  std::optional<FakeApi> api;
  std::optional<HostProcess> host;
  std::string token;

  // `prepare` is given the data folder before the host starts; with
  // `streaming` the set holds the streaming model too.
  RecordingHost(const Json& plain, std::map<std::string, std::string> extra = {},
                const std::function<void(const fs::path&)>& prepare = {}, bool streaming = false) {
    for (const char* sub : {"home", "data", "models", "manifests"}) fs::create_directories(dir / sub);
    if (prepare) prepare(dir / "data");
    // A set of the laid-out model files, published on the stand-in site.
    site.emplace(dir.path());
    speech::lay_out_models(dir / "models", streaming, silero_model());
    std::vector<TestFile> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir / "models"))
      if (entry.is_regular_file())
        files.push_back({fs::relative(entry.path(), dir / "models").string(), read_text(entry.path()), 1 << 20, {}});
    speech::Manifest set = build_test_set("tiny-12", files, site->root());
    // The same set is offered under both names, so either manifest leads to the same files.
    write_text(dir / "manifests" / "current.json", manifest_text(set));
    write_text(dir / "manifests" / "earlier.json", manifest_text(set));

    // The API has to be up before the model list is written, since its address goes into that
    // list.
    api.emplace(dir.path(), Json{{"turns", Json::array()}, {"plain", plain}});
    write_test_models(dir / "data", api->url());
    std::map<std::string, std::string> env{{"PORT", "0"},
                                           {"PELORCAST_DATA_DIR", (dir / "data").string()},
                                           {"HOME", (dir / "home").string()},
                                           {"PELORCAST_ACCOUNTS_FILE", (dir / "home" / "accounts.json").string()},
                                           {"AMBRODYN_SPEECH_DIR", (dir / "speech").string()},
                                           {"PELORCAST_SPEECH_MANIFESTS", (dir / "manifests").string()},
                                           {"PELORCAST_SPEECH_BASE_URL", site->base_url()},
                                           {"PELORCAST_SPEECH_RECOGNISERS", "fake"},
                                           {"PELORCAST_SHERPA_DIR", sherpa_dir().string()}};
    // Assigned after the defaults, so a test's own value wins: an `extra` entry for
    // PELORCAST_SPEECH_RECOGNISERS replaces "fake".
    for (auto& [k, v] : extra) env[k] = v;
    host.emplace(env, std::vector<std::string>{},
                 std::vector<std::string>{"PORT", "PELORCAST_SHELL", "PELORCAST_EXIT_WITH_STDIN",
                                          "PELORCAST_INSECURE_LAN", "PELORCAST_LAN", "CLAUDE_CONFIG_DIR",
                                          "PELORCAST_SPEECH_CLAUDE", "PELORCAST_SPEECH_FAKE_THROWS",
                                          "PELORCAST_SPEECH_FAKE_DECODE_MS"});
    auto url = host->wait_ready(30s);
    if (!url) throw std::runtime_error("the host did not start: " + host->err());
    // Everything after "?t=" is taken, so the token has to be the last part of the address.
    token = url->substr(url->find("?t=") + 3);
    // The set downloads and installs.
    call("POST", "/api/speech/download", Json::object());
    auto end = std::chrono::steady_clock::now() + 120s;
    // A call without an answer gives a null body, which does not count as "ready", so the polling
    // goes on until the state changes or the 120 s are over.
    while (std::chrono::steady_clock::now() < end && call("GET", "/api/speech/status", Json::object()).second["state"] != "ready")
      std::this_thread::sleep_for(50ms);
  }
  // Runs before the members are destroyed, so the host shuts down while its data folder, the site
  // and the API are still there.
  ~RecordingHost() {
    host->signal(SIGTERM);
    host->wait_exit(20s);
  }

  // Status 0 means that no response came at all; a body that does not parse comes back as null
  // beside its real status. The device header is sent only when `device` is given.
  std::pair<int, Json> call(const std::string& method, const std::string& path, const Json& body,
                            const std::string& device = {}) {
    std::string headers = "Authorization: Bearer " + token + "\r\nContent-Type: application/json\r\n";
    if (!device.empty()) headers += "x-pelorcast-device: " + device + "\r\n";
    auto response = http_request(host->port(), method, path, dump_compact(body), headers, 120s);
    if (!response) return {0, Json()};
    return {response->status, parse_lenient(response->body).value_or(Json())};
  }
  // Starts a recording for `screen` and gives the id that `feed` needs. A refusal throws with the
  // answer and the host's error output, so a test fails here and not at its first piece.
  std::string open(const std::string& screen) {
    auto [status, body] = call("POST", "/api/speech/open", Json{{"screen", screen}});
    if (status != 200) throw std::runtime_error("open: " + dump_compact(body) + host->err());
    return body["id"].get<std::string>();
  }
  // Every piece's answer so far, in order.
  std::vector<Json> answers;
  // Sends the clip in pieces of one second; the last piece's answer.
  Json feed(const std::string& id, const std::string& screen, const std::vector<std::int16_t>& clip) {
    Json last;
    // A clip of 40,000 samples goes as 16,000, 16,000 and 8,000. A full piece is 32,000 bytes, or
    // 42,668 characters of base64. An empty clip sends nothing and gives null.
    for (std::size_t at = 0; at < clip.size(); at += 16000) {
      std::span<const std::int16_t> piece(clip.data() + at, std::min<std::size_t>(16000, clip.size() - at));
      // Each piece waits for its answer before the next is sent, which keeps the sound in order.
      auto [status, body] = call("POST", "/api/speech/rec/" + id + "/piece", Json{{"screen", screen}, {"pcm", pcm_text(piece)}});
      if (status != 200) throw std::runtime_error("piece: " + dump_compact(body));
      // `answers` is not cleared between calls, so it runs on over several clips; after a refused
      // piece it still holds the earlier answers.
      answers.push_back(body);
      last = body;
    }
    return last;
  }
  // Counts the requests that hold both the rewrite instruction in their system prompt and a
  // dictation in their messages; other calls to the API are passed over. The search runs on the
  // dumped JSON, so it finds the text whether it stands as a plain string or inside a list of
  // blocks. The sentence must match the host's prompt word for word, or the count stays at 0.
  int rewrites() const {
    int n = 0;
    for (const Json& r : api->requests())
      if (dump_compact(r["body"]["system"]).find("Write the message they meant to type") != std::string::npos &&
          dump_compact(r["body"]["messages"]).find("<dictation>") != std::string::npos)
        ++n;
    return n;
  }
};

// Builds an error body with just these two fields, for comparing with a whole answer.
inline Json error_json(const std::string& code, const std::string& message) { return Json{{"error", code}, {"message", message}}; }

}  // namespace speech_host_detail

using speech_host_detail::error_json;
using speech_host_detail::keys_of;
using speech_host_detail::pcm_text;
using speech_host_detail::RecordingHost;

}  // namespace ax::test
