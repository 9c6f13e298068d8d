// The hand-off between a recording's background tidy-up at a pause and the
// requests that want its result. The tidy-up's thread fills a shared
// `PauseTidySlot` and wakes every waiter; a waiter sleeps in 20 ms steps so
// that its own cancellation reaches the tidy-up promptly; a finished,
// accepted result is harvested into the recording's `PauseTidyCache`, which
// later requests for the same text reuse.
//
// Thread safety: the slot's lock guards its result; the slot is shared
// between the tidy-up's thread and the recording. The cache belongs to the
// recording and is used under the recording's own lock.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "speech_kit/cancel.hpp"
#include "speech_kit/tidy.hpp"

namespace ax::speech {

struct PauseTidySlot {
  explicit PauseTidySlot(std::string settled) : text(std::move(settled)) {}

  const std::string text;  // the settled text handed to the tidy-up
  CancelToken cancel;      // stops the tidy-up

  // Stores the result (the first one stays) and wakes every waiter.
  void store(TidyResult result);
  // A copy of the result when there is one; never waits.
  std::optional<TidyResult> peek();

 private:
  friend TidyResult wait_pause_tidy(PauseTidySlot& slot, const CancelToken* caller);
  std::mutex lock_;
  std::optional<TidyResult> result_;
  std::condition_variable stored_;
};

using PauseTidyHandle = std::shared_ptr<PauseTidySlot>;

// What a recording keeps of its last accepted pause tidy-up.
struct PauseTidyCache {
  std::string text;    // the text the tidy-up was for
  std::string tidied;  // its tidied text
  bool changed = false;
};

struct PauseTidyOutcome {
  std::string text;       // the text to use
  std::string untidied;   // the text as given
  bool tidied = false;    // whether the tidied text was taken
};

// Starts the tidy-up of `text` on a thread of its own ("speech-pause-tidy"):
// `pause_tidy_job` with the slot's cancel token, its result stored in the
// slot.
PauseTidyHandle launch_pause_tidy(std::string text, std::vector<DictationPart> parts, TidyContext context);

// Blocks until the slot has its result and returns a copy. While it waits,
// a set `caller` token cancels the tidy-up (checked after every wake-up or
// 20 ms step); the result the tidy-up then stores is still returned.
TidyResult wait_pause_tidy(PauseTidySlot& slot, const CancelToken* caller);

// Never waits: a finished result leaves the slot (which is cleared); an
// accepted one replaces the cache, a failed one is dropped and the cache
// kept. A slot still running, or no slot, changes nothing.
void harvest_pause_tidy(std::optional<PauseTidyCache>& cache, PauseTidyHandle& slot);

// The tidied text when the tidy-up changed it, else the text itself.
PauseTidyOutcome pause_tidy_outcome(std::string_view text, const PauseTidyCache& entry);
PauseTidyOutcome pause_tidy_outcome(std::string_view text, const TidyResult& waited);

// At the end of a recording: waits for its pause tidy-up (without
// cancelling it) and returns the result only when it was accepted, then
// setting `accepted`.
std::optional<TidyResult> take_pause_tidy_result(PauseTidySlot& slot, bool& accepted);

}  // namespace ax::speech
