// A blocking loopback HTTP client for tests that need to send exact bytes
// (bad headers, oversized bodies, several requests on one connection).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace ax::test {

struct RawAnswer {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
};

class RawConnection {
 public:
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

  // Ends the sending side (the peer reads the end of the stream); answers
  // can still be read.
  void finish_sending() { ::shutdown(fd_, SHUT_WR); }

  // One answer framed by Content-Length; nullopt when the connection ends
  // first or nothing comes within 10 s.
  std::optional<RawAnswer> read_answer(bool head_only = false) {
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    RawAnswer a;
    a.head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    a.status = std::stoi(a.head.substr(9, 3));
    std::size_t length = 0;
    for (std::string key : {"Content-Length: ", "content-length: "}) {
      if (auto p = a.head.find(key); p != std::string::npos) length = std::stoul(a.head.substr(p + key.size()));
    }
    if (head_only) return a;
    while (buf_.size() < length) {
      if (!fill()) return std::nullopt;
    }
    a.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return a;
  }

  // True when the peer has closed (reads end) within the limit (10 s)
  // after the last byte it sent.
  bool closed_by_peer(int limit_ms = 10000) {
    while (fill(limit_ms)) {
    }
    return eof_;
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

}  // namespace ax::test
