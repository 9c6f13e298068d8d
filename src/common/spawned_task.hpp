// A background coroutine its owner can end: `spawn_task` starts it on a
// strand of its own over the given executor and gives a handle whose
// `abort` cancels the operation it waits on (a timer, a socket read) and
// every later one, so it unwinds at its next wait. Work it does between
// waits (a blocking job under way) finishes first.
//
// Thread safety: `abort` and `ended` may be called from any thread, any
// number of times, also after the task has ended.
#pragma once

#include <atomic>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "common/blocking.hpp"

namespace ax {

class SpawnedTask : public std::enable_shared_from_this<SpawnedTask> {
 public:
  ~SpawnedTask();
  SpawnedTask(const SpawnedTask&) = delete;
  SpawnedTask& operator=(const SpawnedTask&) = delete;

  void abort();
  // The coroutine has returned (or unwound after an abort).
  bool ended() const { return ended_.load(); }

 private:
  struct Impl;
  explicit SpawnedTask(boost::asio::any_io_executor ex);
  friend std::shared_ptr<SpawnedTask> spawn_task(boost::asio::any_io_executor ex, Task<void> task);

  std::unique_ptr<Impl> impl_;
  std::atomic<bool> ended_{false};
};

// Starts `task`; an exception it lets out (the abort's among them) ends it
// quietly.
std::shared_ptr<SpawnedTask> spawn_task(boost::asio::any_io_executor ex, Task<void> task);

}  // namespace ax
