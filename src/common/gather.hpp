// Running several coroutines at once and waiting for all of them.
//
// `gather(tasks)` starts every task on the awaiting coroutine's executor
// and completes with their results in the tasks' order once all have
// ended. A task must not throw (its exception is dropped and its result
// left default-constructed).
//
// Thread safety: the tasks may finish on any thread of the executor.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/async_signal.hpp"

namespace ax {

// Runs every task at once and waits for all of them.
template <class T>
Task<std::vector<T>> gather(std::vector<Task<T>> tasks) {
  auto ex = co_await boost::asio::this_coro::executor;
  struct Shared {
    explicit Shared(boost::asio::any_io_executor ex, std::size_t n) : results(n), left(n), bell(ex) {}
    std::mutex mutex;
    std::vector<T> results;
    std::size_t left;
    Doorbell bell;
  };
  auto shared = std::make_shared<Shared>(ex, tasks.size());
  if (tasks.empty()) co_return std::vector<T>{};
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    boost::asio::co_spawn(ex, std::move(tasks[i]), [shared, i](std::exception_ptr, T value) {
      bool last;
      {
        std::lock_guard lock(shared->mutex);
        shared->results[i] = std::move(value);
        last = --shared->left == 0;
      }
      if (last) shared->bell.ring();
    });
  }
  co_await shared->bell.wait();
  std::lock_guard lock(shared->mutex);
  co_return std::move(shared->results);
}

}  // namespace ax
