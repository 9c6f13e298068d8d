#include "main/idle_sweep.hpp"

#include <utility>

#include "common/async_signal.hpp"
#include "common/time_text.hpp"
#include "store/session_rows.hpp"
#include "store/session_store.hpp"

namespace ax {

Task<void> run_idle_sweep_task(std::weak_ptr<SessionStore> store, std::function<bool()> stopped,
                               std::chrono::milliseconds period) {
  for (;;) {
    co_await sleep_for(period);
    if (stopped && stopped()) co_return;
    auto held = store.lock();
    if (!held) co_return;
    auto job = [held] { (void)sweep_idle_sessions(*held, now_ms()); };
    co_await run_blocking(std::move(job));
  }
}

}  // namespace ax
