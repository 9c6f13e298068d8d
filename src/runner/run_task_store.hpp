// Keeps a session's stored task list (the kv entry "tasks.<session id>")
// in step with its run: every `tasks` event the run broadcasts is merged
// into the stored record, in the order the events came, on the blocking
// pool (the merge reads and writes the sessions store).
//
// Thread safety: the subscription may fire on any thread; the merges run
// one after another.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "runner/session_run.hpp"
#include "tasks/stored_tasks.hpp"

namespace ax {

// Subscribes to the run; the id unsubscribes. Each list goes under the
// Claude Code session id the run has when the event comes (a fork or a new
// session learns its own at start), else under `fallback_id`; an event
// with neither is not kept.
std::uint64_t store_run_tasks(SessionRun& run, std::shared_ptr<TaskStore> store, std::string fallback_id = {});

}  // namespace ax
