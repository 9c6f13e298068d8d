/*
 * Drives one WebSocket connection to a loopback port from the test's own thread. Writes block
 * until done, while reads are asynchronous and advance only while a caller waits in `read`, which
 * is what gives them a time limit. A read that times out stays pending in `Parts` and is picked up
 * by the next call, so no message is lost to a short limit. Raw frames can also be put on the TCP
 * socket past the WebSocket layer, to send many at once.
 */
#include "support/screen_socket.hpp"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "support/test_support.hpp"

namespace ax::test {

namespace beast = boost::beast;
using tcp = boost::asio::ip::tcp;

// `io` comes before `ws` so that it is destroyed after the stream using it. `reading` stays true
// from the start of a read until a call sees it finish, across timeouts.
struct ScreenSocket::Parts {
  boost::asio::io_context io;
  beast::websocket::stream<tcp::socket> ws{io};
  bool reading = false, read_done = false;
  beast::error_code read_error;
  beast::flat_buffer read_buffer;
};

ScreenSocket::ScreenSocket(std::uint16_t port, const std::string& token, const std::string& path, int receive_buffer)
    : parts_(std::make_unique<Parts>()) {
  auto& ws = parts_->ws;
  ws.next_layer().open(tcp::v4());
  // Set between open and connect, since TCP settles its window scaling when connecting.
  if (receive_buffer > 0)
    ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  ws.next_layer().connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
  ws.set_option(beast::websocket::stream_base::decorator([token](beast::websocket::request_type& req) {
    req.set(beast::http::field::authorization, "Bearer " + token);
  }));
  ws.read_message_max(64u << 20);
  ws.handshake("127.0.0.1", path);
}

// A pending read's handler points into `Parts`, so closing the socket cancels it and running `io`
// lets it finish before `Parts` is freed. `parts_` is null after a move.
ScreenSocket::~ScreenSocket() {
  if (!parts_ || !parts_->reading) return;
  beast::error_code ec;
  parts_->ws.next_layer().close(ec);
  parts_->io.restart();
  parts_->io.run();
}

ScreenSocket::ScreenSocket(ScreenSocket&&) noexcept = default;
ScreenSocket& ScreenSocket::operator=(ScreenSocket&&) noexcept = default;

// A timeout or an end comes back as a JSON string, and text that does not parse as null.
Json ScreenSocket::next(std::chrono::seconds limit) {
  std::string got;
  Read r = read(got, limit);
  if (r == Read::timeout) return Json("timeout");
  if (r == Read::closed) return Json("closed " + std::to_string(close_code()));
  auto v = parse_lenient(got);
  return v ? *v : Json(nullptr);
}

std::string ScreenSocket::next_bytes(std::chrono::seconds limit) {
  std::string got;
  Read r = read(got, limit);
  if (r == Read::timeout) return "timeout";
  if (r == Read::closed) return "closed " + std::to_string(close_code()) + " " + close_reason();
  return got;
}

std::optional<std::string> ScreenSocket::read_message() {
  std::string got;
  if (read(got, std::chrono::hours(24)) != Read::message) return std::nullopt;
  return got;
}

bool ScreenSocket::last_was_binary() const { return !parts_->ws.got_text(); }

Json ScreenSocket::next_of(std::string_view kind) {
  for (int i = 0; i < 50; ++i) {
    Json m = next();
    // A string here is normally a timeout or an end, so waiting further would be pointless.
    if (m.is_string()) return m;
    if (m.value("t", "") == kind) return m;
  }
  return nullptr;
}

void ScreenSocket::send(std::string_view text) {
  parts_->ws.text(true);
  parts_->ws.write(boost::asio::buffer(text));
}

void ScreenSocket::send_binary(std::string_view bytes) {
  parts_->ws.binary(true);
  parts_->ws.write(boost::asio::buffer(bytes));
}

void ScreenSocket::send_frame(bool binary, bool fin, std::string_view bytes) {
  auto& ws = parts_->ws;
  // Without this the stream could split `bytes` over several frames. With `fin` false the message
  // stays open and the next call continues it.
  ws.auto_fragment(false);
  ws.binary(binary);
  ws.write_some(fin, boost::asio::buffer(bytes));
  ws.auto_fragment(true);
}

// Builds one final text frame as a client must send it, masked. The length takes one byte below
// 126, else a marker and 2 or 8 bytes, high byte first: 300 bytes of text give 0xfe, 0x01, 0x2c,
// then the key.
std::string masked_text_frame(std::string_view text) {
  std::string frame = "\x81";
  const std::uint64_t n = text.size();
  if (n < 126) {
    frame += static_cast<char>(0x80 | n);
  } else if (n <= 0xffff) {
    frame += static_cast<char>(0x80 | 126);
    for (int shift = 8; shift >= 0; shift -= 8) frame += static_cast<char>((n >> shift) & 0xff);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((n >> shift) & 0xff);
  }
  const unsigned char key[4] = {0x5a, 0xc3, 0x17, 0xe9};
  frame.append(reinterpret_cast<const char*>(key), 4);
  const std::size_t at = frame.size();
  frame += text;
  for (std::size_t i = 0; i < n; ++i) frame[at + i] = static_cast<char>(frame[at + i] ^ key[i % 4]);
  return frame;
}

void ScreenSocket::send_raw(std::string_view frames) {
  boost::asio::write(parts_->ws.next_layer(), boost::asio::buffer(frames));
}

bool ScreenSocket::sent_all_read() const { return test::sent_all_read(parts_->ws.next_layer().native_handle()); }

bool send_raw_until_read(const std::vector<std::unique_ptr<ScreenSocket>>& screens, std::string_view frames) {
  {
    std::vector<std::thread> senders;
    // One thread for each screen, so a blocked write on one does not hold back the others.
    for (const auto& s : screens) senders.emplace_back([&s, frames] { s->send_raw(frames); });
    for (auto& t : senders) t.join();
  }
  return poll_until([&] {
    return std::all_of(screens.begin(), screens.end(), [](const auto& s) { return s->sent_all_read(); });
  });
}

void ScreenSocket::close(std::uint16_t code, std::string_view reason) {
  beast::websocket::close_reason why(code);
  why.reason.assign(reason.data(), reason.size());
  parts_->ws.close(why);
}

// Stays 0 when the connection ended without a close frame.
std::uint16_t ScreenSocket::close_code() const { return parts_->ws.reason().code; }

std::string ScreenSocket::close_reason() const {
  const auto& reason = parts_->ws.reason().reason;
  return std::string(reason.data(), reason.size());
}

ScreenSocket::Read ScreenSocket::read(std::string& out, std::chrono::seconds limit) {
  Parts& p = *parts_;
  if (!p.reading) {
    p.reading = true;
    p.read_done = false;
    p.read_buffer.clear();
    p.ws.async_read(p.read_buffer, [&p](beast::error_code e, std::size_t) {
      p.read_error = e;
      p.read_done = true;
    });
  }
  // `io` stops once it runs out of work, and would return at once without a restart. With only the
  // read pending, `run_for` returns as soon as that completes.
  p.io.restart();
  p.io.run_for(limit);
  if (!p.read_done) return Read::timeout;
  p.reading = false;
  // Any read error counts as closed, a reset or a message over the size limit included.
  if (p.read_error) return Read::closed;
  out = beast::buffers_to_string(p.read_buffer.data());
  return Read::message;
}

}  // namespace ax::test
