// The threads that serve the listener's connections: one io_context per
// thread, two for every five cores, each connection handed to the next
// in turn. The cores left over keep the shared context's tasks, the runs
// and the screens on this computer (which make most of the requests) from
// preempting a connection thread, which stalls every connection on it:
// with a thread per core, 64 busy connections from a local client had a
// p99 four times nginx's.
// A connection's reads, writes and request handling then run on one thread
// whose scheduler no other thread contends for; the host's other tasks keep
// the shared io_context of start-up. Each connection thread asks the
// kernel for a short time slice: woken behind a busy task, it runs at once
// instead of waiting out that task's slice with its connections behind it.
//
// Thread safety: every call may come from any thread.
#pragma once


#include <boost/asio/any_io_executor.hpp>

#include "common/env.hpp"

namespace ax {

// PELORCAST_IO_THREADS, whose value out of this range stops the host's
// start (the counts below then ignore it).
inline constexpr NumberSetting kIoThreadsSetting{"PELORCAST_IO_THREADS", 1, 256};

// Threads of the shared io pool: one per core, or PELORCAST_IO_THREADS.
unsigned io_thread_count();
// Connection threads: two for every five cores (at least two), or
// PELORCAST_IO_THREADS.
unsigned connection_thread_count();

// The executor of the next connection thread, round-robin. The threads
// start on the first call and run until the process ends.
boost::asio::any_io_executor next_connection_executor();

}  // namespace ax
