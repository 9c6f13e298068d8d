/*
 * Keeps one shared fast-model worker for each distinct program, model and environment.
 * `speech_claude_for_space` resolves the space's default profile, `speech_worker_spec` reduces it
 * to those three parts, and `worker_for` looks them up by key or makes the worker. The environment
 * has to be sorted before the key is built, or equal environments could get separate workers.
 */
#include "speech/speech_workers.hpp"

#include <algorithm>
#include <system_error>

#include "common/env.hpp"
#include "models/run_profile.hpp"

namespace ax {

void sort_text_pairs(TextPairs& pairs) { std::stable_sort(pairs.begin(), pairs.end()); }

// NUL separates the parts so that neighbours can't run together: program "ab" with model "c" and
// program "a" with model "bc" give different keys.
std::string speech_worker_key(std::string_view program, std::string_view model, const TextPairs& sorted_env) {
  std::string key(program);
  key += '\0';
  key += model;
  for (const auto& [name, value] : sorted_env) {
    key += '\0';
    key += name;
    key += '=';
    key += value;
  }
  return key;
}

SpeechWorkerSettings host_speech_worker_settings(const std::filesystem::path& data_dir) {
  SpeechWorkerSettings settings;
  settings.folder = data_dir / "speech-claude";
  settings.program_override = read_env_nonempty("PELORCAST_SPEECH_CLAUDE");
  return settings;
}

// An empty model from the profile is treated like none.
std::string speech_model_for(const ModelProfile& profile) {
  std::optional<std::string> model = run_model_argument(profile, "haiku");
  return model && !model->empty() ? *model : std::string("haiku");
}

SpeechWorkerSpec speech_worker_spec(const RunModel& model) {
  SpeechWorkerSpec spec;
  spec.program = model.claude_path;
  spec.model = speech_model_for(model.profile);
  spec.environment.assign(model.env.begin(), model.env.end());
  sort_text_pairs(spec.environment);
  return spec;
}

speech::FastModelHandle SpeechWorkers::worker_for(const SpeechWorkerSpec& spec) {
  std::string key = speech_worker_key(spec.program, spec.model, spec.environment);
  // Held from the look-up to the insertion, so two requests that miss on the same key can't both
  // make a worker.
  std::lock_guard<std::mutex> hold(lock_);
  if (auto found = workers_.find(key); found != workers_.end()) return found->second;
  std::error_code ignored;
  std::filesystem::create_directories(settings_.folder, ignored);
  speech::SpeechClaudeConfig config;
  config.command = settings_.program_override.value_or(spec.program);
  config.environment = spec.environment;
  config.folder = settings_.folder;
  config.model = spec.model;
  config.answer_limit = settings_.answer_limit;
  config.idle_limit = settings_.idle_limit;
  config.reaper_period = settings_.reaper_period;
  auto worker = speech::make_speech_claude_runner(std::move(config));
  // Entries are not removed, so a changed environment value adds a worker and the old one stays in
  // the map.
  workers_.emplace(std::move(key), worker);
  return worker;
}

std::size_t SpeechWorkers::size() const {
  std::lock_guard<std::mutex> hold(lock_);
  return workers_.size();
}

// `workers` is taken by value, which keeps the map alive while the profile step is awaited.
Task<std::expected<speech::FastModelHandle, ApiError>> speech_claude_for_space(std::shared_ptr<SpeechWorkers> workers,
                                                                              RunModelDeps deps,
                                                                              std::optional<SpaceTeam> space) {
  // No inline profile and no agent choice: the space's default profile.
  auto model = co_await prepare_run_model(std::move(deps), Json::object(), Json(), Json(), std::move(space));
  if (!model) co_return std::unexpected(model.error());
  SpeechWorkerSpec spec = speech_worker_spec(*model);
  co_return workers->worker_for(spec);
}

}  // namespace ax
