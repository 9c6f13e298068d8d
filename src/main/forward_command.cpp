#include "main/forward_command.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/env.hpp"
#include "common/log.hpp"
#include "common/numbers.hpp"
#include "main/stdin_lines.hpp"
#include "pipe/port_forward.hpp"

namespace ax {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kTokenRefused =
    "ax-host forward: the host did not take the access token in PELORCAST_TOKEN: set it to that host's token.\n";
constexpr std::string_view kUsage =
    "usage: ax-host forward <host-url> <port> [local]   (the host's token in PELORCAST_TOKEN)\n";

void write_stderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// What the command says once when a connection finds no host at `url`.
std::string unreachable_sentence(const std::string& url, const std::string& why, std::uint16_t local) {
  return fmt::format(
      "ax-host forward: the host at {} is not running or not reachable ({}); connections to 127.0.0.1:{} are "
      "closed until it answers.\n",
      url, why, local);
}

// The first of the events that end the command, with its status.
using EndChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, int)>;

}  // namespace

std::string forward_socket_url(std::string_view host_url, std::uint16_t port) {
  std::string base(host_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (auto at = base.find("http"); at != std::string::npos) base.replace(at, 4, "ws");
  return base + "/ws/port/" + std::to_string(port);
}

Task<int> run_forward_command(std::vector<std::string> args) {
  std::optional<std::uint16_t> port = args.size() >= 2 ? parse_decimal<std::uint16_t>(args[1]) : std::nullopt;
  std::optional<std::uint16_t> local = port;
  if (port && args.size() >= 3) local = parse_decimal<std::uint16_t>(args[2]);
  if (!port || !local) {
    write_stderr(kUsage);
    co_return 2;
  }
  std::string token = read_env("PELORCAST_TOKEN").value_or("");
  auto ex = co_await asio::this_coro::executor;
  auto listener = bind_forward_listener(ex, *local);
  if (!listener) {
    write_stderr(fmt::format("ax-host forward: 127.0.0.1:{}: {}\n", *local, listener.error()));
    co_return 1;
  }
  const std::uint16_t bound = listener->local_endpoint().port();
  const std::string url = forward_socket_url(args[0], *port);
  auto unreachable = [url, bound](const std::string& why) { write_stderr(unreachable_sentence(url, why, bound)); };
  auto ended = std::make_shared<EndChannel>(ex, 3);
  asio::co_spawn(ex, run_cli_forward_listener(std::move(*listener), url, token, std::move(unreachable)),
                 [ended](std::exception_ptr, CliForwardEnd end) {
                   if (end == CliForwardEnd::token_refused) write_stderr(kTokenRefused);
                   ended->try_send(boost::system::error_code{}, 1);
                 });
  // Caught before the port is told: an interrupt right after the line
  // ends the command as any other does. Never destroyed: the signal stays
  // caught until the process ends.
  auto* signals = new asio::signal_set(ex, SIGINT);
  signals->async_wait([ended](const boost::system::error_code& ec, int) {
    if (!ec) ended->try_send(boost::system::error_code{}, 0);
  });
  write_stdout_line("PELORCAST_FORWARD " + std::to_string(bound));
  if (env_flag("PELORCAST_EXIT_WITH_STDIN")) {
    asio::co_spawn(ex, read_stdin_lines(STDIN_FILENO, [](std::string) {}),
                   [ended](std::exception_ptr) { ended->try_send(boost::system::error_code{}, 0); });
  }
  co_return co_await ended->async_receive(asio::use_awaitable);
}

}  // namespace ax
