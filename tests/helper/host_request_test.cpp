// The helper's one request to the host, against a loopback server that
// answers in the forms an HTTP/1.1 server may use, whole or in small
// pieces, and against answers that must count as none.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "helper/host_request.hpp"
#include "support/port_server.hpp"
#include "support/tiny_http_server.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;

// Ends after a complete header line but without the blank line that closes a head, so a case can
// add its own headers. Used alone, it is the head that never ends.
constexpr std::string_view kHead = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";

TEST(HostRequest, ReadsEachFormOfAnAnswerWholeOrInPieces) {
  // The bodies are counted by hand. The chunked reply sends 3 bytes, {"a, then 4 bytes, ":1},
  // which join to the 7 bytes of {"a":1}. The reply cut short promises 50 bytes and closes after
  // those 7, so a partial body must not pass for an answer.
  struct Case {
    const char* name;
    std::string reply;
    std::optional<unsigned> status;  // none: no answer
    std::string body;
  } cases[] = {
      {"with its length", test::http_reply(200, R"({"a":1})"), 200, R"({"a":1})"},
      {"another status", test::http_reply(404, R"({"error":"no_run"})"), 404, R"({"error":"no_run"})"},
      {"chunked", std::string(kHead) + "Transfer-Encoding: chunked\r\n\r\n3\r\n{\"a\r\n4\r\n\":1}\r\n0\r\n\r\n", 200,
       R"({"a":1})"},
      {"to the close", std::string(kHead) + "Connection: close\r\n\r\n{\"a\":1}", 200, R"({"a":1})"},
      {"empty", test::http_reply(204, ""), 204, ""},
      {"cut short", std::string(kHead) + "Content-Length: 50\r\n\r\n{\"a\":1}", std::nullopt, ""},
      {"over the limit", std::string(kHead) + "Content-Length: " + std::to_string(kHostAnswerLimit + 1) + "\r\n\r\n{",
       std::nullopt, ""},
      {"not HTTP", "hello there\r\n\r\n", std::nullopt, ""},
      {"a head without its end", std::string(kHead), std::nullopt, ""},
  };
  // 0 leaves the server's way of writing alone. Pieces of 1 split every line end and chunk size
  // across writes, and pieces of 7 cut at places unrelated to the parts of the reply.
  for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
    for (const Case& c : cases) {
      test::TinyServer server([&](const std::string&) { return c.reply; });
      if (piece) server.write_in_pieces(piece, 0ms);
      auto got = post_to_host(static_cast<std::uint16_t>(server.port()), "/api/connector/hook", "tok",
                              R"({"run":"r"})", 20s);
      const std::string what = std::string(c.name) + ", pieces of " + std::to_string(piece);
      // Both sides must agree before anything is dereferenced: past this line, a present answer
      // means the case has a status too.
      ASSERT_EQ(got.has_value(), c.status.has_value()) << what;
      if (!got) continue;
      EXPECT_EQ(got->status, *c.status) << what;
      EXPECT_EQ(got->body, c.body) << what;
    }
  }
}

TEST(HostRequest, SendsOnePostWithTheTokenAndBody) {
  test::TinyServer server(test::TinyServer::WholeRequest{}, [](const std::string&) { return test::http_reply(200, "{}"); });
  server.write_in_pieces(5, 1ms);
  auto got = post_to_host(static_cast<std::uint16_t>(server.port()), "/api/connector/headers", "tok-1",
                          R"({"run":"r","server":"s"})", 20s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, "{}");
  const std::string request = server.last_request();
  EXPECT_TRUE(request.starts_with("POST /api/connector/headers HTTP/1.1\r\n")) << request;
  // The line breaks on both sides tie the match to a whole header line, so a longer token or a
  // prefixed header name would not pass.
  EXPECT_NE(request.find("\r\nAuthorization: Bearer tok-1\r\n"), std::string::npos) << request;
  EXPECT_NE(request.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << request;
  // {"run":"r","server":"s"} is 24 bytes.
  EXPECT_NE(request.find("\r\nContent-Length: 24\r\n"), std::string::npos) << request;
  EXPECT_TRUE(request.ends_with("\r\n\r\n{\"run\":\"r\",\"server\":\"s\"}")) << request;
}

// One limit for the whole exchange: a host that takes the request and
// answers nothing, or too slowly, is no answer once the limit passes.
TEST(HostRequest, TheLimitCoversTheWholeExchange) {
  test::TinyServer silent([](const std::string&) { return std::string(); });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(post_to_host(static_cast<std::uint16_t>(silent.port()), "/x", "t", "{}", 300ms));
  // The lower bound shows that the call waited out its limit and did not fail early for another
  // reason.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

  test::TinyServer slow([](const std::string&) { return test::http_reply(200, R"({"a":1})"); });
  slow.write_in_pieces(4, 100ms);  // about 2 s for the whole answer
  start = std::chrono::steady_clock::now();
  // At 4 bytes each 100 ms, only about 20 bytes are out when the 500 ms end. A limit that started
  // anew with each piece would let this answer finish.
  EXPECT_FALSE(post_to_host(static_cast<std::uint16_t>(slow.port()), "/x", "t", "{}", 500ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
}

TEST(HostRequest, NoListenerIsNoAnswer) {
  const test::ReservedPort closed;
  EXPECT_FALSE(post_to_host(closed.port(), "/x", "t", "{}", 5s));
}

}  // namespace
}  // namespace ax
