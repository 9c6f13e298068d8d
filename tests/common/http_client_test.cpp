#include "common/http_client.hpp"

#include <atomic>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace ax {
namespace {

// A one-thread loopback server that answers each connection with the text
// the test gives for the request line it reads (or never answers).
class TinyServer {
 public:
  explicit TinyServer(std::function<std::string(const std::string&)> answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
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
      {
        std::lock_guard l(mu_);
        last_ = req;
      }
      std::string out = answer_(req.substr(0, req.find("\r\n")));
      if (out.empty()) {  // hang until the client gives up
        while (::read(c, buf, sizeof buf) > 0) {
        }
      } else {
        ::write(c, out.data(), out.size());
      }
      ::close(c);
    }
  }
  std::function<std::string(const std::string&)> answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::string last_;
};

std::string reply(int status, std::string_view body, std::string_view extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\nX-Test: yes\r\n" + std::string(extra) + "\r\n" + std::string(body);
}

TEST(HttpClient, StatusHeadersBodyRedirectsAndNoProxy) {
  TinyServer server([](const std::string& line) {
    if (line.rfind("GET /moved", 0) == 0) return reply(302, "", "Location: /host\r\n");
    if (line.rfind("GET /host", 0) == 0) return reply(200, R"({"version":"0.8.4"})");
    if (line.rfind("POST /echo", 0) == 0) return reply(201, "made");
    return reply(404, "no");
  });
  // A proxy in the environment must not be used by the local client.
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  auto client = build_http_client();
  auto r = client->send({"GET", server.url("/moved"), {{"Authorization", "Bearer abc"}}});
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"version":"0.8.4"})");
  ASSERT_NE(r->header("x-TEST"), nullptr);
  EXPECT_EQ(*r->header("x-test"), "yes");
  EXPECT_NE(server.last_request().find("Authorization: Bearer abc"), std::string::npos);

  auto p = client->send({"POST", server.url("/echo"), {{"Content-Type", "application/json"}}, "{}"});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->status, 201);
  EXPECT_EQ(client->send({"GET", server.url("/none")})->status, 404);
}

TEST(HttpClient, TimeOutTooLargeAndRefused) {
  TinyServer hang([](const std::string& line) {
    if (line.rfind("GET /big", 0) == 0) return reply(200, std::string(4096, 'x'));
    return std::string();
  });
  auto client = build_http_client();
  HttpRequest slow{"GET", hang.url("/slow")};
  slow.timeout = std::chrono::milliseconds(200);
  auto start = std::chrono::steady_clock::now();
  auto r = client->send(slow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "timed_out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  HttpRequest big{"GET", hang.url("/big")};
  big.max_body = 1000;
  EXPECT_EQ(client->send(big).error().code, "too_large");

  int closed_port;
  {
    TinyServer gone([](const std::string&) { return std::string(); });
    closed_port = gone.port();
  }
  auto refused = client->send({"GET", "http://127.0.0.1:" + std::to_string(closed_port) + "/"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "http_failed");
}

}  // namespace
}  // namespace ax
