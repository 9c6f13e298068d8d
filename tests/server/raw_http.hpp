// A blocking loopback HTTP client for tests that need to send exact bytes
// (bad headers, oversized bodies, several requests on one connection).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "support/test_support.hpp"

namespace ax::test {

struct RawAnswer {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
};

class RawConnection {
 public:
  // `receive_buffer`: when not 0, the socket's receive buffer in bytes, set
  // before it connects (a small one makes the peer's writes stall soon
  // when this side does not read). `from`: when given, the loopback
  // address this side connects from ("127.0.0.2": another client to the
  // host).
  explicit RawConnection(int port, int receive_buffer = 0, const char* from = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    if (from != nullptr) {
      sockaddr_in own{};
      own.sin_family = AF_INET;
      if (::inet_pton(AF_INET, from, &own.sin_addr) != 1 ||
          ::bind(fd_, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0) {
        ::close(fd_);
        throw std::runtime_error("bind failed");
      }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // False when the peer stopped taking bytes.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Sends what the socket takes within `limit_ms` without blocking longer:
  // the bytes taken, or nullopt once the peer has closed or reset it.
  std::optional<std::size_t> send_some(std::string_view bytes, int limit_ms) {
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, limit_ms) < 0) return std::nullopt;
    if ((p.revents & (POLLERR | POLLHUP)) != 0) return std::nullopt;
    if ((p.revents & POLLOUT) == 0) return 0;
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? std::optional<std::size_t>(0) : std::nullopt;
    return static_cast<std::size_t>(n);
  }

  // Whether the host has read every byte sent on this connection so far.
  bool sent_all_read() const { return test::sent_all_read(fd_); }

  // Ends the sending side (the peer reads the end of the stream); answers
  // can still be read.
  void finish_sending() { ::shutdown(fd_, SHUT_WR); }

  // True once something (bytes or the end) can be read within `limit_ms`:
  // for an answer that may be long in coming, before read_answer.
  bool wait_readable(int limit_ms) {
    if (!buf_.empty()) return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, limit_ms) > 0;
  }

  // One answer framed by Content-Length, or chunked (the chunks joined);
  // nullopt when the connection ends first or nothing comes within 10 s.
  std::optional<RawAnswer> read_answer(bool head_only = false) {
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    RawAnswer a;
    a.head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    a.status = std::stoi(a.head.substr(9, 3));
    if (head_only) return a;
    return read_rest(std::move(a));
  }

  // The body of the answer whose head read_answer(true) gave.
  std::optional<RawAnswer> read_rest(RawAnswer a) {
    std::size_t length = 0;
    for (std::string key : {"Content-Length: ", "content-length: "}) {
      if (auto p = a.head.find(key); p != std::string::npos) length = std::stoul(a.head.substr(p + key.size()));
    }
    std::string lower = a.head;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (lower.find("transfer-encoding: chunked") != std::string::npos) {
      if (!read_chunks(a.body)) return std::nullopt;
      return a;
    }
    while (buf_.size() < length) {
      if (!fill()) return std::nullopt;
    }
    a.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return a;
  }

  // The next `count` bytes after what was read (a head read alone leaves
  // its body here), fewer when the peer closes first or nothing comes
  // for 10 s.
  std::string take(std::size_t count) {
    while (buf_.size() < count && fill()) {
    }
    std::string out = buf_.substr(0, count);
    buf_.erase(0, out.size());
    return out;
  }
  // Every byte until the peer closes (or nothing comes for 10 s).
  std::string take_rest() {
    while (fill()) {
    }
    return std::exchange(buf_, {});
  }

  // True when the peer has closed (reads end) within the limit (10 s)
  // after the last byte it sent.
  bool closed_by_peer(int limit_ms = 10000) {
    while (fill(limit_ms)) {
    }
    return eof_;
  }

  // A chunked body's chunks joined, through its last chunk and the empty
  // line after it.
  bool read_chunks(std::string& body) {
    for (;;) {
      std::size_t line;
      while ((line = buf_.find("\r\n")) == std::string::npos) {
        if (!fill()) return false;
      }
      const std::size_t size = std::stoul(buf_.substr(0, line), nullptr, 16);
      while (buf_.size() < line + 2 + size + 2) {
        if (!fill()) return false;
      }
      body.append(buf_, line + 2, size);
      buf_.erase(0, line + 2 + size + 2);
      if (size == 0) return true;
    }
  }

 private:
  bool fill(int limit_ms = 10000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, limit_ms) <= 0) return false;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

// `count` masked pings of 125 bytes each, as a client sends them.
inline std::string ping_frames(int count) {
  static constexpr char kMask[4] = {0x11, 0x22, 0x33, 0x44};
  std::string one = {static_cast<char>(0x89), static_cast<char>(0x80 | 125)};
  one.append(kMask, 4);
  for (int i = 0; i < 125; ++i) one.push_back(static_cast<char>('p' ^ kMask[i % 4]));
  std::string out;
  for (int i = 0; i < count; ++i) out += one;
  return out;
}

}  // namespace ax::test
