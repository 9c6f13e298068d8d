/*
 * Drives the front door whole, from request line to answer, with a FakeHost and no network. A
 * request goes to one of several roads: the token link and web client, the MCP endpoints, the API,
 * the forwarders to other machines, or a WebSocket upgrade. The tests check the guards on each
 * road and, through handlers that echo or record, what gets past them. Handlers and services are
 * added to the host step by step, so the order of lines within a test often matters.
 */
#include "server/front_door.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include "fake_host.hpp"
#include "server/answers.hpp"

namespace ax {
namespace {

using test::bearer;
using test::brief;
using test::front;
using test::make_request;

const std::string kCookie = std::string("vq_ui=") + test::kToken;

// Echoes what the dispatcher received.
void install_echo(test::FakeHost& host) {
  // Paths such as /api/x match no special row and end at sessions. The connectors family is needed
  // as well for the settings request that leaves a change note.
  for (auto family : {ApiFamily::sessions, ApiFamily::connectors})
  host.api_handlers().install(family,
                              [](ApiRequest& r, const std::vector<std::string>&) -> Task<std::optional<ApiAnswer>> {
                                if (r.path == "/api/throw") throw std::runtime_error("the handler broke");
                                if (r.path == "/api/fail") co_return json_error_answer(400, "bad");
                                Json q = Json::object();
                                for (const auto& [k, v] : r.query) q[k] = v;
                                co_return json_answer(200, {{"m", r.method}, {"body", r.body}, {"q", q}});
                              });
}

// A full handshake with a valid cookie. Extra headers are added at the end and replace nothing, so
// a repeated name would be present twice.
HeaderList ws_headers(HeaderList extra = {}) {
  HeaderList h{{"Upgrade", "websocket"},
               {"Connection", "keep-alive, Upgrade"},
               {"Sec-WebSocket-Version", "13"},
               {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
               {"Cookie", kCookie}};
  h.insert(h.end(), extra.begin(), extra.end());
  return h;
}

// front() stops at the upgrade it gets back, so a handler has to be installed but needn't do
// anything.
SocketHandler idle_socket() {
  return [](std::shared_ptr<WebSocketConnection>, std::vector<std::string>) -> Task<void> { co_return; };
}

TEST(FrontDoor, SplitsTheTarget) {
  // Covers the decoding rules in one target: the last x wins, + becomes a space and %21 an
  // exclamation mark, a name without = has an empty value, and the broken escape %zz stays as
  // written. The query text and suffix keep their raw form.
  RequestTarget t = split_request_target("/a/b?x=1&y=a+b%21&x=2&flag&bad=%zz");
  EXPECT_EQ(t.path, "/a/b");
  EXPECT_EQ(t.query_text, "x=1&y=a+b%21&x=2&flag&bad=%zz");
  EXPECT_EQ(t.query_suffix, "?x=1&y=a+b%21&x=2&flag&bad=%zz");
  EXPECT_EQ(t.query.at("x"), "2");
  EXPECT_EQ(t.query.at("y"), "a b!");
  EXPECT_EQ(t.query.at("flag"), "");
  EXPECT_EQ(t.query.at("bad"), "%zz");
  EXPECT_EQ(split_request_target("").path, "/");
  EXPECT_EQ(split_request_target("?t=1").path, "/");
  // A target in absolute form loses its scheme and host; with no path after them it becomes "/".
  EXPECT_EQ(split_request_target("http://h:1/api/x?q").path, "/api/x");
  EXPECT_EQ(split_request_target("http://h:1").path, "/");
  // A question mark with nothing after it leaves no suffix at all.
  EXPECT_EQ(split_request_target("/p?").query_suffix, "");
}

TEST(FrontDoor, TokenLinkAndWebClient) {
  test::FakeHost host;
  EXPECT_EQ(front(host, make_request("GET", "/")).status, 401);  // the pairing page
  EXPECT_EQ(brief(front(host, make_request("GET", "/?t=wrong"))), R"(401 {"error":"bad_token"})");
  // With a further query value such as window the right token gets a 200 that sets the cookie;
  // alone it leads to "/" by a Location header.
  HttpAnswer link = front(host, make_request("GET", std::string("/?t=") + test::kToken + "&window=w3"));
  EXPECT_EQ(link.status, 200);
  EXPECT_EQ(*link.header("Set-Cookie"), kCookie + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=31536000");
  EXPECT_EQ(*front(host, make_request("GET", std::string("/?t=") + test::kToken)).header("Location"), "/");
  // Not the token link: web client files, here without a folder.
  EXPECT_EQ(brief(front(host, make_request("GET", "/?x=1", {{"Cookie", kCookie}}))), R"(404 {"error":"no_ui"})");
  // Without a slash after it, /api is not an API path but a name looked for among the web client's
  // files.
  EXPECT_EQ(brief(front(host, make_request("GET", "/api", {{"Cookie", kCookie}}))), R"(404 {"error":"no_ui"})");
  EXPECT_EQ(front(host, make_request("POST", "/page-frame/abcdefghijklmnop")).status, 401);  // web client road
  EXPECT_EQ(brief(front(host, make_request("GET", "/page-frame/abcdefghijklmnop"))), R"(404 {"error":"no_route"})");
}

TEST(FrontDoor, McpEndpointsAreForLoopbackPeers) {
  test::FakeHost host;
  EXPECT_EQ(brief(front(host, make_request("POST", "/mcp"), "", "192.168.1.5")), R"(403 {"error":"loopback_only"})");
  // An unknown peer address counts as not loopback, so the endpoint stays closed.
  EXPECT_EQ(brief(front(host, make_request("POST", "/mcp/held"), "", "")), R"(403 {"error":"loopback_only"})");
  host.plain_handlers().install(PlainRoute::mcp_browser,
                                [](const IncomingRequest&, RequestBody&, std::vector<std::string>) -> Task<HttpAnswer> {
                                  co_return bytes_answer(200, "browser", "text/plain");
                                });
  // The IPv4 loopback address written in its IPv6 form is let in as well.
  EXPECT_EQ(brief(front(host, make_request("POST", "/mcp/browser"), "", "::ffff:127.0.0.1")), "200 browser");
}

TEST(FrontDoor, ApiGuards) {
  test::FakeHost host;
  install_echo(host);
  // Cookie and content type that a changing request needs to get as far as its body; the cases
  // about bodies use it.
  const HeaderList json{{"Cookie", kCookie}, {"Content-Type", "application/json"}};
  struct Case {
    std::string method, target;
    HeaderList headers;
    std::string body, want;
  };
  // The guards show in the cases. An Authorization header is decisive: a wrong bearer fails even
  // beside a good cookie, and a right one needs neither a matching origin nor a JSON content type.
  // With the cookie alone, POST and DELETE need the JSON type. JSON faults are counted from 1, so
  // "nope" fails at byte 2, its "o", and the closing brace after the cut escape is byte 15 of the
  // text as sent; the UTF-8 fault is counted from 0. The size limit depends on the path.
  const Case cases[] = {
      {"GET", "/api/x", {}, "", R"(401 {"error":"unauthorized"})"},
      {"GET", "/api/x", {{"Authorization", "Bearer nope"}, {"Cookie", kCookie}}, "", R"(401 {"error":"unauthorized"})"},
      {"GET", "/api/x?a=1", {{"Cookie", kCookie}}, "ignored", R"(200 {"m":"GET","body":{},"q":{"a":"1"}})"},
      {"POST", "/api/x", {{"Cookie", kCookie}, {"Host", "127.0.0.1:4630"}, {"Origin", "http://evil.example"},
                          {"Content-Type", "application/json"}}, "{}", R"(403 {"error":"bad_origin"})"},
      {"POST", "/api/x", {{"Cookie", kCookie}, {"Content-Type", "text/plain"}}, "{}", R"(415 {"error":"json_only"})"},
      {"DELETE", "/api/x", {{"Cookie", kCookie}}, "", R"(415 {"error":"json_only"})"},
      {"POST", "/api/x", {{"Authorization", bearer()}, {"Origin", "http://evil"}}, "", R"(200 {"m":"POST","body":{},"q":{}})"},
      {"POST", "/api/x", {{"Cookie", kCookie}, {"Host", "127.0.0.1:4630"}, {"Origin", "http://127.0.0.1:4630"},
                          {"Content-Type", "application/json; charset=utf-8"}}, R"({"a":1})",
       R"(200 {"m":"POST","body":{"a":1},"q":{}})"},
      {"POST", "/api/x", json, "nope", R"(400 {"error":"bad_json","message":"The body is not valid JSON at byte 2."})"},
      {"POST", "/api/x", json, "{} {}", R"(400 {"error":"bad_json","message":"The body is not valid JSON at byte 4."})"},
      // A lone surrogate escape (half of a cut emoji) reads as U+FFFD, as
      // in a relayed message; the rest of a refused body is named as it
      // stands.
      {"POST", "/api/x", json, R"({"a":"Half a\udc00b","b":"\ud83d"})",
       "200 {\"m\":\"POST\",\"body\":{\"a\":\"Half a\xef\xbf\xbd" "b\",\"b\":\"\xef\xbf\xbd\"},\"q\":{}}"},
      {"POST", "/api/x", json, R"({"a":"\udc00",})",
       R"(400 {"error":"bad_json","message":"The body is not valid JSON at byte 15."})"},
      // Bytes that are not UTF-8 are refused, never taken in altered.
      {"PATCH", "/api/x", json, "\"x\xff\"", R"(400 {"error":"bad_json","message":"The body is not UTF-8 at byte 2."})"},
      {"POST", "/api/x", json, std::string(kNormalBodyLimit + 1, ' '), R"(413 {"error":"too_large"})"},
      {"POST", "/api/sessions/import", json, std::string(kLargeBodyLimit + 1, ' '),
       R"(413 {"error":"too_large","message":"That is too much to send at once."})"},
      {"POST", "/api/attachments/abc", json, std::string(kUploadBodyLimit + 1, ' '),
       R"(413 {"error":"too_large","message":"That is too much to send at once."})"},
      {"POST", "/api/throw", json, "", R"(500 {"error":"internal","message":"the handler broke"})"},
      {"GET", "/m/box/api/x", {{"Cookie", kCookie}}, "", R"(404 {"error":"no_route"})"},
      {"POST", "/m/box/api/x", json, "", R"(404 {"error":"no_route"})"},  // the forwarder is not there
      {"GET", "/m/bad!/api/x", {{"Cookie", kCookie}}, "", R"(404 {"error":"no_route"})"},
      {"GET", "/r/short/x", {{"Cookie", kCookie}}, "", R"(404 {"error":"no_route"})"},
      {"POST", "/r/short/api/x", json, "{}", R"(404 {"error":"no_route"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(brief(front(host, make_request(c.method, c.target, c.headers), c.body)), c.want)
        << c.method << " " << c.target;
  }
  // A body of exactly the limit is read.
  std::string exact = "\"" + std::string(kNormalBodyLimit - 2, 'a') + "\"";
  // The two quotes count too, so limit minus 2 letters fill the body exactly; one byte more is the
  // 413 in the table.
  EXPECT_EQ(front(host, make_request("POST", "/api/x", json), exact).status, 200);
}

TEST(FrontDoor, Forwarding) {
  test::FakeHost host;
  std::vector<std::string> seen;
  auto record = [&seen](std::string kind) {
    return [&seen, kind](ForwardRequest f) -> Task<HttpAnswer> {
      seen.push_back(kind + " " + f.id + " " + f.method + " " + f.target + " " + f.body_text.value_or("<none>") +
                     (f.device ? " device" : ""));
      co_return bytes_answer(200, "{}", std::nullopt);
    };
  };
  host.forwarders().install(ForwardRoute::machine, record("machine"));
  host.forwarders().install(ForwardRoute::relay, record("relay"));
  const HeaderList json{{"Cookie", kCookie}, {"Content-Type", "application/json"}};
  // Bodies are forwarded as text, not parsed; GET under /m/ needs the link.
  front(host, make_request("POST", "/m/box/api/x?a=1", json), "not json");
  EXPECT_EQ(front(host, make_request("GET", "/m/box/api/x", {{"Cookie", kCookie}})).status, 404);
  host.services.insert(HostService::machine_link);
  // The device header is empty here and still marks the request as coming from a device, so its
  // presence counts and not its value.
  front(host, make_request("GET", "/m/box/api/x", {{"Cookie", kCookie}, {"x-pelorcast-device", ""}}));
  // A GET under /r/ goes through although no relay service is set, unlike the GET under /m/.
  front(host, make_request("GET", "/r/host01/api/y?b=2", {{"Cookie", kCookie}}));
  front(host, make_request("DELETE", "/r/host01/api/y", json));
  // Nor is a body that is not UTF-8 passed on altered.
  EXPECT_EQ(front(host, make_request("POST", "/m/box/api/x", json), "\"x\xff\"").status, 400);
  // Six requests leave four entries: the GET that came before the machine link and the body that
  // is not UTF-8 were answered without reaching a forwarder.
  EXPECT_EQ(seen, (std::vector<std::string>{"machine box POST /api/x?a=1 not json",
                                            "machine box GET /api/x <none> device", "relay host01 GET /api/y?b=2 <none>",
                                            "relay host01 DELETE /api/y "}));
}

TEST(FrontDoor, ConnectionsChangeNote) {
  test::FakeHost host;
  install_echo(host);
  const HeaderList json{{"Cookie", kCookie}, {"Content-Type", "application/json"}};
  front(host, make_request("PUT", "/api/connectors/settings", json), "{}");
  EXPECT_TRUE(host.change_notes.empty());  // the cross-machine service is not there yet
  host.services.insert(HostService::cross_machine);
  front(host, make_request("PUT", "/api/connectors/settings", json), "{}");
  // This request is answered 400 and adds no note, so the one note counted below is from the PUT
  // before it.
  front(host, make_request("POST", "/api/fail", json), "{}");
  ASSERT_EQ(host.change_notes.size(), 1u);
  // A note without a space tells of a change that belongs to no particular one. It is not the
  // nullopt of changed_connections_space below, which means that the request changes no
  // connections.
  EXPECT_EQ(host.change_notes[0], std::nullopt);

  struct Case {
    std::string method, path;
    std::optional<std::string> space;
  };
  // Three results are told apart: nullopt for a request that calls for no note, an empty string
  // for a change without a space, as with /api/browser, and otherwise the space from the path. The
  // method matters as well as the path: PUT of /api/connectors/s1/lumenpost is a change and POST
  // of it isn't.
  for (const Case& c : {Case{"GET", "/api/connectors/settings", std::nullopt}, Case{"PUT", "/api/browser", ""},
                        Case{"POST", "/api/connections/t1/team", "t1"},
                        Case{"POST", "/api/connections/t1/team/tc_0123456789abcdef/policy", "t1"},
                        Case{"POST", "/api/connections/t1/team/pause/tools", "t1"},
                        Case{"POST", "/api/connections/t2/aws/finish", "t2"},
                        Case{"DELETE", "/api/connections/t2/cn_0123456789abcdef/disconnect", "t2"},
                        Case{"POST", "/api/connections/t2/other", std::nullopt},
                        Case{"PUT", "/api/connectors/s1/lumenpost", "s1"},
                        Case{"POST", "/api/connectors/s1/lumenpost", std::nullopt},
                        Case{"POST", "/api/connectors/s1/vellichord/disconnect", "s1"}}) {
    EXPECT_EQ(changed_connections_space(c.method, c.path), c.space) << c.method << " " << c.path;
  }
}

TEST(FrontDoor, WebSocketRoad) {
  test::FakeHost host;
  // Makes /ws/port/80 below a request for the host's own port, which is among those refused.
  host.listen_port = 80;
  // With every route used here given a handler, the refusals below come from the path or from an
  // absent service, not from an absent handler.
  for (auto route : {SocketRoute::session_run, SocketRoute::session_events, SocketRoute::host_events,
                     SocketRoute::machine_forward, SocketRoute::relay_forward, SocketRoute::port})
    host.socket_handlers().install(route, idle_socket());
  const std::string id = "0f8e3a2c-1b4d-4e5f-8a9b-0c1d2e3f4a5b";
  // Gives "101 route|captures" for an upgrade. The route is the number of its SocketRoute value,
  // so reordering that enum changes the expected texts.
  auto ws = [&](std::string target, HeaderList extra = {}) {
    return brief(front(host, make_request("GET", std::move(target), ws_headers(std::move(extra)))));
  };
  // The token comes before the handshake.
  EXPECT_EQ(brief(front(host, make_request("POST", "/x", {{"upgrade", "WebSocket"}}))), R"(401 {"error":"unauthorized"})");
  // The cookie is good, but Connection, version and key are left out, so the handshake is what
  // fails.
  EXPECT_EQ(brief(front(host, make_request("GET", "/x", {{"Upgrade", "WebSocket"}, {"Cookie", kCookie}}))),
            R"(400 {"error":"bad_upgrade"})");
  EXPECT_EQ(ws("/ws/sessions/" + id, {{"Origin", "http://evil.example"}}), R"(403 {"error":"bad_origin"})");
  // The bearer token lets a foreign origin through, though the cookie is sent as well; with the
  // cookie alone the same origin got 403.
  EXPECT_EQ(ws("/ws/sessions/" + id, {{"Origin", "http://evil.example"}, {"Authorization", bearer()}}), "101 0|" + id);
  EXPECT_EQ(ws("/ws/sessions/" + id, {{"Host", "127.0.0.1:80"}, {"Origin", "http://127.0.0.1:80"}}), "101 0|" + id);
  // A port has to be 1 to 65535 without leading zeros, so 00, 0, 65536 and 70000 are refused. The
  // two vq paths are sound in form but wait for services that are set further down.
  for (const char* refused : {"/ws/port/80", "/ws/port/00", "/ws/port/0", "/ws/port/70000", "/ws/port/65536",
                              "/ws/unknown", "/ws/vq/sessions/" "0f8e3a2c-1b4d-4e5f-8a9b-0c1d2e3f4a5b", "/ws/vq/events"})
    EXPECT_EQ(ws(refused), R"(404 {"error":"no_route"})") << refused;
  EXPECT_EQ(ws("/ws/port/5"), "101 5|5");
  EXPECT_EQ(ws("/ws/port/065535"), R"(404 {"error":"no_route"})");
  EXPECT_EQ(ws("/ws/port/65535"), "101 5|65535");
  // The value 1 for ends adds a second capture after the port; with another value the request is
  // taken and nothing is added.
  EXPECT_EQ(ws("/ws/port/5?ends=1"), "101 5|5|1");
  EXPECT_EQ(ws("/ws/port/5?ends=2"), "101 5|5");
  EXPECT_EQ(ws("/m/box/ws/sessions/x?y=1"), R"(404 {"error":"no_route"})");  // no machine link yet
  // The assignment replaces the whole set. From here on the vq, /m/ and /r/ paths refused so far
  // can be taken.
  host.services = {HostService::cross_machine, HostService::host_events, HostService::machine_link,
                   HostService::relay_link};
  EXPECT_EQ(ws("/ws/vq/sessions/" + id), "101 1|" + id);
  // The window name is passed on when it has the right form, as w12 does. From a device, or with a
  // name like x1, the upgrade still succeeds and the capture stays empty.
  EXPECT_EQ(ws("/ws/vq/events?window=w12"), "101 2|w12");
  EXPECT_EQ(ws("/ws/vq/events?window=w12", {{"x-pelorcast-device", "1"}}), "101 2|");
  EXPECT_EQ(ws("/ws/vq/events?window=x1"), "101 2|");
  // The captures are the machine, the rest of the target with its query, and a 1 for the device
  // header, which counts even when empty. The relay request below has no such header and so no
  // third capture.
  EXPECT_EQ(ws("/m/box/ws/sessions/x?y=1", {{"X-Pelorcast-Device", ""}}), "101 3|box|/ws/sessions/x?y=1|1");
  EXPECT_EQ(ws("/r/host01/ws/vq/events"), "101 4|host01|/ws/vq/events");
  // The relay link and its handler are in place by now, so it is the host name that fails: "short"
  // is not accepted where host01 is.
  EXPECT_EQ(ws("/r/short/ws/vq/events"), R"(404 {"error":"no_route"})");
}

}  // namespace
}  // namespace ax
