#include "common/blocking.hpp"

#include <atomic>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/blocking_jobs.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

// Jobs that own heap memory of several shapes come back whole: a closure
// destroyed twice or copied bit for bit would crash here.
Task<std::string> owning_jobs(std::string first, std::string second) {
  std::string a = first, b = second;
  std::filesystem::path p = "/some/folder/that/is/long/enough/file.json";
  auto one = [a] { return a; };
  auto two = [a, b] { return a + b; };
  auto three = [p, b] { return p.string() + b; };
  auto four = [n = 1, a] { return a + std::to_string(n); };
  std::string out = co_await run_blocking(std::move(one));
  out += co_await run_blocking(std::move(two));
  out += co_await run_blocking(std::move(three));
  out += co_await run_blocking(std::move(four));
  std::string seen;
  auto five = [&seen, a] { seen = a; };
  co_await run_blocking(std::move(five));
  co_return out + seen;
}

TEST(RunBlocking, JobsOwningMemoryComeBackWhole) {
  std::string a(40, 'a'), b(33, 'b');
  std::string p = "/some/folder/that/is/long/enough/file.json";
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(test::run_task(owning_jobs(a, b)), a + a + b + p + b + a + "1" + a);
  }
}

Task<int> throwing_job() {
  auto job = []() -> int { throw std::runtime_error("no"); };
  co_return co_await run_blocking(std::move(job));
}

TEST(RunBlocking, ExceptionsReachTheCoroutine) {
  EXPECT_THROW(test::run_task(throwing_job()), std::runtime_error);
}

Task<int> many_jobs() {
  int done = 0;
  for (int i = 0; i < 50; ++i) {
    auto job = [] {};
    co_await run_blocking(std::move(job));
    ++done;
  }
  co_return done;
}

// Connections run their requests on a strand, whose executor is counted:
// a wait that released it twice would free the strand under the coroutine.
TEST(RunBlocking, ManyWaitsOnAStrand) {
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  boost::asio::any_io_executor strand = boost::asio::make_strand(io);
  auto done = boost::asio::co_spawn(strand, many_jobs(), boost::asio::use_future);
  EXPECT_EQ(done.get(), 50);
  work.reset();
  io.stop();
  runner.join();
}

// A service made after the blocking pool's gate and before a strand's, so
// that it shuts down between them: it lets the test's job end there and
// waits until the pool is done with it.
class JobEndsAtShutdown : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  explicit JobEndsAtShutdown(boost::asio::execution_context& ctx) : service(ctx) {}
  std::promise<void> release;
  bool* job_ended = nullptr;

 private:
  void shutdown() override {
    release.set_value();
    *job_ended = wait_for_blocking_jobs(std::chrono::seconds(60));
  }
};

// Says which thread destroyed the coroutine frame it stands in.
struct FrameMark {
  std::atomic<std::thread::id>* destroyed_on;
  ~FrameMark() { destroyed_on->store(std::this_thread::get_id()); }
};

Task<void> await_held_job(std::shared_future<void> release, std::promise<void>* started,
                          std::atomic<std::thread::id>* destroyed_on) {
  FrameMark mark{destroyed_on};
  auto job = [release, started] {
    started->set_value();
    release.wait();
  };
  co_await run_blocking(std::move(job));
  ADD_FAILURE() << "the coroutine was resumed while its context was torn down";
}

Task<void> one_job() {
  auto job = [] {};
  co_await run_blocking(std::move(job));
}

// A context whose first act is a blocking job has its gate older than the
// services it uses later, such as a strand's, which shut down before the
// gate does. A job of a strand's coroutine that ends between the two still
// reaches the context (through its scheduler, which shuts down last), and
// the coroutine's frames are destroyed by the context's teardown on its own
// thread, never on the pool thread that ended the job while the context is
// torn down.
TEST(RunBlocking, AJobEndingAsItsStrandShutsDownLeavesItsCoroutineToTheContextsTeardown) {
  std::atomic<std::thread::id> destroyed_on{};
  bool job_ended = false;
  std::promise<void> started;
  {
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    boost::asio::co_spawn(io, one_job(), boost::asio::use_future).get();
    auto& ends = boost::asio::use_service<JobEndsAtShutdown>(io);
    ends.job_ended = &job_ended;
    auto strand = boost::asio::make_strand(io);
    boost::asio::co_spawn(strand, await_held_job(ends.release.get_future().share(), &started, &destroyed_on),
                          boost::asio::detached);
    started.get_future().wait();
    io.stop();
    runner.join();
    // The context goes with the job held; its teardown lets the job end.
  }
  EXPECT_TRUE(job_ended);
  EXPECT_EQ(destroyed_on.load(), std::this_thread::get_id());
}

}  // namespace
}  // namespace ax
