/*
 * Does the waiting part of the machine test: a name look-up, a TCP connection with its greeting,
 * and an ssh child process. Each public coroutine passes its arguments by value to a private one
 * that runs through on_own_strand. There the work is raced with `||` against the test's cancel
 * flag, and for the network also against a deadline; the index of the winner says how the wait
 * ended. Failures come back as values, not exceptions.
 */
#include "machine_test/net_steps.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/first_of.hpp"
#include "common/text.hpp"
#include "machine_test/probe_readers.hpp"
#include "machines/ssh_command.hpp"

namespace ax {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;

namespace {

constexpr std::chrono::seconds kLookUpLimit{6};
constexpr std::chrono::seconds kConnectLimit{8};
// Starts only once the connection stands, so connect_serially can take up to 8 + 3 = 11 s.
constexpr std::chrono::seconds kGreetingLimit{3};

std::int64_t ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

NetFailure cancelled() { return NetFailure{"", "cancelled"}; }

// redirect_error puts the timer's abort into ec, where it is ignored, so losing a race does not
// throw.
Task<void> sleep_until(std::chrono::steady_clock::time_point when) {
  asio::steady_timer timer(co_await asio::this_coro::executor, when);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

Task<std::expected<LookedUp, NetFailure>> look_up_serially(std::string host, std::shared_ptr<MachineTest> test) {
  const auto start = std::chrono::steady_clock::now();
  tcp::resolver resolver(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  // `||` takes the first branch that ends without an exception. With redirect_error a failed
  // look-up counts as finished and ends the race at once; if it threw, the race would go on until
  // the timer or the cancel. The losers are cancelled and awaited before this line returns, so
  // they never outlive the locals they use.
  auto raced = co_await (resolver.async_resolve(host, "0", asio::redirect_error(asio::use_awaitable, ec)) ||
                         sleep_until(start + kLookUpLimit) || test->wait_for_cancel());
  // The index follows the operand order: 0 the work, 1 the deadline, 2 the cancel. ec means
  // something only for index 0, so it is read last.
  if (raced.index() == 1) co_return std::unexpected(NetFailure{"ETIMEOUT", "DNS timed out"});
  if (raced.index() == 2) co_return std::unexpected(cancelled());
  if (ec) co_return std::unexpected(NetFailure{"ENOTFOUND", ec.message()});
  const auto& results = std::get<0>(raced);
  if (results.empty()) co_return std::unexpected(NetFailure{"ENOTFOUND", "getaddrinfo ENOTFOUND " + host});
  // Only the first address is used. The service "0" in the query is there because the resolver
  // takes one; the port is not read from the result.
  co_return LookedUp{results.begin()->endpoint().address().to_string(), ms_since(start)};
}

// Reads until a line feed, more than 200 bytes, the end or the deadline.
Task<void> read_greeting(tcp::socket& socket, std::string& buffer) {
  char piece[256];
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await socket.async_read_some(asio::buffer(piece), asio::redirect_error(asio::use_awaitable, ec));
    // Appended before ec is looked at, so bytes that came before the end are kept. The size is
    // checked after a whole piece, so the buffer can reach 200 + 256 = 456 bytes.
    buffer.append(piece, n);
    if (ec || buffer.find('\n') != std::string::npos || buffer.size() > 200) co_return;
  }
}

Task<std::expected<Connected, NetFailure>> connect_serially(std::string address, std::uint16_t port,
                                                            std::shared_ptr<MachineTest> test) {
  const auto start = std::chrono::steady_clock::now();
  boost::system::error_code parse_error;
  auto ip = asio::ip::make_address(address, parse_error);
  // Takes address text such as look_up_serially returns; a host name fails here and is not
  // resolved.
  if (parse_error) co_return std::unexpected(NetFailure{"EINVAL", "not an address: " + address});
  tcp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  auto raced = co_await (socket.async_connect(tcp::endpoint(ip, port), asio::redirect_error(asio::use_awaitable, ec)) ||
                         sleep_until(start + kConnectLimit) || test->wait_for_cancel());
  if (raced.index() == 1) co_return std::unexpected(NetFailure{"ETIMEDOUT", "connect timed out"});
  if (raced.index() == 2) co_return std::unexpected(cancelled());
  // The number is wrapped again in the standard system category because io_error_name takes a
  // std::error_code, not Boost's.
  if (ec) co_return std::unexpected(NetFailure{io_error_name(std::error_code(ec.value(), std::system_category())), ec.message()});
  Connected out;
  // Taken before the greeting is read, so a slow greeting does not lengthen the connect time.
  out.ms = ms_since(start);
  std::string buffer;
  // The buffer lives outside read_greeting, so what arrived before the deadline survives it. The
  // deadline (index 1) is no failure: a silent server still gives Connected, with an empty
  // greeting.
  auto read = co_await (read_greeting(socket, buffer) || sleep_until(std::chrono::steady_clock::now() + kGreetingLimit) ||
                        test->wait_for_cancel());
  if (read.index() == 2) co_return std::unexpected(cancelled());
  out.greeting = greeting_line(buffer);
  co_return out;
}

Task<TestSshRun> run_ssh_serially(std::vector<std::string> args, std::chrono::milliseconds limit,
                                  std::shared_ptr<MachineTest> test) {
  ChildCommand command{ssh_program(), std::move(args)};
  SshRunOptions options;
  // The time limit goes to the ssh runner and comes back as timed_out, so only the cancel is raced
  // below.
  options.time_limit = limit;
  options.out_kept = kKeptOutputBytes;
  options.err_kept = kKeptOutputBytes;
  TestSshRun out;
  auto raced = co_await (run_ssh_program(std::move(command), std::move(options)) || test->wait_for_cancel());
  if (raced.index() == 1) {
    out.cancelled = true;
    co_return out;
  }
  SshRunOutcome& run = std::get<0>(raced);
  if (run.start_error) {
    // The short errno name is preferred, e.g. "ENOENT" for a missing program. Without an errno, or
    // with one io_error_name does not know, the runner's own text is used.
    std::string name = run.start_errno != 0 ? io_error_name(std::error_code(run.start_errno, std::system_category())) : "";
    out.start_failure = name.empty() ? *run.start_error : name;
    co_return out;
  }
  out.out = std::move(run.out);
  out.err = std::move(run.err_tail);
  keep_output_tail(out.out);
  keep_output_tail(out.err);
  out.exit_code = run.exit_code;
  out.timed_out = run.timed_out;
  co_return out;
}

}  // namespace

std::string greeting_line(std::string_view bytes) {
  std::string_view first = bytes.substr(0, bytes.find('\n'));
  while (first.ends_with('\r')) first.remove_suffix(1);
  std::string out;
  std::size_t chars = 0;
  for (char c : first) {
    if (chars++ == 120) break;
    // Each byte becomes one character, so 0xE9 is written as two UTF-8 bytes and the result is
    // valid UTF-8 whatever the server sent. The cast keeps bytes above 0x7F from turning negative
    // where char is signed.
    append_utf8(out, static_cast<unsigned char>(c));
  }
  return out;
}

Task<std::expected<LookedUp, NetFailure>> look_up_for_test(std::string host, std::shared_ptr<MachineTest> test) {
  co_return co_await on_own_strand(look_up_serially(std::move(host), std::move(test)));
}

Task<std::expected<Connected, NetFailure>> connect_for_test(std::string address, std::uint16_t port,
                                                            std::shared_ptr<MachineTest> test) {
  co_return co_await on_own_strand(connect_serially(std::move(address), port, std::move(test)));
}

Task<TestSshRun> run_ssh_for_test(std::vector<std::string> args, std::chrono::milliseconds limit,
                                  std::shared_ptr<MachineTest> test) {
  co_return co_await on_own_strand(run_ssh_serially(std::move(args), limit, std::move(test)));
}

}  // namespace ax
