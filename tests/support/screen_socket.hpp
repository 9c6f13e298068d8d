// A screen's WebSocket to the running host for tests: a blocking Beast
// client that sends the access token as a bearer header and whose reads
// give up after a time limit (30 s unless given; the read goes on at the
// next call). Header-only: only the
// tests that open sockets pay for Beast.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "common/json.hpp"

namespace ax::test {

struct ScreenSocket {
  // `receive_buffer`: when not 0, the socket's receive buffer in bytes, set
  // before it connects (a small one makes the host's writes stall soon
  // when this screen stops reading).
  ScreenSocket(std::uint16_t port, const std::string& token, const std::string& path, int receive_buffer = 0)
      : ws(io) {
    namespace beast = boost::beast;
    using tcp = boost::asio::ip::tcp;
    ws.next_layer().open(tcp::v4());
    if (receive_buffer > 0)
      ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    ws.next_layer().connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
    ws.set_option(beast::websocket::stream_base::decorator([token](beast::websocket::request_type& req) {
      req.set(beast::http::field::authorization, "Bearer " + token);
    }));
    ws.read_message_max(64u << 20);
    ws.handshake("127.0.0.1", path);
  }
  // A read still under way ends with the socket.
  ~ScreenSocket() {
    if (!reading_) return;
    boost::beast::error_code ec;
    ws.next_layer().close(ec);
    io.restart();
    io.run();
  }
  ScreenSocket(const ScreenSocket&) = delete;
  ScreenSocket& operator=(const ScreenSocket&) = delete;

  // The next message as JSON; "closed <code>" (a string) at the close,
  // "timeout" when none came within `limit`.
  Json next(std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::string got;
    Read r = read(got, limit);
    if (r == Read::timeout) return Json("timeout");
    if (r == Read::closed) return Json("closed " + std::to_string(ws.reason().code));
    auto v = parse_lenient(got);
    return v ? *v : Json(nullptr);
  }
  // The next message's bytes; "closed <code> <reason>" at the close,
  // "timeout" when none came within `limit`.
  std::string next_bytes(std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::string got;
    Read r = read(got, limit);
    if (r == Read::timeout) return "timeout";
    if (r == Read::closed)
      return "closed " + std::to_string(ws.reason().code) + " " + std::string(ws.reason().reason.c_str());
    return got;
  }
  // Whether the last message read was binary.
  bool last_was_binary() const { return !ws.got_text(); }
  // The next message whose "t" is `kind`, or the close text; null when 50
  // other messages come first.
  Json next_of(std::string_view kind) {
    for (int i = 0; i < 50; ++i) {
      Json m = next();
      if (m.is_string()) return m;
      if (m.value("t", "") == kind) return m;
    }
    return nullptr;
  }
  void send(std::string_view text) {
    ws.text(true);
    ws.write(boost::asio::buffer(text));
  }
  void send_binary(std::string_view bytes) {
    ws.binary(true);
    ws.write(boost::asio::buffer(bytes));
  }

  enum class Read { message, closed, timeout };
  // One message into `out`. The wait is the event loop's own: a socket
  // receive timeout does not end Beast's blocking read. A read that runs
  // out of time stays under way and the next call goes on with it, so a
  // timeout neither loses a message half read nor ends the stream (a
  // cancelled Beast read fails the stream for good: every later read would
  // say "closed").
  Read read(std::string& out, std::chrono::seconds limit) {
    if (!reading_) {
      reading_ = true;
      read_done_ = false;
      read_buffer_.clear();
      ws.async_read(read_buffer_, [this](boost::beast::error_code e, std::size_t) {
        read_error_ = e;
        read_done_ = true;
      });
    }
    io.restart();
    io.run_for(limit);
    if (!read_done_) return Read::timeout;
    reading_ = false;
    if (read_error_) return Read::closed;
    out = boost::beast::buffers_to_string(read_buffer_.data());
    return Read::message;
  }

  boost::asio::io_context io;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws;

 private:
  bool reading_ = false, read_done_ = false;
  boost::beast::error_code read_error_;
  boost::beast::flat_buffer read_buffer_;
};

}  // namespace ax::test
