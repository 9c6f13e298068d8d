// A fast-model runner that answers from a function of the system prompt and
// the user message and keeps every question it was asked: the tidy-up and
// learning tests judge what they send and how they read answers without a
// model. The runner on the real `claude` is tested in fast_model_test.cpp.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "speech_kit/fast_model.hpp"

namespace ax::speech::test {

class ScriptRunner final : public FastModelRunner {
 public:
  using Answer = std::function<FastModelAnswer(const std::string& system, const std::string& user)>;
  explicit ScriptRunner(Answer answer) : answer_(std::move(answer)) {}

  FastModelAnswer run(std::string_view system_prompt, std::string_view user_text, CancelToken& cancel) override {
    if (cancel.is_cancelled()) return std::unexpected(FastModelRunError::cancelled());
    std::string system(system_prompt), user(user_text);
    {
      std::lock_guard<std::mutex> hold(lock_);
      calls_.emplace_back(system, user);
    }
    return answer_(system, user);
  }
  void prewarm(std::string_view) override {}

  std::vector<std::pair<std::string, std::string>> calls() const {
    std::lock_guard<std::mutex> hold(lock_);
    return calls_;
  }

 private:
  Answer answer_;
  mutable std::mutex lock_;
  std::vector<std::pair<std::string, std::string>> calls_;
};

}  // namespace ax::speech::test
