// An unbounded first-in first-out queue with one waiting reader: pushing
// never waits and never fails (so a slow reader never holds up a producer),
// the reader waits for the next item with an optional time limit. Closing
// the queue lets the reader take what is queued, then tells it the end.
// Pushing into a closed queue drops the item.
//
// Thread safety: push, close and size may be called from any thread; pop is
// called by one task at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "common/async_signal.hpp"

namespace ax {

enum class PopStatus { item, timed_out, closed };

template <class T>
struct Popped {
  PopStatus status = PopStatus::closed;
  std::optional<T> value;  // set when status is item
};

template <class T>
class AsyncQueue {
 public:
  explicit AsyncQueue(boost::asio::any_io_executor ex) : bell_(ex) {}

  // False when the queue was closed (the item is dropped).
  bool push(T item) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      items_.push_back(std::move(item));
    }
    bell_.ring();
    return true;
  }

  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    bell_.ring();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  std::optional<T> try_pop() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

  // The next item; timed_out when the limit passed first; closed once the
  // queue is closed and empty.
  Task<Popped<T>> pop(std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    auto deadline = limit ? std::optional(std::chrono::steady_clock::now() + *limit) : std::nullopt;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (!items_.empty()) {
          Popped<T> out{PopStatus::item, std::move(items_.front())};
          items_.pop_front();
          co_return out;
        }
        if (closed_) co_return Popped<T>{PopStatus::closed, std::nullopt};
      }
      std::optional<std::chrono::milliseconds> left;
      if (deadline) {
        auto now = std::chrono::steady_clock::now();
        if (now >= *deadline) co_return Popped<T>{PopStatus::timed_out, std::nullopt};
        left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now);
      }
      co_await bell_.wait(left);
    }
  }

 private:
  mutable std::mutex mu_;
  std::deque<T> items_;
  bool closed_ = false;
  Doorbell bell_;
};

}  // namespace ax
