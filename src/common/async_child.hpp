// A spawned child driven from coroutines: its pipes as Asio descriptors and
// an awaitable wait for its end (a pidfd where the kernel has one, else a
// blocking wait on the pool).
//
// Ownership: the AsyncChild owns the child. Dropping it without the child
// having been waited for kills the child's whole process group and reaps
// it in the background, so no caller can leave a child running by
// returning early or being cancelled.
//
// Thread safety: one coroutine (or strand) uses an AsyncChild at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "common/blocking.hpp"
#include "common/process.hpp"

namespace ax {

class AsyncChild {
 public:
  AsyncChild(boost::asio::any_io_executor ex, SpawnedChild child);
  ~AsyncChild();
  AsyncChild(const AsyncChild&) = delete;
  AsyncChild& operator=(const AsyncChild&) = delete;

  pid_t pid() const { return pid_; }

  // Present when the matching pipe was asked for; the caller may move them
  // out (to hand stdin to a writer task, for instance).
  std::optional<boost::asio::posix::stream_descriptor> in, out, err;

  // Completes when the child has ended and has been reaped. Cancellable
  // (per-operation cancellation); after cancellation the child still runs.
  Task<ExitStatus> wait_exit();

  // Signals the whole process group (the child is its leader).
  void signal(int sig) const;
  void kill_group() const;
  bool reaped() const { return reaped_; }

 private:
  boost::asio::any_io_executor ex_;
  pid_t pid_;
  std::optional<boost::asio::posix::stream_descriptor> pidfd_;
  bool reaped_ = false;
};

// Reads a descriptor to its end; a read error ends the reading too (the
// descriptor is then closed so the writer cannot block on a full pipe).
// `limit` caps what is kept; further bytes are read and dropped.
Task<std::string> read_to_end(boost::asio::posix::stream_descriptor& d, std::size_t limit = SIZE_MAX);

}  // namespace ax
