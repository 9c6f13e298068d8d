// What the pool of warm `claude` processes saves: one question to the fast
// model through a warm process (the pool's road: write, answer, "/clear")
// beside the same question to a process started for it (the single-run
// form: start, answer, exit). Both run the real `claude` from the npm peers
// against the stand-in Messages API, which answers at once, so the figures
// are the runner's and `claude`'s own costs.
#include <benchmark/benchmark.h>

#include <string>

#include "speech_kit/fast_model.hpp"
#include "support/fake_messages_api.hpp"
#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;

// The stand-in Messages API for the whole run.
struct StandIn {
  ax::test::TempDir dir;
  ax::test::FakeApi api{dir.path(), ax::Json::parse(R"({"turns":[],"plain":[{"reply":"Fix the build."}]})")};

  ax::speech::SpeechClaudeConfig config(bool single_run) const {
    ax::speech::SpeechClaudeConfig c;
    c.command = (ax::test::npm_bin() / "claude").string();
    c.environment = {{"ANTHROPIC_API_KEY", "sk-bench"},
                     {"ANTHROPIC_BASE_URL", api.url()},
                     {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                     {"CLAUDE_CODE_MAX_RETRIES", "0"},
                     {"HOME", dir.path().string()},
                     {"PATH", "/usr/bin:/bin"}};
    c.folder = dir.path();
    c.model = "haiku";
    c.answer_limit = 60s;
    c.single_run = single_run;
    return c;
  }
};

StandIn& stand_in() {
  static StandIn one;
  return one;
}

void ask(benchmark::State& state, ax::speech::FastModelRunner& runner) {
  ax::speech::CancelToken token;
  auto answer = runner.run("You tidy dictations.", "fix the build", token);
  if (!answer) state.SkipWithError(answer.error().text().c_str());
}

void BM_QuestionToAWarmProcess(benchmark::State& state) {
  auto runner = ax::speech::make_speech_claude_runner(stand_in().config(false));
  ask(state, *runner);  // the process starts and answers once before the clock runs
  for (auto _ : state) ask(state, *runner);
}
BENCHMARK(BM_QuestionToAWarmProcess)->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_QuestionToANewProcess(benchmark::State& state) {
  auto runner = ax::speech::make_speech_claude_runner(stand_in().config(true));
  for (auto _ : state) ask(state, *runner);
}
BENCHMARK(BM_QuestionToANewProcess)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
