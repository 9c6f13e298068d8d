// A live `SessionRun` as the session run stream follows it: its run
// object, its error record, the Claude session id it keeps, its event
// subscription and the delivery of a screen's answer to one of its asks.
//
// Thread safety: the link's callables take the run's locks themselves and
// may be called from any thread.
#pragma once

#include <memory>

#include "runner/session_run.hpp"
#include "streams/session_run_stream.hpp"

namespace ax {

RunLink run_link(const std::shared_ptr<SessionRun>& run);

}  // namespace ax
