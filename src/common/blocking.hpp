// The pool for blocking work (SQLite, file reading, waiting on children
// without a pidfd). Threads are started on demand up to a cap of 512 and
// leave after a while without work, so an idle host holds few of them.
//
// `run_blocking(f)` runs f on the pool and resumes the awaiting coroutine on
// its own executor with f's result; an exception thrown by f is rethrown in
// the coroutine.
//
// g++ 12 copies a lambda written inside a co_await expression bit for bit
// and destroys both copies, so what it owns (strings, paths, shared
// pointers captured by value) is freed twice. Name such a job first, then
// move it in ([&] and plain-number captures are safe inline):
//   auto job = [file] { return read(file); };
//   auto out = co_await run_blocking(std::move(job));
//
// Thread safety: post() and run_blocking() may be called from any thread.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ax {

template <class T>
using Task = boost::asio::awaitable<T>;

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads = 512);
  ~BlockingPool();  // waits for running jobs; jobs still queued are dropped
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void post(std::move_only_function<void()> job);

  // The process-wide pool.
  static BlockingPool& shared();

 private:
  struct State;
  State* state_;
};

// Open while a context runs, shut as its teardown begins. A pool thread
// hands a job's end to its context through the gate, and the teardown
// waits for a hand-over under way: a context destroyed the moment its
// last coroutine ended (a test's, or the host's at its stop) is never
// touched by a post still finishing on another thread.
//
// The gate is made at the context's first blocking job, so it shuts before
// the services older than it (the scheduler, the context's first) and after
// the newer ones: a strand's service first used later has already shut
// down, and a handler posted to its strand then would be destroyed on the
// posting thread, with the coroutine frames it owns, while the context is
// torn down on its own. A job's end for a strand therefore goes to the
// executor beneath it, the context's scheduler, which outlives every
// service of it, and from there on to the strand; what the scheduler still
// holds at the teardown is destroyed by the context itself.
class ContextGate {
 public:
  // Posts `f` towards `ex`, an executor of the gate's context, and gives
  // true, unless the context's teardown has begun: then `f` is left as it
  // is and false is given.
  bool pass(const boost::asio::any_io_executor& ex, std::move_only_function<void()>& f) {
    std::shared_lock lock(mutex_);
    if (shut_) return false;
    hand_over(ex, std::move(f));
    return true;
  }
  void shut() {
    std::unique_lock lock(mutex_);
    shut_ = true;
  }

 private:
  void hand_over(const boost::asio::any_io_executor& ex, std::move_only_function<void()> f);

  std::shared_mutex mutex_;
  bool shut_ = false;
};

// The gate of the executor's context, made at its first use.
std::shared_ptr<ContextGate> context_gate(const boost::asio::any_io_executor& ex);

namespace detail {

// Runs `job` on the pool, drops it, then resumes the awaiting coroutine on
// `ex` with the job's exception, if any. A context already tearing down
// gets nothing: its coroutine is left as it is, never resumed nor
// destroyed from this thread while the context goes.
template <class Handler>
void post_blocking_job(std::shared_ptr<std::move_only_function<void()>> job, Handler handler,
                       boost::asio::any_io_executor ex) {
  std::shared_ptr<ContextGate> gate = context_gate(ex);
  BlockingPool::shared().post([ex, job, gate, handler = std::move(handler)]() mutable {
    std::exception_ptr ep;
    try {
      (*job)();
    } catch (...) {
      ep = std::current_exception();
    }
    job.reset();
    std::move_only_function<void()> resume = [handler = std::move(handler), ep]() mutable {
      std::move(handler)(ep);
    };
    if (!gate->pass(ex, resume)) {
      (void)new std::move_only_function<void()>(std::move(resume));  // left with its context's frames
    }
  });
}

// Runs the job on the pool and waits for it. The job travels as a shared
// pointer made outside any coroutine frame, so no closure is ever a
// coroutine parameter.
inline Task<void> await_blocking_job(std::shared_ptr<std::move_only_function<void()>> job_in) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<std::move_only_function<void()>> job = std::move(job_in);
  // Named first: g++ 12 copies a lambda written inside the co_await
  // expression bit for bit and releases its shared pointer twice.
  auto initiate = [ex, job](auto handler) mutable { post_blocking_job(job, std::move(handler), ex); };
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(std::move(initiate),
                                                                                       asio::use_awaitable);
}

// The result travels in a shared slot, so a job that outlives an abandoned
// coroutine writes nowhere bad; it is read only after the job ended.
template <class R>
Task<R> take_blocking_result(std::shared_ptr<std::move_only_function<void()>> job,
                             std::shared_ptr<std::optional<R>> slot) {
  co_await await_blocking_job(std::move(job));
  R value = std::move(**slot);
  co_return value;
}

}  // namespace detail

// Not a coroutine itself: the job is moved to the heap before any coroutine
// frame sees it.
template <class F>
auto run_blocking(F f) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    return detail::await_blocking_job(std::make_shared<std::move_only_function<void()>>(std::move(f)));
  } else {
    auto slot = std::make_shared<std::optional<R>>();
    auto job = std::make_shared<std::move_only_function<void()>>(
        [slot, f = std::move(f)]() mutable { slot->emplace(f()); });
    return detail::take_blocking_result<R>(std::move(job), std::move(slot));
  }
}

}  // namespace ax
