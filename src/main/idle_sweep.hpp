// The hourly idle sweep of the sessions store: once an hour, sessions idle
// past their limits are archived or deleted (`sweep_idle_sessions`), as the
// sweep at start-up does once. The first pass is one period after the
// start, so the two never run back to back.
//
// Thread safety: one task; the sweep itself runs on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/blocking.hpp"

namespace ax {

class SessionStore;

inline constexpr std::chrono::milliseconds kIdleSweepPeriod{3600000};

struct IdleSweepDeps {
  std::chrono::milliseconds period = kIdleSweepPeriod;
  std::function<Task<void>(std::chrono::milliseconds)> sleep;  // none: a timer
  std::function<std::int64_t()> now;                           // none: the wall clock
};

// Sweeps every period until `stopped` says so or the store is gone.
Task<void> run_idle_sweep_task(std::weak_ptr<SessionStore> store, std::function<bool()> stopped,
                               IdleSweepDeps deps = {});

}  // namespace ax
