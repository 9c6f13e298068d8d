// Relayed requests answered by the front door in this process: what the
// front door sees of them, its guards, and what comes back to the screen.
#include "relay/local_side.hpp"

#include <gtest/gtest.h>

#include "remote_kit/screen_routes.hpp"
#include "server/fake_host.hpp"
#include "support/io_threads.hpp"

namespace ax {
namespace {

namespace rk = remote_kit;

// The id is what the front door must see as the device, whatever the screen's own headers claim.
rk::Screen phone() {
  rk::Screen s;
  s.id = "phone-1";
  s.name = "Pat's phone";
  return s;
}

rk::HeaderList headers_of(const Json& h) {
  rk::HeaderList list;
  // Header values must be JSON strings; get throws on another type.
  for (const auto& [name, value] : h.items()) (void)rk::add_header(list, name, value.get<std::string>());
  return list;
}

// The front door with a route that gives back the headers, method, query
// and body it got.
std::shared_ptr<test::FakeHost> echoing_front_door() {
  auto host = std::make_shared<test::FakeHost>();
  host->api_handlers().install(ApiFamily::sessions,
                               [](ApiRequest& r, const std::vector<std::string>&) -> Task<std::optional<ApiAnswer>> {
                                 Json headers = Json::array();
                                 // Pairs in an array, not an object, so the order and any repeated
                                 // name stay visible to the test.
                                 for (const auto& [name, value] : r.headers) headers.push_back(Json::array({name, value}));
                                 Json q = Json::object();
                                 for (const auto& [k, v] : r.query) q[k] = v;
                                 co_return json_answer(200, {{"m", r.method}, {"q", q}, {"body", r.body}, {"h", headers}});
                               });
  return host;
}

// Holds a LocalSide over the echoing host. The callback captures this, so a Rig must stay where it
// was built. Members are destroyed in reverse order, so side goes before the host and the threads
// it uses.
struct Rig {
  test::IoThreads io;
  std::shared_ptr<test::FakeHost> host = echoing_front_door();
  bool gone = false;
  // Asked for the host through this callback, LocalSide gets null once gone is set, as when the
  // host is stopping.
  LocalSide side{host_loopback_config({}), [this]() -> std::shared_ptr<HostView> {
                   if (gone) return nullptr;
                   return host;
                 }};
  rk::RelayedAnswer ask(rk::RelayedRequest request, rk::HeaderList headers = {}) {
    // Runs the coroutine on the rig's threads and waits for its answer, so tests read as plain
    // calls.
    return io.run(side.handle_request_with_headers(std::move(request), std::move(headers), phone()));
  }
};

TEST(LocalSide, ARequestReachesTheFrontDoorWithTheHostsIdentityAndOnlyTheHeadersThatMayCross) {
  Rig rig;
  rk::RelayedRequest request{"POST", "/api/echo?x=1", std::string(R"({"a":1})"), false};
  // Mixes headers that belong to one connection, credentials, a forged device id, two that may
  // cross and one unknown name.
  rk::HeaderList headers = headers_of(Json{{"Host", "evil.example"},
                                           {"Connection", "close"},
                                           {"Transfer-Encoding", "chunked"},
                                           {"Cookie", "vq_ui=stolen"},
                                           {"Authorization", "Bearer screen-token"},
                                           {"X-Pelorcast-Device", "another-screen"},
                                           {"If-None-Match", "\"e0\""},
                                           {"Range", "bytes=0-1"},
                                           {"X-Other", "1"}});
  rk::RelayedAnswer answer = rig.ask(request, headers);
  ASSERT_EQ(answer.status, 200) << answer.body;
  const Json seen = Json::parse(answer.body);
  EXPECT_EQ(seen["m"], "POST");
  EXPECT_EQ(seen["q"], (Json{{"x", "1"}}));
  // The body went in as text and comes back as an object, so it was parsed before the handler saw
  // it.
  EXPECT_EQ(seen["body"], (Json{{"a", 1}}));
  // The whole array is compared, so a header too many fails as well. Host, Connection,
  // Transfer-Encoding, Cookie and X-Other are gone; the screen's Authorization and device id are
  // replaced by the host's bearer and phone-1; If-None-Match and Range pass unchanged; the content
  // type is added.
  EXPECT_EQ(seen["h"], Json::array({Json::array({"authorization", test::bearer()}),
                                    Json::array({"x-pelorcast-device", "phone-1"}),
                                    Json::array({"if-none-match", "\"e0\""}),
                                    Json::array({"range", "bytes=0-1"}),
                                    Json::array({"content-type", "application/json"})}));
  // What crosses back: the type and the headers a screen may have.
  EXPECT_EQ(answer.content_type, "application/json; charset=utf-8");
  // The content type travels in its own field of the answer, so the headers hold cache-control
  // alone.
  Json res = rk::relayed_answer_message(7, answer, false);
  EXPECT_EQ(res["h"], (Json{{"cache-control", "no-store"}}));
}

// The front door's own guards hold for a relayed request, and what the
// relay may not reach, or a host that is going, answers before it.
TEST(LocalSide, TheGuardsOfTheFrontDoorAndOfTheRelayHold) {
  Rig rig;
  // An empty body skips the comparison, so the "-" of the HEAD case stands for a body that must be
  // empty. The limit cases go just past their bounds: the body is one byte over kNormalBodyLimit,
  // and the query alone fills kRequestHeadLimit before the rest of the head is counted. For the
  // body "{" the error is at byte 2, one past its end.
  struct Case {
    const char* name;
    rk::RelayedRequest request;
    std::uint16_t status;
    std::string body;  // empty: not looked at
  } cases[] = {
      {"a path of this computer's own", {"GET", "/api/relay", {}, false}, 403,
       R"({"error":"local_only","message":"Only on the computer itself."})"},
      {"a path without its slash", {"GET", "api/host", {}, false}, 403,
       R"({"error":"local_only","message":"Only on the computer itself."})"},
      {"an address's authority", {"GET", "@evil.example/x", {}, false}, 403,
       R"({"error":"local_only","message":"Only on the computer itself."})"},
      {"no path", {"GET", "", {}, false}, 403, R"({"error":"local_only","message":"Only on the computer itself."})"},
      {"a body past the path's limit", {"POST", "/api/echo", std::string(kNormalBodyLimit + 1, ' '), false}, 413, ""},
      {"a body that is not JSON", {"POST", "/api/echo", std::string("{"), false}, 400,
       R"({"error":"bad_json","message":"The body is not valid JSON at byte 2."})"},
      {"a head past what a connection reads", {"GET", "/api/echo?q=" + std::string(kRequestHeadLimit, 'q'), {}, false},
       431,
       R"({"error":"too_large","message":"The request's head and trailer come to more than the 64 KiB this host reads of them."})"},
      // Refused as a connection's reader refuses such a request line, never
      // run as another method.
      {"a method that is no token", {"G E T", "/api/echo", {}, false}, 400, R"({"error":"bad_request"})"},
      {"HEAD", {"HEAD", "/api/echo", {}, false}, 200, "-"},
  };
  // One rig serves all the cases in turn, so a refused request must not spoil the next.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    rk::RelayedAnswer a = rig.ask(c.request);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.body == "-") {
      EXPECT_EQ(a.body, "");
    } else if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body);
    }
  }
  // An unknown method that is still a valid token reaches the handler under its own name, unlike
  // "G E T" above.
  EXPECT_EQ(Json::parse(rig.ask({"BREW", "/api/echo", {}, false}).body)["m"], "BREW");
  // Set last, since from here on each request finds no host. The same path that answered before
  // now gives 502.
  rig.gone = true;
  rk::RelayedAnswer gone = rig.ask({"GET", "/api/echo", {}, false});
  EXPECT_EQ(gone.status, 502);
  EXPECT_EQ(gone.body, R"({"error":"host","message":"This computer's host is stopping."})");
}

}  // namespace
}  // namespace ax
