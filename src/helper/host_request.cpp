/*
 * Sends one HTTP POST over a non-blocking loopback socket and collects the reply with Beast's
 * parser. post_to_host fixes the deadline, and connect_loopback, send_all and its own read loop
 * hand that same deadline to wait_ready whenever the kernel has nothing to give or take yet. A
 * failure at any step ends in nullopt, and the Socket object closes the descriptor on each way
 * out.
 */
#include "helper/host_request.hpp"

#include <cerrno>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace ax {

namespace http = boost::beast::http;

namespace {

using Clock = std::chrono::steady_clock;

// Sole owner of the descriptor; copying is deleted because two owners would close the same number
// twice.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Waits until the socket is ready for `events` or the deadline passes;
// false for the deadline or a failed wait.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Rounded up, so that 0.4 ms left still waits 1 ms instead of counting as passed.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
    // An error or a hang-up also makes poll return 1, so true means only that the next socket call
    // will not block; that call reports the failure.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

bool connect_loopback(int fd, std::uint16_t port, Clock::time_point deadline) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return true;
  if (errno != EINPROGRESS && errno != EINTR) return false;
  // A non-blocking connect goes on in the background. Writability tells that the attempt has
  // ended, not that it succeeded, so SO_ERROR is read for the outcome.
  if (!wait_ready(fd, POLLOUT, deadline)) return false;
  int error = 0;
  socklen_t size = sizeof error;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

bool send_all(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    // The kernel may take only part of the bytes; the view is then shortened and the rest is sent
    // on the next round. MSG_NOSIGNAL turns a closed peer into an error return instead of a
    // SIGPIPE.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_ready(fd, POLLOUT, deadline)) continue;
    return false;
  }
  return true;
}

}  // namespace

std::optional<HostReply> post_to_host(std::uint16_t port, std::string_view target, std::string_view bearer,
                                      std::string body, std::chrono::milliseconds limit) {
  // One deadline for the connect, the write and the read together.
  const auto deadline = Clock::now() + limit;
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (socket.fd() < 0) return std::nullopt;
  const int one = 1;
  (void)::setsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  std::string request;
  request.reserve(256 + target.size() + bearer.size() + body.size());
  request.append("POST ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1:").append(std::to_string(port));
  request.append("\r\nAuthorization: Bearer ").append(bearer);
  request.append("\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: ");
  request.append(std::to_string(body.size())).append("\r\n\r\n").append(body);
  if (!connect_loopback(socket.fd(), port, deadline) || !send_all(socket.fd(), request, deadline)) return std::nullopt;

  http::response_parser<http::string_body> parser;
  parser.body_limit(kHostAnswerLimit);
  parser.header_limit(64 * 1024);
  // Lets one put go on from the header into the body; without it the parser stops after each
  // element.
  parser.eager(true);
  std::string pending;  // bytes read and not yet taken by the parser
  char buf[16384];
  while (!parser.is_done()) {
    const ssize_t n = ::recv(socket.fd(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_ready(socket.fd(), POLLIN, deadline)) return std::nullopt;
      continue;
    }
    if (n < 0) return std::nullopt;
    boost::system::error_code ec;
    if (n == 0) {
      // The answer ends with the connection: only a body read to its close
      // may end that way.
      parser.put_eof(ec);
      if (ec) return std::nullopt;
      break;
    }
    pending.append(buf, static_cast<std::size_t>(n));
    while (!pending.empty() && !parser.is_done()) {
      const std::size_t used = parser.put(boost::asio::buffer(pending), ec);
      // What the parser took is gone, even when it then needs more.
      pending.erase(0, used);
      // With half a header read, the parser takes nothing and asks for more; the bytes stay in
      // `pending`, and the next recv appends to them.
      if (ec == http::error::need_more) break;
      if (ec) return std::nullopt;
      if (used == 0) break;
    }
  }
  if (!parser.is_done()) return std::nullopt;
  return HostReply{parser.get().result_int(), std::move(parser.get().body())};
}

}  // namespace ax
