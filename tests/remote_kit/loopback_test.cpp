// Relayed requests replayed over loopback against a tiny server, and the
// checks a "req" passes before it is replayed.
#include <gtest/gtest.h>

#include "remote_kit/screen_routes.hpp"
#include "support/io_threads.hpp"
#include "support/tiny_http_server.hpp"

namespace ax::remote_kit {
namespace {

using test::IoThreads;
using test::TinyServer;

Screen phone() {
  Screen s;
  s.id = "phone-1";
  s.name = "Pat's phone";
  return s;
}

LoopbackConfig config_for(int port) {
  LoopbackConfig c;
  c.screen_header = "X-Pelorcast-Device";
  c.target = [port] { return LoopbackTarget{"http://127.0.0.1:" + std::to_string(port) + "/", "host-token"}; };
  c.client = build_http_client();
  return c;
}

HeaderList headers_of(const Json& h) {
  HeaderList list;
  for (const auto& [name, value] : h.items()) (void)add_header(list, name, value.get<std::string>());
  return list;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

TEST(Loopback, ScreenHeadersAreFilteredAndTheHostsIdentityIsAdded) {
  TinyServer server([](const std::string&) {
    return test::http_reply(200, "{}",
                            "Content-Type: application/json\r\nSet-Cookie: vq_ui=x\r\nCache-Control: no-cache\r\n"
                            "Cache-Control: max-age=0\r\nETag: \"e1\"\r\n");
  });
  IoThreads io;
  RelayedRequest request{"POST", "/api/echo?x=1", std::string(R"({"a":1})"), false};
  HeaderList headers = headers_of(Json{{"Host", "evil.example"},
                                       {"Connection", "close"},
                                       {"Transfer-Encoding", "chunked"},
                                       {"Cookie", "vq_ui=stolen"},
                                       {"Authorization", "Bearer screen-token"},
                                       {"If-None-Match", "\"e0\""},
                                       {"Range", "bytes=0-1"},
                                       {"X-Other", "1"}});
  RelayedAnswer answer = io.run(replay_relayed_request(config_for(server.port()), request, headers, phone()));
  ASSERT_EQ(answer.status, 200) << answer.body;
  std::string seen = lower(server.last_request());
  EXPECT_TRUE(seen.starts_with("post /api/echo?x=1 http/1.1\r\n")) << seen;
  EXPECT_NE(seen.find("\r\nhost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\r\nauthorization: bearer host-token\r\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\r\nx-pelorcast-device: phone-1\r\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\r\nif-none-match: \"e0\"\r\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\r\nrange: bytes=0-1\r\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\r\ncontent-type: application/json\r\n"), std::string::npos) << seen;
  for (std::string_view never : {"evil.example", "stolen", "screen-token", "x-other", "chunked", "connection: close"})
    EXPECT_EQ(seen.find(never), std::string::npos) << never << "\n" << seen;

  Json res = relayed_answer_message(7, answer, false);
  EXPECT_EQ(res["ct"], "application/json");
  EXPECT_EQ(res["h"], (Json{{"cache-control", "no-cache, max-age=0"}, {"etag", "\"e1\""}}));
  EXPECT_EQ(dump_compact(res).find("vq_ui"), std::string::npos);
}

TEST(Loopback, BinaryAnswersTravelAsBase64OnlyWhenTheScreenTakesThem) {
  const std::string bytes("\xff\x00\x01", 3);
  TinyServer server([&](const std::string&) { return test::http_reply(200, bytes, "Content-Type: image/png\r\n"); });
  IoThreads io;
  RelayedAnswer answer = io.run(replay_relayed_request(config_for(server.port()), {"GET", "/x", std::nullopt, false},
                                                       {}, phone()));
  Json with = relayed_answer_message("a", answer, true);
  EXPECT_EQ(with["b"], "/wAB");
  EXPECT_EQ(with["b64"], true);
  EXPECT_EQ(with["ct"], "image/png");
  Json without = relayed_answer_message("a", answer, false);
  EXPECT_FALSE(without.contains("b64"));
  EXPECT_EQ(without["b"], std::string("\xef\xbf\xbd") + std::string("\x00\x01", 2));
}

TEST(Loopback, RefusedConnectionsAndForeignRedirectsStopAtTheHost) {
  IoThreads io;
  int closed_port = 0;
  { TinyServer gone([](const std::string&) { return std::string(); }); closed_port = gone.port(); }
  RelayedAnswer refused = io.run(replay_relayed_request(config_for(closed_port), {"GET", "/api/host", {}, false}, {}, phone()));
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(Json::parse(refused.body)["error"], "host");

  TinyServer other([](const std::string&) { return test::http_reply(200, "other"); });
  TinyServer server([&](const std::string& line) {
    if (line.starts_with("GET /same ")) return test::http_reply(200, "same");
    std::string to = line.starts_with("GET /here ") ? "/same" : other.url("/x");
    return "HTTP/1.1 302 X\r\nLocation: " + to + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  });
  RelayedAnswer away = io.run(replay_relayed_request(config_for(server.port()), {"GET", "/away", {}, false}, {}, phone()));
  EXPECT_EQ(away.status, 302);
  EXPECT_TRUE(other.last_request().empty()) << other.last_request();
  RelayedAnswer here = io.run(replay_relayed_request(config_for(server.port()), {"GET", "/here", {}, false}, {}, phone()));
  EXPECT_EQ(here.status, 200);
  EXPECT_EQ(here.body, "same");
}

// What an answer stream was handed, and whether its end says the answer
// reached the screen.
class RecordedStream final : public AnswerStream {
 public:
  bool piece(const RelayedAnswer& head, std::string_view bytes) override {
    std::lock_guard lock(mu_);
    statuses.push_back(head.status);
    body.append(bytes);
    ++pieces;
    return true;
  }
  bool end(bool whole) override {
    std::lock_guard lock(mu_);
    ended = whole;
    return true;
  }
  std::mutex mu_;
  std::vector<std::uint16_t> statuses;
  std::string body;
  int pieces = 0;
  std::optional<bool> ended;
};

TEST(Loopback, AStreamedAnswerGoesToItsStreamAsItComes) {
  const std::string big(3'000'000, 'q');
  TinyServer other([](const std::string&) { return test::http_reply(200, "other"); });
  TinyServer server([&](const std::string& line) {
    if (line.starts_with("GET /big ")) return test::http_reply(200, big, "Content-Type: text/plain\r\nETag: \"b\"\r\n");
    if (line.starts_with("GET /missing ")) return test::http_reply(404, R"({"error":"not_found"})");
    if (line.starts_with("GET /empty ")) return test::http_reply(204, "");
    if (line.starts_with("GET /moved ")) return std::string("HTTP/1.1 302 X\r\nLocation: /big\r\nContent-Length: 4\r\n\r\nmove");
    return "HTTP/1.1 302 X\r\nLocation: " + other.url("/x") + "\r\nContent-Length: 4\r\nConnection: close\r\n\r\naway";
  });
  IoThreads io;
  struct Case {
    const char* path;
    std::uint16_t status;
    bool streamed;
    std::string body;  // what the stream got, or the answer's body
  } cases[] = {
      {"/big", 200, true, big},
      {"/moved", 200, true, big},  // the redirect's own body is not passed on
      {"/missing", 404, true, R"({"error":"not_found"})"},
      {"/empty", 204, false, ""},
      {"/away", 302, false, "away"},
  };
  for (const auto& c : cases) {
    auto stream = std::make_shared<RecordedStream>();
    RelayedRequest request{"GET", c.path, std::nullopt, false};
    request.stream = stream;
    RelayedAnswer answer = io.run(replay_relayed_request(config_for(server.port()), request, {}, phone()));
    EXPECT_EQ(answer.status, c.status) << c.path;
    EXPECT_EQ(answer.streamed, c.streamed) << c.path;
    std::lock_guard lock(stream->mu_);
    EXPECT_EQ(c.streamed ? stream->body : answer.body, c.body) << c.path;
    EXPECT_TRUE(answer.body.empty() || !c.streamed) << c.path;
    EXPECT_EQ(stream->ended, c.streamed ? std::optional<bool>(true) : std::nullopt) << c.path;
    for (std::uint16_t s : stream->statuses) EXPECT_EQ(s, c.status) << c.path;
    if (c.path == std::string("/big")) {
      EXPECT_GT(stream->pieces, 1);
      EXPECT_EQ(answer.content_type, "text/plain");
      ASSERT_NE(answer.headers.find("etag"), nullptr);
      EXPECT_EQ(*answer.headers.find("etag"), "\"b\"");
    }
  }
  EXPECT_TRUE(other.last_request().empty());
}

TEST(Loopback, NothingIsReplayedOnceTheHostIsGone) {
  IoThreads io;
  LoopbackConfig gone;
  gone.target = [] { return LoopbackTarget{}; };
  gone.client = build_http_client();
  RelayedAnswer a = io.run(replay_relayed_request(gone, {"GET", "/api/host", {}, false}, {}, phone()));
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.body, R"({"error":"host","message":"This computer's host is stopping."})");
  RelayedSocket s = io.run(open_relayed_websocket(gone, "/ws/vq/events", phone()));
  ASSERT_TRUE(s.refusal);
  EXPECT_EQ(*s.refusal, (std::pair<std::uint16_t, std::string>{1011, "This computer's host is stopping."}));
}

TEST(Loopback, APathWithoutALeadingSlashIsNeverReplayed) {
  TinyServer server([](const std::string&) { return test::http_reply(200, "{}"); });
  IoThreads io;
  for (std::string path : {"@evil.example/x", "", "api/host"}) {
    RelayedAnswer a = io.run(replay_relayed_request(config_for(server.port()), {"GET", path, {}, false}, {}, phone()));
    EXPECT_EQ(a.status, 403) << path;
    EXPECT_EQ(a.body, R"({"error":"local_only","message":"Only on the computer itself."})");
  }
  EXPECT_TRUE(server.last_request().empty());
}

TEST(Loopback, HeaderListRules) {
  HeaderList list;
  EXPECT_EQ(add_header(list, "Accept", "a"), HeaderVerdict::added);
  EXPECT_EQ(add_header(list, " accept ", "b"), HeaderVerdict::added);
  EXPECT_EQ(list.pairs(), (HeaderList::Pairs{{"accept", "b"}}));
  EXPECT_EQ(add_header(list, "Transfer-Encoding", "chunked"), HeaderVerdict::dropped);
  EXPECT_EQ(add_header(list, "bad name", "x"), HeaderVerdict::bad_name);
  EXPECT_EQ(add_header(list, "x-a", "line\nbreak"), HeaderVerdict::bad_value);
  EXPECT_EQ(add_header(list, "x-a", "\xc2\x85"), HeaderVerdict::bad_value);
  EXPECT_EQ(add_header(list, "x-a", std::string(4097, 'v')), HeaderVerdict::bad_value);
  for (int i = 1; i < 32; ++i) ASSERT_EQ(add_header(list, "x-" + std::to_string(i), "v"), HeaderVerdict::added);
  EXPECT_EQ(add_header(list, "x-32", "v"), HeaderVerdict::too_many_names);
  HeaderList big;
  EXPECT_EQ(add_header(big, "a", std::string(4000, 'v')), HeaderVerdict::added);
  EXPECT_EQ(add_header(big, "b", std::string(4000, 'v')), HeaderVerdict::added);
  EXPECT_EQ(add_header(big, "c", std::string(4000, 'v')), HeaderVerdict::too_large);
}

struct ReqRig {
  std::shared_ptr<RemoteHost> host;
  ScreenChannel channel;
  ReqRig() {
    RemoteHostConfig c;
    c.store = std::make_shared<MemoryStore>();
    host = *start_remote_host(std::move(c));
    Screen s = phone();
    host->state.value.screens.push_back(s);
    channel.device = s.id;
  }
  // The refusal's status and code, or 0 when the request passes.
  std::pair<int, std::string> check(const Json& req) {
    auto got = read_relayed_request(*host, channel, req);
    if (auto* a = std::get_if<RelayedAnswer>(&got)) return {a->status, Json::parse(a->body)["error"].get<std::string>()};
    return {0, ""};
  }
};

TEST(Loopback, ARequestIsCheckedBodyFirstThenHeadersThenItsSender) {
  ReqRig r;
  Json many = Json::object();
  for (int i = 0; i < 65; ++i) many["x-" + std::to_string(i)] = "v";
  Json case_names = Json::object();
  for (int i = 0; i < 40; ++i) case_names[(i % 2 ? "X-" : "x-") + std::to_string(i / 2)] = "v";
  Json names33 = Json::object();
  for (int i = 0; i < 33; ++i) names33["x-" + std::to_string(i)] = "v";
  struct Case {
    Json req;
    std::pair<int, std::string> want;
  } cases[] = {
      {Json{{"t", "req"}, {"p", "/x"}, {"b", "!!"}, {"b64", true}, {"h", many}}, {400, "bad_body"}},
      {Json{{"t", "req"}, {"p", "/x"}, {"h", many}}, {431, "headers_too_large"}},
      {Json{{"t", "req"}, {"p", "/x"}, {"h", names33}}, {431, "headers_too_large"}},
      {Json{{"t", "req"}, {"p", "/x"}, {"h", case_names}}, {0, ""}},
      {Json{{"t", "req"}, {"p", "/x"}, {"h", "text"}}, {400, "bad_headers"}},
      {Json{{"t", "req"}, {"p", "/x"}, {"h", {{"x-a", 1}}}}, {400, "bad_headers"}},
      {Json{{"t", "req"}, {"p", "/x"}, {"b", "YWJj"}, {"b64", true}}, {0, ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(r.check(c.req), c.want) << dump_compact(c.req);
  auto ok = read_relayed_request(*r.host, r.channel, Json{{"t", "req"}, {"m", "patch"}, {"p", "/x"}, {"b", {{"a", 1}}}});
  auto& call = std::get<RelayedCall>(ok);
  EXPECT_EQ(call.request.method, "PATCH");
  EXPECT_EQ(call.request.body, R"({"a":1})");
  EXPECT_TRUE(call.id.is_null());
  r.host->state.value.screens.clear();
  EXPECT_EQ(r.check(Json{{"t", "req"}, {"p", "/x"}}), (std::pair<int, std::string>{403, "revoked"}));
}

}  // namespace
}  // namespace ax::remote_kit
