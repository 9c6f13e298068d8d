// Which threads run an event loop, and the calls that should never run on
// one.
//
// A thread that runs an io_context marks itself for as long as the mark
// lives (`EventLoopThreadMark`): the host's io threads and the tests'
// loops do. The few primitives that wait on the system, a file flushed to
// disk, a walk of /proc, a netlink dump, call `note_blocking_call()`,
// which counts the call when it is made on a marked thread. The host only
// counts; a test reads the count around a scenario to show that nothing of
// it blocked a loop thread.
//
// Thread safety: the mark belongs to the calling thread; the count is
// atomic.
#pragma once

#include <cstdint>

namespace ax {

class EventLoopThreadMark {
 public:
  EventLoopThreadMark();
  ~EventLoopThreadMark();
  EventLoopThreadMark(const EventLoopThreadMark&) = delete;
  EventLoopThreadMark& operator=(const EventLoopThreadMark&) = delete;

 private:
  bool was_marked_;
};

bool on_event_loop_thread();

// Said by a call that waits on the system before it does its work.
void note_blocking_call();

// Blocking calls made on marked threads since the process began.
std::uint64_t blocking_calls_on_event_loops();

}  // namespace ax
