#include "main/idle_sweep.hpp"

#include <utility>

#include "common/async_signal.hpp"
#include "common/time_text.hpp"
#include "store/session_rows.hpp"
#include "store/session_store.hpp"

namespace ax {

Task<void> run_idle_sweep_task(std::weak_ptr<SessionStore> store, std::function<bool()> stopped, IdleSweepDeps deps) {
  for (;;) {
    if (deps.sleep) co_await deps.sleep(deps.period);
    else co_await sleep_for(deps.period);
    if (stopped && stopped()) co_return;
    auto held = store.lock();
    if (!held) co_return;
    const std::int64_t now = deps.now ? deps.now() : now_ms();
    auto job = [held, now] { (void)sweep_idle_sessions(*held, now); };
    co_await run_blocking(std::move(job));
  }
}

}  // namespace ax
