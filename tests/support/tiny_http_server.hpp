// A tiny HTTP server on loopback for tests of outgoing requests, and a
// listener that never answers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ax::test {

// A one-thread loopback server that answers each connection with the text
// the test gives for the request line it reads (or never answers), at once
// or in pieces with a pause before each (write_in_pieces).
// last_request() holds the whole request as read: head and body.
class TinyServer {
 public:
  explicit TinyServer(std::function<std::string(const std::string&)> answer) : answer_(std::move(answer)) {
    fd_ = listen_on_loopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  // A server whose answers are given the whole request (head and body)
  // rather than its first line; every request is kept (requests()).
  struct WholeRequest {};
  TinyServer(WholeRequest, std::function<std::string(const std::string&)> answer)
      : answer_(std::move(answer)), whole_(true) {
    fd_ = listen_on_loopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  // A listening TCP socket on 127.0.0.1 at a free port (given in `port`).
  static int listen_on_loopback(int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
  }
  ~TinyServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  std::string last_request() {
    std::lock_guard l(mu_);
    return last_;
  }
  std::vector<std::string> requests() {
    std::lock_guard l(mu_);
    return all_;
  }
  // Each answer goes out `size` bytes at a time, `pause` before each piece.
  void write_in_pieces(std::size_t size, std::chrono::milliseconds pause) {
    std::lock_guard l(mu_);
    piece_ = size;
    pause_ = pause;
  }
  // A request asking for a WebSocket ("Upgrade: websocket") goes to `take`
  // with the connection and the request as read; when it gives true the
  // connection is its to serve and close.
  void set_upgrade(std::function<bool(int fd, const std::string& request)> take) {
    std::lock_guard l(mu_);
    upgrade_ = std::move(take);
  }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      // The body, as long as Content-Length says.
      if (auto end = req.find("\r\n\r\n"); end != std::string::npos) {
        std::size_t want = content_length(req.substr(0, end));
        while (req.size() - (end + 4) < want) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<std::size_t>(n));
        }
      }
      std::function<bool(int, const std::string&)> upgrade;
      {
        std::lock_guard l(mu_);
        last_ = req;
        all_.push_back(req);
        if (asks_upgrade(req)) upgrade = upgrade_;
      }
      if (upgrade && upgrade(c, req)) continue;
      std::string out = answer_(whole_ ? req : req.substr(0, req.find("\r\n")));
      if (out.empty()) {  // hang until the client gives up
        while (::read(c, buf, sizeof buf) > 0) {
        }
      } else {
        std::size_t piece = 0;
        std::chrono::milliseconds pause{0};
        {
          std::lock_guard l(mu_);
          piece = piece_ ? piece_ : out.size();
          pause = pause_;
        }
        for (std::size_t at = 0; at < out.size(); at += piece) {
          std::this_thread::sleep_for(pause);
          if (::write(c, out.data() + at, std::min(piece, out.size() - at)) < 0) break;
        }
      }
      ::close(c);
    }
  }
  static std::string lower_head(const std::string& head) {
    std::string lower;
    for (char ch : head.substr(0, head.find("\r\n\r\n")))
      lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return lower;
  }
  static bool asks_upgrade(const std::string& request) {
    return lower_head(request).find("\r\nupgrade: websocket") != std::string::npos;
  }
  static std::size_t content_length(const std::string& head) {
    std::string lower = lower_head(head);
    auto at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    return static_cast<std::size_t>(std::strtoull(head.c_str() + at + 17, nullptr, 10));
  }

  std::function<std::string(const std::string&)> answer_;
  std::function<bool(int, const std::string&)> upgrade_;
  const bool whole_ = false;
  std::size_t piece_ = 0;  // 0: the whole answer in one write
  std::chrono::milliseconds pause_{0};
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::string last_;
  std::vector<std::string> all_;
};

// A loopback listener that takes every connection and never answers: a
// service that hangs once connected. `taken()` counts the connections; each
// is held open until the listener goes or lets go of those it holds.
class SilentListener {
 public:
  SilentListener() : fd_(TinyServer::listen_on_loopback(port_)) {
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard l(mu_);
        held_.push_back(c);
        ++taken_;
      }
    });
  }
  ~SilentListener() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (int c : held_) ::close(c);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  std::size_t taken() {
    std::lock_guard l(mu_);
    return taken_;
  }
  // Closes the connections it holds (each client sees its end); it goes
  // on taking new ones.
  void let_go() {
    std::lock_guard l(mu_);
    for (int c : held_) ::close(c);
    held_.clear();
  }

 private:
  int port_ = 0;
  int fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> held_;
  std::size_t taken_ = 0;
};

// An answer with a body and Connection: close; `extra` holds more header
// lines, each ending in CRLF.
inline std::string http_reply(int status, std::string_view body, std::string_view extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\nX-Test: yes\r\n" + std::string(extra) + "\r\n" + std::string(body);
}

}  // namespace ax::test
