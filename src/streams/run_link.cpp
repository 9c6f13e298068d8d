/*
 * Builds a link from values copied out of the run and callables that reach it later. The callables
 * hold the run weakly, so keeping a link does not prolong the run's life.
 */
#include "streams/run_link.hpp"

#include "claude_stream/approvals.hpp"

namespace ax {

RunLink run_link(const std::shared_ptr<SessionRun>& run) {
  RunLink link;
  link.identity = run.get();
  link.descriptor = snapshot_run(*run);
  {
    std::lock_guard lock(run->mutex);
    if (run->state.last_error) {
      // The separately kept code wins over the error's own.
      link.error = Json{{"code", run->state.last_error_code.value_or(run->state.last_error->code)},
                        {"message", run->state.last_error->message}};
    }
  }
  link.claude_session_id = get_run_claude_session_id(*run);
  std::weak_ptr<SessionRun> weak = run;
  link.subscribe = [weak](std::function<void(const Json&, const OnceText&)> on_event) -> std::uint64_t {
    auto r = weak.lock();
    // Gives 0 when the run is gone.
    return r ? subscribe_run(*r, RunTextCallback(std::move(on_event))) : 0;
  };
  link.unsubscribe = [weak](std::uint64_t id) {
    if (auto r = weak.lock()) unsubscribe_run(*r, id);
  };
  link.answer = [weak](const Json& message) {
    auto r = weak.lock();
    if (!r) return;
    // deliver_ask_answer_locked works on the run's approvals, so the mutex is held across the
    // call.
    std::lock_guard lock(r->mutex);
    deliver_ask_answer_locked(r->state.approvals, message);
  };
  return link;
}

}  // namespace ax
