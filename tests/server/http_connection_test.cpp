#include "server/http_connection.hpp"

#include <future>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "common/answer_pieces.hpp"
#include "fake_host.hpp"
#include "raw_http.hpp"
#include "served.hpp"
#include "server/websocket.hpp"

namespace ax {
namespace {

using test::Served;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

std::string get_host(bool close = false) {
  return std::string("GET /api/host HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer ") + test::kToken + "\r\n" +
         (close ? "Connection: close\r\n" : "") + "\r\n";
}

std::string post(std::string_view path, std::size_t length) {
  return std::string("POST ") + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
         test::kToken + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

TEST(HttpConnection, KeepAliveAndHead) {
  Served s;
  test::RawConnection c(s.port);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.send(get_host()));
    auto a = c.read_answer();
    ASSERT_TRUE(a) << i;
    EXPECT_EQ(a->status, 200);
    EXPECT_NE(a->body.find("\"platform\":\"linux\""), std::string::npos);
    EXPECT_NE(a->head.find("Cache-Control: no-store"), std::string::npos);
  }
  std::string head = get_host();
  head.replace(0, 3, "HEAD");
  ASSERT_TRUE(c.send(head));
  auto h = c.read_answer(true);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 404);  // only GET is the host summary
  EXPECT_NE(h->head.find("Content-Length: "), std::string::npos);
  ASSERT_TRUE(c.send(get_host(true)));
  ASSERT_TRUE(c.read_answer());
  EXPECT_TRUE(c.closed_by_peer());
}

// A whole answer goes out as HTTP's serializer writes it: its bytes read
// back as a message and written again by the serializer are the same
// bytes, in the version asked, with the body's length.
TEST(HttpConnection, AnAnswerIsTheSerializersBytes) {
  struct Case {
    const char* name;
    std::string request;
    const char* status_line;
  };
  const std::string token = std::string("Authorization: Bearer ") + test::kToken + "\r\n";
  const std::vector<Case> cases = {
      {"kept alive", get_host(), "HTTP/1.1 200 OK"},
      {"closing", get_host(true), "HTTP/1.1 200 OK"},
      {"to HTTP/1.0", "GET /api/host HTTP/1.0\r\nHost: 127.0.0.1\r\n" + token + "\r\n", "HTTP/1.0 200 OK"},
      {"to HTTP/1.0 kept alive",
       "GET /api/host HTTP/1.0\r\nHost: 127.0.0.1\r\n" + token + "Connection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK"},
      {"an error", "GET /api/no-such-route HTTP/1.1\r\nHost: 127.0.0.1\r\n" + token + "\r\n",
       "HTTP/1.1 404 Not Found"},
  };
  Served s;
  for (const Case& c : cases) {
    test::RawConnection conn(s.port);
    ASSERT_TRUE(conn.send(c.request)) << c.name;
    auto a = conn.read_answer();
    ASSERT_TRUE(a) << c.name;
    const std::string bytes = a->head + "\r\n\r\n" + a->body;
    boost::beast::http::response_parser<boost::beast::http::string_body> parser;
    parser.eager(true);
    boost::beast::error_code ec;
    parser.put(boost::asio::buffer(bytes), ec);
    ASSERT_FALSE(ec) << c.name << ": " << ec.message();
    ASSERT_TRUE(parser.is_done()) << c.name;
    std::ostringstream again;
    again << parser.get();
    EXPECT_EQ(again.str(), bytes) << c.name;
    EXPECT_TRUE(a->head.starts_with(std::string(c.status_line) + "\r\n")) << c.name;
    EXPECT_EQ(std::string(parser.get()[boost::beast::http::field::content_length]), std::to_string(a->body.size()))
        << c.name;
    EXPECT_FALSE(a->body.empty()) << c.name;
  }
}

// Requests that come together are each answered, in order, whether
// several arrive in one write, a head comes a few bytes at a time, or a
// body is followed by the next head in the same bytes.
TEST(HttpConnection, RequestsThatComeTogetherAreAnsweredInOrder) {
  Served s;
  s.host->api_handlers().install(ApiFamily::sessions,
                                 [](ApiRequest& r, const std::vector<std::string>&) -> Task<std::optional<ApiAnswer>> {
                                   co_return json_answer(200, {{"got", r.body}});
                                 });
  const std::string body = R"({"n":1})";
  test::RawConnection c(s.port);
  ASSERT_TRUE(c.send(get_host() + post("/api/sessions/import", body.size()) + body + get_host() + get_host()));
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) {
    auto a = c.read_answer();
    ASSERT_TRUE(a) << i;
    got.push_back(std::to_string(a->status) + (a->body.find("platform") != std::string::npos ? " host" : " " + a->body));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"200 host", R"(200 {"got":{"n":1}})", "200 host", "200 host"}));
  const std::string split = get_host();
  for (std::size_t at = 0; at < split.size(); at += 7) ASSERT_TRUE(c.send(split.substr(at, 7)));
  auto a = c.read_answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
}

// A peer that ends its sending with its last bytes (what it sent and its
// end coming together) is answered as far as its bytes go, and its
// connection is then closed at once, not left until a timeout: the reads
// after the one that took its last bytes still see its end.
TEST(HttpConnection, APeerThatEndsItsSendingIsAnsweredAndClosed) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<int> statuses;  // of the answers, in order
  };
  const std::vector<Case> cases = {
      {"a whole request", get_host(), {200}},
      {"two whole requests", get_host() + get_host(), {200, 200}},
      {"a body cut off", post("/api/sessions/import", 10) + "{}", {400}},
      {"a head cut off", "GET /api/host HTTP/1.1\r\nHost: 127", {}},
  };
  Served s;
  s.host->api_handlers().install(ApiFamily::sessions,
                                 [](ApiRequest& r, const std::vector<std::string>&) -> Task<std::optional<ApiAnswer>> {
                                   co_return json_answer(200, {{"got", r.body}});
                                 });
  for (const Case& c : cases) {
    test::RawConnection conn(s.port);
    ASSERT_TRUE(conn.send(c.bytes)) << c.name;
    conn.finish_sending();
    std::vector<int> statuses;
    while (auto a = conn.read_answer()) statuses.push_back(a->status);
    EXPECT_TRUE(conn.closed_by_peer()) << c.name;
    EXPECT_EQ(statuses, c.statuses) << c.name;
  }
}

// An answer held whole that the socket does not take at once (its send
// buffer small, the reader's receive buffer small) still arrives whole,
// one after another asked for together, and the connection goes on.
TEST(HttpConnection, AnAnswerTheSocketTakesInPartsArrivesWhole) {
  Served s(8192);
  const std::string text(900u << 10, 'x');
  s.host->api_handlers().install(ApiFamily::sessions,
                                 [&text](ApiRequest&, const std::vector<std::string>&) -> Task<std::optional<ApiAnswer>> {
                                   co_return json_answer(200, {{"text", text}});
                                 });
  test::RawConnection c(s.port, 4096);
  const std::string get = std::string("GET /api/sessions HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer ") +
                          test::kToken + "\r\n\r\n";
  constexpr int kAnswers = 2;
  std::string gets;
  for (int i = 0; i < kAnswers; ++i) gets += get;
  ASSERT_TRUE(c.send(gets));
  for (int i = 0; i < kAnswers; ++i) {
    auto a = c.read_answer();
    ASSERT_TRUE(a) << i;
    EXPECT_EQ(a->status, 200) << i;
    EXPECT_EQ(a->body, std::string(R"({"text":")") + text + R"("})") << i;
  }
  ASSERT_TRUE(c.send(get_host()));
  auto next = c.read_answer();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

TEST(HttpConnection, BodiesAreLimitedWhileRead) {
  Served s;
  {
    // Declared too long: refused before the body is sent, then closed.
    test::RawConnection c(s.port);
    ASSERT_TRUE(c.send(post("/api/x", kNormalBodyLimit + 1)));
    auto a = c.read_answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 413);
    EXPECT_EQ(a->body, R"({"error":"too_large"})");
    EXPECT_TRUE(c.closed_by_peer());
  }
  {
    // Chunked: counted as it arrives.
    test::RawConnection c(s.port);
    std::string req = std::string("POST /api/sessions/import HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer ") +
                      test::kToken + "\r\nTransfer-Encoding: chunked\r\n\r\n";
    c.send(req);
    std::string chunk(1 << 20, ' ');
    char size_line[32];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
    for (int i = 0; i < 49; ++i) {
      if (!c.send(std::string(size_line) + chunk + "\r\n")) break;
    }
    auto a = c.read_answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 413);
    EXPECT_EQ(a->body, R"({"error":"too_large","message":"That is too much to send at once."})");
  }
  {
    // A large path takes 10 MiB, and the connection carries on.
    s.host->api_handlers().install(ApiFamily::sessions,
                                   [](ApiRequest& r, const std::vector<std::string>&) -> Task<std::optional<ApiAnswer>> {
                                     co_return json_answer(200, {{"len", r.body.get<std::string>().size()}});
                                   });
    test::RawConnection c(s.port);
    std::string body = "\"" + std::string(10u << 20, 'a') + "\"";
    ASSERT_TRUE(c.send(post("/api/sessions/import", body.size()) + body));
    auto a = c.read_answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, R"({"len":10485760})");
    ASSERT_TRUE(c.send(get_host()));
    EXPECT_EQ(c.read_answer()->status, 200);
  }
}

// Bytes in memory are read with the connection's limits: a trailer counts
// beside its head, and a field the parser could not hold is refused, not
// thrown.
TEST(HttpConnection, RequestBytesCountTheTrailerInTheHead) {
  const std::string head = "POST /api/x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n";
  std::string many;
  for (int i = 0; i < 100; ++i) many += "X-" + std::to_string(i) + ": " + std::string(1000, 'm') + "\r\n";
  const std::pair<std::string, std::string> rows[] = {
      {"X-Check: 1\r\n", ""},
      {many, "head_too_large"},
      {"X-Big: " + std::string(100000, 'b') + "\r\n", "head_too_large"},
  };
  for (const auto& [trailer, error] : rows) {
    SCOPED_TRACE(trailer.substr(0, 12));
    RequestReading r = read_request_bytes(head + trailer + "\r\n");
    ASSERT_TRUE(r.head);
    EXPECT_EQ(r.body_error, error);
    EXPECT_EQ(r.body.has_value(), error.empty());
  }
}

TEST(HttpConnection, NothingSentEndsTheServer) {
  Served s;
  for (std::string junk : {std::string("hello\r\n\r\n"), std::string("GET / HTTP/1.1\r\nHost: a\x01\r\n\r\n"),
                           std::string("GET / HTTP/1.1\r\nX: ") + std::string(100000, 'x') + "\r\n\r\n",
                           std::string("\0\0\0\0\r\n\r\n", 8), std::string("POST /api/x HTTP/1.1\r\nContent-Length: -1\r\n\r\n"),
                           std::string("GET /api/host HTTP/1.1\r\nAuthorization: Bearer ") + test::kToken + "\xff\r\n\r\n"}) {
    test::RawConnection c(s.port);
    c.send(junk);
    auto a = c.read_answer();
    if (a) {
      EXPECT_GE(a->status, 400) << junk.substr(0, 40);
    }
  }
  test::RawConnection c(s.port);
  ASSERT_TRUE(c.send(get_host()));
  EXPECT_EQ(c.read_answer()->status, 200);
}

// Pieces as a test scripts them: given one by one, then the end or a
// failure.
class ScriptedPieces final : public AnswerPieces {
 public:
  ScriptedPieces(std::vector<std::string> pieces, std::optional<std::uint64_t> length, bool fails)
      : pieces_(std::move(pieces)), length_(length), fails_(fails) {}
  std::optional<std::uint64_t> length() const override { return length_; }
  Task<Status> next(std::string& out) override {
    out.clear();
    if (at_ < pieces_.size()) out = pieces_[at_++];
    else if (fails_) co_return fail("read_failed", "The file could not be read.");
    co_return Status{};
  }

 private:
  std::vector<std::string> pieces_;
  std::optional<std::uint64_t> length_;
  bool fails_;
  std::size_t at_ = 0;
};

// An answer in pieces goes out as they come: under the length it gives, or
// chunked without one, or to an HTTP/1.0 reader until the connection
// closes; a piece that cannot be made, or more bytes than the length
// said, cut the answer short and close the connection. A connection that
// stays open (an HTTP/1.0 one too, when it asks to and the length is
// known) answers its next request.
TEST(HttpConnection, AnswersInPieces) {
  const std::vector<std::string> pieces = {"{\"a\":\"", std::string(300000, 'x'), std::string(70000, 'y'), "\"}"};
  std::string whole;
  for (const auto& p : pieces) whole += p;
  struct Row {
    std::string name;
    unsigned version;
    std::optional<std::uint64_t> length;
    bool fails;
    std::string framing;  // the header that frames the body, or empty
    bool whole;
    bool stays_open;
  };
  const Row rows[] = {
      {"with its length", 11, whole.size(), false, "Content-Length", true, true},
      {"without, chunked", 11, std::nullopt, false, "Transfer-Encoding", true, true},
      {"without, to HTTP/1.0", 10, std::nullopt, false, "", true, false},
      {"with its length, HTTP/1.0 kept alive", 10, whole.size(), false, "Content-Length", true, true},
      {"a piece that fails", 11, whole.size() + 10, true, "Content-Length", false, false},
      {"a chunked piece that fails", 11, std::nullopt, true, "Transfer-Encoding", false, false},
      {"more than its length", 11, whole.size() - 1, false, "Content-Length", false, false},
  };
  Served s;
  const Row* current = nullptr;
  s.host->plain_handlers().install(
      PlainRoute::mcp, [&](const IncomingRequest&, RequestBody&, std::vector<std::string>) -> Task<HttpAnswer> {
        HttpAnswer a;
        a.headers.emplace_back("Content-Type", "application/json");
        a.pieces = std::make_shared<ScriptedPieces>(pieces, current->length, current->fails);
        co_return a;
      });
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    current = &row;
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(s.port)));
    namespace http = beast::http;
    http::request<http::empty_body> ask(http::verb::get, "/mcp", row.version);
    ask.set(http::field::host, "127.0.0.1");
    ask.set(http::field::authorization, "Bearer " + std::string(test::kToken));
    ask.keep_alive(true);
    http::write(socket, ask);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    beast::error_code ec;
    http::read(socket, buffer, parser, ec);
    const auto& res = parser.get();
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(!ec && res.body() == whole, row.whole) << ec.message() << ", " << res.body().size() << " bytes";
    if (!row.framing.empty()) EXPECT_NE(res.find(row.framing), res.end());
    else EXPECT_TRUE(res.find("Content-Length") == res.end() && res.find("Transfer-Encoding") == res.end());
    // The next request on the same connection.
    beast::error_code again;
    http::write(socket, ask, again);
    http::response<http::string_body> next;
    if (!again) http::read(socket, buffer, next, again);
    EXPECT_EQ(!again && next.body() == whole, row.stays_open) << again.message();
  }
}

// An answer in pieces, chunked, during which the host's stop begins: as
// the writer asks for what follows its one piece, before the answer's end
// goes out.
class StopAtTheEnd final : public AnswerPieces {
 public:
  explicit StopAtTheEnd(test::FakeHost& host) : host_(host) {}
  std::optional<std::uint64_t> length() const override { return std::nullopt; }
  Task<Status> next(std::string& out) override {
    out = std::exchange(piece_, {});
    if (out.empty()) host_.stopping = true;
    co_return Status{};
  }

 private:
  test::FakeHost& host_;
  std::string piece_ = "{}";
};

// Once the host stops, a connection ends after the answer it writes, and
// that answer says "Connection: close". One that went out kept alive before
// (the stop began while it was made) leaves the connection open as it
// said: the request the peer sends next on it is answered.
TEST(HttpConnection, OnceTheHostStopsAConnectionEndsAfterTheAnswerThatSaysSo) {
  Served s;
  s.host->plain_handlers().install(
      PlainRoute::mcp, [&](const IncomingRequest&, RequestBody&, std::vector<std::string>) -> Task<HttpAnswer> {
        HttpAnswer a;
        a.headers.emplace_back("Content-Type", "application/json");
        a.pieces = std::make_shared<StopAtTheEnd>(*s.host);
        co_return a;
      });
  test::RawConnection c(s.port);
  std::string mcp = get_host();
  mcp.replace(4, 9, "/mcp");
  ASSERT_TRUE(c.send(mcp));
  auto first = c.read_answer();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, "{}");
  EXPECT_EQ(first->head.find("Connection: close"), std::string::npos) << first->head;
  ASSERT_TRUE(s.host->stopping);

  ASSERT_TRUE(c.send(get_host()));
  auto next = c.read_answer();
  ASSERT_TRUE(next) << "the request after it got no answer";
  EXPECT_EQ(next->status, 200);
  EXPECT_NE(next->head.find("Connection: close"), std::string::npos) << next->head;
  EXPECT_TRUE(c.closed_by_peer());
}

// A WebSocket client on its own thread.
struct Client {
  explicit Client(int port, std::string path = "/ws/port/7") : ws(io) {
    tcp::resolver r(io);
    asio::connect(ws.next_layer(), r.resolve("127.0.0.1", std::to_string(port)));
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.set(beast::http::field::authorization, std::string("Bearer ") + test::kToken);
    }));
    ws.read_message_max(64u << 20);
    ws.handshake("127.0.0.1", path);
  }
  asio::io_context io;
  websocket::stream<tcp::socket> ws;
};

TEST(HttpConnection, WebSocketEchoAndMessageLimit) {
  Served s;
  s.host->socket_handlers().install(SocketRoute::port, [](std::shared_ptr<WebSocketConnection> socket,
                                                          std::vector<std::string> captures) -> Task<void> {
    socket->send_text("{\"t\":\"hello\",\"port\":" + captures[0] + "}");
    while (auto m = co_await socket->receive()) socket->send_text(*m);
    co_return;
  });
  Client c(s.port);
  beast::flat_buffer b;
  c.ws.read(b);
  EXPECT_EQ(beast::buffers_to_string(b.data()), R"({"t":"hello","port":7})");
  b.clear();
  std::string big(kSocketMessageLimit, 'x');
  c.ws.write(asio::buffer(big));
  c.ws.read(b);
  EXPECT_EQ(b.size(), kSocketMessageLimit);
  b.clear();
  big.push_back('y');
  c.ws.write(asio::buffer(big));
  beast::error_code ec;
  c.ws.read(b, ec);
  EXPECT_TRUE(ec);
  EXPECT_EQ(c.ws.reason().code, websocket::close_code::too_big);
}

TEST(HttpConnection, StalledReaderIsClosed) {
  Served s;
  std::promise<std::pair<bool, std::size_t>> result;
  s.host->socket_handlers().install(SocketRoute::port, [&result](std::shared_ptr<WebSocketConnection> socket,
                                                                 std::vector<std::string>) -> Task<void> {
    std::string chunk(1u << 20, 'z');
    for (int i = 0; i < 100 && socket->is_open(); ++i) socket->send_text(chunk);
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (int i = 0; i < 200 && socket->is_open(); ++i) {
      t.expires_after(std::chrono::milliseconds(50));
      co_await t.async_wait(asio::use_awaitable);
    }
    result.set_value({socket->is_open(), socket->queued_bytes()});
  });
  Client c(s.port);  // never reads
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto [open, queued] = f.get();
  EXPECT_FALSE(open);
  EXPECT_EQ(queued, 0u);
}

// Messages queued at once (from another thread, shared and copied, of
// every length a frame header encodes differently, more than one gathered
// write holds) arrive whole and in order, and the close after them too.
TEST(HttpConnection, GatheredMessagesArriveWholeAndInOrder) {
  Served s;
  const std::vector<std::size_t> sizes = {0, 1, 125, 126, 127, 65535, 65536, 70000, 300000, 2, 1u << 20, 3};
  auto text_of = [](std::size_t i, std::size_t n) {
    std::string t(n, static_cast<char>('a' + i % 26));
    if (n > 0) t.back() = '!';
    return t;
  };
  s.host->socket_handlers().install(SocketRoute::port, [&](std::shared_ptr<WebSocketConnection> socket,
                                                            std::vector<std::string>) -> Task<void> {
    std::thread other([&] {
      for (int round = 0; round < 3; ++round)
        for (std::size_t i = 0; i < sizes.size(); ++i) {
          if (i % 2 == 0) socket->send_text(text_of(i, sizes[i]));
          else socket->send_shared(make_shared_text(text_of(i, sizes[i])));
        }
      socket->close(4001, "done");
    });
    other.join();
    co_return;
  });
  Client c(s.port);
  for (int round = 0; round < 3; ++round)
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      beast::flat_buffer b;
      beast::error_code ec;
      c.ws.read(b, ec);
      ASSERT_FALSE(ec) << "message " << i << " of round " << round << ": " << ec.message();
      EXPECT_TRUE(c.ws.got_text());
      EXPECT_EQ(beast::buffers_to_string(b.data()), text_of(i, sizes[i])) << "message " << i;
    }
  beast::flat_buffer b;
  beast::error_code ec;
  c.ws.read(b, ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(c.ws.reason().code, 4001);
  EXPECT_EQ(std::string(c.ws.reason().reason.c_str()), "done");
}

TEST(HttpConnection, UpgradeRefusals) {
  Served s;
  test::RawConnection c(s.port);
  c.send("GET /ws/port/7 HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
  auto a = c.read_answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 401);
  test::RawConnection d(s.port);
  d.send(std::string("GET /ws/port/7 HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nAuthorization: Bearer ") +
         test::kToken + "\r\n\r\n");
  a = d.read_answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, R"({"error":"bad_upgrade"})");
}

}  // namespace
}  // namespace ax
