// The real `claude` (from the npm peers) against the stand-in Messages API,
// whose rules answer the fast model's tool-less questions, for the speech
// library's tests: a data folder, a home folder of its own and the runner's
// configuration with the environment that points `claude` at the stand-in.
#pragma once

#include <memory>
#include <vector>

#include "common/json.hpp"
#include "speech_kit/fast_model.hpp"
#include "support/fake_messages_api.hpp"
#include "support/test_support.hpp"

namespace ax::speech::test {

using namespace std::chrono_literals;
using ax::test::FakeApi;
using ax::test::TempDir;

struct RealClaude {
  TempDir dir;
  TempDir home;
  std::unique_ptr<FakeApi> api;

  explicit RealClaude(const Json& plain) {
    api = std::make_unique<FakeApi>(dir.path(), Json{{"turns", Json::array()}, {"plain", plain}});
  }

  SpeechClaudeConfig config() const {
    SpeechClaudeConfig c;
    c.command = (ax::test::npm_bin() / "claude").string();
    c.environment = {{"ANTHROPIC_API_KEY", "sk-speech"},
                     {"ANTHROPIC_BASE_URL", api->url()},
                     {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                     {"CLAUDE_CODE_MAX_RETRIES", "0"},
                     {"HOME", home.path().string()},
                     {"PATH", "/usr/bin:/bin"}};
    c.folder = dir.path();
    c.model = "haiku";
    c.answer_limit = 90s;  // a loaded machine starts claude slowly
    return c;
  }

  std::vector<Json> model_requests() const {
    std::vector<Json> out;
    for (Json& r : api->requests())
      if (r["path"] == "/v1/messages") out.push_back(std::move(r));
    return out;
  }
};

}  // namespace ax::speech::test
