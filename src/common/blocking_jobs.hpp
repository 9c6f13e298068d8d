// Whether the blocking pools still have work: for the teardown of an event
// loop that is about to go while jobs it awaits may still run (a job that
// ends posts its result to the awaiting coroutine's executor, which must
// still be there).
//
// Thread safety: may be called from any thread.
#pragma once

#include <chrono>

namespace ax {

// Waits until no job of any blocking pool is queued or running, at most
// `limit`; true when none is left.
bool wait_for_blocking_jobs(std::chrono::milliseconds limit);

}  // namespace ax
