// The speech routes of the running host, with the real `claude` against the
// stand-in Messages API.
#include <signal.h>

#include <chrono>
#include <thread>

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

// The host's children that run a fast-model question's `claude`.
std::vector<pid_t> speech_claude_children(pid_t host) {
  // Reads stat and cmdline of each process under /proc, so this works on Linux only. If /proc
  // cannot be opened, the error code overload gives an end iterator and the result is empty.
  std::vector<pid_t> out;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
    // atoi gives 0 for names that are not numbers, such as "self", and those are skipped.
    pid_t pid = static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
    if (pid <= 0) continue;
    std::string stat, cmdline;
    try {
      stat = read_text(entry.path() / "stat");
      cmdline = read_text(entry.path() / "cmdline");
    } catch (const std::exception&) {
      continue;  // ended meanwhile
    }
    // The command name stands in parentheses and may itself contain spaces or a ")", so reading
    // starts after the last one: "12 (a) b) S 7" gives state S and parent 7.
    auto close = stat.rfind(')');
    int ppid = 0;
    char state = 0;
    if (close == std::string::npos || std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    // The arguments in cmdline are separated by NUL bytes; find searches past them because a
    // std::string carries its length.
    if (ppid == host && cmdline.find("--system-prompt") != std::string::npos) out.push_back(pid);
  }
  return out;
}

struct SpeechHost {
  TempDir dir;
  std::optional<FakeApi> api;
  std::optional<HostProcess> host;
  std::string token;

  explicit SpeechHost(const Json& plain) {
    for (const char* sub : {"home", "data"}) fs::create_directories(dir / sub);
    api.emplace(dir.path(), Json{{"turns", Json::array()}, {"plain", plain}});
    // The model file contains the API's address, so the API must be up before this and the file
    // written before the host starts.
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
    // A throw here skips ~SpeechHost, since the object was never finished; the members built so
    // far are still destroyed.
    if (!url) throw std::runtime_error("the host did not start: " + host->err());
    // The token is what follows the three characters "?t=" in the address the host reports.
    token = url->substr(url->find("?t=") + 3);
  }
  ~SpeechHost() {
    host->signal(SIGTERM);
    // Waits for the host to end, as the temporary folder is removed right after and the host could
    // still be writing there.
    host->wait_exit(20s);
  }

  // No response gives status 0 with a null body, and a body that is not JSON gives null too, so a
  // test fails on its comparison and not on an exception. The 120 seconds leave time for calls
  // that wait for the real `claude`.
  std::pair<int, Json> call(const std::string& method, const std::string& path, const Json& body) {
    const std::string headers = "Authorization: Bearer " + token + "\r\nContent-Type: application/json\r\n";
    auto response = http_request(host->port(), method, path, dump_compact(body), headers, 120s);
    if (!response) return {0, Json()};
    return {response->status, parse_lenient(response->body).value_or(Json())};
  }
};

TEST(SpeechOnTheHost, LearningAsksTheSpacesFastModelAndKeepsThePairs) {
  // The reply has prose around the list, so the host must find the JSON inside the text of the
  // answer.
  SpeechHost h(Json::array({Json{{"when", "cube control"},
                                 {"reply", R"(Kept: [{"n": 1, "heard": "cube control", "meant": "kubectl"}])"}}}));
  auto [status, body] = h.call("POST", "/api/speech/learn",
                               Json{{"before", "i use cube control daily"}, {"after", "I use kubectl daily"}});
  ASSERT_EQ(status, 200) << dump_compact(body) << h.host->err();
  EXPECT_EQ(dump_compact(body), R"({"pairs":1,"candidates":1,"stored":"local"})");

  // Loads the file itself, since the answer's counts alone would not show that the pair was
  // written.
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
  // The two texts differ only in punctuation, which makes no candidate; "stored" is null here
  // because nothing was merged.
  EXPECT_EQ(dump_compact(same), R"({"pairs":0,"candidates":0,"stored":null})");

  // The worker's warm process ends with the host.
  std::vector<pid_t> warm = speech_claude_children(h.host->pid());
  // One process is still there after the answers: it is kept for the next question and not started
  // for each one.
  ASSERT_EQ(warm.size(), 1u);
  // The pid had to be collected before this: once the host has ended its children get another
  // parent, and a search by the host's pid would find none.
  h.host->signal(SIGTERM);
  EXPECT_TRUE(h.host->wait_exit(30s).has_value());
  auto gone = [&] { return process_gone(warm[0]); };
  // The child may end a little after its parent, so its end is awaited for up to 20 seconds and
  // not checked once.
  auto end = std::chrono::steady_clock::now() + 20s;
  while (!gone() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(gone());
}

TEST(SpeechOnTheHost, RefusalsAndUnknownSpeechPaths) {
  // No replies are scripted, as the requests here are to be refused before a model is asked.
  SpeechHost h(Json::array());
  struct Case {
    std::string method, path;
    Json body;
    int status;
    std::string answer;
  };
  // A text of spaces alone counts as missing, and so does a list in place of a text. A known path
  // with the wrong method gets the same 404 as an unknown one, not a 405.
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

TEST(SpeechOnTheHost, TheLicenceNoticesListTheModelsThenTheLibraries) {
  SpeechHost h(Json::array());
  auto [status, notices] = h.call("GET", "/api/speech/licenses", Json::object());
  ASSERT_EQ(status, 200);
  ASSERT_TRUE(notices.is_array());
  std::vector<std::string> names, kinds, files;
  for (const Json& row : notices) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : row.items()) {
      keys.push_back(key);
      // Each field must be a string with content, so a notice without a version or link fails here
      // under the name of that key.
      EXPECT_TRUE(value.is_string() && !value.get<std::string>().empty()) << key;
    }
    // Compares the keys in order, so a notice with an extra, missing or moved field fails.
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "version", "license", "url", "kind", "notice", "file"}));
    // Twelve characters are enough to tell the notices apart and leave out what follows in longer
    // names. The cut can fall after a space, as in "X-ASR zh-en ", and shorter names stay whole.
    names.push_back(row["name"].get<std::string>().substr(0, 12));
    kinds.push_back(row["kind"]);
    files.push_back(row["file"]);
  }
  // The three lists run in parallel: one index is one notice, four models first and then eight
  // libraries. A new notice needs an entry at the same place in each.
  EXPECT_EQ(names, (std::vector<std::string>{"FireRedASR2-", "Parakeet TDT", "Silero VAD", "X-ASR zh-en ", "sherpa-onnx",
                                             "ONNX Runtime", "The componen", "kaldi-native", "OpenFst", "SentencePiec",
                                             "KISS FFT", "utf8proc"}));
  EXPECT_EQ(kinds, (std::vector<std::string>{"model", "model", "model", "model", "library", "library", "library",
                                             "library", "library", "library", "library", "library"}));
  EXPECT_EQ(files, (std::vector<std::string>{"Apache-2.0.txt", "CC-BY-4.0.txt", "MIT-silero-vad.txt", "Apache-2.0.txt",
                                             "Apache-2.0.txt", "MIT-onnxruntime.txt", "onnxruntime-ThirdPartyNotices.txt",
                                             "Apache-2.0.txt", "Apache-2.0.txt", "Apache-2.0.txt",
                                             "BSD-3-Clause-kissfft.txt", "MIT-utf8proc.md"}));
  // The licences and the status answer to GET alone; with POST both are unknown routes.
  EXPECT_EQ(h.call("POST", "/api/speech/licenses", Json::object()).first, 404);
  EXPECT_EQ(h.call("POST", "/api/speech/status", Json::object()),
            std::make_pair(404, Json{{"error", "no_route"}}));
}

TEST(SpeechOnTheHost, TheLocalVocabularyIsShownAndChanged) {
  SpeechHost h(Json::array());
  // A new host has no vocabulary file yet: that reads as empty lists, not as an error, and "team"
  // is null.
  EXPECT_EQ(h.call("GET", "/api/speech/vocabulary", Json::object()),
            std::make_pair(200, Json{{"team", nullptr}, {"mine", Json::array()}, {"pairs", Json::array()},
                                     {"canEdit", false}, {"where", "local"}}));
  // One bad word refuses the whole request.
  EXPECT_EQ(h.call("PUT", "/api/speech/vocabulary/my-words", Json{{"words", {"a,b"}}}),
            std::make_pair(400, Json{{"error", "bad_word"}, {"message", "Put one word or phrase per line, without commas."}}));
  // Spaces at the ends are removed and runs inside become one, so " Play  Wright" is kept as "Play
  // Wright"; the case stays as typed.
  auto [status, view] = h.call("PUT", "/api/speech/vocabulary/my-words", Json{{"words", {" Play  Wright", "kafka"}}});
  EXPECT_EQ(status, 200);
  EXPECT_EQ(view["mine"], Json::array({"Play Wright", "kafka"}));
  EXPECT_EQ(speech::load_vocabulary(h.dir / "data" / "speech-vocabulary.json").words,
            (std::vector<std::string>{"Play Wright", "kafka"}));
  // A forget that names no pair leaves the words as they were.
  EXPECT_EQ(h.call("POST", "/api/speech/vocabulary/forget", Json::object()).second["mine"], view["mine"]);
  // The local vocabulary has no team to pass a word on to, so this is refused even though "kafka"
  // is one of the words.
  EXPECT_EQ(h.call("POST", "/api/speech/vocabulary/promote", Json{{"word", "kafka"}}).first, 403);
  // The trailing slash makes this another path, and there is no route for it.
  EXPECT_EQ(h.call("GET", "/api/speech/vocabulary/", Json::object()).first, 404);
}

}  // namespace
}  // namespace ax
