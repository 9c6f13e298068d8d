#include "server/http_connection.hpp"

#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/log.hpp"
#include "server/answer_writer.hpp"
#include "server/answers.hpp"
#include "server/connection_ends.hpp"
#include "server/drained_read.hpp"
#include "server/front_door.hpp"
#include "server/request_reader.hpp"
#include "server/screen_output.hpp"
#include "server/websocket_adapter.hpp"

namespace ax {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

bool is_quiet_end(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == beast::error::timeout || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
         ec == http::error::partial_message;
}

Task<void> serve_requests(tcp::socket& socket, std::shared_ptr<HostView> host, std::string peer,
                          std::shared_ptr<IdleConnections> idle, std::shared_ptr<ScreenOutputCap> output) {
  beast::flat_buffer buffer;
  std::string head_room;
  ConnectionDeadline deadline(socket);
  AnswerWire wire{socket, deadline, head_room};
  // A small answer is written at once where the socket has room for it.
  beast::error_code set_ec;
  socket.non_blocking(true, set_ec);
  // The reads of request heads learn when they emptied the socket.
  note_drained_reads(socket);
  // Each request's head is read over the last one's.
  IncomingRequest request;
  bool trusted = false;
  int untrusted_requests = 0;
  auto idle_member = std::make_shared<IdleMembership>(std::move(idle), peer, socket);
  while (true) {
    RequestReader parser(request);
    parser.header_limit(kRequestHeadLimit);
    parser.body_limit(boost::none);  // the front door sets the limit per path
    deadline.expires_after(trusted ? kIdleTimeout : kUntrustedHeadTimeout);
    beast::error_code ec;
    std::size_t head_bytes = 0;
    {
      IdleMembership::Wait waiting(*idle_member, IdleMembership::For::head);
      head_bytes = co_await read_request_head(socket, buffer, parser, ec);
    }
    deadline.expires_never();
    if (ec) {
      if (!is_quiet_end(ec)) co_await refuse_unparsed(wire, ec);
      co_return;
    }
    if (has_unknown_transfer_coding(request)) {
      bool keep_alive = false;
      co_await write_answer(wire,
                            send_json_error(501, "not_implemented",
                                            "The request's body comes in a transfer coding this host does not know."),
                            request, keep_alive);
      socket.shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
    SocketBody body(socket, deadline, buffer, parser, *idle_member, head_bytes);
    bool carried_token = false;
    // A request answered without waiting (the host summary, a guard's
    // refusal) makes no task of its own.
    FrontDoorStart start = start_request(*host, peer, request, body, &carried_token);
    if (auto* road = std::get_if<Task<FrontDoorOutcome>>(&start)) {
      Task<FrontDoorOutcome> waiting = std::move(*road);
      start = co_await std::move(waiting);
    }
    FrontDoorOutcome& outcome = std::get<FrontDoorOutcome>(start);
    if (carried_token) trusted = true;
    else ++untrusted_requests;
    if (auto* upgrade = std::get_if<SocketUpgrade>(&outcome)) {
      deadline.release();
      // Blocking again for the WebSocket, as it was made.
      socket.non_blocking(false, set_ec);
      co_await serve_websocket(std::move(socket), request, std::move(*upgrade), std::move(output),
                               std::move(idle_member));
      co_return;
    }
    // Once the host stops, the connection ends after this answer, and the
    // answer says so. One that went out kept alive before the stop keeps
    // it open as it said: the request the peer sends next on it is
    // answered (the stop's refusal), where a close would leave it none.
    bool keep_alive = parser.keep_alive() && body.consumed() && (trusted || untrusted_requests < kUntrustedRequests) &&
                      !host->stop_requested();
    HttpAnswer& answer = std::get<HttpAnswer>(outcome);
    if (body.head_too_large()) answer = head_too_large_answer();
    if (!co_await write_answer(wire, std::move(answer), request, keep_alive, output.get())) co_return;
    if (!keep_alive) {
      socket.shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
  }
}

}  // namespace

Task<void> serve_http_connection(tcp::socket socket, std::shared_ptr<HostView> host,
                                 std::shared_ptr<IdleConnections> idle, std::shared_ptr<ScreenOutputCap> output,
                                 bool own_thread) {
  try {
    beast::error_code ec;
    auto remote = socket.remote_endpoint(ec);
    std::string peer = ec ? std::string() : remote.address().to_string();
    if (own_thread) {
      co_await serve_requests(socket, std::move(host), std::move(peer), std::move(idle), std::move(output));
      co_return;
    }
    // A strand of its own, so a socket's reader and writer never run at once.
    auto strand = asio::make_strand(socket.get_executor());
    auto protocol = remote.protocol();
    tcp::socket on_strand(strand, ec ? tcp::v4() : protocol, socket.release());
    co_await asio::co_spawn(strand, serve_requests(on_strand, std::move(host), std::move(peer), std::move(idle), std::move(output)), asio::use_awaitable);
  } catch (const std::exception& e) {
    log_once("http_connection", std::string("a connection failed: ") + e.what());
  }
}

}  // namespace ax
