#include "common/command.hpp"

#include <csignal>
#include <cstdint>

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

Task<Collected> collect(AsyncChild& child, std::size_t limit) {
  auto [out, err, status] =
      co_await (read_to_end(*child.out, limit) && read_to_end(*child.err, limit) && child.wait_exit());
  co_return Collected{std::move(out), std::move(err), status};
}

// One stream's text; a stream that filled its limit loses a character the
// limit cut in two (so it ends in what was printed, not a replacement).
std::string stream_text(std::string bytes, std::size_t limit, bool& cut) {
  cut = bytes.size() >= limit;
  if (cut) {
    std::size_t keep = bytes.size();
    std::size_t back = 0;
    while (back < 3 && back < keep && (static_cast<unsigned char>(bytes[keep - 1 - back]) & 0xC0) == 0x80) ++back;
    if (back < keep) {
      unsigned char lead = static_cast<unsigned char>(bytes[keep - 1 - back]);
      std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
      if (lead >= 0xC0 && need > back + 1) bytes.resize(keep - 1 - back);
    }
  }
  return decode_utf8_lossy(bytes);
}

void take_streams(CommandOutput& result, Collected& got, std::size_t limit) {
  result.stdout = stream_text(std::move(got.out), limit, result.stdout_cut);
  result.stderr = stream_text(std::move(got.err), limit, result.stderr_cut);
  result.code = got.status.code;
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

  const std::size_t limit = options.capture_limit.value_or(SIZE_MAX);
  CommandOutput result;
  try {
    if (options.time_limit && *options.time_limit < std::chrono::hours(24 * 365 * 100)) {
      asio::steady_timer timer(ex);
      timer.expires_after(*options.time_limit);
      auto raced = co_await first_of(collect(child, limit), timer.async_wait(asio::use_awaitable));
      if (raced.index() == 1) {
        // Our pipes were still open, so the group still has members (its id
        // cannot have been reused): end all of them, the leader reaped or not.
        signal_group(child.pid(), SIGKILL);
        result.timed_out = true;
        co_return result;
      }
      take_streams(result, std::get<0>(raced), limit);
    } else {
      Collected got = co_await collect(child, limit);
      take_streams(result, got, limit);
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
