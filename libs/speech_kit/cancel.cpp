#include "speech_kit/cancel.hpp"

namespace ax::speech {

void CancelToken::cancel() {
  // The flag is set before the lock is taken and a waiter checks it under the
  // lock before it sleeps, so a cancel between its check and its sleep still
  // wakes it.
  flag_.exchange(true);
  std::lock_guard<std::mutex> hold(lock_);
  wake_.notify_all();
}

bool CancelToken::is_cancelled() const { return flag_.load(); }

bool CancelToken::wait(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> hold(lock_);
  if (flag_.load()) return true;
  // Only cancel notifies, so any other wake-up is spurious: sleep on.
  wake_.wait_for(hold, timeout, [this] { return flag_.load(); });
  return flag_.load();
}

}  // namespace ax::speech
