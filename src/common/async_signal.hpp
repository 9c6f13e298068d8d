// Small waiting tools for coroutines on any io_context thread.
//
// `Doorbell`: a wake-up that can be rung from any thread, before or after
// the waiter starts waiting (one ring is kept until it is taken).
// `Watch<T>`: a value behind a lock that many coroutines can wait on until
// it satisfies a condition; every set wakes every waiter, which then checks
// the condition again against the latest value.
// `AsyncLock`: a lock with one holder that coroutines wait for without
// blocking their thread; the holder lets go by dropping its guard.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <algorithm>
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
    std::vector<std::weak_ptr<Doorbell>> bells;
    {
      std::lock_guard lock(mutex_);
      value_ = std::move(v);
      bells.swap(waiters_);
    }
    ring_all(bells);
  }

  // Changes the value only while `pred(value)` holds; true when it changed.
  template <class P>
  bool set_if(P pred, T v) {
    std::vector<std::weak_ptr<Doorbell>> bells;
    {
      std::lock_guard lock(mutex_);
      if (!pred(value_)) return false;
      value_ = std::move(v);
      bells.swap(waiters_);
    }
    ring_all(bells);
    return true;
  }

  template <class F>
  void update(F change) {
    std::vector<std::weak_ptr<Doorbell>> bells;
    {
      std::lock_guard lock(mutex_);
      change(value_);
      bells.swap(waiters_);
    }
    ring_all(bells);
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
        // Bells of waits that ended without a set (their coroutine gone)
        // have expired: drop them so the list stays as long as the waits.
        std::erase_if(waiters_, [](const std::weak_ptr<Doorbell>& w) { return w.expired(); });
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
        std::erase_if(waiters_, [&](const std::weak_ptr<Doorbell>& w) { return w.expired() || w.lock() == bell; });
        co_return pred(value_);
      }
    }
  }

  // Coroutines waiting right now (for tests and diagnostics).
  std::size_t waiter_count() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(waiters_.begin(), waiters_.end(), [](const auto& w) { return !w.expired(); }));
  }

 private:
  static void ring_all(std::vector<std::weak_ptr<Doorbell>>& bells) {
    for (auto& b : bells) {
      if (auto bell = b.lock()) bell->ring();
    }
  }

  mutable std::mutex mutex_;
  T value_;
  // Held weakly: each waiting coroutine owns its bell, so a wait that ends
  // any way (rung, timed out, its coroutine destroyed) takes its bell along.
  std::vector<std::weak_ptr<Doorbell>> waiters_;
};

// One holder at a time; waiters are woken when the guard is dropped and
// race for the lock again (no fairness promised).
class AsyncLock {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncLock* lock) : lock_(lock) {}
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        lock_ = std::exchange(other.lock_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    bool owns() const { return lock_ != nullptr; }

   private:
    void release() {
      if (lock_) lock_->held_.set(false);
      lock_ = nullptr;
    }
    AsyncLock* lock_ = nullptr;
  };

  Task<Guard> lock() {
    for (;;) {
      if (held_.set_if([](bool held) { return !held; }, true)) co_return Guard(this);
      co_await held_.wait_until([](bool held) { return !held; });
    }
  }
  bool held() const { return held_.get(); }
  // Coroutines waiting for the lock (for tests and diagnostics).
  std::size_t waiting() const { return held_.waiter_count(); }

 private:
  Watch<bool> held_{false};
};

}  // namespace ax
