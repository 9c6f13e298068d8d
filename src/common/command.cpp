#include "common/command.hpp"

#include <csignal>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "common/async_child.hpp"
#include "common/first_of.hpp"
#include "common/text.hpp"

namespace ax {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Writes the whole text, ignores a failed write, then closes the pipe so the
// child sees the end of its input.
Task<void> feed_child_input(asio::posix::stream_descriptor pipe, std::string text) {
  boost::system::error_code ec;
  co_await asio::async_write(pipe, asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
  pipe.close(ec);
}

struct Collected {
  std::string out, err;
  ExitStatus status;
};

Task<Collected> collect(AsyncChild& child) {
  auto [out, err, status] =
      co_await (read_to_end(*child.out) && read_to_end(*child.err) && child.wait_exit());
  co_return Collected{std::move(out), std::move(err), status};
}

}  // namespace

Task<CommandOutput> run_command(std::string program, std::vector<std::string> args, CommandOptions options) {
  auto ex = co_await asio::this_coro::executor;
  SpawnSpec spec{std::move(program), std::move(args), std::move(options.environment), std::move(options.folder),
                 options.input.has_value(), true, true};
  auto spawned = spawn_child(spec);
  if (!spawned) co_return CommandOutput{{}, {}, spawned.error().message, -1, false};
  AsyncChild child(ex, *spawned);

  if (options.input) {
    asio::co_spawn(ex, feed_child_input(std::move(*child.in), std::move(*options.input)), asio::detached);
    child.in.reset();
  }

  CommandOutput result;
  try {
    if (options.time_limit && *options.time_limit < std::chrono::hours(24 * 365 * 100)) {
      asio::steady_timer timer(ex);
      timer.expires_after(*options.time_limit);
      auto raced = co_await first_of(collect(child), timer.async_wait(asio::use_awaitable));
      if (raced.index() == 1) {
        // Our pipes were still open, so the group still has members (its id
        // cannot have been reused): end all of them, the leader reaped or not.
        signal_group(child.pid(), SIGKILL);
        result.timed_out = true;
        co_return result;
      }
      auto& got = std::get<0>(raced);
      result.stdout = decode_utf8_lossy(got.out);
      result.stderr = decode_utf8_lossy(got.err);
      result.code = got.status.code;
    } else {
      Collected got = co_await collect(child);
      result.stdout = decode_utf8_lossy(got.out);
      result.stderr = decode_utf8_lossy(got.err);
      result.code = got.status.code;
    }
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) {  // the caller gave up
      signal_group(child.pid(), SIGKILL);
      throw;
    }
    result = CommandOutput{{}, {}, e.code().message(), -1, false};
  }
  co_return result;
}

}  // namespace ax
