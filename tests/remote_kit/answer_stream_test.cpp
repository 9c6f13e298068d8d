// Relayed answers passed on as they come: the text written piece by piece
// is the whole answer's message, and on a keyed channel the answer holds
// the channel's turn while the messages sent meanwhile wait and follow it.
#include "remote_kit/answer_stream.hpp"

#include <future>

#include <gtest/gtest.h>

#include "common/random.hpp"
#include "remote_kit/relay.hpp"
#include "remote_kit/screen_routes.hpp"
#include "remote_kit/streams.hpp"
#include "common/encoding.hpp"
#include "support/io_threads.hpp"
#include "support/test_support.hpp"

namespace ax::remote_kit {
namespace {

using namespace std::string_literals;

RelayedAnswer answer_with(std::string body, std::optional<std::string> type, Json headers) {
  RelayedAnswer a;
  a.status = 206;
  a.content_type = std::move(type);
  for (const auto& [name, value] : headers.items()) (void)add_header(a.headers, name, value.get<std::string>());
  a.body = std::move(body);
  return a;
}

// The message text made from the body fed in pieces of `size` bytes.
std::string streamed_text(const Json& id, const RelayedAnswer& whole, bool rb64, std::size_t size) {
  RelayedAnswer head = whole;
  head.body.clear();
  ResText text(id, head, rb64);
  for (std::size_t at = 0; at < whole.body.size(); at += size) text.add_body(std::string_view(whole.body).substr(at, size));
  text.finish();
  return text.text();
}

TEST(AnswerStream, TheTextMadeInPiecesIsTheWholeAnswersMessage) {
  Bytes noise = make_random_bytes(5000);
  const std::string long_text = std::string(70000, 'a') + "\"\\\n\t\x01\x1f\x7f" + "é€😀" + std::string(3000, 'z');
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"plain", "hello"},
      {"escapes", "q\"b\\s/n\nr\rt\tf\fb\bc\x01\x1f del\x7f"},
      {"characters cut by any piece", "é€😀 ünïcødé 😀😀"},
      {"long text", long_text},
      {"invalid at the start", "\xff" + long_text},
      {"invalid in the middle", long_text + "\xc3\x28" + long_text},
      {"cut short at the end", long_text + "\xe2\x82"},
      {"a four-byte sequence cut short", "abc\xf0\x9f\x98"},
      {"a lone continuation", "abc\x80"},
      {"surrogates and overlongs", "\xed\xa0\x80 \xc0\xaf \xe0\x80\x80 \xf4\x90\x80\x80"},
      {"binary", std::string(as_text(noise))},
      {"nul bytes", "a\0b\0"s},
  };
  const Json ids[] = {Json("r7"), Json(42), Json(nullptr), Json{{"n", 1}}};
  const Json header_sets[] = {Json::object(), Json{{"etag", "\"e1\""}, {"cache-control", "no-cache"}},
                              Json{{"content-type", "text/plain"}, {"vary", "accept"}}};
  int checked = 0;
  for (const auto& c : cases) {
    for (bool rb64 : {false, true}) {
      for (const Json& headers : header_sets) {
        for (std::optional<std::string> type : {std::optional<std::string>(), std::optional<std::string>("image/png")}) {
          const RelayedAnswer whole = answer_with(c.body, type, headers);
          const Json& id = ids[checked % 4];
          const std::string want = dump_compact(relayed_answer_message(id, whole, rb64));
          for (std::size_t size : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{4096},
                                   c.body.size() + 1}) {
            ASSERT_EQ(streamed_text(id, whole, rb64, size), want)
                << c.name << ", rb64 " << rb64 << ", pieces of " << size << ", headers " << headers;
          }
          ++checked;
        }
      }
    }
  }
  EXPECT_EQ(checked, static_cast<int>(std::size(cases)) * 2 * 3 * 2);
}

// With `rb64` the body is held back only while it may still turn out not to
// be UTF-8, and never past kHeldBodyLimit: JSON goes as text from its first
// bytes, and a longer text body goes in base64, which carries the same
// bytes.
TEST(AnswerStream, ABodyTheScreenMayTakeInBase64IsNeverHeldWhole) {
  struct Case {
    const char* name;
    std::optional<std::string> type;
    std::size_t bytes;
    bool held_at_first;  // nothing of the body is written before its end
    bool base64;
  } cases[] = {
      {"short text", "text/plain", 1000, true, false},
      {"JSON", "application/json; charset=utf-8", kHeldBodyLimit * 2, false, false},
      {"a JSON dialect", "application/problem+json", 1000, false, false},
      {"long text", "text/plain", kHeldBodyLimit + 1, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body;
    for (std::uint8_t b : make_random_bytes(c.bytes)) body += static_cast<char>('a' + b % 26);
    const RelayedAnswer whole = answer_with(body, c.type, Json::object());
    RelayedAnswer head = whole;
    head.body.clear();
    ResText text(Json("r1"), head, /*rb64=*/true);
    const std::size_t head_bytes = text.text().size();
    text.add_body(std::string_view(body).substr(0, 100));
    EXPECT_EQ(text.text().size() == head_bytes, c.held_at_first);
    for (std::size_t at = 100; at < body.size(); at += 65536) text.add_body(std::string_view(body).substr(at, 65536));
    text.finish();
    const Json message = Json::parse(text.text());
    EXPECT_EQ(message.value("b64", false), c.base64);
    if (c.base64) {
      auto bytes = base64_decode_lenient(message["b"].get<std::string>());
      ASSERT_TRUE(bytes);
      EXPECT_EQ(as_text(*bytes), body);
    } else {
      EXPECT_EQ(text.text(), dump_compact(relayed_answer_message(Json("r1"), whole, true)));
    }
  }
}

// A keyed channel of a host on the memory store, its relay socket a queue
// the test reads, and the screen's side of the keys.
struct ChannelRig {
  test::IoThreads io;
  std::shared_ptr<RemoteHost> host;
  std::shared_ptr<SocketQueue> to_relay;
  SocketReceiver from_host;
  std::shared_ptr<ScreenChannel> channel;
  std::optional<ChannelKeys> screen_keys;
  std::string joined;  // the screen's pieces of the message under way
  int stream_pieces = 0;

  ChannelRig() {
    RemoteHostConfig c;
    c.store = std::make_shared<MemoryStore>();
    host = *start_remote_host(std::move(c));
    to_relay = std::make_shared<SocketQueue>(io.executor());
    from_host = SocketReceiver(to_relay);
    {
      std::lock_guard lock(host->link.mutex);
      host->link.value.sender = SocketSender(to_relay);
    }
    KeyPair screen = generate_key_pair();
    {
      std::lock_guard lock(host->state.mutex);
      Screen s;
      s.id = "phone-1";
      s.name = "Pat's phone";
      s.pub = encode_base64url(screen.pub);
      host->state.value.screens.push_back(s);
    }
    run_remote_host_session(*host, Json::parse(R"({"op":"open","cid":7,"device":"phone-1"})"));
    KeyPair ephemeral = generate_key_pair();
    Bytes nonce = make_random_bytes(16);
    run_remote_host_session(*host, Json{{"op", "hs1"},
                                        {"cid", 7},
                                        {"e", encode_base64url(ephemeral.pub)},
                                        {"n", encode_base64url(nonce)}});
    auto hs2 = from_host.try_take();
    EXPECT_TRUE(hs2 && hs2->is_text());
    Json reply = Json::parse(hs2->data);
    auto keys = derive_channel_keys(ChannelKeyInputs{screen, host->key.pub, ephemeral, nonce, reply, "", "phone-1", false});
    EXPECT_TRUE(keys.has_value());
    screen_keys = std::move(*keys);
    std::lock_guard lock(host->link.mutex);
    channel = host->link.value.channels.at(7);
  }
  // The whole messages the screen can read from what the host queued.
  std::vector<Json> messages() {
    std::vector<Json> out;
    while (auto m = from_host.try_take()) {
      if (!m->is_binary()) continue;
      auto plain = open_channel_frame(*screen_keys, std::string_view(m->data).substr(4));
      EXPECT_TRUE(plain.has_value());
      if (!plain || plain->empty()) continue;
      if ((*plain)[0] == 2) {
        ++stream_pieces;
        continue;
      }
      joined.append(reinterpret_cast<const char*>(plain->data()) + 1, plain->size() - 1);
      if ((*plain)[0] != 0) continue;
      auto parsed = parse_lenient(joined);
      out.push_back(parsed ? *parsed : Json("unreadable"));
      joined.clear();
    }
    return out;
  }
};

TEST(AnswerStream, OnAChannelTheAnswerHoldsTheTurnAndTheOthersFollowIt) {
  ChannelRig rig;
  const RelayedAnswer whole =
      answer_with("\xff" + std::string(900'000, 'x') + std::string(100'000, 'y'), "application/octet-stream",
                  Json{{"etag", "\"big\""}});
  RelayedAnswer head = whole;
  head.body.clear();
  ChannelAnswerStream stream(rig.host, rig.channel, "big", true);
  for (std::size_t at = 0; at < whole.body.size(); at += 100'000) {
    ASSERT_TRUE(rig.io.run(stream.piece(head, std::string_view(whole.body).substr(at, 100'000))));
    // Sent while the answer is under way: it waits for the answer's end.
    if (at == 300'000) send_channel_message(*rig.host, *rig.channel, Json{{"t", "pong"}});
  }
  // Stream bytes never wait: the screen keeps them apart.
  send_channel_pieces(*rig.host, *rig.channel, split_stream_data(3, "raw"));
  ASSERT_TRUE(rig.io.run(stream.end(true)));
  send_channel_message(*rig.host, *rig.channel, Json{{"t", "pong"}, {"n", 2}});
  std::vector<Json> got = rig.messages();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], relayed_answer_message("big", whole, true));
  EXPECT_EQ(got[0]["b64"], true);
  EXPECT_EQ(got[1], (Json{{"t", "pong"}}));
  EXPECT_EQ(got[2], (Json{{"t", "pong"}, {"n", 2}}));
  EXPECT_EQ(rig.stream_pieces, 1);

  // A small answer is one message at its end; one that fails after its
  // first piece is ended unreadable, one that fails before leaves the
  // answer to its caller.
  ChannelAnswerStream small(rig.host, rig.channel, 1, false);
  ASSERT_TRUE(rig.io.run(small.piece(head, "{\"ok\":true}")));
  EXPECT_TRUE(rig.messages().empty());
  ASSERT_TRUE(rig.io.run(small.end(true)));
  got = rig.messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["b"], "{\"ok\":true}");

  ChannelAnswerStream cut(rig.host, rig.channel, 2, false);
  const std::string cut_body(500'000, 'c');
  ASSERT_TRUE(rig.io.run(cut.piece(head, cut_body)));
  ASSERT_TRUE(rig.io.run(cut.end(false)));
  send_channel_message(*rig.host, *rig.channel, Json{{"t", "pong"}});
  got = rig.messages();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "unreadable");
  EXPECT_EQ(got[1], (Json{{"t", "pong"}}));
  ChannelAnswerStream early(rig.host, rig.channel, 3, false);
  ASSERT_TRUE(rig.io.run(early.piece(head, "{")));
  EXPECT_FALSE(rig.io.run(early.end(false)));
  EXPECT_TRUE(rig.messages().empty());

  // A whole answer sent at once is the same message.
  rig.io.run(send_answer_on_channel(rig.host, rig.channel, "whole", whole, true));
  got = rig.messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], relayed_answer_message("whole", whole, true));
}

TEST(AnswerStream, ASecondAnswerWaitsForTheTurnAndAClosedChannelStopsBoth) {
  ChannelRig rig;
  RelayedAnswer head = answer_with("", "text/plain", Json::object());
  const std::string a(400'000, 'a'), b(400'000, 'b'), c(400'000, 'c'), d(400'000, 'd'), e(400'000, 'e');
  ChannelAnswerStream first(rig.host, rig.channel, "a", false);
  ASSERT_TRUE(rig.io.run(first.piece(head, a)));
  auto other_answer = [&]() -> Task<bool> {
    ChannelAnswerStream other(rig.host, rig.channel, "b", false);
    if (!co_await other.piece(head, b)) co_return false;
    co_return co_await other.end(true);
  };
  std::future<bool> second = rig.io.start(other_answer());
  // The second waits for the turn the first holds.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  ASSERT_TRUE(rig.io.run(first.end(true)));
  EXPECT_TRUE(second.get());
  std::vector<Json> got = rig.messages();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["b"], a);
  EXPECT_EQ(got[1]["b"], b);

  ChannelAnswerStream third(rig.host, rig.channel, "c", false);
  ASSERT_TRUE(rig.io.run(third.piece(head, c)));
  auto waiting_answer = [&]() -> Task<bool> {
    ChannelAnswerStream other(rig.host, rig.channel, "d", false);
    co_return co_await other.piece(head, d);
  };
  std::future<bool> waiting = rig.io.start(waiting_answer());
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  {
    std::lock_guard lock(rig.host->link.mutex);
    close_channel(*rig.host, rig.host->link.value, 7, "closed");
  }
  EXPECT_FALSE(waiting.get());
  EXPECT_FALSE(rig.io.run(third.piece(head, e)));
}

// A body given a piece at a time, then its end or a failure.
class ScriptedPieces final : public AnswerPieces {
 public:
  ScriptedPieces(std::vector<std::string> pieces, bool fails) : pieces_(std::move(pieces)), fails_(fails) {}
  std::optional<std::uint64_t> length() const override { return std::nullopt; }
  Task<Status> next(std::string& out) override {
    out.clear();
    if (at_ < pieces_.size()) {
      out = pieces_[at_++];
      co_return Status{};
    }
    if (fails_) co_return fail("read_failed", "The file could not be read.");
    co_return Status{};
  }

 private:
  std::vector<std::string> pieces_;
  bool fails_;
  std::size_t at_ = 0;
};

// An answer whose body comes in pieces is the same message as the whole
// one; one whose pieces fail after some went is ended unreadable, one
// that fails before any is answered with why.
// The plaintext of each frame the host queued, as the screen opens it.
std::vector<std::string> opened_pieces(ChannelRig& rig) {
  std::vector<std::string> out;
  while (auto m = rig.from_host.try_take()) {
    if (!m->is_binary()) continue;
    auto plain = open_channel_frame(*rig.screen_keys, std::string_view(m->data).substr(4));
    EXPECT_TRUE(plain.has_value());
    if (plain) out.emplace_back(as_text(*plain));
  }
  return out;
}

// An answer the host made at once goes without a task, in the very piece
// the answer's stream sends for it: the same bytes for every body form
// (JSON, text, bytes that are not UTF-8 with and without base64, headers,
// nothing); one that does not fit one piece, or comes in pieces, is left
// to the stream, nothing sent.
TEST(AnswerStream, ASmallAnswerSentAtOnceIsTheFrameItsStreamSends) {
  ChannelRig rig;
  struct Case {
    const char* name;
    RelayedAnswer answer;
    bool rb64;
  } cases[] = {
      {"json", answer_with(R"({"hostname":"desk","port":4630})", "application/json", Json::object()), false},
      {"text with headers", answer_with("hello \"there\"\n", "text/plain", Json{{"etag", "\"e1\""}, {"x-a", "b"}}), true},
      {"bytes as base64", answer_with("\xff\x00\x01" "abc"s, "application/octet-stream", Json::object()), true},
      {"bytes as text", answer_with("\xff\x00\x01" "abc"s, "application/octet-stream", Json::object()), false},
      {"nothing", answer_with("", std::nullopt, Json::object()), false},
  };
  for (const Case& c : cases) {
    rig.io.run(send_answer_on_channel(rig.host, rig.channel, c.name, c.answer, c.rb64));
    const std::vector<std::string> streamed = opened_pieces(rig);
    EXPECT_TRUE(send_small_answer(*rig.host, *rig.channel, c.name, c.answer, c.rb64)) << c.name;
    const std::vector<std::string> at_once = opened_pieces(rig);
    ASSERT_EQ(streamed.size(), 1u) << c.name;
    EXPECT_EQ(at_once, streamed) << c.name;
  }
  RelayedAnswer large = answer_with(std::string(kPieceLimit, 'x'), "text/plain", Json::object());
  RelayedAnswer escaped = answer_with(std::string(kPieceLimit / 2, '\x01'), "text/plain", Json::object());
  RelayedAnswer pieced = answer_with("", "text/plain", Json::object());
  pieced.pieces = std::make_shared<ScriptedPieces>(std::vector<std::string>{"a"}, false);
  for (const RelayedAnswer* a : {&large, &escaped, &pieced}) {
    EXPECT_FALSE(send_small_answer(*rig.host, *rig.channel, "no", *a, false));
    EXPECT_TRUE(opened_pieces(rig).empty());
  }
}

TEST(AnswerStream, AnAnswerInPiecesGoesAsTheyComeAndAFailureIsNeverTakenForTheWhole) {
  ChannelRig rig;
  const std::string big(700'000, 'p');
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool fails;
    Json want;  // "unreadable", the message, or the refusal's error
  } cases[] = {
      {"many pieces", {big.substr(0, 300'000), big.substr(300'000)}, false, Json()},
      {"an empty body", {}, false, Json()},
      {"a failure after pieces", {big}, true, "unreadable"},
      {"a failure before any", {}, true, Json{{"error", "read_failed"}, {"message", "The file could not be read."}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelayedAnswer answer = answer_with("", "text/plain", Json::object());
    answer.pieces = std::make_shared<ScriptedPieces>(c.pieces, c.fails);
    rig.io.run(send_answer_on_channel(rig.host, rig.channel, "p", answer, false));
    std::vector<Json> got = rig.messages();
    ASSERT_EQ(got.size(), 1u);
    if (c.want.is_null()) {
      std::string whole;
      for (const std::string& piece : c.pieces) whole += piece;
      EXPECT_EQ(got[0], relayed_answer_message("p", answer_with(whole, "text/plain", Json::object()), false));
    } else if (c.want.is_string()) {
      EXPECT_EQ(got[0], c.want);
    } else {
      EXPECT_EQ(got[0]["s"], 500);
      EXPECT_EQ(Json::parse(got[0]["b"].get<std::string>()), c.want);
    }
  }
}

// An answer that fills the relay connection's queue waits, holding no
// thread, until the connection takes some of it, and goes on then; a
// channel that closes meanwhile ends the wait.
TEST(AnswerStream, AnAnswerWaitsForRoomOnTheRelayConnection) {
  for (bool closes : {false, true}) {
    SCOPED_TRACE(closes ? "the channel closes" : "the connection takes");
    ChannelRig rig;
    RelayedAnswer answer = answer_with(std::string(12'000'000, 'r'), "text/plain", Json::object());
    std::future<void> sending = rig.io.start(send_answer_on_channel(rig.host, rig.channel, "r", answer, false));
    // It stops once the queue holds more than its room.
    ASSERT_TRUE(test::poll_until([&] { return rig.to_relay->queued_bytes() > kQueueRoomBytes; }));
    EXPECT_EQ(sending.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_LT(rig.to_relay->queued_bytes(), kQueueRoomBytes + 2 * kPieceLimit);
    std::vector<Json> got;
    if (closes) {
      std::lock_guard lock(rig.host->link.mutex);
      close_channel(*rig.host, rig.host->link.value, 7, "closed");
    } else {
      // The relay carries what is queued: every piece goes out.
      while (sending.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
        for (Json& m : rig.messages()) got.push_back(std::move(m));
      }
    }
    ASSERT_EQ(sending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    sending.get();
    if (!closes) {
      for (Json& m : rig.messages()) got.push_back(std::move(m));
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0], relayed_answer_message("r", answer, false));
    }
  }
}

}  // namespace
}  // namespace ax::remote_kit
