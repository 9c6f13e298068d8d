/*
 * Opens the host's IPv4 listener, accepts its connections and builds the URLs that lead to it.
 * bind_and_serve opens the acceptor, records the port, ties the close to the stop signal and then
 * starts accept_loop, which waits, accepts and passes each socket to a coroutine on another
 * executor. The loop and the stop callback share the acceptor and use it on one strand.
 */
#include "server/listener.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.hpp"
#include "common/tcp_accept.hpp"
#include "server/connection_ends.hpp"
#include "server/connection_threads.hpp"
#include "server/host_view.hpp"
#include "server/http_connection.hpp"
#include "server/screen_output.hpp"
#include "server/shared_state.hpp"

namespace ax {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// System-wide descriptor, buffer and memory shortages count along with the process's own
// descriptor limit: accept_loop answers each of them by trying to shed an idle connection.
bool is_out_of_descriptors(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

Task<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<HostView> view,
                       asio::any_io_executor io, std::size_t screen_output_limit) {
  // Made once per loop and shared with every connection, so shedding and the output cap work
  // across all of them. Connections hold their own references and may outlast the loop.
  auto idle = std::make_shared<IdleConnections>();
  auto output = std::make_shared<ScreenOutputCap>(screen_output_limit);
  for (;;) {
    auto [wait_ec] = co_await acceptor->async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
    // A close during the wait aborts it; a close just after the wait completed shows up as an
    // acceptor that is no longer open. Both end the loop.
    if (!acceptor->is_open() || wait_ec == asio::error::operation_aborted) co_return;
    // Each connection lives on the next connection thread.
    tcp::socket socket(next_connection_executor());
    auto ec = wait_ec ? wait_ec : accept_cloexec(*acceptor, socket);
    // The pending connection can vanish between readiness and the accept. That is no failure, so
    // the loop waits again without a log line or a pause.
    if (ec == asio::error::would_block) continue;
    if (ec) {
      // Out of descriptors: an idle connection or socket gives its
      // descriptor to the newcomer (IdleConnections says which), so idle
      // ones never lock everyone out. Else wait a moment instead of
      // spinning.
      log_once("accept-failed", fmt::format("Could not accept a connection: {}", ec.message()));
      bool shed = is_out_of_descriptors(ec) && idle->shed_one();
      // A connection that could not be accepted stays pending and keeps the listener readable, so
      // retrying at once would spin. After a shed 1 ms is enough to try again; otherwise 100 ms
      // holds retries to about ten a second.
      asio::steady_timer pause(io, shed ? std::chrono::milliseconds(1) : std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    // Read before the call, because the order in which arguments are evaluated is unspecified and
    // the socket is moved in one of them.
    auto on = socket.get_executor();
    asio::co_spawn(on, serve_http_connection(std::move(socket), view, idle, output, true), asio::detached);
  }
}

}  // namespace

Task<Result<std::uint16_t>> bind_and_serve(std::shared_ptr<SharedState> state) {
  auto io = co_await asio::this_coro::executor;
  auto view = state->host_view.get();
  if (!view) co_return fail("bind_failed", "the host view is missing");
  // The acceptor lives on a strand: its close (at the stop) never runs
  // beside its accept.
  auto strand = asio::make_strand(io);
  auto acceptor = std::make_shared<tcp::acceptor>(strand);
  auto address = state->settings().insecure_lan ? asio::ip::address_v4::any() : asio::ip::address_v4::loopback();
  tcp::endpoint endpoint(address, state->settings().port);
  // Opened close-on-exec from the start: no child ever holds the port.
  boost::system::error_code ec = open_cloexec_listener(*acceptor, endpoint, true);
  if (ec) co_return fail("bind_failed", ec.message());
  // Read back from the socket, since binding to port 0 lets the system choose the port.
  tcp::endpoint bound = acceptor->local_endpoint(ec);
  if (ec) co_return fail("bind_failed", ec.message());
  state->set_bound_port(bound.port());

  // The callback only posts the close to the strand, whichever thread raises the stop. Its
  // captured pointer keeps the acceptor alive until the close has run.
  state->stop.on_stop([acceptor] {
    asio::post(acceptor->get_executor(), [acceptor] {
      boost::system::error_code ignored;
      acceptor->close(ignored);
    });
  });
  asio::co_spawn(strand, accept_loop(acceptor, std::move(view), io, state->settings().screen_output_limit), asio::detached);
  co_return bound.port();
}

std::string start_url(std::uint16_t port, const std::string& token) {
  return fmt::format("http://127.0.0.1:{}/?t={}", port, token);
}

std::vector<std::string> distinct_lan_addresses(const std::vector<std::string>& addresses) {
  std::vector<std::string> out;
  for (const auto& a : addresses) {
    // Searching at position 0 tests the prefix alone, so an address with "127." further in is
    // kept.
    if (a.rfind("127.", 0) == 0) continue;
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  return out;
}

std::vector<std::string> lan_urls(std::uint16_t port, const std::string& token) {
  std::vector<std::string> addresses;
  ifaddrs* list = nullptr;
  // A failed listing gives no URLs, the same result as a machine with loopback addresses only.
  if (::getifaddrs(&list) != 0) return {};
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An interface may carry no address at all, and the cast below is valid only for AF_INET
    // entries.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) addresses.emplace_back(text);
  }
  ::freeifaddrs(list);
  std::vector<std::string> urls;
  for (const auto& a : distinct_lan_addresses(addresses)) urls.push_back(fmt::format("http://{}:{}/?t={}", a, port, token));
  return urls;
}

}  // namespace ax
