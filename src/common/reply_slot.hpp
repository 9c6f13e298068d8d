// A one-shot reply slot: one value, sent once from any thread, received
// once by one coroutine. Dropping the sending end without a value wakes
// the receiver with `dropped`; a wait may have a time limit, and a value
// that is there when the limit passes wins.
//
// Used for the waits of a run (control requests, approvals, asks): the
// sending end sits in a table under the run's lock, the requester waits on
// the receiving end without any lock.
//
// Thread safety: each end is owned by one holder; the ends may live on
// different threads.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "common/async_signal.hpp"

namespace ax {

enum class ReplyEnd { value, dropped, timed_out };

template <class T>
struct Reply {
  ReplyEnd end = ReplyEnd::dropped;
  std::optional<T> value;  // set exactly when `end` is `value`
};

namespace detail {
template <class T>
struct ReplyShared {
  explicit ReplyShared(boost::asio::any_io_executor ex) : bell(std::move(ex)) {}
  std::mutex mutex;
  std::optional<T> value;
  bool closed = false;
  Doorbell bell;
};
}  // namespace detail

template <class T>
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<detail::ReplyShared<T>> s) : shared_(std::move(s)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept {
    if (this != &other) {
      close();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ~ReplySender() { close(); }
  // False when a value was already sent (the new one is dropped).
  bool send(T value) {
    if (!shared_) return false;
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->closed) return false;
      shared_->value = std::move(value);
      shared_->closed = true;
    }
    shared_->bell.ring();
    return true;
  }

 private:
  void close() {
    if (!shared_) return;
    bool ring = false;
    {
      std::lock_guard lock(shared_->mutex);
      ring = !shared_->closed;
      shared_->closed = true;
    }
    if (ring) shared_->bell.ring();
    shared_.reset();
  }
  std::shared_ptr<detail::ReplyShared<T>> shared_;
};

template <class T>
class ReplyReceiver {
 public:
  explicit ReplyReceiver(std::shared_ptr<detail::ReplyShared<T>> s) : shared_(std::move(s)) {}
  ReplyReceiver(ReplyReceiver&&) noexcept = default;

  // Without a limit it waits for the value or the drop.
  Task<Reply<T>> wait(std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    auto deadline = limit ? std::optional(std::chrono::steady_clock::now() + *limit) : std::nullopt;
    for (;;) {
      if (auto r = settled()) co_return std::move(*r);
      std::optional<std::chrono::milliseconds> left;
      if (deadline) {
        auto now = std::chrono::steady_clock::now();
        left = now >= *deadline ? std::chrono::milliseconds(0)
                                : std::chrono::ceil<std::chrono::milliseconds>(*deadline - now);
      }
      if (!co_await shared_->bell.wait(left)) {
        if (auto r = settled()) co_return std::move(*r);
        co_return Reply<T>{ReplyEnd::timed_out, std::nullopt};
      }
    }
  }

 private:
  std::optional<Reply<T>> settled() {
    std::lock_guard lock(shared_->mutex);
    if (shared_->value) return Reply<T>{ReplyEnd::value, std::move(shared_->value)};
    if (shared_->closed) return Reply<T>{ReplyEnd::dropped, std::nullopt};
    return std::nullopt;
  }
  std::shared_ptr<detail::ReplyShared<T>> shared_;
};

template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply_slot(boost::asio::any_io_executor ex) {
  auto s = std::make_shared<detail::ReplyShared<T>>(std::move(ex));
  return {ReplySender<T>(s), ReplyReceiver<T>(s)};
}

// A time limit in milliseconds as a wait limit: a limit whose deadline
// would overflow the clock means no limit.
inline std::optional<std::chrono::milliseconds> wait_limit_ms(std::uint64_t ms) {
  constexpr std::uint64_t kNoLimit = std::uint64_t{1} << 52;
  if (ms >= kNoLimit) return std::nullopt;
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

}  // namespace ax
