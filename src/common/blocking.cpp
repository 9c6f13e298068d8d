#include "common/blocking.hpp"
#include "common/blocking_jobs.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>

namespace ax {

struct BlockingPool::State {
  std::mutex mu;
  std::condition_variable cv;
  std::condition_variable drained;
  std::deque<std::move_only_function<void()>> jobs;
  std::size_t max_threads;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool stopping = false;
};

namespace {
constexpr auto kIdleExit = std::chrono::seconds(30);

// The jobs of every pool that are queued or running.
struct JobsInFlight {
  std::mutex mu;
  std::condition_variable done;
  std::size_t count = 0;
};
JobsInFlight& jobs_in_flight() {
  static JobsInFlight* flight = new JobsInFlight;  // never destroyed, like the shared pool
  return *flight;
}

// Counts one job from its posting until it has run or was dropped.
class InFlight {
 public:
  InFlight() {
    std::lock_guard lock(jobs_in_flight().mu);
    ++jobs_in_flight().count;
  }
  ~InFlight() {
    if (!counted_) return;
    JobsInFlight& f = jobs_in_flight();
    std::lock_guard lock(f.mu);
    if (--f.count == 0) f.done.notify_all();
  }
  InFlight(InFlight&& other) noexcept : counted_(std::exchange(other.counted_, false)) {}
  InFlight& operator=(InFlight&&) = delete;

 private:
  bool counted_ = true;
};

// The executor a strand (of strands) runs on, its context's scheduler;
// none for an executor that is no strand.
std::optional<boost::asio::any_io_executor> under_strands(const boost::asio::any_io_executor& ex) {
  namespace asio = boost::asio;
  std::optional<asio::any_io_executor> under;
  for (const asio::any_io_executor* at = &ex;;) {
    if (auto* s = at->target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
    auto* s = at->target<asio::strand<asio::any_io_executor>>();
    if (s == nullptr) return under;
    under = s->get_inner_executor();
    at = &*under;
  }
}

// Shuts its context's gate as the context's teardown begins. Services shut
// down newest first and the scheduler is the context's first, so the gate
// is shut before the scheduler lets anything go.
class GateService : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  explicit GateService(boost::asio::execution_context& ctx)
      : service(ctx), gate_(std::make_shared<ContextGate>()) {}
  std::shared_ptr<ContextGate> gate() const { return gate_; }

 private:
  void shutdown() override { gate_->shut(); }
  std::shared_ptr<ContextGate> gate_;
};

}  // namespace

void ContextGate::hand_over(const boost::asio::any_io_executor& ex, std::move_only_function<void()> f) {
  namespace asio = boost::asio;
  auto scheduler = under_strands(ex);
  if (!scheduler) {
    asio::post(ex, std::move(f));
    return;
  }
  // On to the strand from the context's own thread.
  asio::post(*scheduler, [ex, f = std::move(f)]() mutable { asio::dispatch(ex, std::move(f)); });
}

std::shared_ptr<ContextGate> context_gate(const boost::asio::any_io_executor& ex) {
  return boost::asio::use_service<GateService>(boost::asio::query(ex, boost::asio::execution::context)).gate();
}

bool wait_for_blocking_jobs(std::chrono::milliseconds limit) {
  JobsInFlight& f = jobs_in_flight();
  std::unique_lock lock(f.mu);
  return f.done.wait_for(lock, limit, [&] { return f.count == 0; });
}

BlockingPool::BlockingPool(std::size_t max_threads) : state_(new State) { state_->max_threads = max_threads; }

BlockingPool::~BlockingPool() {
  {
    std::unique_lock lock(state_->mu);
    state_->stopping = true;
    state_->jobs.clear();
    state_->cv.notify_all();
    state_->drained.wait(lock, [&] { return state_->threads == 0; });
  }
  delete state_;
}

void BlockingPool::post(std::move_only_function<void()> job) {
  State* s = state_;
  std::lock_guard lock(s->mu);
  s->jobs.push_back([job = std::move(job), counted = InFlight()]() mutable {
    job();
    job = nullptr;
  });
  if (s->idle > 0 || s->threads >= s->max_threads) {
    s->cv.notify_one();
    return;
  }
  ++s->threads;
  std::thread([s] {
    std::unique_lock lock(s->mu);
    for (;;) {
      if (s->jobs.empty()) {
        ++s->idle;
        bool woke = s->cv.wait_for(lock, kIdleExit, [&] { return s->stopping || !s->jobs.empty(); });
        --s->idle;
        if (!woke || s->stopping) break;
      }
      auto job = std::move(s->jobs.front());
      s->jobs.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
    --s->threads;
    s->drained.notify_all();
  }).detach();
}

BlockingPool& BlockingPool::shared() {
  // Never destroyed: jobs may still run while the process exits.
  static BlockingPool* pool = new BlockingPool(512);
  return *pool;
}

}  // namespace ax
