#include "server/connection_threads.hpp"

#if defined(__linux__)
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <latch>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "common/env.hpp"
#include "common/event_loop_thread.hpp"
#include "common/log.hpp"

namespace ax {

namespace asio = boost::asio;

namespace {

// Out of range it counts as unset: the host's start refuses it before.
std::optional<unsigned> threads_setting() {
  if (auto n = read_number_setting(kIoThreadsSetting).value_or(std::nullopt)) return static_cast<unsigned>(*n);
  return std::nullopt;
}

unsigned cores() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace

unsigned io_thread_count() { return threads_setting().value_or(cores()); }

// Two for every five cores. Measured on 15 cores with bench/http/sizing.sh
// (keep-alive GET /api/host under wrk's 4 threads, 64 and 256 connections,
// the machine quiet and with 7 busy processes beside it): 6 threads answered
// 585-596k requests/s at p99 0.14-0.54 ms quiet and 403-443k busy, against
// 399-476k (p99 up to 0.69 ms, one turn's p99 6.2 times nginx's) and 261-294k
// with 11 (three for every four cores), 489-514k with 8 and 376-385k with 4.
// Each connection thread is busy for a short while per request and then
// waits; with more threads than that, the client's threads and the host's
// take turns on the cores and every turn waits out someone's slice. The
// screens' fan-out (bench_stream) follows at the same rate with 6 as with 11
// at 1 and 10 screens; a flood to 100 screens at once runs at 0.78-0.89 of
// 11 threads' frames a second, a load one person's screens do not make.
// Measured again with the client no longer the limit (wrk on 8 threads,
// nobody pinned): 6, 8, 10 and 12 threads each took 9.2-10.9 us of the
// host's CPU a request, at rates that followed the machine's load rather
// than the count, and the mirror bench was 9-12 % slower at 12, so the
// count stays. Measured once more with a request's own cost cut to about
// 8 us (6, 8, 10, 12 and 15 threads): the rates still followed the
// machine's load, the host's CPU a request rose with the count at 64
// connections (8.3 us at 6 and 8 threads, 11.0 at 15), and the fan-out to
// 100 screens ran alike at every count.
// At least two, so that on a small machine one long answer being written
// (a large session list) never holds every other connection back.
unsigned connection_thread_count() { return threads_setting().value_or(std::max(2u, cores() * 2 / 5)); }

namespace {

// A connection thread runs a request in some tens of microseconds and then
// waits for the next. With the scheduler's default slice (about 3 ms) a
// thread woken behind a busy task (the client's own threads, a build) waits
// out that task's slice, and every connection on it with it. Asking for a
// short slice lets the woken thread run first and keeps such waits to about
// this long. Kernels without custom slices ignore the request.
constexpr std::uint64_t kConnectionSliceNs = 100'000;

#if defined(__linux__)
// The kernel's `struct sched_attr` (its first version and size): glibc has
// no declaration of it, and the kernel's header clashes with <sched.h>.
struct SchedAttr {
  std::uint32_t size;
  std::uint32_t sched_policy;
  std::uint64_t sched_flags;
  std::int32_t sched_nice;
  std::uint32_t sched_priority;
  std::uint64_t sched_runtime;
  std::uint64_t sched_deadline;
  std::uint64_t sched_period;
};
#endif

void ask_for_short_slices() {
#if defined(__linux__)
  SchedAttr attr{};
  if (::syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) != 0) return;
  // Only the time-sharing policies have slices; the thread's nice value and
  // policy are kept as they are.
  if (attr.sched_policy != SCHED_OTHER && attr.sched_policy != SCHED_BATCH) return;
  attr.size = sizeof attr;
  attr.sched_flags = 0;
  attr.sched_runtime = kConnectionSliceNs;
  (void)::syscall(SYS_sched_setattr, 0, &attr, 0);
#endif
}

class ConnectionThreads {
 public:
  ConnectionThreads() {
    unsigned n = connection_thread_count();
    // Every thread is on its slice before the first connection is handed out.
    auto started = std::make_shared<std::latch>(n);
    for (unsigned i = 0; i < n; ++i) {
      // One thread per context: its scheduler needs no locking against
      // others.
      auto io = std::make_unique<asio::io_context>(1);
      guards_.push_back(asio::make_work_guard(*io));
      asio::io_context* context = io.get();
      std::thread([context, started] {
        EventLoopThreadMark loop_thread;
        ask_for_short_slices();
        started->count_down();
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
    started->wait();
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
