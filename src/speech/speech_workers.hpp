// The fast-model workers of the speech routes: one long-lived
// `FastModelRunner` on `claude` per distinct program, model and environment,
// made on first use and shared by every later request with the same ones.
// A worker lives until the host stops; its processes come and go (started
// on demand, stopped by its reaper after 600 s without use).
//
// The environment of a worker is the complete map the host builds for every
// `claude` child of the space's profile (claude/claude_env), so a host
// ANTHROPIC_API_KEY or base URL never sends dictation to another account or
// endpoint.
//
// Thread safety: `SpeechWorkers` is safe from any thread; its lock is held
// only for the look-up and, on a miss, while the worker is made (that starts
// no process).
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/answer.hpp"
#include "common/blocking.hpp"
#include "models/model_profiles.hpp"
#include "models/space_team.hpp"
#include "sessions/run_model.hpp"
#include "speech_kit/fast_model.hpp"

namespace ax {

using TextPairs = std::vector<std::pair<std::string, std::string>>;

// Stably by name, then by value, comparing bytes.
void sort_text_pairs(TextPairs& pairs);

// The program path, NUL, the model, then NUL, name, "=", value for each
// pair of the sorted environment.
std::string speech_worker_key(std::string_view program, std::string_view model, const TextPairs& sorted_env);

struct SpeechWorkerSettings {
  std::filesystem::path folder;                  // "speech-claude" in the data folder
  std::optional<std::string> program_override;   // PELORCAST_SPEECH_CLAUDE
  std::chrono::milliseconds answer_limit{30'000};
  std::chrono::milliseconds idle_limit{600'000};
  std::chrono::milliseconds reaper_period{30'000};
};

// The host's: the data folder's "speech-claude" and PELORCAST_SPEECH_CLAUDE
// when set and not empty.
SpeechWorkerSettings host_speech_worker_settings(const std::filesystem::path& data_dir);

// What a worker is made from: the profile's program, the model, the
// profile's child environment in sorted order.
struct SpeechWorkerSpec {
  std::string program;
  std::string model;
  TextPairs environment;
};

// The profile's model for the alias "haiku", else "haiku".
std::string speech_model_for(const ModelProfile& profile);
SpeechWorkerSpec speech_worker_spec(const RunModel& model);

class SpeechWorkers {
 public:
  explicit SpeechWorkers(SpeechWorkerSettings settings) : settings_(std::move(settings)) {}

  // The worker with this spec's key, made when there is none (its folder
  // created, a failure ignored). The override program runs in place of the
  // spec's, which stays in the key.
  speech::FastModelHandle worker_for(const SpeechWorkerSpec& spec);
  std::size_t size() const;
  const SpeechWorkerSettings& settings() const { return settings_; }

 private:
  SpeechWorkerSettings settings_;
  mutable std::mutex lock_;
  std::map<std::string, speech::FastModelHandle> workers_;
};

// The worker for the space's default profile (the personal space when
// `space` is none), or the profile step's error answer unchanged; then
// nothing is made. Never waits for a `claude` process.
Task<std::expected<speech::FastModelHandle, ApiError>> speech_claude_for_space(std::shared_ptr<SpeechWorkers> workers,
                                                                              RunModelDeps deps,
                                                                              std::optional<SpaceTeam> space);

}  // namespace ax
