/*
 * Polls the stored session until its status settles what became of the deliveries that woke it,
 * then records that one outcome for each of them in turn. The loop ends on a deciding status, a
 * missing session or the deadline, and nothing is recorded before that. Progress is kept in the
 * coroutine's own locals.
 */
#include "lumenpost/wake_watch.hpp"

#include <chrono>

#include "common/async_signal.hpp"
#include "common/json_fields.hpp"
#include "lumenpost/delivery_pump.hpp"
#include "lumenpost/event_notes.hpp"
#include "lumenpost/event_settings.hpp"
#include "server/shared_state.hpp"
#include "store/session_rows.hpp"
#include "store/session_store.hpp"

namespace ax {

namespace {

constexpr std::chrono::milliseconds kLookEvery{500};
constexpr std::chrono::milliseconds kGrace{3000};

struct Outcome {
  std::string word;
  std::optional<std::string> reason;
};

}  // namespace

// Falls back to "a tool" when there is no live state, no approval or no name that is text.
// "toolName" is looked at just when "tool" is absent.
std::string held_for_approval_reason(const std::optional<Json>& live_state) {
  std::string tool = "a tool";
  const Json* approvals = live_state && live_state->is_object() ? json_member(*live_state, "approvals") : nullptr;
  if (approvals != nullptr && approvals->is_array() && !approvals->empty() && approvals->front().is_object()) {
    const Json& first = approvals->front();
    const Json* named = json_member(first, "tool");
    if (named == nullptr) named = json_member(first, "toolName");
    if (named != nullptr && named->is_string()) tool = named->get<std::string>();
  }
  return "Waiting for the person's approval (" + tool + ") — the session's Needs you in Pelorcast.";
}

Task<void> watch_woken_session(std::shared_ptr<EventLinkState> state, std::string session_id, std::vector<Json> woken) {
  auto shared = state->shared();
  if (!shared) co_return;
  // A raw pointer that relies on the local "shared" staying in the coroutine's frame for the whole
  // watch.
  auto store = shared->sessions_store.get();
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::milliseconds(events_resume_watch_ms());
  bool seen_running = false;
  std::optional<Outcome> outcome;
  while (!outcome) {
    co_await sleep_for(kLookEvery);
    auto job = [store, session_id] { return store ? get_session(*store, session_id) : std::nullopt; };
    std::optional<Session> session = co_await run_blocking(std::move(job));
    const auto now = std::chrono::steady_clock::now();
    if (!session) {
      outcome = Outcome{"failed", "The session was deleted."};
    } else if (session->status == "idle" || session->status == "stopped") {
      // A session whose turn has not begun looks the same as one that has finished. Idle 1 s after
      // the start is therefore ignored unless a running turn was seen; beyond 3 s it counts as
      // resumed, since a short turn can fit between two looks.
      if (seen_running || now - start > kGrace) outcome = Outcome{"resumed", std::nullopt};
    } else if (session->status == "failed") {
      outcome = Outcome{"failed", session->error && !session->error->empty() ? *session->error
                                                                             : std::string("The resumed turn failed.")};
    } else if (session->status == "running") {
      seen_running = true;
    } else if (session->status == "needs_you") {
      outcome = Outcome{"held", held_for_approval_reason(event_live_state(*state, session_id))};
    }
    // Checked after the status, so a deciding status seen at the last look wins over the deadline.
    if (!outcome && now > deadline) outcome = Outcome{"resumed", std::string("Still running after 30 minutes.")};
  }
  for (const Json& d : woken)
    co_await record_delivery_outcome(state, json_string_field(d, "space"), d, outcome->word, outcome->reason);
}

}  // namespace ax
