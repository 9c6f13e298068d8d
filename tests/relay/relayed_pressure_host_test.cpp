// A paired screen that asks more of the built host than its relay carries:
// many large answers while the relay stops reading, hundreds of changes at
// once, a message that never ends, one of 16 MB; and peers of the relay
// that send what can never be read, or much while the host has no room to
// read it. The host holds a bounded amount for each, keeps answering
// everyone else, and every request gets its answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <re2/re2.h>

#include "common/digest.hpp"
#include "common/encoding.hpp"
#include "common/json_budget.hpp"
#include "common/random.hpp"
#include "relay/relayed_host.hpp"
#include "support/budget_pressure.hpp"
#include "support/session_seed.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;
using test::FakeScreen;
using test::RelayedHost;

// The answers the screen has so far for the ids starting with `prefix`.
std::vector<Json> answers_to(FakeScreen& screen, std::string_view prefix) {
  std::vector<Json> out;
  for (const Json& m : screen.channel_messages())
    if (m.value("t", "") == "res" && m.value("id", "").starts_with(prefix)) out.push_back(m);
  return out;
}

// `count` GETs of `path` taking base64 bodies, with the ids `prefix`0,
// `prefix`1, ...
Json asks_for(const std::string& prefix, int count, const std::string& path) {
  Json asks = Json::array();
  for (int i = 0; i < count; ++i)
    asks.push_back(Json{{"t", "req"}, {"id", prefix + std::to_string(i)}, {"m", "GET"}, {"p", path}, {"rb64", true}});
  return asks;
}

// The body of the host's own answer to `path`, asked for directly.
std::string direct_body(RelayedHost& r, const std::string& path) {
  auto direct =
      test::http_request(r.h.host->port(), "GET", path, {}, "Authorization: Bearer " + r.h.token + "\r\n", 120s);
  EXPECT_TRUE(direct && direct->status == 200) << path;
  return direct ? direct->body : std::string();
}

// The slow disk preloaded into the host, holding the saves HeldUploads
// names until they are let go.
struct DiskThatHolds {
  test::TempDir marks;
  std::filesystem::path hold = marks / "hold";
  std::filesystem::path flushes = marks / "flushes";
  std::map<std::string, std::string> env() const {
    return {{"LD_PRELOAD", AX_SLOW_DISK_LIB},
            {"SLOW_DISK_MS", "0"},
            {"SLOW_DISK_HOLD", hold.string()},
            {"SLOW_DISK_LOG", flushes.string()}};
  }
};

// Thirty requests for a 20 MB attachment while the relay carries nothing
// of what the computer sends, whether it stops reading the computer's
// socket or its whole process is stopped: the host reads each answer only
// as the channel lets it through, so it holds a few of them at most, never
// all thirty; once the relay goes on every answer arrives whole, and what
// they took is given back.
TEST(RelayedPressureHost, LargeAnswersBehindAStalledRelayAreHeldBoundedAndArriveWhole) {
  struct Row {
    const char* name;
    bool process_stopped;  // SIGSTOP, else the relay only stops reading the computer
  };
  for (const Row& row : {Row{"the relay stops reading", false}, Row{"the relay is stopped", true}}) {
    SCOPED_TRACE(row.name);
    RelayedHost r;
    const Bytes file = make_random_bytes(20'000'000);
    Json upload{{"attachments", Json::array({Json{{"name", "big.bin"}, {"data", base64_encode(file)}}})}};
    ASSERT_EQ(r.h.call_json("POST", "/api/attachments/phone-files", upload).status, 200);
    const std::string path = "/api/attachments/phone-files/" + sha256_hex(as_text(file)).substr(0, 16);
    const std::string body = direct_body(r, path);
    const std::string expected = sha256_hex(body);
    const std::size_t answer_mib = body.size() >> 20;

    FakeScreen screen;
    r.pair_and_key(screen, "phone-files");
    screen.digest_bodies_above(1 << 20);
    const pid_t host = r.h.host->pid();
    const std::size_t idle = test::memory_mib(host, "VmRSS");
    const auto forwarded = [&] { return r.relay.hosts()[0].value("forwarded", 0); };
    const int forwarded_before = forwarded();

    if (!row.process_stopped) r.relay.host_reading(r.host_id, false);
    test::reset_memory_peak(host);
    constexpr int kAsks = 30;
    screen.send_all(asks_for("big", kAsks, path));
    if (row.process_stopped) {
      // Every request has left the relay before it stops.
      ASSERT_TRUE(test::poll_until([&] {
        const Json h = r.relay.hosts()[0];
        return h.value("forwarded", 0) >= forwarded_before + kAsks && h.value("queued", 1) == 0;
      })) << dump_compact(r.relay.hosts());
      r.relay.set_stopped(true);
    }
    // The answers the host reads meanwhile are made in the first moments;
    // what it holds once they are is what it keeps while the relay stalls.
    std::this_thread::sleep_for(3s);
    std::size_t stalled = 0;
    for (int i = 0; i < 28; ++i) {
      stalled = std::max(stalled, test::memory_mib(host, "VmRSS"));
      std::this_thread::sleep_for(250ms);
    }
    if (row.process_stopped) r.relay.set_stopped(false);
    else r.relay.host_reading(r.host_id, true);

    std::vector<Json> got;
    ASSERT_TRUE(test::poll_until([&] { return (got = answers_to(screen, "big")).size() == kAsks; }, 300s))
        << got.size() << " of " << kAsks;
    const std::size_t peak = test::memory_mib(host, "VmHWM");
    for (const Json& res : got) {
      EXPECT_EQ(res["s"], 200) << dump_compact(res);
      EXPECT_EQ(res.value("bBytes", 0u), body.size()) << res["id"];
      EXPECT_EQ(res.value("bSha256", ""), expected) << res["id"];
    }
    EXPECT_LT(stalled, idle + 200) << "idle " << idle << " MiB, held while stalled " << stalled;
    // Making an answer takes a few times its size for a moment; holding
    // them all would take thirty times.
    EXPECT_LT(peak, idle + 12 * answer_mib) << "idle " << idle << " MiB, peak " << peak;
    std::size_t now = 0;
    EXPECT_TRUE(test::poll_until([&] { return (now = test::memory_mib(host, "VmRSS")) < idle + 32; }, 30s))
        << "idle " << idle << " MiB, " << now << " after the answers went out";
    for (const Json& e : screen.events()) EXPECT_NE(e["kind"], "bad-frame");
  }
}

// The bytes the host's process has read so far, pread included.
std::size_t bytes_read(pid_t pid) {
  const std::string io = test::read_text("/proc/" + std::to_string(pid) + "/io");
  const std::size_t at = io.find("rchar: ");
  return at == std::string::npos ? 0 : std::stoull(io.substr(at + 7));
}

// A 20 MB attachment rewritten in place while its answer to a paired
// screen is held back by a relay that stopped reading, after the host
// checked its digest and began sending it: the answer is cut short (the
// screen cannot read it, or is answered 500), never given whole with bytes
// of both versions; and the channel goes on.
TEST(RelayedPressureHost, AnAttachmentRewrittenWhileItsAnswerIsHeldBackIsCutShortNeverGivenTorn) {
  RelayedHost r;
  const Bytes file = make_random_bytes(20'000'000);
  Json upload{{"attachments", Json::array({Json{{"name", "big.bin"}, {"data", base64_encode(file)}}})}};
  ASSERT_EQ(r.h.call_json("POST", "/api/attachments/phone-torn", upload).status, 200);
  const std::string digest = sha256_hex(as_text(file)).substr(0, 16);
  const std::string path = "/api/attachments/phone-torn/" + digest;
  const std::string whole_answer = sha256_hex(direct_body(r, path));
  const std::filesystem::path stored = r.h.data / "attachments" / "phone-torn" / (digest + "-big.bin");
  ASSERT_TRUE(std::filesystem::exists(stored));

  FakeScreen screen;
  r.pair_and_key(screen, "phone-torn");
  screen.digest_bodies_above(1 << 20);
  const pid_t host = r.h.host->pid();
  r.relay.host_reading(r.host_id, false);
  const std::size_t read_before = bytes_read(host);
  screen.send(Json{{"t", "req"}, {"id", "torn"}, {"m", "GET"}, {"p", path}});
  // Its digest checked (the whole file read once) and its first pieces read.
  ASSERT_TRUE(test::poll_until([&] { return bytes_read(host) > read_before + file.size() + (256u << 10); }))
      << bytes_read(host) - read_before << " bytes read";
  const Bytes other = make_random_bytes(file.size());
  {
    std::ofstream rewrite(stored, std::ios::in | std::ios::out | std::ios::binary);
    rewrite.write(reinterpret_cast<const char*>(other.data()), static_cast<std::streamsize>(other.size()));
  }
  r.relay.host_reading(r.host_id, true);

  // Its end: a message the screen cannot read, or an answer.
  bool unreadable = false;
  std::vector<Json> answered;
  ASSERT_TRUE(test::poll_until(
      [&] {
        for (const Json& e : screen.events()) unreadable = unreadable || e["kind"] == "bad-frame";
        answered = answers_to(screen, "torn");
        return unreadable || !answered.empty();
      },
      120s));
  for (const Json& res : answered) {
    EXPECT_EQ(res["s"], 500) << (res["s"] != 200 ? dump_compact(res)
                                 : res.value("bSha256", "") == whole_answer
                                     ? std::string("whole after the file changed: the old version")
                                     : std::string("whole after the file changed: not the old version"));
  }
  EXPECT_EQ(screen.request(Json{{"m", "GET"}, {"p", "/api/host"}})["s"], 200);
  EXPECT_TRUE(screen.closed().is_null());
}

// One paired screen opens a hundred and thirty channels through a relay
// that trickles what the computer sends, and asks on each for four large
// attachments. The screen keeps only a few channels (the oldest are
// closed, telling it why) and runs only a few requests at once whatever
// channels it uses, none of them on the blocking pool while its answer
// trickles out: the host's own routes, the pool's among them, answer
// within a second all along, what the host holds stays bounded, and the
// answers of the channels kept arrive whole once the relay reads again.
TEST(RelayedPressureHost, ManyChannelsOfOneScreenBehindATricklingRelayLeaveTheHostAnswering) {
  RelayedHost r;
  const Bytes file = make_random_bytes(8'000'000);
  Json upload{{"attachments", Json::array({Json{{"name", "big.bin"}, {"data", base64_encode(file)}}})}};
  ASSERT_EQ(r.h.call_json("POST", "/api/attachments/phone-many", upload).status, 200);
  const std::string path = "/api/attachments/phone-many/" + sha256_hex(as_text(file)).substr(0, 16);
  const std::string expected = sha256_hex(direct_body(r, path));

  FakeScreen screen;
  r.pair_and_key(screen, "phone-many");
  screen.digest_bodies_above(1 << 20);
  const pid_t host = r.h.host->pid();
  const std::size_t idle = test::memory_mib(host, "VmRSS");
  r.relay.host_trickling(r.host_id, 50);
  constexpr int kChannels = 130;
  const Json opened = screen.open_more_channels(r.relay.url(), r.host_id, "phone-many", kChannels);
  EXPECT_EQ(opened["refused"], Json::array()) << dump_compact(opened);
  screen.send_all_on_more(asks_for("big", 4, path));

  // The host's own routes, the session list's reads on the blocking pool
  // among them, are answered while the answers trickle out: the first
  // round before the relay has let the screen have them all.
  const auto some_held_back = [&] {
    for (const Json& c : screen.more_channels())
      if (c["closed"].is_null() && c["answers"].size() < 4) return true;
    return false;
  };
  const std::string auth = "Authorization: Bearer " + r.h.token + "\r\n";
  std::chrono::steady_clock::duration slowest{};
  std::size_t held = 0;
  bool first_round = true;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    for (const char* target : {"/api/host", "/api/vq/sessions", "/api/relay"}) {
      const auto asked = std::chrono::steady_clock::now();
      auto answer = test::http_request(r.h.host->port(), "GET", target, {}, auth, 60s);
      slowest = std::max(slowest, std::chrono::steady_clock::now() - asked);
      ASSERT_TRUE(answer && answer->status == 200)
          << target << " got " << (answer ? std::to_string(answer->status) : "no answer");
    }
    if (first_round) {
      EXPECT_TRUE(some_held_back()) << "the host's own answers waited for the relay's";
      first_round = false;
    }
    held = std::max(held, test::memory_mib(host, "VmRSS"));
    std::this_thread::sleep_for(200ms);
  }
  std::printf("the slowest of the host's own answers took %lld ms; %zu MiB held at most (idle %zu)\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()), held,
              idle);
  EXPECT_LT(held, idle + 200) << "idle " << idle << " MiB, held while trickling " << held;

  r.relay.host_reading(r.host_id, true);
  Json channels;
  int kept = 0;
  ASSERT_TRUE(test::poll_until(
      [&] {
        channels = screen.more_channels();
        kept = 0;
        for (const Json& c : channels) {
          if (!c["closed"].is_null()) continue;
          ++kept;
          if (c["answers"].size() < 4) return false;
        }
        return true;
      },
      300s))
      << dump_compact(channels).substr(0, 4000);
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, kChannels);
  for (const Json& c : channels) {
    if (!c["closed"].is_null()) {
      EXPECT_EQ(c["closed"]["code"], 4001) << dump_compact(c["closed"]);
      EXPECT_EQ(c["closed"]["reason"], "This screen has too many connections to this computer.");
      continue;
    }
    for (const Json& res : c["answers"]) {
      if (res["s"] == 503) {
        EXPECT_EQ(Json::parse(res.value("b", "{}"))["error"], "busy") << dump_compact(res);
        continue;
      }
      EXPECT_EQ(res["s"], 200) << dump_compact(res);
      EXPECT_EQ(res.value("bSha256", ""), expected) << res["id"];
    }
  }
  EXPECT_EQ(r.status()["devices"].size(), 1u);
}

// A screen that asks faster than its stalled relay carries the answers
// away: once the channel holds its limit for the screen, the newest
// requests are told "busy" instead of piling up; every answer that does
// come is whole, and once the relay reads again the screen is served as
// before.
TEST(RelayedPressureHost, AScreenThatAsksFasterThanItsRelayCarriesIsToldBusy) {
  test::TempDir folder;
  // Its answer fits one piece of the channel, so it needs no turn.
  std::string page;
  for (std::uint8_t b : make_random_bytes(150'000)) page += static_cast<char>('a' + b % 26);
  test::write_text(folder / "page.txt", page);
  RelayedHost r;
  const std::string path = "/api/files/raw?root=" + percent_encode_component(folder.path().string()) + "&path=page.txt";
  const std::string expected = sha256_hex(direct_body(r, path));
  FakeScreen screen;
  r.pair_and_key(screen, "phone-eager");
  screen.digest_bodies_above(1024);

  r.relay.host_reading(r.host_id, false);
  constexpr int kAsks = 400;
  screen.send_all(asks_for("page", kAsks, path));
  std::this_thread::sleep_for(5s);
  r.relay.host_reading(r.host_id, true);

  std::vector<Json> got;
  ASSERT_TRUE(test::poll_until([&] { return (got = answers_to(screen, "page")).size() == kAsks; }, 120s))
      << got.size() << " of " << kAsks;
  int whole = 0, busy = 0;
  for (const Json& res : got) {
    if (res["s"] == 503) {
      EXPECT_EQ(Json::parse(res.value("b", "{}"))["error"], "busy") << dump_compact(res);
      ++busy;
    } else {
      EXPECT_EQ(res["s"], 200) << dump_compact(res);
      EXPECT_EQ(res.value("bSha256", ""), expected) << res["id"];
      ++whole;
    }
  }
  EXPECT_GT(whole, 0);
  EXPECT_GT(busy, 0);
  Json again = screen.request(Json{{"m", "GET"}, {"p", path}});
  EXPECT_EQ(again["s"], 200);
  EXPECT_EQ(again.value("bSha256", ""), expected);
}

// Twelve hundred relayed changes at once, each answered once it is saved:
// no thread waits for a save, so the blocking pool never waits on itself,
// the host keeps answering its own screens meanwhile, and every change
// gets its answer.
TEST(RelayedPressureHost, HundredsOfRelayedChangesAtOnceLeaveTheHostAnswering) {
  // A disk that takes its time keeps the changes waiting for their save
  // while more come.
  RelayedHost r({}, {{"LD_PRELOAD", AX_SLOW_DISK_LIB}, {"SLOW_DISK_MS", "100"}});
  FakeScreen screen;
  r.pair_and_key(screen, "phone-many");
  constexpr int kChanges = 1200;
  Json changes = Json::array();
  for (int i = 0; i < kChanges; ++i) {
    changes.push_back(Json{{"t", "req"}, {"id", "put" + std::to_string(i)}, {"m", "PUT"}, {"p", "/_remote/screen"},
                           {"b", dump_compact(Json{{"name", "Phone " + std::to_string(i)}})}});
  }
  screen.send_all(changes);
  const std::string auth = "Authorization: Bearer " + r.h.token + "\r\n";
  std::vector<Json> got;
  int rounds = 0, meanwhile = 0;
  std::chrono::steady_clock::duration slowest{};
  const bool all = test::poll_until(
      [&] {
        // While the changes are served, the host's own screens are answered.
        for (const char* target : {"/api/host", "/api/vq/sessions"}) {
          const auto asked = std::chrono::steady_clock::now();
          auto answer = test::http_request(r.h.host->port(), "GET", target, {}, auth, 60s);
          slowest = std::max(slowest, std::chrono::steady_clock::now() - asked);
          if (!answer || answer->status != 200) {
            ADD_FAILURE() << target << " got " << (answer ? std::to_string(answer->status) : "no answer")
                          << " in round " << rounds;
            return true;
          }
        }
        ++rounds;
        got = answers_to(screen, "put");
        if (got.size() < kChanges) ++meanwhile;
        return got.size() == kChanges;
      },
      120s);
  ASSERT_TRUE(all) << got.size() << " of " << kChanges << ", the slowest of the host's own answers took "
                   << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms";
  EXPECT_GT(meanwhile, 0) << "the host's own screens were answered only once every change was";
  ASSERT_EQ(got.size(), kChanges);
  for (const Json& res : got) EXPECT_EQ(res["s"], 200) << dump_compact(res);
  EXPECT_TRUE(r.status()["devices"][0].value("name", "").starts_with("Phone ")) << dump_compact(r.status());
}

// A message whose end never comes is held only up to the largest request
// the host takes: past it the screen is cut off; one that stops short of
// it is let go when the screen leaves.
TEST(RelayedPressureHost, AMessageThatNeverEndsIsHeldOnlyUpToItsLimit) {
  constexpr std::size_t kPiece = 196'608;
  struct Row {
    const char* name;
    int pieces;
    bool cut_off;  // the host ends the channel itself
  };
  for (const Row& row : {Row{"past the limit", 1200, true}, Row{"short of it, then the screen leaves", 300, false}}) {
    SCOPED_TRACE(row.name);
    RelayedHost r;
    auto screen = std::make_unique<FakeScreen>();
    r.pair_and_key(*screen, "phone-endless");
    const pid_t host = r.h.host->pid();
    const std::size_t idle = test::memory_mib(host, "VmRSS");
    screen->send(nullptr, Json{{"pieces", row.pieces}, {"pieceBytes", kPiece}});
    if (row.cut_off) {
      Json closed;
      EXPECT_TRUE(test::poll_until([&] { return !(closed = screen->closed()).is_null(); }, 120s));
      EXPECT_EQ(closed["code"], 4001);
      EXPECT_EQ(closed["reason"],
                "The message is too large: this computer takes a screen's messages of at most 65 MiB in 4,096 pieces.");
    } else {
      // Every piece reached the host before the screen goes.
      ASSERT_TRUE(test::poll_until([&] { return test::memory_mib(host, "VmRSS") > idle + 40; }, 120s));
      screen.reset();
    }
    std::size_t now = 0;
    EXPECT_TRUE(test::poll_until([&] { return (now = test::memory_mib(host, "VmRSS")) < idle + 40; }, 30s))
        << "idle " << idle << " MiB, now " << now;
    EXPECT_EQ(r.h.call("GET", "/api/host").status, 200);
    EXPECT_EQ(r.status()["devices"].size(), 1u);
  }
}

// Eight screens at once keep sending texts of 15 MB of empty objects on
// /ws/vq/events (each read up to its share of the host's budget for
// trees, more than the budget holds at once, then its socket closed 1009)
// while a paired screen opens its channel again and again and asks
// through it: the relay's "open" and "hs1" and the screen's requests wait
// for room when there is none, never passed over nor refused, so each
// handshake completes and each request gets its route's answer, a
// request of 200 KB (read in the room of the large readings) too.
TEST(RelayedPressureHost, APairedScreensMessagesWaitForRoomWhileScreensFillTheBudget) {
  RelayedHost r;
  FakeScreen screen;
  r.pair_and_key(screen, "phone-room");
  test::BudgetFillers fillers(r.h.host->port(), r.h.token, 8);
  ASSERT_TRUE(fillers.filling());
  const Json wide = Json{{"name", ""}, {"pad", std::string(200000, 'x')}};
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    screen.disconnect();
    screen.connect(r.relay.url(), r.host_id, "phone-room");
    ASSERT_EQ(screen.handshake(r.host_id)["ok"], true);
    EXPECT_EQ(screen.request(Json{{"m", "GET"}, {"p", "/api/host"}}, 120s)["s"], 200);
    const Json answer = screen.request(Json{{"m", "POST"}, {"p", "/api/models/profiles"}, {"b", wide}}, 120s);
    EXPECT_EQ(answer["s"], 400) << answer;
  }
}

// Two paired screens over the one relay connection. Five clients' bodies,
// held with their room in the host's budget for trees while the disk
// holds the saves they asked for, leave too little room for screen A's
// request of 40 MB, which waits for it; meanwhile screen B's requests are
// answered and a new channel of B's shakes hands, A's request still
// waiting, since what waits for room waits on its own channel; so does a
// new screen's request to pair that gives a name of 1 MB (a text of the
// relay about its channel). Once the disk lets go, A's request is answered
// by its route, the new screen's pairing goes on, and every held client
// is answered: nothing anyone sent goes unanswered.
TEST(RelayedPressureHost, AScreensRequestWaitingForRoomKeepsNoOtherScreenWaiting) {
  DiskThatHolds disk;
  RelayedHost r({}, disk.env());
  FakeScreen a;
  r.pair_and_key(a, "phone-a");
  FakeScreen b;
  r.pair_and_key(b, "tablet-b");
  for (FakeScreen* screen : {&a, &b}) ASSERT_EQ(screen->request(Json{{"m", "GET"}, {"p", "/api/host"}})["s"], 200);
  test::HeldUploads held(r.h.host->port(), r.h.token, 5, disk.hold, disk.flushes);
  ASSERT_TRUE(held.all_held());

  // Two files of 15 MB: a message of 40 MB.
  Json upload{{"attachments", Json::array()}};
  for (const char* name : {"one.bin", "two.bin"})
    upload["attachments"].push_back(Json{{"name", name}, {"data", base64_encode(make_random_bytes(15'000'000))}});
  const int forwarded = r.relay.hosts()[0].value("forwarded", 0);
  const int frames = a.send_in_pieces(
      Json{{"t", "req"}, {"id", "large"}, {"m", "POST"}, {"p", "/api/attachments/phone-a"}, {"b", upload}},
      196'608);
  // A's message has left the relay for the host before B sends anything.
  ASSERT_TRUE(test::poll_until([&] {
    const Json h = r.relay.hosts()[0];
    return h.value("forwarded", 0) >= forwarded + frames && h.value("queued", 1) == 0;
  })) << dump_compact(r.relay.hosts());
  FakeScreen c;
  c.connect(r.relay.url(), r.host_id, "phone-c");
  const int texts = r.relay.hosts()[0].value("texts", 0);
  std::atomic<bool> paired{false};
  Json pairing;
  std::jthread pair([&] {
    try {
      pairing = c.pair(Json{{"name", std::string(1'000'000, 'n')}, {"timeoutMs", 110000}});
    } catch (const std::exception& e) {
      pairing = Json{{"error", e.what()}};
    }
    paired = true;
  });
  ASSERT_TRUE(test::poll_until([&] {
    const Json h = r.relay.hosts()[0];
    return h.value("texts", 0) > texts && h.value("queued", 1) == 0;
  })) << dump_compact(r.relay.hosts());

  using Clock = std::chrono::steady_clock;
  Clock::duration slowest{};
  int answered = 0;
  for (int i = 0; i < 20; ++i) {
    const auto asked = Clock::now();
    const Json res = b.request(Json{{"m", "GET"}, {"p", "/api/host"}}, 120s);
    slowest = std::max(slowest, Clock::now() - asked);
    const bool ok = res.is_object() && res.value("s", 0) == 200;
    EXPECT_TRUE(ok) << i << " " << dump_compact(res);
    if (!ok) break;
    if (ok) ++answered;
    EXPECT_TRUE(answers_to(a, "large").empty()) << "B's request " << i << " was answered only once A's was";
  }
  b.disconnect();
  b.connect(r.relay.url(), r.host_id, "tablet-b");
  const auto shaking = Clock::now();
  const Json shook = b.handshake(r.host_id);
  const auto handshake = Clock::now() - shaking;
  EXPECT_EQ(shook["ok"], true) << dump_compact(shook);
  EXPECT_EQ(b.request(Json{{"m", "GET"}, {"p", "/api/host"}}, 120s).value("s", 0), 200);
  const std::vector<Json> waiting = answers_to(a, "large");
  EXPECT_TRUE(waiting.empty()) << dump_compact(waiting);
  EXPECT_FALSE(paired) << dump_compact(pairing);
  EXPECT_TRUE(held.still_held());
  const auto ms = [](Clock::duration d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  std::printf("while A's request waited for room: %d of B's 20 requests answered, the slowest in %lld ms; "
              "B's new channel shook hands in %lld ms\n",
              answered, ms(slowest), ms(handshake));

  held.let_go();
  std::vector<Json> got;
  ASSERT_TRUE(test::poll_until([&] { return !(got = answers_to(a, "large")).empty(); }, 120s));
  EXPECT_EQ(got[0].value("s", 0), 200) << dump_compact(got[0]);
  for (int status : held.answers()) EXPECT_EQ(status, 200);
  pair.join();
  EXPECT_TRUE(pairing.value("commitOk", false)) << dump_compact(pairing);
  const Json asked = r.status()["pairings"];
  ASSERT_EQ(asked.size(), 1u) << dump_compact(asked);
  EXPECT_EQ(asked[0]["name"], std::string(60, 'n'));
  EXPECT_EQ(a.request(Json{{"m", "GET"}, {"p", "/api/host"}}, 120s).value("s", 0), 200);
}

// Sixteen clients' take-overs of one session, each with a body of 64 KiB
// of empty arrays (a small reading, and the widest tree one builds: about
// 1.25 MiB, thirteen of them the small readings' whole room), wait for the
// session's lock while a first take-over holds it (the disk holds its save
// of the agent choice); six uploads held by the disk hold most of the
// large room, and a large request waits there for more. Meanwhile another
// client's small request (to no route), a paired screen's request and its
// new channel's handshake are each answered at once, none kept waiting for
// room and refused busy; once the disk lets go every take-over is
// answered, on the one run the first started.
TEST(RelayedPressureHost, TakeOversQueuedOnASessionsLockKeepNoSmallReadingWaiting) {
  DiskThatHolds disk;
  const test::TempDir& marks = disk.marks;
  const std::string id = "3c4d5e6f-7a8b-4c9d-8e0f-a1b2c3d4e5f6";
  auto prepare = [&](test::VqHost& h) {
    std::filesystem::create_directories(h.dir / "work");
    test::write_fixture_transcript(h.dir / "claude", id, (h.dir / "work").string());
    test::write_text(marks / "script.json", R"([{"until_eof":true}])");
    Json models{{"claudePath", (test::fakes_dir() / "fake_claude.js").string()},
                {"claudeEnv", Json{{"FAKE_CLAUDE_SCRIPT", (marks / "script.json").string()}}}};
    test::put_text(h.data / "models.json", dump_compact(models));
  };
  RelayedHost r(prepare, disk.env());
  const std::filesystem::path& hold = disk.hold;
  const std::filesystem::path& flushes = disk.flushes;
  FakeScreen screen;
  r.pair_and_key(screen, "phone-lock");
  test::HeldUploads uploads(r.h.host->port(), r.h.token, 6, hold, flushes);
  ASSERT_TRUE(uploads.all_held());
  test::RawConnection large(r.h.host->port());
  ASSERT_TRUE(large.send(test::raw_post("/api/models/profiles", r.h.token, test::nested_body(""))));
  ASSERT_TRUE(test::poll_until([&] { return large.sent_all_read(); }));

  // The first take-over holds the session's lock while the disk holds its
  // save; the others wait for it.
  test::write_text(hold, test::read_text(hold) + ".models.json*\n");
  const std::string takeover = "/api/sessions/" + id + "/takeover";
  test::RawConnection first(r.h.host->port());
  ASSERT_TRUE(first.send(test::raw_post(takeover, r.h.token, R"({"device":"screen-first"})")));
  ASSERT_TRUE(test::poll_until([&] { return test::read_text(flushes).find("held .models.json") != std::string::npos; }));
  std::string widest = "[";
  while (widest.size() + 3 <= kSmallTreeText) widest += "[],";
  widest.back() = ']';
  std::vector<std::unique_ptr<test::RawConnection>> queued;
  for (int i = 0; i < 16; ++i) {
    queued.push_back(std::make_unique<test::RawConnection>(r.h.host->port()));
    ASSERT_TRUE(queued.back()->send(test::raw_post(takeover, r.h.token, widest)));
  }
  ASSERT_TRUE(test::poll_until([&] {
    return std::all_of(queued.begin(), queued.end(), [](const auto& c) { return c->sent_all_read(); });
  }));

  using Clock = std::chrono::steady_clock;
  const auto asked = Clock::now();
  test::RawConnection other(r.h.host->port());
  std::optional<test::RawAnswer> small =
      other.send(test::raw_post("/api/sessions/none", r.h.token, R"({"device":"screen-other"})")) &&
              other.wait_readable(120000)
          ? other.read_answer()
          : std::nullopt;
  const auto small_took = Clock::now() - asked;
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 404) << small->body;
  const Json relayed = screen.request(Json{{"m", "GET"}, {"p", "/api/host"}}, 120s);
  EXPECT_TRUE(relayed.is_object() && relayed.value("s", 0) == 200) << dump_compact(relayed);
  screen.disconnect();
  screen.connect(r.relay.url(), r.host_id, "phone-lock");
  EXPECT_EQ(screen.handshake(r.host_id)["ok"], true);
  const auto all_took = Clock::now() - asked;
  std::printf("with sixteen take-overs queued on the lock: a small request answered in %lld ms, it, a relayed request "
              "and a handshake in %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(small_took).count()),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(all_took).count()));
  EXPECT_FALSE(first.wait_readable(0));

  uploads.let_go();
  for (int status : uploads.answers()) EXPECT_EQ(status, 200);
  std::vector<std::string> runs;
  for (test::RawConnection* c : {&first, &*queued[0], &*queued[15]}) {
    std::optional<test::RawAnswer> a = c->wait_readable(120000) ? c->read_answer() : std::nullopt;
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200) << a->body;
    if (auto body = parse_lenient(a->body)) runs.push_back(dump_compact((*body)["run"]["key"]));
  }
  EXPECT_EQ(std::count(runs.begin(), runs.end(), runs[0]), 3) << dump_compact(Json(runs));
  std::optional<test::RawAnswer> waited = large.wait_readable(120000) ? large.read_answer() : std::nullopt;
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->status, 400) << waited->body;
}

// A text of 6 MB of empty objects, whose tree is past any share of the
// host's budget for trees: {"op": op, "x": [{},…]}.
std::string text_past_its_share(const std::string& op) {
  std::string text = R"({"op":")" + op + R"(","x":[)";
  while (text.size() < 6'000'000) text += "{},";
  text.back() = ']';
  return text + "}";
}

// A text of the relay that can never be read, from a peer that has not
// paired (its "pair") or one that claims a paired screen's id (its
// "hs1"), ends only that peer's connection, told why, as often as it
// comes back; the relay connection and the paired screen's channel go on.
TEST(RelayedPressureHost, ATextThatCanNeverBeReadEndsOnlyItsOwnConnection) {
  struct Row {
    const char* name;
    const char* op;
    const char* device;
  };
  RelayedHost r;
  FakeScreen paired;
  r.pair_and_key(paired, "phone-kept");
  for (const Row& row : {Row{"a stranger's pair", "pair", "stranger"}, Row{"a claimed id's hs1", "hs1", "phone-kept"}}) {
    SCOPED_TRACE(row.name);
    const std::string text = text_past_its_share(row.op);
    for (int attempt = 0; attempt < 2; ++attempt) {
      SCOPED_TRACE(attempt);
      FakeScreen peer;
      peer.connect(r.relay.url(), r.host_id, row.device);
      peer.send_relay_text(text);
      Json closed;
      const auto relay_closed = [&] { return !r.relay.events_of("host-close").empty(); };
      ASSERT_TRUE(test::poll_until([&] { return !(closed = peer.closed()).is_null() || relay_closed(); }, 60s));
      ASSERT_FALSE(relay_closed()) << dump_compact(r.relay.events_of("host-close"));
      EXPECT_EQ(closed["code"], 4001);
      EXPECT_EQ(closed["reason"], "The message is too large to read.");
      EXPECT_EQ(paired.request(Json{{"m", "GET"}, {"p", "/api/host"}})["s"], 200);
    }
  }
  EXPECT_TRUE(paired.closed().is_null()) << dump_compact(paired.closed());
  EXPECT_TRUE(r.status().value("connected", false));
}

// Peers of the relay that have not finished pairing send texts of 9 MB
// while the host's budget for trees has no room for them: strangers under
// ids of their own, and peers that only claim a paired screen's id. Such a
// peer may park only a little, so each is cut off at its first, told it
// was too large, with next to nothing held for it, and none parks in the
// paired screen's allowance: that screen's own large request, sent after
// them, waits for room and is answered by its route once room comes.
TEST(RelayedPressureHost, PeersThatHaveNotPairedParkLittleAndNeverInAScreensAllowance) {
  DiskThatHolds disk;
  RelayedHost r({}, disk.env());
  FakeScreen own;
  r.pair_and_key(own, "phone-own");
  ASSERT_EQ(own.request(Json{{"m", "GET"}, {"p", "/api/host"}})["s"], 200);
  test::HeldUploads held(r.h.host->port(), r.h.token, 6, disk.hold, disk.flushes);
  ASSERT_TRUE(held.all_held());
  const pid_t host = r.h.host->pid();
  const std::size_t holding = test::memory_mib(host, "VmRSS");
  test::reset_memory_peak(host);

  std::vector<std::uint32_t> peers = r.relay.open_unshaken(
      r.host_id, Json{{"count", 20}, {"device", "stranger-"}, {"distinct", true}, {"texts", 2}, {"textBytes", 9'000'000}});
  for (std::uint32_t cid : r.relay.open_unshaken(
           r.host_id, Json{{"count", 4}, {"device", "phone-own"}, {"texts", 4}, {"textBytes", 9'000'000}}))
    peers.push_back(cid);
  // Every text has reached the host before the screen asks.
  ASSERT_TRUE(test::poll_until([&] { return r.relay.hosts()[0].value("queued", 1) == 0; }, 120s));
  const Json upload{
      {"attachments", Json::array({Json{{"name", "wide.bin"}, {"data", base64_encode(make_random_bytes(4'500'000))}}})}};
  own.send(Json{{"t", "req"}, {"id", "wide"}, {"m", "POST"}, {"p", "/api/attachments/phone-own"}, {"b", upload}});
  std::map<std::uint32_t, std::string> kicked;
  EXPECT_TRUE(test::poll_until([&] {
    kicked = r.relay.kicks();
    return std::all_of(peers.begin(), peers.end(), [&](std::uint32_t cid) { return kicked.contains(cid); });
  })) << kicked.size() << " of " << peers.size() << " kicked";
  for (std::uint32_t cid : peers) EXPECT_EQ(kicked[cid], "The message is too large to read.") << cid;
  const std::size_t peak = test::memory_mib(host, "VmHWM");
  EXPECT_LT(peak, holding + 100) << "holding " << holding << " MiB, peak " << peak << " while 504 MB came";
  EXPECT_TRUE(answers_to(own, "wide").empty()) << dump_compact(answers_to(own, "wide"));

  held.let_go();
  std::vector<Json> got;
  ASSERT_TRUE(test::poll_until([&] { return !(got = answers_to(own, "wide")).empty(); }, 60s));
  EXPECT_EQ(got[0]["s"], 200) << dump_compact(got[0]);
  for (int status : held.answers()) EXPECT_EQ(status, 200);
  EXPECT_TRUE(own.closed().is_null());
}

// One paired screen's message of 16 MB is read on the blocking pool, so
// another screen's ping right behind it is answered without waiting for
// that reading: with the host stopped until both are queued for it, the
// second screen's answer goes out first.
TEST(RelayedPressureHost, ALargeMessageIsReadOffTheRelayConnectionsThread) {
  RelayedHost r;
  FakeScreen loud;
  r.pair_and_key(loud, "phone-loud");
  FakeScreen quiet;
  r.pair_and_key(quiet, "tablet-quiet");
  const std::vector<Json> opened = r.relay.events_of("client-open");
  ASSERT_EQ(opened.size(), 2u);
  const auto loud_cid = opened[0]["cid"].get<std::uint32_t>();
  const auto quiet_cid = opened[1]["cid"].get<std::uint32_t>();
  for (FakeScreen* screen : {&loud, &quiet}) ASSERT_EQ(screen->request(Json{{"m", "GET"}, {"p", "/api/host"}})["s"], 200);
  const auto pongs = [](FakeScreen& screen) {
    const std::vector<Json> got = screen.channel_messages();
    return std::count_if(got.begin(), got.end(), [](const Json& m) { return m.value("t", "") == "pong"; });
  };

  const int forwarded = r.relay.hosts()[0].value("forwarded", 0);
  r.h.host->signal(SIGSTOP);
  const int frames = loud.send_padded(Json{{"t", "ping"}}, 16'000'000);
  const auto passed = [&](int n) {
    return test::poll_until([&] { return r.relay.hosts()[0].value("forwarded", 0) >= forwarded + n; });
  };
  // The ping leaves once the large message has passed the relay.
  bool queued = passed(frames);
  if (queued) quiet.send(Json{{"t", "ping"}});
  queued = queued && passed(frames + 1);
  r.relay.clear_events();
  r.h.host->signal(SIGCONT);
  ASSERT_TRUE(queued) << r.relay.hosts()[0].value("forwarded", 0) - forwarded << " of " << frames + 1;
  ASSERT_TRUE(test::poll_until([&] { return pongs(loud) == 1 && pongs(quiet) == 1; }, 60s))
      << dump_compact(loud.events()).substr(0, 2000) << "\n" << dump_compact(quiet.events()).substr(0, 2000) << "\n"
      << dump_compact(r.relay.events()).substr(0, 3000);

  std::vector<std::uint32_t> answered;
  for (const Json& e : r.relay.events_of("host-binary")) {
    const auto cid = e.value("cid", 0u);
    if (cid == loud_cid || cid == quiet_cid) answered.push_back(cid);
  }
  EXPECT_EQ(answered, (std::vector<std::uint32_t>{quiet_cid, loud_cid})) << "the ping waited for the large message";
}

// The party a held route waits on, which never answers.
enum class Party {
  address_in_body,  // an address that takes the connection, named in the body
  team_service,     // the team service, whose answers to a path are held
  relay,            // the relay, whose "hold" rule keeps the requests it matches
  claude,           // the claude program, which never ends
};

// A route of a family that reads its body and then waits on another
// party, with a body of 1 MB of nested arrays (a tree of about 32 MiB).
struct HeldRoute {
  const char* name;
  const char* method;
  // "{made}" in it stands for what `make` made on the host.
  std::string path;
  Party party;
  // address_in_body: the body, made from the address's URL.
  test::HeldAtSilentAddress::BodyFor body_for = nullptr;
  // team_service: the path held; relay: the paths held (a regular
  // expression).
  std::string where = {};
  // For the other parties the body is nested_body of this.
  std::string head = {};
  // What the route needs on the host first (a secret, say): its id.
  std::function<std::string(test::RelayedHost&)> make = nullptr;
};

// The relay stand-in's requests whose paths match `path`.
std::function<std::size_t()> relay_requests_to(RelayedHost& r, const std::string& path) {
  return [&r, held_path = std::make_shared<const RE2>(path)] {
    std::size_t n = 0;
    for (const Json& q : r.relay.requests())
      if (RE2::FullMatch(q.value("path", ""), *held_path)) ++n;
    return n;
  };
}

// The lines of a file, none while it is not there.
std::size_t lines_of(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return 0;
  const std::string text = test::read_text(file);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Ends the claude programs a row started, which never end by themselves
// (each recorded its pid in `starts`).
void end_recorded_claudes(const std::filesystem::path& starts) {
  std::error_code ec;
  if (!std::filesystem::exists(starts, ec)) return;
  std::istringstream lines(test::read_text(starts));
  for (std::string line; std::getline(lines, line);)
    if (auto record = parse_lenient(line); record && record->is_object())
      test::signal_if_marked(record->value("pid", 0), "FAKE_CLAUDE_RECORD_LOG=" + starts.string(), SIGKILL);
}

// Nine clients each send such a body to a route that waits on a party
// that never answers, so each is held on its route while it waits; the
// route lets go of the body's tree and its room before it waits, so
// meanwhile another screen's requests, small ones and one of 1 MB, and a
// paired screen's requests are each answered by their routes, none
// refused busy, the nine still held.
TEST(RelayedPressureHost, RequestsHeldOnASlowRouteKeepNoOtherClientOut) {
  auto add_secret = [](test::RelayedHost& r) -> std::string {
    test::VqAnswer added = r.h.call_json("POST", "/api/secrets", Json{{"name", "HELD_KEY"}, {"value", "v-1"}});
    EXPECT_EQ(added.status, 201) << added.body;
    return added.body["secret"].value("id", "");
  };
  const std::vector<HeldRoute> routes = {
      {"an endpoint's test", "POST", "/api/models/test", Party::address_in_body, test::model_test_body},
      {"an MCP server's connection", "POST", "/api/connections/personal/connect", Party::address_in_body,
       [](const std::string& url) {
         return test::nested_body(R"("service":"mcp","url":")" + url + R"(/mcp","name":"held",)");
       }},
      {"a hand-over declined", "POST", "/api/vq/handovers/0b5e7a9c-0000-4000-8000-00000000000d/decline", Party::relay,
       nullptr, "^/v1/handovers/[^/]+/decline$"},
      {"a connector's connect", "POST", "/api/connectors/personal/lumenpost/connect", Party::team_service, nullptr,
       "/.well-known/oauth-authorization-server"},
      {"a team connection's policy", "PATCH", "/api/connections/team-a/team/tc_0123456789abcdef/policy", Party::relay,
       nullptr, "^/v1/conns/team-a/tc_0123456789abcdef/policy$"},
      {"a secret's share", "POST", "/api/secrets/{made}/share", Party::relay, nullptr, "^/v1/teams/team-a/members$",
       R"("team":"team-a","everyone":true,)", add_secret},
      {"an MCP server's addition", "POST", "/api/mcp", Party::claude, nullptr, "",
       R"("server":{"name":"held","command":"true"},)"},
      {"a session's start", "POST", "/api/sessions", Party::claude, nullptr, "", R"("cwd":"/tmp","prompt":"Hi",)"},
  };
  for (const HeldRoute& route : routes) {
    SCOPED_TRACE(route.name);
    test::TempDir scratch;
    const std::filesystem::path starts = scratch / "claude-starts.log";
    auto prepare = [&](test::VqHost& h) {
      test::put_text(h.data / "teams.json",
                     dump_compact(Json{{"sub", "user-1"},
                                       {"teams", Json::array({Json{{"id", "team-a"}, {"name", "Alpha"},
                                                                   {"slug", "alpha"}, {"role", "owner"}}})}}));
      if (route.party != Party::claude) return;
      test::write_text(scratch / "script.json", R"([{"hang":true}])");
      Json models{{"claudePath", (test::fakes_dir() / "fake_claude.js").string()},
                  {"claudeEnv", Json{{"FAKE_CLAUDE_SCRIPT", (scratch / "script.json").string()},
                                     {"FAKE_CLAUDE_RECORD_LOG", starts.string()}}}};
      test::put_text(h.data / "models.json", dump_compact(models));
    };
    RelayedHost r(prepare);
    FakeScreen screen;
    r.pair_and_key(screen, "phone-crowd");
    std::string path = route.path;
    if (route.make) path.replace(path.find("{made}"), 6, route.make(r));
    const std::string request = test::raw_request(route.method, path, r.h.token, test::nested_body(route.head));
    std::optional<test::HeldAtSilentAddress> at_address;
    std::optional<test::HeldRequests> held;
    switch (route.party) {
      case Party::address_in_body:
        at_address.emplace(r.h.host->port(), r.h.token, 9, route.path, route.body_for);
        break;
      case Party::team_service: {
        Json slow = Json::array();
        for (int i = 0; i < 9; ++i) slow.push_back(Json{{"delayMs", 600000}});
        r.team.script(route.where, slow);
        held.emplace(r.h.host->port(), request, 9, [&r, &route] { return r.team.requests(route.where).size(); });
        break;
      }
      case Party::relay:
        r.relay.set_modes(Json::array({Json{{"path", route.where}, {"hold", "held"}}}));
        held.emplace(r.h.host->port(), request, 9, relay_requests_to(r, route.where));
        break;
      case Party::claude:
        held.emplace(r.h.host->port(), request, 9, [&starts] { return lines_of(starts); });
        break;
    }
    auto all_held = [&] { return at_address ? at_address->all_held() : held->all_held(); };
    auto still_held = [&] { return at_address ? at_address->still_held() : held->still_held(); };
    auto taken = [&] { return at_address ? at_address->taken() : held->taken(); };
    if (!all_held()) {
      ADD_FAILURE() << taken() << " of 9 held";
      end_recorded_claudes(starts);
      continue;
    }

    test::RawConnection other(r.h.host->port());
    auto answer = [&](const std::string& body) {
      std::optional<test::RawAnswer> a = other.send(test::raw_post("/api/models/profiles", r.h.token, body)) &&
                                                 other.wait_readable(120000)
                                             ? other.read_answer()
                                             : std::nullopt;
      return a ? std::to_string(a->status) + " " + a->body : std::string("no answer");
    };
    const std::string unnamed = R"(400 {"error":"models","message":"Give it a name."})";
    for (int i = 0; i < 20; ++i) EXPECT_EQ(answer("{}"), unnamed) << i;
    EXPECT_EQ(answer(test::nested_body("")), unnamed);
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(screen.request(Json{{"m", "GET"}, {"p", "/api/host"}}, 120s)["s"], 200) << i;
      const Json there = screen.request(Json{{"m", "POST"}, {"p", "/api/models/profiles"}, {"b", Json::object()}}, 120s);
      EXPECT_EQ(there["s"], 400) << there;
    }
    EXPECT_TRUE(still_held());
    if (held) held->stop();
    if (route.party == Party::relay) r.relay.release("held");
    if (route.party == Party::claude) end_recorded_claudes(starts);
  }
}

}  // namespace
}  // namespace ax
