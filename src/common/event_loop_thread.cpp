/*
 * Keeps a per-thread mark and one process-wide counter, which grows only when a marked thread
 * notes a blocking call.
 */
#include "common/event_loop_thread.hpp"

#include <atomic>

namespace ax {

namespace {

thread_local bool t_marked = false;
std::atomic<std::uint64_t> g_blocking_calls{0};

}  // namespace

EventLoopThreadMark::EventLoopThreadMark() : was_marked_(t_marked) { t_marked = true; }

// Restoring the earlier value, not false, keeps the thread marked when an inner mark ends.
EventLoopThreadMark::~EventLoopThreadMark() { t_marked = was_marked_; }

bool on_event_loop_thread() { return t_marked; }

void note_blocking_call() {
  if (t_marked) g_blocking_calls.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t blocking_calls_on_event_loops() { return g_blocking_calls.load(std::memory_order_relaxed); }

}  // namespace ax
