// The threads that serve the listener's connections: one io_context per
// thread, a thread per core, each connection handed to the next in turn.
// A connection's reads, writes and request handling then run on one thread
// whose scheduler no other thread contends for; the host's other tasks keep
// the shared io_context of start-up.
//
// Thread safety: every call may come from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace ax {

// Threads per io pool: one per core, or PELORCAST_IO_THREADS (1 to 256).
unsigned io_thread_count();

// The executor of the next connection thread, round-robin. The threads
// start on the first call and run until the process ends.
boost::asio::any_io_executor next_connection_executor();

}  // namespace ax
