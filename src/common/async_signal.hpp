// Small waiting tools for coroutines on any io_context thread.
//
// `Doorbell`: a wake-up that can be rung from any thread, before or after
// the waiter starts waiting (one ring is kept until it is taken).
// `Watch<T>`: a value behind a lock that many coroutines can wait on until
// it satisfies a condition; every set wakes every waiter, which then checks
// the condition again against the latest value.
// `AsyncLock`: a lock with one holder that coroutines wait for without
// blocking their thread; the holder lets go by dropping its guard.
// `AsyncSlots`: at most N holders at a time, the waiters served first come
// first served, each woken alone when a slot is handed to it (thousands
// may wait without a stampede at each release); a waiter put ahead goes
// before those that were not.
// `Pace`: turns at least a fixed time apart, in the order they were asked.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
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

// What a holder of an AsyncLock or of an AsyncSlots slot keeps: dropping
// it (or moving another into it) gives the hold back to its owner.
template <class Owner>
class HoldGuard {
 public:
  HoldGuard() = default;
  explicit HoldGuard(Owner* owner) : owner_(owner) {}
  HoldGuard(HoldGuard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
  HoldGuard& operator=(HoldGuard&& other) noexcept {
    if (this != &other) {
      release();
      owner_ = std::exchange(other.owner_, nullptr);
    }
    return *this;
  }
  ~HoldGuard() { release(); }
  bool owns() const { return owner_ != nullptr; }

 private:
  void release() {
    if (owner_) owner_->give_back();
    owner_ = nullptr;
  }
  Owner* owner_ = nullptr;
};

// One holder at a time; waiters are woken when the guard is dropped and
// race for the lock again (no fairness promised).
class AsyncLock {
 public:
  using Guard = HoldGuard<AsyncLock>;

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
  friend class HoldGuard<AsyncLock>;
  void give_back() { held_.set(false); }
  Watch<bool> held_{false};
};

// A fixed number of slots. A waiter whose coroutine ends before it took the
// slot handed to it (cancelled, destroyed) passes that slot on.
//
// Waiters stand in one line in the order they came, those put ahead before
// the others (in the order they were put there). A caller that may have to
// go ahead names a flag of its own: it joins ahead when the flag is set as
// it joins, and `put_ahead` with the same flag moves it there while it
// waits. The flag outlives the wait; it is read under the slots' lock, so a
// caller that sets it and then calls `put_ahead` finds its waiter ahead
// however the two meet.
class AsyncSlots {
 public:
  using Guard = HoldGuard<AsyncSlots>;

  explicit AsyncSlots(std::size_t count) : free_(std::max<std::size_t>(count, 1)) {}
  AsyncSlots(const AsyncSlots&) = delete;
  AsyncSlots& operator=(const AsyncSlots&) = delete;

  Task<Guard> acquire(const std::atomic<bool>* ahead = nullptr);
  // Moves the waiter that joined with `ahead` before every waiter not put
  // ahead; nothing when none waits with it.
  void put_ahead(const std::atomic<bool>* ahead);
  // Slots held and coroutines waiting right now; the most ever held at
  // once (for tests and diagnostics).
  std::size_t held() const;
  std::size_t waiting() const;
  std::size_t most_held() const;

 private:
  friend class HoldGuard<AsyncSlots>;
  struct Waiter;
  void give_back();
  void take_one();  // under mu_
  void join(std::shared_ptr<Waiter> waiter);  // under mu_

  mutable std::mutex mu_;
  std::size_t free_;
  std::size_t held_ = 0;
  std::size_t most_held_ = 0;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// Turns at least `gap` apart: each caller is given the next free moment (a
// caller that comes after a quiet spell goes at once) and sleeps until it.
class Pace {
 public:
  explicit Pace(std::chrono::steady_clock::duration gap) : gap_(gap) {}
  Pace(const Pace&) = delete;
  Pace& operator=(const Pace&) = delete;

  Task<void> wait_turn();

 private:
  const std::chrono::steady_clock::duration gap_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point next_{};
};

}  // namespace ax
