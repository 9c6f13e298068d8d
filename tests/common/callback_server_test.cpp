// The loopback callback server over real sockets: what its handler is
// given, what the browser gets back, slow and oversized heads, the end after
// a done answer and the owner's abort; the query reader's rules.
#include "common/callback_server.hpp"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/raw_http.hpp"
#include "support/io_threads.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;

// A runtime of two threads for the server, and what its handler saw.
class CallbackServerTest : public ::testing::Test {
 protected:
  ~CallbackServerTest() override {
    if (server_) server_->task->abort();
  }

  // Answers each request from `answer`, done when `done_on` is the path.
  void start(std::function<CallbackAnswer(const CallbackRequest&)> answer) {
    CallbackHandler handler = [this, answer](CallbackRequest request) -> Task<CallbackAnswer> {
      CallbackAnswer out = answer(request);
      {
        std::lock_guard lock(mu_);
        seen_.push_back(std::move(request));
      }
      co_return out;
    };
    auto server = start_callback_server(io_.executor(), handler, [this] { ++stops_; });
    ASSERT_TRUE(server) << server.error().message;
    server_ = *server;
  }

  std::optional<test::RawAnswer> get(const std::string& request) {
    test::RawConnection c(server_->port);
    if (!c.send(request)) return std::nullopt;
    return c.read_answer();
  }

  std::vector<CallbackRequest> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  bool refuses_connections() {
    for (int i = 0; i < 200; ++i) {
      try {
        test::RawConnection c(server_->port);
      } catch (const std::exception&) {
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::optional<CallbackServer> server_;
  std::mutex mu_;
  std::vector<CallbackRequest> seen_;
  std::atomic<int> stops_{0};
  test::IoThreads io_;  // last: its threads end first
};

CallbackAnswer page_of(std::string page, std::uint16_t status = 200, bool done = false) {
  return CallbackAnswer{std::move(page), status, done};
}

TEST(QueryString, FormRulesFirstValueWins) {
  struct Case {
    std::string text;
    QueryMap first;
  } cases[] = {
      {"code=a&code=b", {{"code", "a"}}},
      {"a=1&&b&c=x%20y+z", {{"a", "1"}, {"b", ""}, {"c", "x y z"}}},
      {"k=%zz&e=%E2%82%AC", {{"k", "%zz"}, {"e", "\u20ac"}}},
      {"bad=%FF", {{"bad", "\ufffd"}}},
      {"=v&x==y", {{"", "v"}, {"x", "=y"}}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_query_string(c.text), c.first) << c.text;
  EXPECT_EQ(parse_query_string("code=a&code=b", RepeatedName::last_wins), (QueryMap{{"code", "b"}}));
}

TEST(CallbackRequestHead, TargetSplitPathNotDecoded) {
  struct Case {
    std::string head;
    std::string path;
    QueryMap query;
  } cases[] = {
      {"GET /auth?code=c1&app_state=s&code=c2 HTTP/1.1\r\nHost: x\r\n\r\n", "/auth", {{"app_state", "s"}, {"code", "c1"}}},
      {"GET /a%2Fb HTTP/1.1\r\n\r\n", "/a%2Fb", {}},
      {"GET\r\n\r\n", "/", {}},
      {"", "/", {}},
      {"GET  \t/x?y HTTP/1.0", "/x", {{"y", ""}}},
  };
  for (const auto& c : cases) {
    auto r = read_callback_request(c.head);
    EXPECT_EQ(r.path, c.path) << c.head;
    EXPECT_EQ(r.query, c.query) << c.head;
  }
}

TEST(CallbackAnswerBytes, ReasonPhraseAndByteLength) {
  struct Case {
    std::uint16_t status;
    std::string_view reason;
  } cases[] = {{200, "OK"}, {400, "Bad Request"}, {404, "Not Found"}, {502, "Error"}, {500, "Error"}};
  for (const auto& c : cases) {
    std::string bytes = callback_answer_bytes(page_of("é", c.status));
    EXPECT_TRUE(bytes.starts_with("HTTP/1.1 " + std::to_string(c.status) + " " + std::string(c.reason) + "\r\n"))
        << bytes;
    EXPECT_NE(bytes.find("\r\nContent-Length: 2\r\n"), std::string::npos) << bytes;
    EXPECT_NE(bytes.find("\r\nContent-Type: text/html; charset=utf-8\r\n"), std::string::npos);
    EXPECT_NE(bytes.find("\r\nCache-Control: no-store\r\n"), std::string::npos);
    EXPECT_TRUE(bytes.ends_with("\r\nConnection: close\r\n\r\né")) << bytes;
  }
}

TEST_F(CallbackServerTest, AnswersUntilDoneThenStopsOnce) {
  start([](const CallbackRequest& r) {
    if (r.path == "/auth") return page_of("<p>done</p>", 200, true);
    return page_of("nope", 404);
  });
  auto icon = get("GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->status, 404);
  EXPECT_EQ(icon->body, "nope");
  EXPECT_EQ(stops_.load(), 0);
  auto done = get("GET /auth?code=x&code=y HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200);
  EXPECT_EQ(done->body, "<p>done</p>");
  EXPECT_TRUE(refuses_connections());
  EXPECT_EQ(stops_.load(), 1);
  auto s = seen();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[1].query, (QueryMap{{"code", "x"}}));
}

TEST_F(CallbackServerTest, LongHeadIsTakenAsReadAndSilentPeerIsDropped) {
  start([](const CallbackRequest& r) { return page_of(r.path.substr(0, 5), 200); });
  // A head with no blank line that goes past the limit is answered with
  // what was read, the sender still connected; one that ends with the
  // stream is answered too.
  {
    test::RawConnection c(server_->port);
    std::string head = "GET /long";
    head.resize(kCallbackHeadLimit + 1, 'x');
    ASSERT_TRUE(c.send(head));
    auto a = c.read_answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "/long");
  }
  {
    test::RawConnection c(server_->port);
    ASSERT_TRUE(c.send("GET /ends HTTP/1.1\r\n"));
    c.finish_sending();
    auto a = c.read_answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "/ends");
  }
  // A peer that sends part of a head and waits is closed after 10 s without
  // an answer; the next one is served.
  test::RawConnection silent(server_->port);
  ASSERT_TRUE(silent.send("GET /slow HTTP/1.1\r\n"));
  auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.closed_by_peer(30000));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 9s);
  auto next = get("GET /next HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "/next");
  for (const auto& r : seen()) EXPECT_NE(r.path, "/slow");
}

TEST_F(CallbackServerTest, AbortClosesTheListenerWithoutTheStopHook) {
  start([](const CallbackRequest&) { return page_of("x"); });
  ASSERT_TRUE(get("GET / HTTP/1.1\r\n\r\n"));
  server_->task->abort();
  EXPECT_TRUE(refuses_connections());
  EXPECT_EQ(stops_.load(), 0);
  for (int i = 0; i < 200 && !server_->task->ended(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(server_->task->ended());
}

}  // namespace
}  // namespace ax
