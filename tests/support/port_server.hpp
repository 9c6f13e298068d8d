// A TCP server on one loopback address for the tests and benchmarks of
// port pipes: each connection is echoed (with TCP_NODELAY, so an echo goes
// out at once) until its end, or answered "bye" and closed, or reset after
// its first byte, or sent a flood of `flood_bytes` (flood_byte(i) is byte
// i) and shut for sending, or read to its end and only then answered
// with what it sent, as "<n> bytes: <the first 64 of them>", and closed
// (a server that waits for the whole request, as one that reads to the
// end of its input does), or not read at all until `start_reading` and
// then read to its end, `whole` counting the connections that brought a
// flood's first `flood_bytes` in order. Each connection has a thread of
// its own; `ended` counts the connections whose thread is done with them.
// Its port is held on the other loopback address as well, as a
// `ReservedPort` holds one on both: a port with nobody behind it.
// And the program on the other end: a blocking connection to a local port.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace ax::test {

// A port number held on both loopback addresses without listening, so a
// connection to it on either is refused while this lives: another test's
// server on the other address can never take that port's connections.
class ReservedPort {
 public:
  ReservedPort() {
    for (;;) {
      boost::system::error_code ec;
      v4_.open(boost::asio::ip::tcp::v4());
      v4_.bind(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
      port_ = v4_.local_endpoint().port();
      if (hold(v6_, boost::asio::ip::address_v6::loopback(), port_)) return;
      v4_.close(ec);
    }
  }
  // Holds `port` on the loopback address of the other family than
  // `address`; false when something has it there.
  static bool hold(boost::asio::ip::tcp::socket& s, boost::asio::ip::address address, std::uint16_t port) {
    boost::system::error_code ec;
    s.open(address.is_v4() ? boost::asio::ip::tcp::v4() : boost::asio::ip::tcp::v6(), ec);
    if (!ec) s.bind(boost::asio::ip::tcp::endpoint(address, port), ec);
    if (ec) s.close(ec);
    return s.is_open();
  }
  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>".
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket v4_{io_}, v6_{io_};
  std::uint16_t port_ = 0;
};

class PortServer {
 public:
  enum class Mode { echo, bye, reset, flood, answer_at_end, read_later };
  static char flood_byte(std::size_t i) { return static_cast<char>(i * 13 + i / 4093); }
  // Whether `part` is the flood's bytes from byte `at` on.
  static bool is_flood(std::string_view part, std::size_t at) {
    for (std::size_t i = 0; i < part.size(); ++i)
      if (part[i] != flood_byte(at + i)) return false;
    return true;
  }
  // The port is held on the other loopback address too (not listening),
  // since the host tries 127.0.0.1 before ::1: a listener of another test
  // on the other address at the same port would otherwise take the
  // connections meant for this one.
  PortServer(boost::asio::ip::address address, Mode mode) : acceptor_(io_), mode_(mode) {
    const boost::asio::ip::address other = address.is_v4() ? boost::asio::ip::address(boost::asio::ip::address_v6::loopback())
                                                            : boost::asio::ip::address(boost::asio::ip::address_v4::loopback());
    for (;;) {
      acceptor_ = boost::asio::ip::tcp::acceptor(io_, boost::asio::ip::tcp::endpoint(address, 0));
      port_ = acceptor_.local_endpoint().port();
      if (ReservedPort::hold(other_, other, port_)) break;
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~PortServer() {
    stop_ = true;
    start_reading();
    boost::system::error_code ec;
    boost::asio::io_context wake;
    boost::asio::ip::tcp::socket s(wake);
    s.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  int ended() const { return ended_; }
  // The bytes of the floods every connection has handed to its socket.
  std::size_t flooded() const { return flooded_; }
  std::size_t flood_bytes = 64u << 20;
  // read_later: the connections are read from now on.
  void start_reading() {
    reading_ = true;
    reading_.notify_all();
  }
  int whole() const { return whole_; }

 private:
  // Each connection's thread is joined before the server goes: they end
  // when the host closes its side.
  void serve() {
    std::vector<std::thread> answering;
    while (!stop_) {
      boost::system::error_code ec;
      auto s = std::make_shared<boost::asio::ip::tcp::socket>(io_);
      acceptor_.accept(*s, ec);
      if (ec || stop_) break;
      answering.emplace_back([this, s] {
        answer(*s);
        ++ended_;
      });
    }
    for (auto& t : answering) t.join();
  }
  void answer(boost::asio::ip::tcp::socket& s) {
    boost::system::error_code ec;
    if (mode_ == Mode::reset) {
      // Reset once the screen's first byte came, so the host is reading.
      char first = 0;
      s.read_some(boost::asio::buffer(&first, 1), ec);
      s.set_option(boost::asio::socket_base::linger(true, 0), ec);
      s.close(ec);
      return;
    }
    if (mode_ == Mode::bye) {
      boost::asio::write(s, boost::asio::buffer(std::string("bye")), ec);
      s.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
      return;
    }
    if (mode_ == Mode::answer_at_end) {
      std::string got;
      char buf[65536];
      for (;;) {
        std::size_t n = s.read_some(boost::asio::buffer(buf), ec);
        got.append(buf, n);
        if (ec) break;
      }
      if (ec != boost::asio::error::eof) return;
      boost::asio::write(s, boost::asio::buffer(std::to_string(got.size()) + " bytes: " + got.substr(0, 64)), ec);
      s.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
      return;
    }
    if (mode_ == Mode::read_later) {
      reading_.wait(false);
      std::string buf(64u << 10, '\0');
      std::size_t got = 0;
      bool in_order = true;
      for (;;) {
        const std::size_t n = s.read_some(boost::asio::buffer(buf), ec);
        if (ec) break;
        in_order = in_order && is_flood(std::string_view(buf).substr(0, n), got);
        got += n;
      }
      if (ec == boost::asio::error::eof && in_order && got == flood_bytes) ++whole_;
      return;
    }
    if (mode_ == Mode::flood) {
      std::string piece(1u << 20, '\0');
      for (std::size_t at = 0; at < flood_bytes && !ec; at += piece.size()) {
        std::size_t n = std::min(piece.size(), flood_bytes - at);
        for (std::size_t i = 0; i < n; ++i) piece[i] = flood_byte(at + i);
        flooded_ += boost::asio::write(s, boost::asio::buffer(piece.data(), n), ec);
      }
      s.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
      char sink[4096];
      while (!ec) s.read_some(boost::asio::buffer(sink), ec);
      return;
    }
    s.set_option(boost::asio::ip::tcp::no_delay(true), ec);
    char buf[65536];
    for (;;) {
      std::size_t n = s.read_some(boost::asio::buffer(buf), ec);
      if (ec) return;
      boost::asio::write(s, boost::asio::buffer(buf, n), ec);
      if (ec) return;
    }
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::socket other_{io_};  // the port held on the other loopback address
  Mode mode_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> reading_{false};
  std::atomic<int> ended_{0};
  std::atomic<int> whole_{0};
  std::atomic<std::size_t> flooded_{0};
  std::thread thread_;
};

// A program's connection to the forward's local port, blocking, reads
// bounded by a time limit; `receive_buffer`, when not 0, the socket's
// receive buffer, set before it connects (a small one stalls the far
// side's writes soon while this side does not read).
struct LocalClient {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket{io};
  explicit LocalClient(std::uint16_t port, int receive_buffer = 0) {
    socket.open(boost::asio::ip::tcp::v4());
    if (receive_buffer != 0) socket.set_option(boost::asio::socket_base::receive_buffer_size(receive_buffer));
    socket.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
    timeval limit{30, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  // Sends `text` and reads as many bytes back; what came, or what it ended with.
  std::string round_trip(const std::string& text) {
    boost::asio::write(socket, boost::asio::buffer(text));
    std::string got(text.size(), '\0');
    boost::system::error_code ec;
    std::size_t n = boost::asio::read(socket, boost::asio::buffer(got), ec);
    got.resize(n);
    return ec ? got + "|" + ec.message() : got;
  }
  // Sends `bytes` (on a thread of its own, so a far side that answers as
  // it reads never waits for this one), shuts this side's sending, and
  // reads to the end of the stream: what came, or what it ended with.
  std::string send_and_shut(const std::string& bytes) {
    boost::system::error_code sent;
    std::thread sender([&] {
      boost::asio::write(socket, boost::asio::buffer(bytes), sent);
      socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, sent);
    });
    std::string got;
    boost::system::error_code ec;
    char buf[65536];
    while (!ec) got.append(buf, socket.read_some(boost::asio::buffer(buf), ec));
    sender.join();
    if (sent) return got + "|sending: " + sent.message();
    return ec == boost::asio::error::eof ? got : got + "|" + ec.message();
  }
  // Reads to the end of the stream: whether what came was a flood's first
  // `bytes` (PortServer::flood_byte), in order.
  bool reads_flood(std::size_t bytes) {
    std::string buf(64u << 10, '\0');
    std::size_t got = 0;
    for (;;) {
      boost::system::error_code ec;
      const std::size_t n = socket.read_some(boost::asio::buffer(buf), ec);
      if (ec) return ec == boost::asio::error::eof && got == bytes;
      if (!PortServer::is_flood(std::string_view(buf).substr(0, n), got)) return false;
      got += n;
    }
  }
  // True when the far side closed the connection (no bytes, end of stream).
  bool closed_by_peer() {
    char c = 0;
    boost::system::error_code ec;
    std::size_t n = socket.read_some(boost::asio::buffer(&c, 1), ec);
    return n == 0 && (ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset);
  }
};

// What a program that shuts its sending side gets wrong through two local
// ports carried to servers: `to_answer` to one in answer_at_end mode (a
// request, then the end of its sending), `to_echo` to an echo one (16 MiB,
// then the end). One line for each answer that did not come whole; empty
// when both did.
inline std::string half_close_faults(std::uint16_t to_answer, std::uint16_t to_echo) {
  std::string faults;
  const std::string request = "GET / HTTP/1.0\r\n\r\n";
  const std::string answer = LocalClient(to_answer).send_and_shut(request);
  if (answer != std::to_string(request.size()) + " bytes: " + request) faults += "the answer: \"" + answer + "\"\n";
  std::string big(16u << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = PortServer::flood_byte(i);
  const std::string back = LocalClient(to_echo).send_and_shut(big);
  if (back != big) {
    std::size_t same = 0;
    while (same < back.size() && same < big.size() && back[same] == big[same]) ++same;
    faults += "the echo: " + std::to_string(back.size()) + " bytes of " + std::to_string(big.size()) + ", the first " +
              std::to_string(same) + " right" + (back.size() > big.size() ? ", then: " + back.substr(big.size(), 200) : "") +
              "\n";
  }
  return faults;
}

// Whether something listens on 127.0.0.1 at `port`.
inline bool takes_connections(std::uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), port), ec);
  return !ec;
}

// A port of 127.0.0.1 that nothing has, for a program under test that
// must bind that very number itself (a forward on the port it is given):
// a number below the range the system gives listeners and outgoing
// connections from (ip_local_port_range), so that none of those is given
// it before the program binds it, as one let go within that range could
// be. Only a program that binds the number by itself could take it.
inline std::uint16_t unused_port() {
  int low = 32768;
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  range >> low;
  constexpr int kFirst = 10000;
  thread_local std::mt19937 pick{std::random_device{}()};
  std::uniform_int_distribution<int> number(kFirst, std::max(kFirst, low - 1));
  boost::asio::io_context io;
  for (;;) {
    const auto port = static_cast<std::uint16_t>(low > kFirst ? number(pick) : 0);
    boost::asio::ip::tcp::acceptor a(io);
    boost::system::error_code ec;
    a.open(boost::asio::ip::tcp::v4(), ec);
    if (!ec) a.bind(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), port), ec);
    if (!ec) return a.local_endpoint().port();
  }
}

}  // namespace ax::test
