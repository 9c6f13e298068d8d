/*
 * Serves HTTP requests on a loopback port one connection at a time, until an answer marks the flow
 * as done. Starting binds the listener, reads back its port and spawns the accept loop as a task
 * that shares the acceptor. For each connection the loop reads the head against a timer, parses
 * its target, awaits the handler and writes the answer before it accepts again, so a slow peer or
 * handler holds up the connections behind it.
 */
#include "common/callback_server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include "common/async_signal.hpp"
#include "common/tcp_accept.hpp"
#include "common/text.hpp"

namespace ax {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kReadChunk = 2048;

std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    default: return "Error";
  }
}

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// The head as far as the peer sent it, or nullopt when the time ran out
// first (the socket is closed then).
Task<std::optional<std::string>> read_head(std::shared_ptr<tcp::socket> socket) {
  auto ex = co_await asio::this_coro::executor;
  // Shared with the timer's handler, which may run after this coroutine's locals are gone. It also
  // tells a read ended by the time limit from one ended by the peer.
  auto timed_out = std::make_shared<bool>(false);
  asio::steady_timer timer(ex, kCallbackHeadTime);
  timer.async_wait([socket, timed_out](boost::system::error_code ec) {
    if (ec) return;
    *timed_out = true;
    boost::system::error_code ignored;
    socket->close(ignored);
  });
  std::string head;
  char chunk[kReadChunk];
  // The size is checked before each read, so a head of 16383 bytes still takes one more chunk and
  // can end at 18431 bytes.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() <= kCallbackHeadLimit) {
    boost::system::error_code ec;
    std::size_t n = co_await socket->async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    // Appended before the error is looked at, so bytes received before the end of the stream
    // count. A peer that closes without sending gives an empty head, which goes to the handler as
    // path "/".
    head.append(chunk, n);
    if (ec) break;
  }
  timer.cancel();
  if (*timed_out) co_return std::nullopt;
  co_return head;
}

Task<void> run_callback_server(std::shared_ptr<tcp::acceptor> acceptor, CallbackHandler handler,
                               std::function<void()> on_stop) {
  for (;;) {
    co_await acceptor->async_wait(tcp::acceptor::wait_read, asio::use_awaitable);
    auto socket = std::make_shared<tcp::socket>(co_await asio::this_coro::executor);
    if (auto ec = accept_cloexec(*acceptor, *socket)) {
      // Out of descriptors or the like: wait a moment instead of spinning.
      if (ec != asio::error::would_block) co_await sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    auto head = co_await read_head(socket);
    if (!head) continue;
    CallbackAnswer answer = co_await handler(read_callback_request(*head));
    std::string bytes = callback_answer_bytes(answer);
    boost::system::error_code ec;
    // A failed write is ignored, so a done answer ends the server even when the browser has gone.
    co_await asio::async_write(*socket, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
    socket->shutdown(tcp::socket::shutdown_both, ec);
    socket->close(ec);
    if (answer.done) {
      // The acceptor is still held here, so the port stays bound while the hook runs.
      if (on_stop) on_stop();
      co_return;
    }
  }
}

}  // namespace

CallbackRequest read_callback_request(std::string_view head) {
  const std::string text = decode_utf8_lossy(head);
  std::string_view rest = text;
  std::string_view target = "/";
  // For "GET /cb?code=5 HTTP/1.1" the second pass sets the target to "/cb?code=5", which gives
  // path "/cb" and query text "code=5".
  for (int word = 0; word < 2; ++word) {
    while (!rest.empty() && is_white(rest.front())) rest.remove_prefix(1);
    std::size_t end = 0;
    while (end < rest.size() && !is_white(rest[end])) ++end;
    if (end == 0) break;
    if (word == 1) target = rest.substr(0, end);
    rest.remove_prefix(end);
  }
  CallbackRequest out;
  std::size_t q = target.find('?');
  // Without a "?", q is npos and substr takes the whole target.
  out.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) out.query = parse_query_string(target.substr(q + 1));
  return out;
}

std::string callback_answer_bytes(const CallbackAnswer& answer) {
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n",
      answer.status, reason_phrase(answer.status), answer.page.size());
  out += answer.page;
  return out;
}

Result<CallbackServer> start_callback_server(asio::any_io_executor ex, CallbackHandler handler,
                                             std::function<void()> on_stop) {
  auto acceptor = std::make_shared<tcp::acceptor>(ex);
  boost::system::error_code ec =
      open_cloexec_listener(*acceptor, tcp::endpoint(asio::ip::address_v4::loopback(), 0), false);
  if (ec) return fail("bind_failed", ec.message());
  CallbackServer out;
  out.port = acceptor->local_endpoint(ec).port();
  out.task = spawn_task(std::move(ex), run_callback_server(acceptor, std::move(handler), std::move(on_stop)));
  return out;
}

}  // namespace ax
