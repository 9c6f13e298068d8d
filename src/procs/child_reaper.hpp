// The host as a child subreaper: whatever the trees of its children orphan
// (a tool's shell that started a server in a session of its own, then
// ended; a claude that exited and left its tools behind) is reparented to
// the host instead of to init, so the host can still find and end it, and
// must reap it once it has ended.
//
// The reaper wakes on SIGCHLD (a handler with SA_RESTART that only writes
// one byte to a pipe) on a thread of its own and reaps every ended child
// that no caller awaits itself (`reap_orphan`, common/process.hpp): exit
// statuses of the children the host waits for are never taken.
//
// Thread safety: start_child_reaper once, from the host's start-up, before
// it starts children; child_pids_of_this_process from any thread.
#pragma once

#include <sys/types.h>

#include <vector>

namespace ax {

// Makes this process a child subreaper and starts the reaping thread. Gives
// false when the system refuses the subreaper role (the reaper runs anyway).
bool start_child_reaper();

// The ids of this process's children, of every thread, zombies included.
std::vector<pid_t> child_pids_of_this_process();

}  // namespace ax
