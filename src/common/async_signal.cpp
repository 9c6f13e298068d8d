#include "common/async_signal.hpp"
#include "common/first_of.hpp"

#include <atomic>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ax {

namespace asio = boost::asio;

namespace {

// Marks the moment a context starts tearing down. Its channels drop their
// waiters when their service shuts down, yet still believe a waiter is
// there: a send after that would complete an operation that no longer
// exists. Coroutine frames destroyed during the teardown ring bells from
// their destructors (a run's last owner closing its input, say), so every
// bell checks this mark first. Services shut down newest first, and this
// one is made after the channels' own, so the mark is set before any
// channel lets its waiters go. The mark is shared, so a bell that outlives
// its context still reads it.
class TeardownMark : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit TeardownMark(asio::execution_context& ctx)
      : service(ctx), down_(std::make_shared<std::atomic<bool>>(false)) {}
  std::shared_ptr<const std::atomic<bool>> mark() const { return down_; }

 private:
  void shutdown() override { down_->store(true); }
  std::shared_ptr<std::atomic<bool>> down_;
};

}  // namespace

struct Doorbell::Impl {
  // The channel first: its service must exist before the mark's.
  explicit Impl(asio::any_io_executor ex)
      : channel(ex, 1),
        torn_down(asio::use_service<TeardownMark>(asio::query(ex, asio::execution::context)).mark()) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
  std::shared_ptr<const std::atomic<bool>> torn_down;
};

Doorbell::Doorbell(asio::any_io_executor ex) : impl_(std::make_unique<Impl>(ex)) {}
Doorbell::~Doorbell() = default;

// After the context's teardown began there is nobody left to wake.
void Doorbell::ring() {
  if (impl_->torn_down->load()) return;
  impl_->channel.try_send(boost::system::error_code{});
}

Task<bool> Doorbell::wait(std::optional<std::chrono::milliseconds> limit) {
  boost::system::error_code ec;
  if (!limit) {
    co_await impl_->channel.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    co_return true;
  }
  if (limit->count() <= 0) {
    bool got = impl_->channel.try_receive([](boost::system::error_code) {});
    co_return got;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(*limit);
  auto raced = co_await first_of(impl_->channel.async_receive(asio::redirect_error(asio::use_awaitable, ec)),
                                timer.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
  co_return raced.index() == 0;
}

Task<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

struct AsyncSlots::Waiter {
  Waiter(asio::any_io_executor ex, const std::atomic<bool>* flag) : bell(ex), ahead_flag(flag) {}
  Doorbell bell;
  const std::atomic<bool>* ahead_flag;
  bool ahead = false;    // under the slots' lock, as the two below
  bool granted = false;
  bool taken = false;    // the waiter holds its guard
};

void AsyncSlots::join(std::shared_ptr<Waiter> waiter) {
  if (!waiter->ahead) {
    waiters_.push_back(std::move(waiter));
    return;
  }
  auto behind = std::find_if(waiters_.begin(), waiters_.end(), [](const auto& w) { return !w->ahead; });
  waiters_.insert(behind, std::move(waiter));
}

void AsyncSlots::put_ahead(const std::atomic<bool>* ahead) {
  if (!ahead) return;
  std::lock_guard lock(mu_);
  auto it = std::find_if(waiters_.begin(), waiters_.end(),
                         [ahead](const auto& w) { return w->ahead_flag == ahead && !w->ahead; });
  if (it == waiters_.end()) return;
  std::shared_ptr<Waiter> waiter = std::move(*it);
  waiters_.erase(it);
  waiter->ahead = true;
  join(std::move(waiter));
}

void AsyncSlots::take_one() {
  ++held_;
  most_held_ = std::max(most_held_, held_);
}

void AsyncSlots::give_back() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mu_);
    --held_;
    if (waiters_.empty()) {
      ++free_;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
    next->granted = true;
    take_one();
  }
  next->bell.ring();
}

Task<AsyncSlots::Guard> AsyncSlots::acquire(const std::atomic<bool>* ahead) {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mu_);
    if (free_ > 0 && waiters_.empty()) {
      --free_;
      take_one();
      co_return Guard(this);
    }
    waiter = std::make_shared<Waiter>(ex, ahead);
    waiter->ahead = ahead && ahead->load();
    join(waiter);
  }
  // Ends with the coroutine however it ends: a slot handed over and never
  // taken goes to the next waiter, a wait given up leaves the queue.
  struct Leave {
    AsyncSlots* slots;
    std::shared_ptr<Waiter> waiter;
    ~Leave() {
      bool pass_on = false;
      {
        std::lock_guard lock(slots->mu_);
        if (waiter->taken) return;
        if (waiter->granted) pass_on = true;
        else std::erase(slots->waiters_, waiter);
      }
      if (pass_on) slots->give_back();
    }
  } leave{this, waiter};
  for (;;) {
    co_await waiter->bell.wait();
    std::lock_guard lock(mu_);
    if (waiter->granted) {
      waiter->taken = true;
      break;
    }
  }
  co_return Guard(this);
}

std::size_t AsyncSlots::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

std::size_t AsyncSlots::waiting() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

std::size_t AsyncSlots::most_held() const {
  std::lock_guard lock(mu_);
  return most_held_;
}

Task<void> Pace::wait_turn() {
  const auto now = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point at;
  {
    std::lock_guard lock(mu_);
    at = std::max(now, next_);
    next_ = at + gap_;
  }
  if (at > now) co_await sleep_for(std::chrono::ceil<std::chrono::milliseconds>(at - now));
}

}  // namespace ax
