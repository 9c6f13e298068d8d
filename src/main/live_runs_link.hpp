// Connects the table of running sessions to the screens' run streams: they
// find a session's live run there, and the table wakes them. Kept apart
// from the start-up code so that it reads none of the runner's records.
#pragma once

#include <memory>

namespace ax {

class SharedState;
struct StreamRoutes;

// Sets the streams' live-run lookup (and the test of a process being one
// of the runs) to the state's table, when it is there, and lets the table
// wake a session's run streams.
void follow_live_runs(StreamRoutes& routes, const std::shared_ptr<SharedState>& state);

}  // namespace ax
