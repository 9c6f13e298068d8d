// The built host's speech paths in the build with speech input and in the
// one without it (ax-host-speechless beside it, or ax-host itself when
// configured with -DAX_SPEECH=OFF, as on macOS): there every /api/speech/
// path, whatever the method, says voice input is not part of this host;
// /api/speech itself is an unknown route as anywhere else; there is no
// speech-selftest; and neither the speech library nor ONNX Runtime is in
// the program or its process.
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "support/host_process.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;
using test::HostProcess;

// A host this build made: with speech input, or without it.
struct HostForm {
  std::string binary;
  bool speech = false;
};

// ax-host and ax-host-speechless beside it, or only ax-host when it is
// itself the one without speech.
std::vector<HostForm> host_forms() {
#if defined(AX_WITHOUT_SPEECH)
  return {{test::host_binary().string(), false}};
#else
  return {{test::host_binary().string(), true}, {AX_SPEECHLESS_HOST_BIN, false}};
#endif
}

std::map<std::string, std::string> host_env(const test::TempDir& d) {
  return {{"PORT", "0"}, {"PELORCAST_NO_BROWSER", "1"}, {"PELORCAST_DATA_DIR", d.path().string()}};
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

struct RunningHost {
  test::TempDir dir;
  HostProcess host{host_env(dir)};
  std::string auth;
  RunningHost() {
    auto url = host.wait_ready(60s);
    EXPECT_TRUE(url) << host.err();
    if (url) auth = "Authorization: Bearer " + url->substr(url->find("?t=") + 3) + "\r\nContent-Type: application/json\r\n";
  }
  std::pair<int, Json> ask(const std::string& method, const std::string& path) {
    auto r = test::http_request(host.port(), method, path, method == "GET" ? "" : "{}", auth);
    if (!r) return {0, Json()};
    return {r->status, parse_lenient(r->body).value_or(Json())};
  }
  ~RunningHost() {
    host.signal(SIGTERM);
    host.wait_exit(30s);
  }
};

void speech_paths(const HostForm& form) {
  const bool kSpeechBuilt = form.speech;
  RunningHost h;
  const Json voice_absent = Json{{"error", "no_route"}, {"message", "Voice input is not part of this ax-host."}};
  for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
    for (const char* path : {"/api/speech/x", "/api/speech/", "/api/speech/licenses", "/api/speech/rec/r1/piece"}) {
      auto [status, body] = h.ask(method, path);
      if (!kSpeechBuilt) {
        EXPECT_EQ(status, 404) << method << " " << path;
        EXPECT_EQ(body, voice_absent) << method << " " << path;
      } else {
        EXPECT_NE(body, voice_absent) << method << " " << path;
      }
    }
  }
  // Without the closing slash: the answer of any unknown route.
  auto [bare_status, bare] = h.ask("GET", "/api/speech");
  auto [unknown_status, unknown] = h.ask("GET", "/api/no-such-route-here");
  EXPECT_EQ(bare_status, unknown_status);
  EXPECT_EQ(bare, unknown);
  EXPECT_EQ(bare, (Json{{"error", "no_route"}})) << bare.dump();

  if (kSpeechBuilt) {
    auto [status, licenses] = h.ask("GET", "/api/speech/licenses");
    EXPECT_EQ(status, 200) << licenses.dump();
  } else {
    // Nothing loaded the speech library or ONNX Runtime.
    std::string maps = lower(test::read_text("/proc/" + std::to_string(h.host.pid()) + "/maps"));
    EXPECT_EQ(maps.find("sherpa"), std::string::npos);
    EXPECT_EQ(maps.find("onnxruntime"), std::string::npos);
  }
}

void program_libraries(const HostForm& form) {
  const bool kSpeechBuilt = form.speech;
  std::ifstream in(form.binary, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(bytes.empty());
  const bool loader = bytes.find("libsherpa-onnx-c-api") != std::string::npos;
  EXPECT_EQ(loader, kSpeechBuilt) << "the speech library's loader";
  if (!kSpeechBuilt) {
    EXPECT_EQ(bytes.find("libonnxruntime"), std::string::npos);
    EXPECT_EQ(bytes.find("SherpaOnnx"), std::string::npos);
  }
}

// No speech-selftest: the word is not a sub-command, so the host runs.
void selftest_sub_command(const HostForm& form) {
  const bool kSpeechBuilt = form.speech;
  test::TempDir d;
  HostProcess run(host_env(d), {"speech-selftest", (d / "no-models").string(), (d / "no-clip.wav").string()});
  if (kSpeechBuilt) {
    EXPECT_EQ(run.wait_exit(60s).value_or(0) != 0, true) << "the selftest fails on missing models";
    EXPECT_FALSE(run.wait_ready(1s));
  } else {
    EXPECT_TRUE(run.wait_ready(60s)) << run.err();
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait_exit(30s), 0);
  }
}
// Runs `check` on each host of this build, the hosts the test starts being
// that one; afterwards the hosts are again those of AX_HOST_BIN as it was,
// so the tests after these in the same process start the usual host.
void for_each_host_form(void (*check)(const HostForm&)) {
  for (const HostForm& form : host_forms()) {
    SCOPED_TRACE(form.binary);
    test::ScopedEnv host_bin("AX_HOST_BIN", form.binary);
    check(form);
  }
}

TEST(SpeechBuild, SpeechPaths) { for_each_host_form(speech_paths); }
TEST(SpeechBuild, TheProgramCarriesNoSpeechLibrary) { for_each_host_form(program_libraries); }
TEST(SpeechBuild, SelftestSubCommand) { for_each_host_form(selftest_sub_command); }

}  // namespace
}  // namespace ax
