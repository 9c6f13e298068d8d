// A broadcast channel with a fixed ring of places: every receiver gets each
// item sent after it subscribed, in order. Sending never waits and never
// fails; with no receiver the item is dropped at once (`send` answers
// false). A receiver that falls
// more than `capacity` items behind loses the oldest ones: its next read
// tells it how many it missed, then it goes on with the oldest item still
// held.
//
// Receivers read with `try_recv()` (never blocks) or `co_await recv()`,
// which waits for the next item on the awaiting coroutine's executor and
// supports per-operation cancellation (so it can be raced against a timer
// or a socket read). A wait raced against others is `ready()`: it takes
// nothing, so the race's loser loses no item; try_recv then takes them.
//
// Thread safety: send, subscribe and a receiver's reads may run on any
// threads at once; one receiver is read by one task at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/blocking.hpp"

namespace ax {

template <class T>
struct BroadcastItem {
  std::optional<T> value;   // the item; empty when the receiver lagged
  std::uint64_t missed = 0;  // > 0: this many items were lost to the lag
};

template <class T>
class BroadcastReceiver;

template <class T>
class BroadcastChannel {
 public:
  explicit BroadcastChannel(std::size_t capacity) : core_(std::make_shared<Core>(capacity)) {}

  bool send(T item) const {
    std::vector<Waiter> woken;
    {
      std::lock_guard lock(core_->mu);
      if (core_->receivers == 0) return false;
      core_->ring.push_back(std::move(item));
      if (core_->ring.size() > core_->capacity) {
        core_->ring.pop_front();
        ++core_->head;
      }
      ++core_->next;
      woken.swap(core_->waiters);
    }
    for (auto& w : woken) w.wake(false);
    return true;
  }

  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(core_); }

  std::size_t receiver_count() const {
    std::lock_guard lock(core_->mu);
    return core_->receivers;
  }

 private:
  friend class BroadcastReceiver<T>;
  struct Waiter {
    std::uint64_t id;
    std::move_only_function<void(bool aborted)> wake;
  };
  struct Core {
    explicit Core(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
    std::mutex mu;
    std::size_t capacity;
    std::deque<T> ring;
    std::uint64_t head = 0;  // sequence number of ring.front()
    std::uint64_t next = 0;  // sequence number of the next item sent
    std::size_t receivers = 0;
    std::uint64_t waiter_ids = 0;
    std::vector<Waiter> waiters;
  };
  std::shared_ptr<Core> core_;
};

template <class T>
class BroadcastReceiver {
  using Core = typename BroadcastChannel<T>::Core;
  using Waiter = typename BroadcastChannel<T>::Waiter;

 public:
  BroadcastReceiver(BroadcastReceiver&& other) noexcept : core_(std::move(other.core_)), pos_(other.pos_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&&) = delete;
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() {
    if (core_) {
      std::lock_guard lock(core_->mu);
      --core_->receivers;
    }
  }

  // The next item or lag report, or nullopt when nothing new was sent.
  std::optional<BroadcastItem<T>> try_recv() {
    std::lock_guard lock(core_->mu);
    return take_locked();
  }

  // Waits for the next item or lag report. Cancellation completes it with
  // boost::asio::error::operation_aborted (thrown as system_error).
  Task<BroadcastItem<T>> recv() {
    for (;;) {
      if (auto got = try_recv()) co_return std::move(*got);
      co_await ready();
    }
  }

  // Completes once try_recv has something to give (at once when it has),
  // taking nothing. Cancellation as for recv.
  Task<void> ready() {
    namespace asio = boost::asio;
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code)>(
        [this](auto handler) {
          using Handler = decltype(handler);
          auto ex = asio::get_associated_executor(handler);
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto h = std::make_shared<std::optional<Handler>>(std::move(handler));
          auto finish = [ex, h, slot](bool aborted) mutable {
            asio::post(ex, [h, slot, aborted]() mutable {
              if (slot.is_connected()) slot.clear();
              auto done = std::move(**h);
              h->reset();
              std::move(done)(aborted ? asio::error::operation_aborted : boost::system::error_code{});
            });
          };
          std::unique_lock lock(core_->mu);
          if (pos_ < core_->head || pos_ < core_->next) {
            lock.unlock();
            finish(false);
            return;
          }
          std::uint64_t id = ++core_->waiter_ids;
          // The slot is set before the waiter can be woken, so the
          // completion (which clears it) always comes after.
          if (slot.is_connected()) {
            std::weak_ptr<Core> weak = core_;
            slot.assign([weak, id](asio::cancellation_type) {
              auto core = weak.lock();
              if (!core) return;
              std::optional<Waiter> mine;
              {
                std::lock_guard l(core->mu);
                for (auto it = core->waiters.begin(); it != core->waiters.end(); ++it) {
                  if (it->id == id) {
                    mine.emplace(std::move(*it));
                    core->waiters.erase(it);
                    break;
                  }
                }
              }
              if (mine) mine->wake(true);
            });
          }
          core_->waiters.push_back(Waiter{id, std::move(finish)});
        },
        asio::use_awaitable);
  }

 private:
  friend class BroadcastChannel<T>;
  explicit BroadcastReceiver(std::shared_ptr<Core> core) : core_(std::move(core)) {
    std::lock_guard lock(core_->mu);
    ++core_->receivers;
    pos_ = core_->next;
  }

  std::optional<BroadcastItem<T>> take_locked() {
    if (pos_ < core_->head) {
      BroadcastItem<T> lag;
      lag.missed = core_->head - pos_;
      pos_ = core_->head;
      return lag;
    }
    if (pos_ >= core_->next) return std::nullopt;
    BroadcastItem<T> item;
    item.value = core_->ring[static_cast<std::size_t>(pos_ - core_->head)];
    ++pos_;
    return item;
  }

  std::shared_ptr<Core> core_;
  std::uint64_t pos_ = 0;
};

// A change signal: each call sends one signal on `channel` and answers
// whether anybody listened.
inline std::function<bool()> change_signal_hook(BroadcastChannel<int> channel) {
  return [channel = std::move(channel)] { return channel.send(1); };
}

}  // namespace ax
