// Small waiting tools for coroutines on any io_context thread.
//
// `Doorbell`: a wake-up that can be rung from any thread, before or after
// the waiter starts waiting (one ring is kept until it is taken).
// `Watch<T>`: a value behind a lock that many coroutines can wait on until
// it satisfies a condition; every set wakes every waiter, which then checks
// the condition again against the latest value.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/blocking.hpp"

namespace ax {

class Doorbell {
 public:
  explicit Doorbell(boost::asio::any_io_executor ex);
  ~Doorbell();
  Doorbell(const Doorbell&) = delete;
  Doorbell& operator=(const Doorbell&) = delete;

  void ring();
  // Completes when rung (true) or when the limit has passed (false); without
  // a limit it waits for the ring.
  Task<bool> wait(std::optional<std::chrono::milliseconds> limit = std::nullopt);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Sleeps on the calling coroutine's executor.
Task<void> sleep_for(std::chrono::milliseconds d);

template <class T>
class Watch {
 public:
  explicit Watch(T initial = T{}) : value_(std::move(initial)) {}

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  void set(T v) {
    std::vector<std::shared_ptr<Doorbell>> bells;
    {
      std::lock_guard lock(mutex_);
      value_ = std::move(v);
      bells.swap(waiters_);
    }
    for (auto& b : bells) b->ring();
  }

  // Changes the value only while `pred(value)` holds; true when it changed.
  template <class P>
  bool set_if(P pred, T v) {
    std::vector<std::shared_ptr<Doorbell>> bells;
    {
      std::lock_guard lock(mutex_);
      if (!pred(value_)) return false;
      value_ = std::move(v);
      bells.swap(waiters_);
    }
    for (auto& b : bells) b->ring();
    return true;
  }

  template <class F>
  void update(F change) {
    std::vector<std::shared_ptr<Doorbell>> bells;
    {
      std::lock_guard lock(mutex_);
      change(value_);
      bells.swap(waiters_);
    }
    for (auto& b : bells) b->ring();
  }

  // Waits until `pred(value)` holds (true) or the limit has passed (false).
  // A wait that ends leaves nothing behind in the value's waiter list.
  template <class P>
  Task<bool> wait_until(P pred, std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto deadline = limit ? std::optional(std::chrono::steady_clock::now() + *limit) : std::nullopt;
    for (;;) {
      auto bell = std::make_shared<Doorbell>(ex);
      {
        std::lock_guard lock(mutex_);
        if (pred(value_)) co_return true;
        waiters_.push_back(bell);
      }
      std::optional<std::chrono::milliseconds> left;
      if (deadline) {
        auto now = std::chrono::steady_clock::now();
        left = now >= *deadline ? std::chrono::milliseconds(0)
                                : std::chrono::ceil<std::chrono::milliseconds>(*deadline - now);
      }
      if (!co_await bell->wait(left)) {
        // Timed out: take the bell off the list, so waits that end this way
        // never pile up between sets (nor outlive their executor there).
        std::lock_guard lock(mutex_);
        std::erase(waiters_, bell);
        co_return pred(value_);
      }
    }
  }

  // Coroutines waiting right now (for tests and diagnostics).
  std::size_t waiter_count() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
  }

 private:
  mutable std::mutex mutex_;
  T value_;
  std::vector<std::shared_ptr<Doorbell>> waiters_;
};

}  // namespace ax
