// Stopping a long speech task from another thread.
//
// The thread that wants the task to stop calls `cancel`; the working thread
// either looks at `is_cancelled` between steps or sleeps in `wait`, which
// returns at once when the token is cancelled. A token belongs to one task
// and is shared through `make_cancel_token`; the flag is never cleared.
//
// Thread safety: every member may be called from any thread at any time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace ax::speech {

class CancelToken {
 public:
  CancelToken() = default;
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  // Sets the flag and wakes every waiter. A second call changes nothing.
  void cancel();
  // Reads the flag without the lock.
  bool is_cancelled() const;
  // Sleeps until the token is cancelled or `timeout` has passed; answers
  // whether it is cancelled. A token cancelled earlier answers at once.
  bool wait(std::chrono::milliseconds timeout);

 private:
  std::atomic<bool> flag_{false};
  std::mutex lock_;  // guards nothing but the sleep
  std::condition_variable wake_;
};

using CancelHandle = std::shared_ptr<CancelToken>;

inline CancelHandle make_cancel_token() { return std::make_shared<CancelToken>(); }

}  // namespace ax::speech
