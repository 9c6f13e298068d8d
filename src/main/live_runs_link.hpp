// Connects the table of running sessions to what follows it: the screens'
// run streams find a session's live run there, and the stop ends the
// processes of the runs still going. Kept apart from the start-up code so
// that it reads none of the runner's records.
#pragma once

#include <memory>
#include <vector>

#include "procs/process_table.hpp"

namespace ax {

class SharedState;
struct StreamRoutes;

// Sets the streams' live-run lookup to the state's table, when it is there,
// and lets the table wake a session's run streams.
void follow_live_runs(StreamRoutes& routes, const std::shared_ptr<SharedState>& state);

// The processes of the live runs (none when the table is not there).
std::vector<ProcessEntry> live_run_processes(const SharedState& state);

}  // namespace ax
