// The speech routes of the running host, with the real `claude` against the
// stand-in Messages API.
#include <signal.h>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "speech_kit/vocab.hpp"
#include "support/fake_messages_api.hpp"
#include "support/host_process.hpp"
#include "support/test_models.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

using namespace ax::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct SpeechHost {
  TempDir dir;
  std::optional<FakeApi> api;
  std::optional<HostProcess> host;
  std::string token;

  explicit SpeechHost(const Json& plain) {
    for (const char* sub : {"home", "data"}) fs::create_directories(dir / sub);
    api.emplace(dir.path(), Json{{"turns", Json::array()}, {"plain", plain}});
    write_test_models(dir / "data", api->url());
    // A key and an endpoint of the host's own: the worker must not use them.
    std::map<std::string, std::string> env{{"PORT", "0"},
                                           {"PELORCAST_DATA_DIR", (dir / "data").string()},
                                           {"HOME", (dir / "home").string()},
                                           {"PELORCAST_ACCOUNTS_FILE", (dir / "home" / "accounts.json").string()},
                                           {"ANTHROPIC_API_KEY", "sk-host-own"},
                                           {"ANTHROPIC_BASE_URL", "http://127.0.0.1:9"}};
    host.emplace(env, std::vector<std::string>{},
                 std::vector<std::string>{"PORT", "PELORCAST_SHELL", "PELORCAST_EXIT_WITH_STDIN",
                                          "PELORCAST_INSECURE_LAN", "PELORCAST_LAN", "CLAUDE_CONFIG_DIR",
                                          "PELORCAST_SPEECH_CLAUDE"});
    auto url = host->wait_ready(30s);
    if (!url) throw std::runtime_error("the host did not start: " + host->err());
    token = url->substr(url->find("?t=") + 3);
  }
  ~SpeechHost() {
    host->signal(SIGTERM);
    host->wait_exit(20s);
  }

  std::pair<int, Json> call(const std::string& method, const std::string& path, const Json& body) {
    const std::string headers = "Authorization: Bearer " + token + "\r\nContent-Type: application/json\r\n";
    auto response = http_request(host->port(), method, path, dump_compact(body), headers, 120s);
    if (!response) return {0, Json()};
    return {response->status, parse_lenient(response->body).value_or(Json())};
  }
};

TEST(SpeechOnTheHost, LearningAsksTheSpacesFastModelAndKeepsThePairs) {
  SpeechHost h(Json::array({Json{{"when", "cube control"},
                                 {"reply", R"(Kept: [{"n": 1, "heard": "cube control", "meant": "kubectl"}])"}}}));
  auto [status, body] = h.call("POST", "/api/speech/learn",
                               Json{{"before", "i use cube control daily"}, {"after", "I use kubectl daily"}});
  ASSERT_EQ(status, 200) << dump_compact(body) << h.host->err();
  EXPECT_EQ(dump_compact(body), R"({"pairs":1,"candidates":1,"stored":"local"})");

  speech::LocalFile vocabulary = speech::load_vocabulary(h.dir / "data" / "speech-vocabulary.json");
  ASSERT_EQ(vocabulary.pairs.size(), 1u);
  EXPECT_EQ(vocabulary.pairs[0].heard, "cube control");
  EXPECT_EQ(vocabulary.pairs[0].meant, "kubectl");

  // The profile's key and endpoint, not the host's own.
  auto requests = h.api->requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back()["key"], "sk-test");
  EXPECT_NE(dump_compact(requests.back()["body"]["system"]).find("A speech recogniser and a tidy-up wrote a message"),
            std::string::npos);
  EXPECT_TRUE(fs::is_directory(h.dir / "data" / "speech-claude"));

  // Nothing to learn: no pairs, nothing stored.
  auto [same_status, same] = h.call("POST", "/api/speech/learn", Json{{"before", "run it"}, {"after", "run it!"}});
  EXPECT_EQ(same_status, 200);
  EXPECT_EQ(dump_compact(same), R"({"pairs":0,"candidates":0,"stored":null})");
}

TEST(SpeechOnTheHost, RefusalsAndUnknownSpeechPaths) {
  SpeechHost h(Json::array());
  struct Case {
    std::string method, path;
    Json body;
    int status;
    std::string answer;
  };
  std::vector<Case> cases{
      {"POST", "/api/speech/learn", Json{{"before", "  "}, {"after", "text"}}, 400, R"({"error":"bad_request"})"},
      {"POST", "/api/speech/learn", Json{{"before", "text"}}, 400, R"({"error":"bad_request"})"},
      {"POST", "/api/speech/learn", Json{{"before", Json::array()}, {"after", "x"}}, 400, R"({"error":"bad_request"})"},
      {"GET", "/api/speech/learn", Json::object(), 404, R"({"error":"no_route"})"},
      {"POST", "/api/speech/nothing", Json::object(), 404, R"({"error":"no_route"})"},
  };
  for (const Case& c : cases) {
    auto [status, body] = h.call(c.method, c.path, c.body);
    EXPECT_EQ(status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(dump_compact(body), c.answer) << c.method << " " << c.path;
  }
}

}  // namespace
}  // namespace ax
