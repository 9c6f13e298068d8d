// A runtime for tests whose code under test runs in the background (a
// server, a timer) while the test itself blocks: an io_context run by its
// own threads until the object is dropped, and `run` to wait for one
// coroutine on it (a bounded wait).
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/blocking.hpp"
#include "common/blocking_jobs.hpp"
#include "common/event_loop_thread.hpp"

namespace ax::test {

class IoThreads {
 public:
  explicit IoThreads(int threads = 2) : work_(io_->get_executor()) {
    for (int i = 0; i < threads; ++i)
      threads_.emplace_back([this] {
        EventLoopThreadMark loop_thread;
        io_->run();
      });
  }
  // The loop goes only once no blocking job is left that would post its
  // result into it; should one outlast the wait, the stopped loop is left
  // behind rather than posted into after it was gone.
  ~IoThreads() {
    work_.reset();
    io_->stop();
    for (auto& t : threads_) t.join();
    if (!wait_for_blocking_jobs(std::chrono::seconds(30))) (void)io_.release();
  }
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  boost::asio::any_io_executor executor() { return io_->get_executor(); }

  // Starts the coroutine; its result comes through the future.
  template <class T>
  std::future<T> start(Task<T> task) {
    return boost::asio::co_spawn(*io_, std::move(task), boost::asio::use_future);
  }
  // Waits for the coroutine's result, at most `limit`: a coroutine that
  // never ends fails the test with that sentence (thrown) instead of
  // hanging it.
  template <class T>
  T run(Task<T> task, std::chrono::seconds limit = std::chrono::seconds(300)) {
    auto result = start(std::move(task));
    if (result.wait_for(limit) != std::future_status::ready)
      throw std::runtime_error("The awaited operation did not finish within " + std::to_string(limit.count()) + " s.");
    return result.get();
  }

 private:
  std::unique_ptr<boost::asio::io_context> io_ = std::make_unique<boost::asio::io_context>();
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace ax::test
