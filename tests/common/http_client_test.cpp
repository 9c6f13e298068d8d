#include "common/http_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "support/port_server.hpp"
#include "support/tiny_http_server.hpp"

namespace ax {
namespace {

using test::TinyServer;
using test::http_reply;

TEST(HttpClient, StatusHeadersBodyRedirectsAndNoProxy) {
  TinyServer server([](const std::string& line) {
    if (line.rfind("GET /moved", 0) == 0) return http_reply(302, "", "Location: /host\r\n");
    if (line.rfind("GET /host", 0) == 0) return http_reply(200, R"({"version":"0.8.4"})");
    if (line.rfind("POST /echo", 0) == 0) return http_reply(201, "made");
    return http_reply(404, "no");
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

// The port a socket descriptor is connected to, 0 for anything else.
int peer_port(int fd) {
  sockaddr_in peer{};
  socklen_t size = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0 || peer.sin_family != AF_INET) return 0;
  return ntohs(peer.sin_port);
}

// The client's connection is close-on-exec: no child the host starts while
// a request is under way holds it.
TEST(HttpClient, ConnectionsAreCloseOnExec) {
  int server_port = 0;
  int checked = 0;
  bool inheritable = false;
  TinyServer server([&](const std::string&) {
    // Seen from inside the request: the client's socket is the one whose
    // peer is this server.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      int fd = std::stoi(entry.path().filename().string());
      if (peer_port(fd) != server_port) continue;
      ++checked;
      if ((::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) inheritable = true;
    }
    return http_reply(200, "ok");
  });
  server_port = server.port();
  auto r = build_http_client()->send({"GET", server.url("/")});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_GT(checked, 0);
  EXPECT_FALSE(inheritable);
}

TEST(HttpClient, TimeOutTooLargeAndRefused) {
  TinyServer hang([](const std::string& line) {
    if (line.rfind("GET /big", 0) == 0) return http_reply(200, std::string(4096, 'x'));
    return std::string();
  });
  auto client = build_http_client();
  HttpRequest slow{"GET", hang.url("/slow")};
  slow.timeout = std::chrono::milliseconds(200);
  // /slow is never answered: the send ends at its limit.
  auto r = client->send(slow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "timed_out");

  HttpRequest big{"GET", hang.url("/big")};
  big.max_body = 1000;
  EXPECT_EQ(client->send(big).error().code, "too_large");

  const test::ReservedPort closed;
  auto refused = client->send({"GET", closed.url() + "/"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "http_failed");

  // A request given up while it waits ends then, long before its limit.
  HttpRequest waiting{"GET", hang.url("/slow")};
  waiting.timeout = std::chrono::seconds(120);
  auto give_up = std::make_shared<std::atomic<bool>>(false);
  waiting.give_up = give_up;
  std::thread raise([give_up] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    give_up->store(true);
  });
  const auto began = std::chrono::steady_clock::now();
  auto given_up = client->send(waiting);
  raise.join();
  ASSERT_FALSE(given_up);
  EXPECT_EQ(given_up.error().code, "given_up");
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60));
}

}  // namespace
}  // namespace ax
