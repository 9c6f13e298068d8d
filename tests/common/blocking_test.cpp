#include "common/blocking.hpp"

#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace ax
