// The pool for blocking work (SQLite, file reading, waiting on children
// without a pidfd). Threads are started on demand up to a cap of 512 and
// leave after a while without work, so an idle host holds few of them.
//
// `run_blocking(f)` runs f on the pool and resumes the awaiting coroutine on
// its own executor with f's result; an exception thrown by f is rethrown in
// the coroutine.
//
// Thread safety: post() and run_blocking() may be called from any thread.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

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

template <class F>
auto run_blocking(F f) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  if constexpr (std::is_void_v<R>) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
        [ex, f = std::move(f)](auto handler) mutable {
          BlockingPool::shared().post([ex, f = std::move(f), handler = std::move(handler)]() mutable {
            std::exception_ptr ep;
            try {
              f();
            } catch (...) {
              ep = std::current_exception();
            }
            asio::post(ex, [handler = std::move(handler), ep]() mutable { std::move(handler)(ep); });
          });
        },
        asio::use_awaitable);
  } else {
    // Shared, so a job that outlives an abandoned coroutine writes nowhere bad.
    auto out = std::make_shared<std::optional<R>>();
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
        [ex, out, f = std::move(f)](auto handler) mutable {
          BlockingPool::shared().post([ex, out, f = std::move(f), handler = std::move(handler)]() mutable {
            std::exception_ptr ep;
            try {
              out->emplace(f());
            } catch (...) {
              ep = std::current_exception();
            }
            asio::post(ex, [handler = std::move(handler), ep]() mutable { std::move(handler)(ep); });
          });
        },
        asio::use_awaitable);
    co_return std::move(**out);
  }
}

}  // namespace ax
