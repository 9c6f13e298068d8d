#include "pipe/port_forward.hpp"

#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/async_signal.hpp"
#include "common/first_of.hpp"
#include "common/spawned_task.hpp"
#include "common/tcp_accept.hpp"
#include "common/time_text.hpp"
#include "pipe/port_ends.hpp"
#include "pipe/tcp_pipe.hpp"
#include "server/connection_threads.hpp"

namespace ax {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Counts a connection out when its task ends, however it ends.
struct CountedConnection {
  explicit CountedConnection(std::shared_ptr<ForwardCount> c) : count(std::move(c)) {}
  CountedConnection(const CountedConnection&) = delete;
  CountedConnection& operator=(const CountedConnection&) = delete;
  std::shared_ptr<ForwardCount> count;
  ~CountedConnection() {
    if (count) count->remove();
  }
};

// The next connection, on `on` (the listener's own executor when none), or
// the failure that ends the listener.
Task<std::expected<tcp::socket, boost::system::error_code>> accept_next(
    tcp::acceptor& listener, std::optional<asio::any_io_executor> on = std::nullopt) {
  for (;;) {
    auto [wait_ec] = co_await listener.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (wait_ec) co_return std::unexpected(wait_ec);
    tcp::socket socket(on ? *on : listener.get_executor());
    auto ec = accept_cloexec(listener, socket);
    if (ec == asio::error::would_block) continue;
    if (ec) co_return std::unexpected(ec);
    co_return socket;
  }
}

// accept_next, as a result a race can hold (it starts empty).
Task<std::optional<std::expected<tcp::socket, boost::system::error_code>>> accept_or_none(
    tcp::acceptor& listener, asio::any_io_executor on) {
  co_return co_await accept_next(listener, std::move(on));
}

// Opens the connection's socket within kForwardOpenLimit and pipes the
// connection to it; a socket that does not open closes the connection.
Task<void> carry_connection(tcp::socket connection, Task<OpenedPair> opening) {
  boost::system::error_code ignored;
  connection.set_option(tcp::no_delay(true), ignored);
  auto raced = co_await first_of(std::move(opening), sleep_for(kForwardOpenLimit));
  if (raced.index() != 0 || !std::get<0>(raced)) co_return;
  remote_kit::OpenedSocket pair = std::move(*std::get<0>(raced));
  co_await pipe_tcp_to_websocket(std::move(connection), std::move(pair.sender), std::move(pair.incoming));
}

// How the host answers a socket opened with a token it does not take.
constexpr std::string_view kTokenRefused = "Unexpected server response: 401";

// What the command line's connections learn of the host, shared by them.
struct CliForwardHost {
  explicit CliForwardHost(CliForwardUnreachable say) : say_unreachable(std::move(say)) {}
  Watch<bool> refused{false};      // it refused the token
  Watch<bool> unreachable{false};  // said so, and no socket opened since
  CliForwardUnreachable say_unreachable;

  void not_opened(const std::string& why) {
    if (why == kTokenRefused) refused.set(true);
    else if (unreachable.set_if([](bool said) { return !said; }, true) && say_unreachable) say_unreachable(why);
  }
};

// The command line's socket is read and written straight: nothing else
// shares it, so no queue stands between the connection and the socket.
Task<void> forward_cli_connection(tcp::socket connection, std::string url, std::string token,
                                  std::shared_ptr<CliForwardHost> host) {
  boost::system::error_code ignored;
  connection.set_option(tcp::no_delay(true), ignored);
  remote_kit::HeaderPairs headers{{"Authorization", "Bearer " + token}};
  auto raced = co_await first_of(remote_kit::connect_byte_socket(with_port_ends(std::move(url)), std::move(headers)),
                                 sleep_for(kForwardOpenLimit));
  if (raced.index() != 0) {
    host->not_opened(fmt::format("no answer within {} s", kForwardOpenLimit.count()));
    co_return;
  }
  auto& opened = std::get<0>(raced);
  if (!opened) {
    host->not_opened(opened.error());
    co_return;
  }
  host->unreachable.set(false);
  co_await pipe_tcp_to_byte_socket(std::move(connection), std::move(*opened));
}

}  // namespace

PortForward::PortForward(ForwardTarget target, std::uint16_t port, std::uint16_t local, std::int64_t since,
                         std::shared_ptr<ForwardConnector> connector)
    : target_(std::move(target)), port_(port), local_(local), since_(since), connector_(std::move(connector)) {}

PortForward::~PortForward() { stop(); }

void PortForward::stop() {
  std::shared_ptr<SpawnedTask> listener;
  std::vector<std::shared_ptr<SpawnedTask>> running;
  {
    std::lock_guard lock(tasks_mu_);
    stopped_ = true;
    listener = std::move(listener_);
    running.swap(running_);
  }
  if (listener) listener->abort();
  for (auto& task : running) task->abort();
}

Task<bool> PortForward::wait_closed(std::chrono::milliseconds limit) const {
  auto closed = closed_;
  co_return co_await closed->wait_until([](bool c) { return c; }, limit);
}

bool PortForward::listening() const {
  std::lock_guard lock(tasks_mu_);
  return listener_ && !listener_->ended();
}

void PortForward::set_listener(std::shared_ptr<SpawnedTask> task) {
  {
    std::lock_guard lock(tasks_mu_);
    if (!stopped_) {
      listener_ = std::move(task);
      return;
    }
  }
  task->abort();
}

void PortForward::add_connection(std::shared_ptr<SpawnedTask> task) {
  {
    std::lock_guard lock(tasks_mu_);
    if (!stopped_) {
      std::erase_if(running_, [](const std::shared_ptr<SpawnedTask>& t) { return t->ended(); });
      running_.push_back(std::move(task));
      return;
    }
  }
  task->abort();
}

Json forward_json(const PortForward& forward) {
  Json out = Json::object();
  out["host"] = forward.target().host;
  out["machine"] = forward.target().machine ? Json(*forward.target().machine) : Json(nullptr);
  out["port"] = forward.port();
  out["local"] = forward.local();
  out["connections"] = forward.connections();
  out["since"] = forward.since();
  return out;
}

std::expected<tcp::acceptor, std::string> bind_forward_listener(asio::any_io_executor ex, std::uint16_t port) {
  tcp::acceptor acceptor(ex);
  auto ec = open_cloexec_listener(acceptor, tcp::endpoint(asio::ip::address_v4::loopback(), port), false);
  if (ec) return std::unexpected(ec.message());
  acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(ec.message());
  return acceptor;
}

std::expected<std::shared_ptr<PortForward>, std::string> start_port_forward(
    asio::any_io_executor ex, ForwardTarget target, std::uint16_t port, std::uint16_t local,
    std::shared_ptr<ForwardConnector> connector) {
  auto listener = bind_forward_listener(ex, local);
  if (!listener) return std::unexpected(listener.error());
  std::uint16_t bound = listener->local_endpoint().port();
  auto forward = std::make_shared<PortForward>(std::move(target), port, bound, now_ms(), std::move(connector));
  forward->set_listener(spawn_task(ex, run_forward_listener(std::move(*listener), forward)));
  return forward;
}

namespace {

// Closes the listening socket however the listener ends (an abort unwinds
// through it), before the frame goes, and says so to whoever waits.
struct ListenerClosing {
  tcp::acceptor& listener;
  std::shared_ptr<Watch<bool>> closed;
  ~ListenerClosing() {
    boost::system::error_code ec;
    listener.close(ec);
    closed->set(true);
  }
};

}  // namespace

Task<void> run_forward_listener(tcp::acceptor listener, std::shared_ptr<PortForward> forward) {
  ListenerClosing closing{listener, forward->closed()};
  // The connections' tasks hold the forward only weakly: its owner ends it.
  std::weak_ptr<PortForward> weak = forward;
  auto count = forward->count();
  auto connector = forward->connector();
  ForwardTarget target = forward->target();
  std::uint16_t port = forward->port();
  auto ex = listener.get_executor();
  forward.reset();
  for (;;) {
    auto accepted = co_await accept_next(listener);
    if (!accepted) break;
    count->add();
    auto task = spawn_task(ex, forward_connection(std::move(*accepted), target, port, connector, count));
    if (auto owner = weak.lock()) owner->add_connection(std::move(task));
  }
}

Task<void> forward_connection(tcp::socket connection, ForwardTarget target, std::uint16_t port,
                              std::shared_ptr<ForwardConnector> connector, std::shared_ptr<ForwardCount> count) {
  CountedConnection counted(std::move(count));
  std::string path = with_port_ends("/ws/port/" + std::to_string(port));
  co_await carry_connection(std::move(connection), connector->open(target, std::move(path)));
}

Task<CliForwardEnd> run_cli_forward_listener(tcp::acceptor listener, std::string url, std::string token,
                                             CliForwardUnreachable unreachable) {
  auto host = std::make_shared<CliForwardHost>(std::move(unreachable));
  for (;;) {
    // Each connection and its socket on a thread of their own (a
    // connection thread): a piece passes through without a hop to another
    // thread.
    auto next = co_await first_of(accept_or_none(listener, next_connection_executor()),
                                  host->refused.wait_until([](bool r) { return r; }));
    if (next.index() == 1) co_return CliForwardEnd::token_refused;
    auto& accepted = *std::get<0>(next);
    if (!accepted) co_return CliForwardEnd::accept_failed;
    auto on = accepted->get_executor();
    spawn_task(on, forward_cli_connection(std::move(*accepted), url, token, host));
  }
}

}  // namespace ax
