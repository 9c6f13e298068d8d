// Pairing requests on the library alone: the relay's texts handed to the
// session one by one, the wall clock moved by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/event_loop_thread.hpp"
#include "common/json_budget.hpp"
#include "common/random.hpp"
#include "remote_kit/channel.hpp"
#include "remote_kit/relay.hpp"
#include "support/io_threads.hpp"
#include "support/test_support.hpp"

namespace ax::remote_kit {
namespace {

struct PairingRig {
  std::shared_ptr<std::atomic<std::int64_t>> now = std::make_shared<std::atomic<std::int64_t>>(1'000'000);
  std::shared_ptr<RemoteHost> host;
  KeyPair screen = generate_key_pair();

  PairingRig() {
    RemoteHostConfig c;
    c.computer_name = "desk";
    c.store = std::make_shared<MemoryStore>();
    c.clock = [now = now] { return now->load(); };
    host = *start_remote_host(std::move(c));
    run_remote_host_session(*host, Json::parse(R"({"op":"open","cid":7,"device":"phone-1"})"));
  }
  // A revealed request's id.
  std::string revealed() {
    run_remote_host_session(*host, Json{{"op", "pair"}, {"cid", 7}, {"pk", encode_base64url(screen.pub)},
                                        {"device", "phone-1"}});
    Bytes nonce(32, 5);
    run_remote_host_session(*host, Json{{"op", "pair-nonce"}, {"cid", 7}, {"n", encode_base64url(nonce)}});
    std::lock_guard lock(host->link.mutex);
    return host->link.value.pending.empty() ? std::string() : host->link.value.pending.back().id;
  }
  std::optional<std::string> outcome() {
    auto log = recent_log(*host, 1);
    return log.empty() ? std::nullopt : log[0].outcome;
  }
};

TEST(Pairing, RequestExpiresAtItsTimeOutAndAnAllowATickBeforeNeverAlsoExpires) {
  {
    PairingRig r;
    std::string id = r.revealed();
    ASSERT_FALSE(id.empty());
    *r.now += 299'999;
    expire_pairings(*r.host);
    EXPECT_EQ(r.outcome(), std::nullopt);
    *r.now += 1;
    expire_pairings(*r.host);
    EXPECT_EQ(r.outcome(), "expired");
    EXPECT_FALSE(allow_pairing(*r.host, id));
  }
  {
    PairingRig r;
    std::string id = r.revealed();
    *r.now += 299'999;
    EXPECT_TRUE(allow_pairing(*r.host, id));
    *r.now += 1;
    expire_pairings(*r.host);
    EXPECT_EQ(r.outcome(), "allowed");
    ASSERT_TRUE(find_screen(*r.host, "phone-1"));
  }
}

TEST(Pairing, TheTwentyFirstRequestIsRefusedAndAnUnrevealedOneCannotBeAllowed) {
  PairingRig r;
  for (int i = 0; i < 21; ++i) {
    run_remote_host_session(*r.host, Json{{"op", "pair"}, {"cid", 7}, {"pk", encode_base64url(r.screen.pub)},
                                          {"device", "phone-1"}});
  }
  std::string first;
  {
    std::lock_guard lock(r.host->link.mutex);
    EXPECT_EQ(r.host->link.value.pending.size(), 20u);
    first = r.host->link.value.pending.front().id;
  }
  EXPECT_FALSE(allow_pairing(*r.host, first));
  EXPECT_TRUE(deny_pairing(*r.host, first));
  // The relay's close of the connection cancels what it carried.
  run_remote_host_session(*r.host, Json::parse(R"({"op":"close","cid":7})"));
  std::lock_guard lock(r.host->link.mutex);
  EXPECT_TRUE(r.host->link.value.pending.empty());
  EXPECT_TRUE(r.host->link.value.channels.empty());
}

TEST(Pairing, PairOnAConnectionNeverOpenedMakesNoRequest) {
  PairingRig r;
  run_remote_host_session(*r.host, Json{{"op", "pair"}, {"cid", 8}, {"pk", encode_base64url(r.screen.pub)}});
  std::lock_guard lock(r.host->link.mutex);
  EXPECT_TRUE(r.host->link.value.pending.empty());
}

// A paired screen's channels on a host whose relay socket is a queue the
// test reads: opened, shaken hands with, and proven by a first frame
// sealed with the screen's keys.
struct ScreenChannelsRig {
  test::IoThreads io;
  std::shared_ptr<std::atomic<std::int64_t>> now = std::make_shared<std::atomic<std::int64_t>>(1'000'000);
  std::shared_ptr<RemoteHost> host;
  std::shared_ptr<SocketQueue> to_relay = std::make_shared<SocketQueue>(io.executor());
  SocketReceiver from_host{to_relay};
  KeyPair screen = generate_key_pair();

  explicit ScreenChannelsRig(std::shared_ptr<StateStore> store = std::make_shared<MemoryStore>()) {
    RemoteHostConfig c;
    c.computer_name = "desk";
    c.store = std::move(store);
    c.clock = [now = now] { return now->load(); };
    host = *start_remote_host(std::move(c));
    std::lock_guard link_lock(host->link.mutex);
    host->link.value.sender = SocketSender(to_relay);
    std::lock_guard state_lock(host->state.mutex);
    Screen s;
    s.id = "phone-1";
    s.name = "Pat's phone";
    s.pub = encode_base64url(screen.pub);
    host->state.value.screens.push_back(s);
  }
  void open(std::uint32_t cid, const std::string& device = "phone-1") {
    run_remote_host_session(*host, Json{{"op", "open"}, {"cid", cid}, {"device", device}});
  }
  // The channel's handshake as the screen `device` (its key the rig's
  // screen's); the screen's keys.
  ChannelKeys shake_hands(std::uint32_t cid, const std::string& device = "phone-1") {
    KeyPair ephemeral = generate_key_pair();
    Bytes nonce = make_random_bytes(16);
    run_remote_host_session(*host, Json{{"op", "hs1"},
                                        {"cid", cid},
                                        {"e", encode_base64url(ephemeral.pub)},
                                        {"n", encode_base64url(nonce)}});
    Json reply;
    while (auto m = from_host.try_take()) {
      if (m->is_text() && Json::parse(m->data).value("op", "") == "hs2") reply = Json::parse(m->data);
    }
    auto keys = derive_channel_keys(ChannelKeyInputs{screen, host->key.pub, ephemeral, nonce, reply, "", device, false});
    EXPECT_TRUE(keys.has_value());
    return std::move(*keys);
  }
  // A first frame from the screen, a ping.
  void prove(std::uint32_t cid) {
    ChannelKeys keys = shake_hands(cid);
    auto sealed = seal_channel_frame(keys, std::string(1, '\0') + R"({"t":"ping"})");
    ASSERT_TRUE(sealed.has_value());
    std::string frame(4, '\0');
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>(cid >> (24 - 8 * i));
    test::run_task(handle_channel_frame(*host, frame + *sealed));
  }
  std::vector<std::uint32_t> open_cids() {
    std::vector<std::uint32_t> out;
    std::lock_guard lock(host->link.mutex);
    for (const auto& [cid, channel] : host->link.value.channels) out.push_back(cid);
    return out;
  }
  // The channels the host kicked, with why.
  std::vector<std::pair<std::uint32_t, std::string>> kicks() {
    std::vector<std::pair<std::uint32_t, std::string>> out;
    while (auto m = from_host.try_take()) {
      if (!m->is_text()) continue;
      Json j = Json::parse(m->data);
      if (j.value("op", "") == "kick") out.emplace_back(j["cid"].get<std::uint32_t>(), j["reason"].get<std::string>());
    }
    return out;
  }
};

// The relay's messages of screens that connect, shake hands, pair and
// leave, handled on an event-loop thread with the state and the log in
// files: none of them waits for the disk there; the saves follow on the
// blocking pool, and what they store is what the host holds. Each proven
// handshake is logged and stamps the screen seen; those that claim its id
// and never prove it record nothing.
TEST(ChannelSaves, HandshakesPairingsAndClosesWaitForNoDisk) {
  test::TempDir dir;
  const FileStoreOptions files{.state_path = dir / "remote" / "remote.json",
                               .log_path = dir / "remote" / "remote-log.json"};
  ScreenChannelsRig rig(std::make_shared<FileStore>(files));
  RemoteHost& host = *rig.host;
  const std::uint64_t blocked = blocking_calls_on_event_loops();
  {
    EventLoopThreadMark loop_thread;
    rig.open(1);
    rig.open(2);
    for (int i = 0; i < 50; ++i) {
      rig.prove(1);
      (void)rig.shake_hands(2);
      const auto cid = static_cast<std::uint32_t>(100 + i);
      rig.open(cid, "new-" + std::to_string(i));
      run_remote_host_session(host, Json{{"op", "pair"}, {"cid", cid}, {"pk", encode_base64url(rig.screen.pub)},
                                         {"device", "new-" + std::to_string(i)}});
      run_remote_host_session(host, Json{{"op", "close"}, {"cid", cid}});
    }
    run_remote_host_session(host, Json::parse(R"({"op":"close","cid":1})"));
  }
  EXPECT_EQ(blocking_calls_on_event_loops(), blocked);
  wait_for_host_saves(host);
  FileStore stored(files);
  auto log = stored.load_log();
  ASSERT_TRUE(log);
  std::vector<LogEntry> held = recent_log(host, 1000);
  std::reverse(held.begin(), held.end());
  EXPECT_EQ(*log, held);
  ASSERT_EQ(log->size(), 100u);  // 50 channels and 50 pairings, each ended
  for (const LogEntry& e : *log) {
    EXPECT_TRUE(e.disconnected_at.has_value()) << e.id;
    EXPECT_EQ(e.kind, e.id % 2 == 1 ? "channel" : "pairing") << e.id;
  }
  auto state = stored.load_state();
  ASSERT_TRUE(state && *state);
  EXPECT_EQ((*state)->screens, host.state.value.screens);
  EXPECT_EQ((*state)->screens[0].last_seen, std::optional<std::int64_t>(*rig.now));
}

// A screen keeps its newest proven channels; channels that only claim its
// device id, with or without a handshake, close none of them, and are
// counted once a frame of theirs opens. The claims themselves are kept
// as many as a screen keeps channels, the oldest claim closed past them.
TEST(ScreenChannels, OnlyChannelsTheScreenProvedCountAgainstItsOwn) {
  ScreenChannelsRig rig;
  for (std::uint32_t cid = 1; cid <= kChannelsPerScreen; ++cid) {
    rig.open(cid);
    rig.prove(cid);
  }
  EXPECT_TRUE(rig.kicks().empty());
  // Claims of the screen's id, half of them shaking hands too.
  for (std::uint32_t cid = 100; cid < 100 + kChannelsPerScreen; ++cid) {
    rig.open(cid);
    if (cid % 2 == 0) (void)rig.shake_hands(cid);
  }
  EXPECT_TRUE(rig.kicks().empty());
  EXPECT_EQ(rig.open_cids().size(), 2 * kChannelsPerScreen);
  // One of them proven: the screen's oldest goes, told why.
  rig.prove(100);
  EXPECT_EQ(rig.kicks(), (std::vector<std::pair<std::uint32_t, std::string>>{
                             {1, "This screen has too many connections to this computer."}}));
  // Two more claims: the oldest claim goes, no channel the screen proved.
  rig.open(104);
  rig.open(105);
  EXPECT_EQ(rig.kicks(), (std::vector<std::pair<std::uint32_t, std::string>>{
                             {101, "This screen has too many connections to this computer."}}));
  const std::vector<std::uint32_t> open = rig.open_cids();
  for (std::uint32_t cid : {1u, 101u}) EXPECT_EQ(std::count(open.begin(), open.end(), cid), 0) << cid;
  for (std::uint32_t cid : {2u, 3u, 4u, 100u, 102u, 103u, 104u, 105u})
    EXPECT_EQ(std::count(open.begin(), open.end(), cid), 1) << cid;
}

// A channel not proven 20 s after its open is closed, told why; one whose
// pairing request waits for the person stays, and has its 20 s again
// once the request ended.
TEST(ScreenChannels, ChannelsNotShakenInTimeAreClosedButAPairingWaits) {
  ScreenChannelsRig rig;
  rig.open(1);
  rig.prove(1);
  rig.open(2);
  (void)rig.shake_hands(2);
  rig.open(3, "tablet-new");
  run_remote_host_session(*rig.host, Json{{"op", "pair"}, {"cid", 3},
                                          {"pk", encode_base64url(generate_key_pair().pub)}});
  const auto timed_out = [](std::uint32_t cid) {
    return std::vector<std::pair<std::uint32_t, std::string>>{{cid, "The handshake timed out."}};
  };
  *rig.now += kHandshakeLimit.count() - 1;
  expire_unshaken_channels(*rig.host);
  EXPECT_TRUE(rig.kicks().empty());
  *rig.now += 1;
  expire_unshaken_channels(*rig.host);
  EXPECT_EQ(rig.kicks(), timed_out(2));
  *rig.now += 60'000;
  expire_unshaken_channels(*rig.host);
  EXPECT_TRUE(rig.kicks().empty());
  std::string request;
  {
    std::lock_guard lock(rig.host->link.mutex);
    ASSERT_EQ(rig.host->link.value.pending.size(), 1u);
    request = rig.host->link.value.pending[0].id;
  }
  ASSERT_TRUE(deny_pairing(*rig.host, request));
  *rig.now += kHandshakeLimit.count() - 1;
  expire_unshaken_channels(*rig.host);
  EXPECT_TRUE(rig.kicks().empty());
  *rig.now += 1;
  expire_unshaken_channels(*rig.host);
  EXPECT_EQ(rig.kicks(), timed_out(3));
  EXPECT_EQ(rig.open_cids(), std::vector<std::uint32_t>{1});
}

// A keyed channel of the rig's screen: the screen's keys, and what the
// host sent on it so far, opened.
struct KeyedChannel {
  std::uint32_t cid = 0;
  ChannelKeys keys;
  std::vector<Json> got;
};

// Hands the host one message of the screen on the channel, as the relay
// connection's loop does, and waits until the host is done with it.
void screen_sends(ScreenChannelsRig& rig, KeyedChannel& c, const std::string& text) {
  auto sealed = seal_channel_frame(c.keys, std::string(1, '\0') + text);
  ASSERT_TRUE(sealed.has_value());
  std::string frame(4, '\0');
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>(c.cid >> (24 - 8 * i));
  frame += *sealed;
  boost::asio::co_spawn(rig.io.executor(), handle_channel_frame(*rig.host, frame), boost::asio::use_future).get();
}

// What the host sent so far: each channel's messages opened, and the
// kicks' reasons by cid.
void take_sent(ScreenChannelsRig& rig, std::vector<KeyedChannel*> channels,
               std::map<std::uint32_t, std::string>& kicks) {
  while (auto m = rig.from_host.try_take()) {
    if (m->is_text()) {
      Json j = Json::parse(m->data);
      if (j.value("op", "") == "kick") kicks[j["cid"].get<std::uint32_t>()] = j.value("reason", "");
      continue;
    }
    std::uint32_t cid = 0;
    for (int i = 0; i < 4; ++i) cid = (cid << 8) | static_cast<std::uint8_t>(m->data[i]);
    for (KeyedChannel* c : channels) {
      if (c->cid != cid) continue;
      auto piece = open_channel_frame(c->keys, std::string_view(m->data).substr(4));
      ASSERT_TRUE(piece.has_value());
      ASSERT_EQ((*piece)[0], 0);
      c->got.push_back(Json::parse(std::string(piece->begin() + 1, piece->end())));
    }
  }
}

std::size_t pongs(const KeyedChannel& c) {
  return static_cast<std::size_t>(
      std::count_if(c.got.begin(), c.got.end(), [](const Json& m) { return m.value("t", "") == "pong"; }));
}

// While the host's budget for trees has no room, a channel's large message
// waits on that channel, and what the channel sends after it waits behind
// it in order, while another channel's messages are answered at once; once
// room comes the channel's are answered. Past what a channel holds so, its
// request is answered 503 "busy" with the sentence, and a message that
// has no answer of its own kicks the channel with why; the other channel
// goes on.
TEST(ScreenChannels, AMessageWaitingForRoomWaitsOnItsOwnChannelOnly) {
  ScreenChannelsRig rig;
  KeyedChannel one{1, {}, {}};
  KeyedChannel two{2, {}, {}};
  std::map<std::uint32_t, std::string> kicks;
  for (KeyedChannel* c : {&one, &two}) {
    rig.open(c->cid);
    c->keys = rig.shake_hands(c->cid);
    screen_sends(rig, *c, R"({"t":"ping"})");
    take_sent(rig, {&one, &two}, kicks);
  }
  ASSERT_EQ(pongs(one), 1u);
  ASSERT_EQ(pongs(two), 1u);
  const std::string large = dump_compact(Json{{"t", "ping"}, {"pad", std::string(100'000, 'x')}});
  TreeBudget& budget = TreeBudget::host();

  std::optional<TreeBudget::Lease> all = budget.lease_now(budget.capacity());
  ASSERT_TRUE(all.has_value());
  screen_sends(rig, one, large);
  screen_sends(rig, one, R"({"t":"ping"})");
  screen_sends(rig, two, R"({"t":"ping"})");
  take_sent(rig, {&one, &two}, kicks);
  EXPECT_EQ(pongs(one), 1u) << "answered with no room for it";
  EXPECT_EQ(pongs(two), 2u) << "the other channel waited";
  all.reset();
  EXPECT_TRUE(test::poll_until([&] {
    take_sent(rig, {&one, &two}, kicks);
    return pongs(one) == 3;
  }));

  all = budget.lease_now(budget.capacity());
  ASSERT_TRUE(all.has_value());
  screen_sends(rig, one, large);
  // The large one waits for room; this many more wait behind it.
  ASSERT_TRUE(test::poll_until([&] { return budget.waiting(TreeBudget::Room::large) == 1; }));
  for (std::size_t i = 0; i < kParkedMessagesLimit; ++i) screen_sends(rig, one, R"({"t":"ping"})");
  screen_sends(rig, one, R"({"t":"req","id":"past","m":"GET","p":"/api/host"})");
  take_sent(rig, {&one, &two}, kicks);
  ASSERT_FALSE(one.got.empty());
  const Json& refused = one.got.back();
  EXPECT_EQ(refused.value("id", ""), "past") << dump_compact(refused);
  EXPECT_EQ(refused.value("s", 0), 503);
  EXPECT_EQ(Json::parse(refused.value("b", "{}")).value("message", ""), kTreeBusyText);
  EXPECT_EQ(pongs(one), 3u);
  screen_sends(rig, one, R"({"t":"ping"})");
  take_sent(rig, {&one, &two}, kicks);
  EXPECT_EQ(kicks[1], kParkedFullText);
  EXPECT_EQ(rig.open_cids(), std::vector<std::uint32_t>{2});
  screen_sends(rig, two, R"({"t":"ping"})");
  take_sent(rig, {&one, &two}, kicks);
  EXPECT_EQ(pongs(two), 3u);
  all.reset();
}

// Hands the host one text of the relay, as the relay connection's loop
// does with one that is large or found no room.
RelayTextPlace relay_sends(ScreenChannelsRig& rig, const std::string& text) {
  return boost::asio::co_spawn(rig.io.executor(), place_relay_text(*rig.host, text), boost::asio::use_future).get();
}

// While the host's budget for trees has no room, channels no screen has
// proven (strangers, and a peer that claims a paired screen's id) park
// only what fits in an allowance of their own, a little each and a little
// together, never their device id's; a text past all that such a channel
// may park is too large for it. Each channel past it is kicked with why.
TEST(ScreenChannels, ChannelsNotProvenParkALittleInAnAllowanceOfTheirOwn) {
  ScreenChannelsRig rig;
  rig.open(1);
  rig.prove(1);
  TreeBudget& budget = TreeBudget::host();
  std::optional<TreeBudget::Lease> all = budget.lease_now(budget.capacity());
  ASSERT_TRUE(all.has_value());

  const auto pair_text = [](std::uint32_t cid, std::size_t bytes) {
    return R"({"op":"pair","pad":")" + std::string(bytes, 'p') + R"(","cid":)" + std::to_string(cid) + "}";
  };
  constexpr std::size_t kText = 1'900'000;
  const std::size_t fit = kAllUnprovenParkedBytesLimit / (kText + 40);
  for (std::uint32_t cid = 30; cid < 40; ++cid) {
    rig.open(cid, cid == 30 ? "phone-1" : "stranger-" + std::to_string(cid));
    EXPECT_EQ(relay_sends(rig, pair_text(cid, kText)), RelayTextPlace::parked) << cid;
  }
  {
    // The claim of phone-1's id parked nothing in phone-1's allowance.
    std::lock_guard lock(rig.host->link.mutex);
    EXPECT_EQ(rig.host->link.value.screen_loads["phone-1"].lock()->parked->held(), 0u);
    EXPECT_EQ(rig.host->unproven_parked->held(), fit * (kText + 31));
  }
  rig.open(40, "stranger-40");
  (void)relay_sends(rig, pair_text(40, 3'000'000));
  (void)relay_sends(rig, pair_text(30, kText));
  std::map<std::uint32_t, std::string> kicks;
  for (const auto& [cid, why] : rig.kicks()) kicks[cid] = why;
  std::map<std::uint32_t, std::string> expected;
  for (std::uint32_t cid = 30 + static_cast<std::uint32_t>(fit); cid < 40; ++cid) expected[cid] = kParkedFullText;
  expected[30] = kParkedFullText;
  expected[40] = "The message is too large to read.";
  EXPECT_EQ(kicks, expected);
  all.reset();
}

// While the host's budget for trees has no room, each proven channel parks
// within its screen's allowance, and every screen within the host's: two
// channels of one screen and two of another send requests of 16 MB until
// one is refused, each past its channel's, its screen's or the host's
// bound, answered 503 "busy"; every channel goes on.
TEST(ScreenChannels, ProvenChannelsParkWithinTheirScreensAndTheHostsBounds) {
  ScreenChannelsRig rig;
  {
    std::lock_guard lock(rig.host->state.mutex);
    Screen tablet = rig.host->state.value.screens[0];
    tablet.id = "tablet-2";
    rig.host->state.value.screens.push_back(tablet);
  }
  TreeBudget& budget = TreeBudget::host();
  std::optional<TreeBudget::Lease> all = budget.lease_now(budget.capacity());
  ASSERT_TRUE(all.has_value());
  std::map<std::uint32_t, std::string> kicks;
  struct Row {
    KeyedChannel channel;
    std::string device;
    std::size_t parked;  // before one is refused, and why
    const char* past;
  };
  constexpr std::size_t kLarge = 16'000'000;
  const auto parked_before_full = [&](std::size_t held, std::size_t limit) {
    std::size_t n = 0;
    for (; held < limit; held += kLarge) ++n;
    return n;
  };
  const std::size_t first = parked_before_full(0, kParkedBytesLimit);
  const std::size_t second = parked_before_full(first * kLarge, kScreenParkedBytesLimit);
  const std::size_t third = parked_before_full((first + second) * kLarge, kHostParkedBytesLimit);
  Row rows[] = {{{1, {}, {}}, "phone-1", first, "its channel's"},
                           {{2, {}, {}}, "phone-1", second, "its screen's"},
                           {{3, {}, {}}, "tablet-2", third, "the host's"},
                           {{4, {}, {}}, "tablet-2", 0, "the host's"}};
  const std::string pad(kLarge, 'x');
  for (Row& row : rows) {
    SCOPED_TRACE(row.past);
    rig.open(row.channel.cid, row.device);
    row.channel.keys = rig.shake_hands(row.channel.cid, row.device);
    screen_sends(rig, row.channel, R"({"t":"ping"})");
    for (std::size_t i = 0;; ++i) {
      const std::string id = "big" + std::to_string(i);
      screen_sends(rig, row.channel, R"({"t":"req","id":")" + id + R"(","m":"GET","p":"/api/host","pad":")" + pad + R"("})");
      take_sent(rig, {&row.channel}, kicks);
      const auto refused = std::find_if(row.channel.got.begin(), row.channel.got.end(),
                                        [](const Json& m) { return m.value("t", "") == "res"; });
      if (refused == row.channel.got.end()) continue;
      EXPECT_EQ(i, row.parked);
      EXPECT_EQ(refused->value("id", ""), id);
      EXPECT_EQ(refused->value("s", 0), 503);
      break;
    }
  }
  EXPECT_EQ(rig.open_cids(), (std::vector<std::uint32_t>{1, 2, 3, 4}));
  all.reset();
}

TEST(ChannelPieces, MessagesAreCutAt196608Bytes) {
  struct Case {
    std::size_t text;
    std::vector<std::pair<int, std::size_t>> pieces;  // kind, payload bytes
  } cases[] = {{kPieceLimit, {{0, kPieceLimit}}}, {kPieceLimit + 1, {{1, kPieceLimit}, {0, 1}}}};
  for (const auto& c : cases) {
    // A JSON text of exactly c.text bytes: a string and its two quotes.
    Json message = std::string(c.text - 2, 'a');
    auto pieces = split_channel_message(message);
    ASSERT_EQ(pieces.size(), c.pieces.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_EQ(pieces[i][0], c.pieces[i].first);
      EXPECT_EQ(pieces[i].size() - 1, c.pieces[i].second);
    }
  }
}

}  // namespace
}  // namespace ax::remote_kit
