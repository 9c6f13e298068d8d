// The headers a relayed request and its answer carry, relayed sockets over
// loopback, and the checks a "req" passes before it is answered.
#include <gtest/gtest.h>

#include "remote_kit/screen_routes.hpp"
#include "support/io_threads.hpp"

namespace ax::remote_kit {
namespace {

using test::IoThreads;

Screen phone() {
  Screen s;
  s.id = "phone-1";
  s.name = "Pat's phone";
  return s;
}

HeaderList headers_of(const Json& h) {
  HeaderList list;
  for (const auto& [name, value] : h.items()) (void)add_header(list, name, value.get<std::string>());
  return list;
}

TEST(Loopback, ScreenHeadersAreFilteredAndTheHostsIdentityIsAdded) {
  LoopbackConfig config;
  config.screen_header = "X-Pelorcast-Device";
  HeaderList headers = headers_of(Json{{"Host", "evil.example"},
                                       {"Connection", "close"},
                                       {"Transfer-Encoding", "chunked"},
                                       {"Cookie", "vq_ui=stolen"},
                                       {"Authorization", "Bearer screen-token"},
                                       {"If-None-Match", "\"e0\""},
                                       {"Range", "bytes=0-1"},
                                       {"X-Other", "1"}});
  const HeaderPairs sent = relayed_request_headers(config, headers, phone(), "host-token", true, false);
  EXPECT_EQ(sent, (HeaderPairs{{"authorization", "Bearer host-token"},
                               {"x-pelorcast-device", "phone-1"},
                               {"if-none-match", "\"e0\""},
                               {"range", "bytes=0-1"},
                               {"content-type", "application/json"}}));
  // A base64 body without a type of its own, and none at all.
  EXPECT_EQ(relayed_request_headers(config, {}, phone(), "t", true, true).back(),
            (std::pair<std::string, std::string>{"content-type", "application/octet-stream"}));
  EXPECT_EQ(relayed_request_headers(config, headers_of(Json{{"Content-Type", "text/csv"}}), phone(), "t", true, true)
                .back(),
            (std::pair<std::string, std::string>{"content-type", "text/csv"}));
  EXPECT_EQ(relayed_request_headers(config, {}, phone(), std::nullopt, false, false),
            (HeaderPairs{{"x-pelorcast-device", "phone-1"}}));

  RelayedAnswer answer = relayed_answer_head(config, 200,
                                             {{"Content-Type", "application/json"},
                                              {"Set-Cookie", "vq_ui=x"},
                                              {"Cache-Control", "no-cache"},
                                              {"Cache-Control", "max-age=0"},
                                              {"ETag", "\"e1\""},
                                              {"Content-Type", "text/html"}});
  answer.body = "{}";
  Json res = relayed_answer_message(7, answer, false);
  EXPECT_EQ(res["ct"], "application/json");
  EXPECT_EQ(res["h"], (Json{{"cache-control", "no-cache, max-age=0"}, {"etag", "\"e1\""}}));
  EXPECT_EQ(dump_compact(res).find("vq_ui"), std::string::npos);
}

TEST(Loopback, BinaryAnswersTravelAsBase64OnlyWhenTheScreenTakesThem) {
  RelayedAnswer answer = relayed_answer_head(LoopbackConfig{}, 200, {{"content-type", "image/png"}});
  answer.body = std::string("\xff\x00\x01", 3);
  Json with = relayed_answer_message("a", answer, true);
  EXPECT_EQ(with["b"], "/wAB");
  EXPECT_EQ(with["b64"], true);
  EXPECT_EQ(with["ct"], "image/png");
  Json without = relayed_answer_message("a", answer, false);
  EXPECT_FALSE(without.contains("b64"));
  EXPECT_EQ(without["b"], std::string("\xef\xbf\xbd") + std::string("\x00\x01", 2));
}

TEST(Loopback, NoSocketIsOpenedOnceTheHostIsGone) {
  IoThreads io;
  LoopbackConfig gone;
  gone.target = [] { return LoopbackTarget{}; };
  RelayedSocket s = io.run(open_relayed_websocket(gone, "/ws/vq/events", phone()));
  ASSERT_TRUE(s.refusal);
  EXPECT_EQ(*s.refusal, (std::pair<std::uint16_t, std::string>{1011, "This computer's host is stopping."}));
}

TEST(Loopback, APathWithoutALeadingSlashIsNeverOpened) {
  IoThreads io;
  LoopbackConfig config;
  bool asked = false;
  config.target = [&] {
    asked = true;
    return LoopbackTarget{"http://127.0.0.1:1", "t"};
  };
  for (std::string path : {"@evil.example/x", "", "ws/vq/events"}) {
    EXPECT_FALSE(relayed_request_allowed(config, "GET", path)) << path;
    RelayedSocket s = io.run(open_relayed_websocket(config, path, phone()));
    ASSERT_TRUE(s.refusal) << path;
    EXPECT_EQ(*s.refusal, (std::pair<std::uint16_t, std::string>{4403, "Not allowed."}));
  }
  EXPECT_FALSE(asked);
  EXPECT_TRUE(relayed_request_allowed(config, "GET", "/ws/vq/events"));
  config.remote_allowed = [](std::string_view method, std::string_view) { return method == "GET"; };
  EXPECT_FALSE(relayed_request_allowed(config, "POST", "/api/x"));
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
  EXPECT_EQ(call.request.method, "patch");
  EXPECT_EQ(call.request.body, R"({"a":1})");
  EXPECT_TRUE(call.id.is_null());
  r.host->state.value.screens.clear();
  EXPECT_EQ(r.check(Json{{"t", "req"}, {"p", "/x"}}), (std::pair<int, std::string>{403, "revoked"}));
}

}  // namespace
}  // namespace ax::remote_kit
