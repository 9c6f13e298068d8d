// The client WebSocket against the stand-in relay: the open's failures and
// headers, what the writer sends and the reader queues.
#include "remote_kit/socket.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "common/random.hpp"
#include "relay_rig.hpp"

// The largest single allocation of this test binary since the last
// reset, for the tests that bound what a socket holds.
namespace {
std::atomic<std::size_t> largest_allocation{0};
}  // namespace

void* operator new(std::size_t size) {
  std::size_t seen = largest_allocation.load(std::memory_order_relaxed);
  while (size > seen && !largest_allocation.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace ax::remote_kit {
namespace {

// A computer registered with the stand-in, and its socket address.
struct Registered {
  std::string id, secret = "s3cret", url;
};

Registered register_with(test::FakeRelay& relay) {
  Registered out;
  std::string body = dump_compact(Json{{"pk", "pk"}, {"secret", out.secret}});
  auto r = test::http_request(relay.port(), "POST", "/v1/remote/hosts", body,
                              "Authorization: Bearer " + test::FakeRelay::ticket_for("u") +
                                  "\r\nContent-Type: application/json\r\n");
  EXPECT_TRUE(r && r->status == 200);
  out.id = Json::parse(r->body)["hostId"];
  out.url = "ws://127.0.0.1:" + std::to_string(relay.port()) + "/v1/remote/hosts/" + out.id + "/connect?role=host";
  return out;
}

KitResult<OpenedSocket> open(IoThreads& io, const std::string& url, HeaderPairs headers,
                             std::vector<std::string> protocols = {"pelorcast.v1"}) {
  return io.run(connect_websocket(url, std::move(headers), std::move(protocols)));
}

std::optional<SocketMessage> next(IoThreads& io, const SocketReceiver& in) { return io.run(in.next()); }

TEST(ClientSocket, OpenFailuresGiveTheirTexts) {
  test::FakeRelay relay;
  IoThreads io;
  auto reg = register_with(relay);
  struct Case {
    std::string url;
    HeaderPairs headers;
    std::string error;
  } cases[] = {
      {reg.url, {{"Bad Name", "x"}}, "invalid HTTP header name"},
      {reg.url, {{"X-Ok", "line\r\nbreak"}}, "failed to parse header value"},
      {"ws://no-such-host.invalid/x", {}, "could not resolve to any address"},
  };
  for (const auto& c : cases) {
    auto opened = open(io, c.url, c.headers);
    ASSERT_FALSE(opened) << c.url;
    EXPECT_EQ(opened.error(), c.error);
  }
  relay.set_upgrade(Json{{"status", 403}});
  auto refused = open(io, reg.url, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Unexpected server response: 403");
}

TEST(ClientSocket, HeadersProtocolsAndWhatTheReaderQueues) {
  test::FakeRelay relay;
  IoThreads io;
  auto reg = register_with(relay);
  relay.clear_events();
  auto opened = open(io, reg.url, {{"X-Remote-Host-Secret", "wrong"}, {"X-Remote-Host-Secret", reg.secret}},
                     {"pelorcast.v1", "ticket.abc"});
  ASSERT_TRUE(opened) << opened.error();
  auto upgrade = relay.events_of("upgrade");
  ASSERT_EQ(upgrade.size(), 1u);
  // The later of two pairs with one name is the one sent.
  EXPECT_EQ(upgrade[0]["headers"]["x-remote-host-secret"], reg.secret);
  EXPECT_EQ(upgrade[0]["protocols"], (Json{"pelorcast.v1", "ticket.abc"}));

  auto ready = next(io, opened->incoming);
  ASSERT_TRUE(ready && ready->is_text());
  EXPECT_EQ(Json::parse(ready->data)["op"], "ready");
  // A ping is answered below the queue; the text after it comes next.
  relay.host_send(reg.id, Json{{"ping", true}});
  relay.host_send(reg.id, Json{{"text", "after"}});
  auto after = next(io, opened->incoming);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->data, "after");
  relay.host_send(reg.id, Json{{"size", 5}});
  auto bytes = next(io, opened->incoming);
  ASSERT_TRUE(bytes && bytes->is_binary());
  EXPECT_EQ(bytes->data, "aaaaa");
  // A message past 16 MiB ends the reader without a close item.
  relay.host_send(reg.id, Json{{"size", (16 << 20) + 1}});
  EXPECT_EQ(next(io, opened->incoming), std::nullopt);
}

TEST(ClientSocket, AnOpenersMessageLimitLetsLargerMessagesThrough) {
  test::FakeRelay relay;
  IoThreads io;
  auto reg = register_with(relay);
  auto opened = io.run(connect_websocket(reg.url, {{"X-Remote-Host-Secret", reg.secret}}, {"pelorcast.v1"}, 64u << 20));
  ASSERT_TRUE(opened) << opened.error();
  auto ready = next(io, opened->incoming);
  ASSERT_TRUE(ready && ready->is_text());
  relay.host_send(reg.id, Json{{"size", (16 << 20) + 1}});
  auto big = next(io, opened->incoming);
  ASSERT_TRUE(big && big->is_binary());
  EXPECT_EQ(big->data.size(), (16u << 20) + 1);
  relay.host_send(reg.id, Json{{"text", "after"}});
  auto after = next(io, opened->incoming);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->data, "after");
}

// A peer that declares a frame of 16 MiB and sends a few bytes of it: the
// reader's room grows with the bytes that came, never to the declared
// length, and the socket's end still ends the queue.
TEST(ClientSocket, AFrameDeclaredLargeHoldsOnlyTheBytesThatCame) {
  test::FakeRelay relay;
  IoThreads io;
  auto reg = register_with(relay);
  auto opened = open(io, reg.url, {{"X-Remote-Host-Secret", reg.secret}});
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_TRUE(next(io, opened->incoming));  // ready
  for (std::size_t came : {1000, 200000}) {
    SCOPED_TRACE(came);
    relay.host_send(reg.id, Json{{"size", came}});
    auto whole = next(io, opened->incoming);
    ASSERT_TRUE(whole && whole->is_binary());
    EXPECT_EQ(whole->data.size(), came);
  }
  largest_allocation = 0;
  relay.host_send(reg.id, Json{{"declare", 16 << 20}, {"size", 200000}});
  // Once the bytes were read the relay ends the connection: the reader
  // gives up the message and the queue ends.
  ASSERT_TRUE(eventually([&] { return largest_allocation.load() >= 200000; }));
  relay.host_drop(reg.id);
  EXPECT_EQ(next(io, opened->incoming), std::nullopt);
  EXPECT_LT(largest_allocation.load(), 1u << 20);
}

TEST(ClientSocket, CloseItemsAndTheServersClose) {
  test::FakeRelay relay;
  IoThreads io;
  auto reg = register_with(relay);
  std::string two_byte;
  for (int i = 0; i < 200; ++i) two_byte += "\xc3\xa9";  // é
  struct Case {
    std::optional<std::uint16_t> code;
    std::string reason;
    int sent_code;
    std::size_t sent_bytes;
  } cases[] = {
      {4000, two_byte, 4000, 120},
      {4000, std::string(200, 'r'), 4000, 120},
      {std::nullopt, "not sent", 1005, 0},
      // Codes no peer may send go out as 1011.
      {1005, "x", 1011, 1},
      {999, "", 1011, 0},
      {5000, "", 1011, 0},
  };
  for (const auto& c : cases) {
    relay.clear_events();
    auto opened = open(io, reg.url, {{"X-Remote-Host-Secret", reg.secret}});
    ASSERT_TRUE(opened) << opened.error();
    opened->sender.send(SocketMessage::close(c.code, c.reason));
    ASSERT_TRUE(eventually([&] { return !relay.events_of("host-close").empty(); }));
    auto closed = relay.events_of("host-close")[0];
    EXPECT_EQ(closed["code"], c.sent_code);
    EXPECT_EQ(closed["reason"].get<std::string>().size(), c.sent_bytes);
  }
  // Dropping every sender closes with a plain close frame.
  {
    relay.clear_events();
    auto opened = open(io, reg.url, {{"X-Remote-Host-Secret", reg.secret}});
    ASSERT_TRUE(opened);
    SocketSender copy = opened->sender;
    opened->sender.reset();
    EXPECT_TRUE(copy.send(SocketMessage::text("still open")));
    copy.reset();
    ASSERT_TRUE(eventually([&] { return !relay.events_of("host-close").empty(); }));
    EXPECT_EQ(relay.events_of("host-close")[0]["code"], 1005);
    EXPECT_EQ(relay.events_of("host-text").size(), 1u);
  }
  // The server's close frame arrives as a close item, then the end.
  auto opened = open(io, reg.url, {{"X-Remote-Host-Secret", reg.secret}});
  ASSERT_TRUE(opened);
  ASSERT_TRUE(next(io, opened->incoming));  // ready
  relay.host_close(reg.id, 1001, "bye");
  auto closed = next(io, opened->incoming);
  ASSERT_TRUE(closed && closed->is_close());
  EXPECT_EQ(closed->code, 1001);
  EXPECT_EQ(closed->data, "bye");
  EXPECT_EQ(next(io, opened->incoming), std::nullopt);
}

// Messages larger than the writer's buffer go out whole and in order, the
// close after them last; the relay passes each on to the screen as it was
// sent (its unmasking at every length and alignment).
TEST(ClientSocket, MessagesPastTheWriteBufferArriveWholeInOrderBeforeTheClose) {
  test::FakeRelay relay;
  IoThreads io;
  auto reg = register_with(relay);
  auto host = open(io, reg.url, {{"X-Remote-Host-Secret", reg.secret}});
  ASSERT_TRUE(host) << host.error();
  std::string screen_url = reg.url.substr(0, reg.url.find('?')) + "?role=client&device=d";
  auto screen = open(io, screen_url, {});
  ASSERT_TRUE(screen) << screen.error();
  std::optional<std::uint32_t> cid;
  while (!cid) {
    auto m = next(io, host->incoming);
    ASSERT_TRUE(m && m->is_text());
    auto j = Json::parse(m->data);
    if (j.value("op", "") == "open") cid = j["cid"].get<std::uint32_t>();
  }
  std::string prefix(4, '\0');
  for (int i = 0; i < 4; ++i) prefix[i] = static_cast<char>(*cid >> (24 - 8 * i));
  std::vector<std::string> sent;
  for (std::size_t size : {1, 3, 31, 32, 33, 131'069, 131'072, 131'075, 1'000'003})
    sent.emplace_back(as_text(make_random_bytes(size)));
  for (const std::string& payload : sent) ASSERT_TRUE(host->sender.send(SocketMessage::binary(prefix + payload)));
  host->sender.send(SocketMessage::close(4000, "done"));
  for (const std::string& payload : sent) {
    std::optional<SocketMessage> m;
    do {
      m = next(io, screen->incoming);
      ASSERT_TRUE(m);
    } while (m->is_text());
    ASSERT_TRUE(m->is_binary());
    EXPECT_EQ(m->data.size(), payload.size());
    EXPECT_TRUE(m->data == payload) << payload.size();
  }
  ASSERT_TRUE(eventually([&] { return !relay.events_of("host-close").empty(); }));
  EXPECT_EQ(relay.events_of("host-close")[0]["code"], 4000);
  auto binaries = relay.events_of("host-binary");
  ASSERT_EQ(binaries.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(binaries[i]["size"], sent[i].size() + 4);
}

}  // namespace
}  // namespace ax::remote_kit
