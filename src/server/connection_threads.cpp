#include "server/connection_threads.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "common/env.hpp"
#include "common/event_loop_thread.hpp"
#include "common/log.hpp"
#include "common/numbers.hpp"

namespace ax {

namespace asio = boost::asio;

namespace {

std::optional<unsigned> threads_setting() {
  if (auto n = parse_decimal<unsigned>(read_env("PELORCAST_IO_THREADS").value_or("")); n && *n >= 1 && *n <= 256)
    return *n;
  return std::nullopt;
}

unsigned cores() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace

unsigned io_thread_count() { return threads_setting().value_or(cores()); }

unsigned connection_thread_count() { return threads_setting().value_or(std::max(1u, cores() * 3 / 4)); }

namespace {

class ConnectionThreads {
 public:
  ConnectionThreads() {
    unsigned n = connection_thread_count();
    for (unsigned i = 0; i < n; ++i) {
      // One thread per context: its scheduler needs no locking against
      // others.
      auto io = std::make_unique<asio::io_context>(1);
      guards_.push_back(asio::make_work_guard(*io));
      asio::io_context* context = io.get();
      std::thread([context] {
        EventLoopThreadMark loop_thread;
        for (;;) {
          try {
            context->run();
            return;
          } catch (const std::exception& e) {
            // A connection's failure must not take the others down with it.
            log_error("a connection task failed: {}", e.what());
          }
        }
      }).detach();
      contexts_.push_back(std::move(io));
    }
  }

  asio::any_io_executor next() {
    std::size_t i = next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size();
    return contexts_[i]->get_executor();
  }

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace

asio::any_io_executor next_connection_executor() {
  // Never destroyed: the process ends with connections still on them.
  static ConnectionThreads* threads = new ConnectionThreads();
  return threads->next();
}

}  // namespace ax
