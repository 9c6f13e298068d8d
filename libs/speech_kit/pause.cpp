/*
 * Runs a pause tidy-up on a detached thread and brings its result back through a shared slot. The
 * recording either polls with harvest_pause_tidy, which moves an accepted result into its cache,
 * or blocks in wait_pause_tidy; pause_tidy_outcome then chooses between the given and the tidied
 * text.
 */
#include "speech_kit/pause.hpp"

#include <chrono>
#include <thread>

#include "speech_kit/thread_name.hpp"

namespace ax::speech {

namespace {

using namespace std::chrono_literals;

PauseTidyOutcome outcome_of(std::string_view text, bool take, std::string_view tidied) {
  if (take) return {std::string(tidied), std::string(text), true};
  return {std::string(text), std::string(text), false};
}

}  // namespace

void PauseTidySlot::store(TidyResult result) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!result_) result_ = std::move(result);
  stored_.notify_all();
}

std::optional<TidyResult> PauseTidySlot::peek() {
  std::lock_guard<std::mutex> hold(lock_);
  return result_;
}

PauseTidyHandle launch_pause_tidy(std::string text, std::vector<DictationPart> parts, TidyContext context) {
  auto slot = std::make_shared<PauseTidySlot>(std::move(text));
  // The captured handle keeps the slot alive until the job has stored its result, even if the
  // recording has dropped its own.
  std::thread([slot, parts = std::move(parts), context = std::move(context)] {
    name_this_thread("speech-pause-tidy");
    slot->store(pause_tidy_job(slot->text, parts, context, slot->cancel));
  }).detach();
  return slot;
}

TidyResult wait_pause_tidy(PauseTidySlot& slot, const CancelToken* caller) {
  std::unique_lock<std::mutex> hold(slot.lock_);
  while (!slot.result_) {
    if (caller != nullptr && caller->is_cancelled()) slot.cancel.cancel();
    // The timeout is needed because cancelling the caller's token does not notify stored_.
    slot.stored_.wait_for(hold, 20ms);
  }
  return *slot.result_;
}

void harvest_pause_tidy(std::optional<PauseTidyCache>& cache, PauseTidyHandle& slot) {
  if (!slot) return;
  std::optional<TidyResult> result = slot->peek();
  if (!result) return;
  if (result->verdict.kind == TidyVerdict::Kind::None)
    cache = PauseTidyCache{slot->text, std::move(result->text), result->changed};
  slot.reset();
}

PauseTidyOutcome pause_tidy_outcome(std::string_view text, const PauseTidyCache& entry) {
  return outcome_of(text, entry.changed, entry.tidied);
}

PauseTidyOutcome pause_tidy_outcome(std::string_view text, const TidyResult& waited) {
  // A waited result may have failed, so its verdict is tested here; harvest_pause_tidy caches
  // accepted results only, so an entry needs just its changed flag.
  return outcome_of(text, waited.changed && waited.verdict.kind == TidyVerdict::Kind::None, waited.text);
}

std::optional<TidyResult> take_pause_tidy_result(PauseTidySlot& slot, bool& accepted) {
  TidyResult result = wait_pause_tidy(slot, nullptr);
  if (result.verdict.kind != TidyVerdict::Kind::None) return std::nullopt;
  accepted = true;
  return result;
}

}  // namespace ax::speech
