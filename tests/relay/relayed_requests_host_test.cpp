// A paired screen's requests through the built host: replayed against its
// own front door unless the path belongs to this computer alone, and the
// screens' own routes under /_remote.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "common/random.hpp"
#include "relay/relayed_host.hpp"
#include "remote_kit/channel.hpp"
#include "remote_kit/crypto.hpp"
#include "remote_kit/state.hpp"
#include "support/failing_disk.hpp"
#include "support/host_probe.hpp"
#include "support/tiny_http_server.hpp"

namespace ax {
namespace {

using test::FakeScreen;
using test::RelayedHost;

Json body_of(const Json& res) { return Json::parse(res["b"].get<std::string>()); }

TEST(RelayedRequestsHost, AScreensRequestTakesTheLocalRoadExceptForThisComputersOwnPaths) {
  RelayedHost r;
  FakeScreen screen;
  r.pair_and_key(screen, "phone-gate");
  Json host = screen.request(Json{{"m", "GET"}, {"p", "/api/host"}});
  ASSERT_FALSE(host.is_null()) << dump_compact(screen.events());
  EXPECT_EQ(host["s"], 200);
  EXPECT_EQ(body_of(host), r.h.call("GET", "/api/host").body);

  for (std::string path : {"/api/relay", "/api/relay#", "/api/pairing/x/allow#", "/api/account#x", "/api/files/open#",
                           "/api/%2e%2e/relay", "//api/relay", "/api/./sessions", "@evil.com/x", "/api/sessions x",
                           "/index.html"}) {
    Json res = screen.request(Json{{"m", "GET"}, {"p", path}});
    ASSERT_FALSE(res.is_null()) << path;
    EXPECT_EQ(res["s"], 403) << path;
    EXPECT_EQ(body_of(res), (Json{{"error", "local_only"}, {"message", "Only on the computer itself."}})) << path;
  }
  // The front door itself keeps a request marked as a screen's away from
  // those paths, whatever handler would have answered.
  for (std::string path : {"/api/relay", "/api/pairing/abc/allow", "/api/devices/phone-gate", "/m/box/api/relay"}) {
    auto direct = r.h.call("POST", path, "{}", "X-Pelorcast-Device: phone-gate\r\n");
    EXPECT_EQ(direct.status, 403) << path;
    EXPECT_EQ(direct.body, (Json{{"error", "local_only"}})) << path;
  }
  EXPECT_EQ(r.status()["devices"].size(), 1u);
}

// A relayed method is taken exactly as the front door takes a request
// line's: its case kept (no route has a method in lower case), and one
// that is not a token of HTTP's grammar, or no text at all, refused 400 as
// the front door refuses such a request line, never run as another method;
// a request that names none is a GET. Before, "G\nET" was run as GET, and
// later "get" was answered 200, "post" run as POST and 5, null or ["GET"]
// run as GET. A head past what a connection reads of one is answered as the
// connection answers it, 431 with its sentence, where it was a bare
// too_large.
TEST(RelayedRequestsHost, AMethodThatIsNoHttpMethodIsRefusedAsTheFrontDoorRefusesIt) {
  RelayedHost r;
  FakeScreen screen;
  r.pair_and_key(screen, "phone-methods");
  const std::string long_path = "/api/host?q=" + std::string(64u << 10, 'q');
  struct Row {
    std::string name;
    std::string wire;           // the request line as a connection reads it
    std::uint16_t status;       // its answer
    Json body;
    std::vector<Json> relayed;  // the screen's requests answered as that one is
  };
  std::vector<Json> methods;
  for (Json method : {Json("G\nET"), Json("G ET"), Json("GET\r\n"), Json(""), Json("G\u00c9T"), Json("(GET)"),
                      Json("GET/"), Json(5), Json(nullptr), Json::array({"GET"}), Json::object()})
    methods.push_back(Json{{"m", method}, {"p", "/api/host"}});
  const Row rows[] = {
      {"a method that is no token", "G ET /api/host HTTP/1.1\r\n", 400, Json{{"error", "bad_request"}}, methods},
      {"a method in lower case", "get /api/host HTTP/1.1\r\n" + std::string("Authorization: Bearer ") + r.h.token + "\r\n",
       404, Json{{"error", "no_route"}},
       {Json{{"m", "get"}, {"p", "/api/host"}}, Json{{"m", "Get"}, {"p", "/api/host"}},
        Json{{"m", "post"}, {"p", "/api/title"}}}},
      {"a head past 64 KiB", "GET " + long_path + " HTTP/1.1\r\n", 431,
       Json{{"error", "too_large"},
            {"message", "The request's head and trailer come to more than the 64 KiB this host reads of them."}},
       {Json{{"m", "GET"}, {"p", long_path}}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::RawConnection c(r.h.host->port());
    ASSERT_TRUE(c.send(row.wire + "Host: 127.0.0.1\r\n\r\n"));
    const auto wire = c.read_answer();
    ASSERT_TRUE(wire);
    EXPECT_EQ(wire->status, row.status);
    const Json refused = Json::parse(wire->body);
    EXPECT_EQ(refused, row.body);
    for (const Json& request : row.relayed) {
      Json res = screen.request(request);
      const std::string shown = dump_compact(request["m"]) + " " + request["p"].get<std::string>().substr(0, 20);
      ASSERT_FALSE(res.is_null()) << shown;
      EXPECT_EQ(res["s"], wire->status) << shown;
      EXPECT_EQ(body_of(res), refused) << shown;
    }
  }
  Json none = screen.request(Json{{"p", "/api/host"}});
  EXPECT_EQ(none["s"], 200) << dump_compact(none);
  Json unknown = screen.request(Json{{"m", "BREW"}, {"p", "/api/host"}});
  EXPECT_EQ(unknown["s"], r.h.call("BREW", "/api/host").status) << dump_compact(unknown);
}

// A large answer is passed on as it comes, in many pieces of the channel;
// a request answered meanwhile reaches the screen whole beside it.
TEST(RelayedRequestsHost, ALargeAnswerComesAsItIsReadAndAnotherAnswerBesideIt) {
  const Bytes image = make_random_bytes(3'000'000);
  test::TempDir folder;
  test::write_text(folder / "big.png", as_text(image));
  RelayedHost r;
  FakeScreen screen;
  r.pair_and_key(screen, "phone-big");
  const std::string path = "/api/files/raw?root=" + percent_encode_component(folder.path().string()) + "&path=big.png";
  screen.send(Json{{"t", "req"}, {"id", "big"}, {"m", "GET"}, {"p", path}});
  Json host = screen.request(Json{{"m", "GET"}, {"p", "/api/host"}});
  EXPECT_EQ(host["s"], 200);
  Json big = nullptr;
  ASSERT_TRUE(test::poll_until([&] {
    for (const Json& m : screen.channel_messages())
      if (m.value("t", "") == "res" && m.value("id", "") == "big") big = m;
    return !big.is_null();
  }));
  EXPECT_EQ(big["s"], 200);
  EXPECT_EQ(body_of(big), r.h.call("GET", path).body);
  auto data = base64_decode_lenient(body_of(big).value("data", ""));
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, image);
  for (const Json& e : screen.events()) EXPECT_NE(e["kind"], "bad-frame");
}

// Answers of every length near the relay's and the channel's boundaries
// (the words of the relay's unmasking, the channel's pieces) reach the
// screen whole, quotes, backslashes and control characters escaped as the
// front door's.
TEST(RelayedRequestsHost, AnswersOfEveryLengthAroundTheBoundariesArriveWhole) {
  test::TempDir folder;
  std::vector<std::size_t> sizes;
  for (std::size_t n = 0; n <= 40; ++n) sizes.push_back(n);
  for (std::size_t n = 196'560; n <= 196'600; n += 3) sizes.push_back(n);
  const std::vector<std::string> letters = {"a", "b", "\"", "\\", "\t", "\x01", "/", "\xc3\xa9", "z"};
  std::string text;
  for (std::uint8_t b : make_random_bytes(196'600)) text += letters[b % letters.size()];
  for (std::size_t n : sizes) test::write_text(folder / (std::to_string(n) + ".txt"), text.substr(0, n));
  RelayedHost r;
  FakeScreen screen;
  r.pair_and_key(screen, "phone-sizes");
  for (std::size_t n : sizes) {
    const std::string path = "/api/files/raw?root=" + percent_encode_component(folder.path().string()) + "&path=" +
                             std::to_string(n) + ".txt";
    Json res = screen.request(Json{{"m", "GET"}, {"p", path}});
    ASSERT_FALSE(res.is_null()) << n;
    EXPECT_EQ(res["s"], 200) << n;
    EXPECT_EQ(body_of(res), r.h.call("GET", path).body) << n;
  }
  for (const Json& e : screen.events()) EXPECT_NE(e["kind"], "bad-frame");
}

// Requests that come together, in one read of the relay socket (the
// stand-in carrying the frames as a relay in service does, what one turn
// writes to a socket in one write), are handed over together and their
// answers written out together: each is answered once, as the front door
// answers it, whatever else came with it (more than the screen's places,
// the screens' own routes, a large answer), and every frame opens in its
// order.
TEST(RelayedRequestsHost, RequestsThatComeTogetherAreEachAnsweredOnceAsTheFrontDoorAnswers) {
  test::TempDir folder;
  test::write_text(folder / "small.txt", "small\n");
  test::write_text(folder / "big.bin", as_text(make_random_bytes(1'500'000)));
  const std::string root = "/api/files/raw?root=" + percent_encode_component(folder.path().string()) + "&path=";
  const std::vector<std::string> paths = {"/api/host", root + "missing.txt", root + "small.txt", root + "big.bin",
                                          "/_remote/info"};
  RelayedHost r;
  r.relay.carry_plainly(true);
  FakeScreen screen;
  r.pair_and_key(screen, "phone-together");
  Json messages = Json::array();
  std::map<std::string, std::string> path_of;
  for (int i = 0; i < 40; ++i) {
    const std::string id = "q" + std::to_string(i);
    path_of[id] = paths[static_cast<std::size_t>(i) % paths.size()];
    messages.push_back(Json{{"t", "req"}, {"id", id}, {"m", "GET"}, {"p", path_of[id]}});
  }
  screen.send_all(messages);
  std::map<std::string, std::vector<Json>> answers;
  ASSERT_TRUE(test::poll_until([&] {
    answers.clear();
    for (const Json& m : screen.channel_messages())
      if (m.value("t", "") == "res") answers[m.value("id", "")].push_back(m);
    return answers.size() >= path_of.size();
  }));
  for (const auto& [id, path] : path_of) {
    ASSERT_EQ(answers[id].size(), 1u) << id;
    const Json& res = answers[id][0];
    if (path.starts_with("/_remote/")) {
      EXPECT_EQ(res["s"], 200) << id;
      EXPECT_EQ(body_of(res).value("hostId", ""), r.host_id) << id;
      continue;
    }
    auto direct = r.h.call("GET", path);
    EXPECT_EQ(res["s"], direct.status) << id;
    EXPECT_EQ(body_of(res), direct.body) << id;
  }
  for (const Json& e : screen.events()) EXPECT_NE(e["kind"], "bad-frame");
}

// What the front door answers at once (the host summary, a path a screen
// may not reach) is answered as it comes, whatever the screen's other
// requests wait on: with all four of its places held by requests that
// wait on an address that never answers, its GET /api/host and its
// refused GET /api/relay are answered while those four still wait, where
// they waited for a place. Each held one is answered once, when the
// address lets go.
TEST(RelayedRequestsHost, WhatTheFrontDoorAnswersAtOnceIsAnsweredWhileTheScreensPlacesAreHeld) {
  test::SilentListener silent;
  RelayedHost r;
  FakeScreen screen;
  r.pair_and_key(screen, "phone-places");
  const Json test_body = Json{{"baseUrl", silent.url("")}, {"key", "k"}};
  Json held = Json::array();
  for (int i = 0; i < 4; ++i)
    held.push_back(Json{{"t", "req"}, {"id", "held" + std::to_string(i)}, {"m", "POST"}, {"p", "/api/models/test"},
                        {"b", dump_compact(test_body)}});
  screen.send_all(held);
  ASSERT_TRUE(test::poll_until([&] { return silent.taken() >= 4; }));
  screen.send_all(Json::array({Json{{"t", "req"}, {"id", "host"}, {"m", "GET"}, {"p", "/api/host"}},
                               Json{{"t", "req"}, {"id", "relay"}, {"m", "GET"}, {"p", "/api/relay"}}}));
  auto answers = [&] {
    std::map<std::string, std::vector<Json>> out;
    for (const Json& m : screen.channel_messages())
      if (m.value("t", "") == "res") out[m.value("id", "")].push_back(m);
    return out;
  };
  std::map<std::string, std::vector<Json>> got;
  ASSERT_TRUE(test::poll_until([&] {
    got = answers();
    return got.contains("host") && got.contains("relay");
  }));
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(got.contains("held" + std::to_string(i))) << i;
  EXPECT_EQ(got["host"][0]["s"], 200);
  EXPECT_EQ(body_of(got["host"][0]), r.h.call("GET", "/api/host").body);
  EXPECT_EQ(got["relay"][0]["s"], 403);
  EXPECT_EQ(body_of(got["relay"][0]).value("error", ""), "local_only");
  silent.let_go();
  ASSERT_TRUE(test::poll_until([&] {
    got = answers();
    return got.size() == 6;
  }));
  for (const auto& [id, list] : got) EXPECT_EQ(list.size(), 1u) << id;
  for (const Json& e : screen.events()) EXPECT_NE(e["kind"], "bad-frame");
}

// Once the disk refused a save, the screens' reads still answer: only a
// change waits for its save and hears of its failure, until the disk takes
// the files again.
TEST(RelayedRequestsHost, ReadsAnswerAfterAFailedSaveAndOnlyAChangeHearsOfIt) {
  test::TempDir disk;
  const std::filesystem::path refuse = disk / "refused-names";
  test::write_text(refuse, "");
  RelayedHost r({}, {{"LD_PRELOAD", AX_SLOW_DISK_LIB}, {"SLOW_DISK_MS", "0"}, {"DISK_REFUSE", refuse.string()}});
  FakeScreen screen;
  r.pair_and_key(screen, "phone-disk");
  test::write_text(refuse, "remote.json\nremote-log.json\n");
  Json rename{{"m", "PUT"}, {"p", "/_remote/screen"}, {"b", dump_compact(Json{{"name", "Renamed"}})}};
  Json refused = screen.request(rename);
  ASSERT_FALSE(refused.is_null());
  EXPECT_EQ(refused["s"], 500);
  EXPECT_EQ(body_of(refused)["error"], "not_saved");
  EXPECT_TRUE(body_of(refused).value("message", "").starts_with("The change is made, but the remote access settings "
                                                                "could not be saved ("))
      << dump_compact(refused);
  for (std::string path : {"/_remote/info", "/_remote/screens", "/_remote/log"}) {
    Json read = screen.request(Json{{"m", "GET"}, {"p", path}});
    ASSERT_FALSE(read.is_null()) << path;
    EXPECT_EQ(read["s"], 200) << path << " " << dump_compact(read);
  }
  EXPECT_EQ(r.status()["devices"][0]["name"], "Renamed");  // held in memory
  test::write_text(refuse, "");
  rename["b"] = dump_compact(Json{{"name", "Kept"}});
  EXPECT_EQ(screen.request(rename)["s"], 200);
}

// The screens' log that did not read at the start: once it reads again,
// the run's pairing is logged beside what it held, in the file and in the
// log the screens are shown, where the run's log was never written.
TEST(RelayedRequestsHost, AScreenLogThatDidNotReadAtTheStartKeepsItsEntries) {
  test::TempDir disk;
  const std::filesystem::path failing = disk / "failing-reads";
  test::write_text(failing, "remote-log.json\n");
  const Json stored = remote_kit::log_to_json({{7, "channel", "old", "Old phone", 10, 20, "revoked", nullptr}});
  RelayedHost r([&](test::VqHost& h) { test::put_text(h.data / "remote" / "remote-log.json", dump_compact(stored)); },
                {{"LD_PRELOAD", AX_SLOW_DISK_LIB}, {"SLOW_DISK_MS", "0"}, {"DISK_FAIL_READS", failing.string()}});
  test::write_text(failing, "");
  FakeScreen screen;
  r.pair_and_key(screen, "phone-log");
  const std::filesystem::path file = r.h.data / "remote" / "remote-log.json";
  auto names_in = [](const Json& entries) {
    std::vector<std::string> out;
    for (const Json& e : entries) out.push_back(e.value("screenName", ""));
    return out;
  };
  EXPECT_TRUE(test::poll_until([&] {
    auto text = parse_lenient(test::read_text(file));
    return text && text->is_array() && text->size() >= 2 && names_in(*text).front() == "Old phone";
  })) << test::read_text(file);
  const Json shown = r.h.call("GET", "/api/relay/log").body["entries"];
  const auto names = names_in(shown);
  EXPECT_EQ(names.back(), "Old phone") << shown;  // the newest first
  EXPECT_GE(names.size(), 2u) << shown;
}

// A stop while the screens' log does not read: the run's entries are kept
// beside it in remote-log.kept.json, where the stop lost them, and
// remote-log.json is as it was; the next start, which reads it, joins them
// after what it held, writes them there and removes the kept file. A start
// killed (SIGKILL) between that write and the kept file's removal leaves
// both holding them: the start after it joins them once.
TEST(RelayedRequestsHost, AScreenLogThatDoesNotReadAtTheStopKeepsTheRunsEntries) {
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed between the write and the removal" : "stopped");
    test::FailingDisk disk("remote-log.json\n");
    const std::string stored =
        dump_compact(remote_kit::log_to_json({{7, "channel", "old", "Old phone", 10, 20, "revoked", nullptr}}));
    RelayedHost r([&](test::VqHost& h) { test::put_text(h.data / "remote" / "remote-log.json", stored); }, disk.env());
    FakeScreen screen;
    r.pair_and_key(screen, "phone-kept");
    const std::filesystem::path file = r.h.data / "remote" / "remote-log.json";
    const std::filesystem::path kept = r.h.data / "remote" / "remote-log.kept.json";
    // Each entry as "<screen> <kind> <id>", in the order given.
    auto entries_in = [](const Json& entries) {
      std::vector<std::string> out;
      if (entries.is_array())
        for (const Json& e : entries)
          out.push_back(e.value("screen", "") + " " + e.value("kind", "") + " " +
                        std::to_string(e.value("id", std::uint64_t{0})));
      return out;
    };
    auto in_file = [&](const std::filesystem::path& p) {
      return entries_in(parse_lenient(test::read_text(p)).value_or(nullptr));
    };
    r.h.host->signal(SIGTERM);
    ASSERT_TRUE(r.h.host->wait_exit(std::chrono::seconds(60)).has_value());
    EXPECT_EQ(test::read_text(file), stored);
    const std::vector<std::string> run = in_file(kept);
    ASSERT_FALSE(run.empty()) << r.h.host->err();
    EXPECT_EQ(run.front().substr(0, 19), "phone-kept pairing ") << run.front();

    test::write_text(disk.failing_reads, "");
    auto env = disk.env();
    env.emplace("PELORCAST_RELAY", r.relay.url());
    env.emplace("AMBRODYN_SITE", r.team.url());
    std::vector<std::string> joined{"old channel 7"};  // oldest first
    joined.insert(joined.end(), run.begin(), run.end());
    if (killed) {
      // The start that joins them writes remote-log.json, and is killed at
      // the kept file's removal.
      ASSERT_TRUE(r.h.start_killed_at_removal(env, disk.held_removals, disk.log, "remote-log.kept.json")) << r.h.host->err();
      EXPECT_EQ(in_file(file), joined) << test::read_text(file);
      ASSERT_TRUE(std::filesystem::exists(kept));
    }
    r.h.start(env);
    EXPECT_TRUE(test::poll_until([&] { return in_file(file) == joined; })) << test::read_text(file);
    EXPECT_FALSE(std::filesystem::exists(kept));
    const Json shown = r.h.ready_call("GET", "/api/relay/log").body["entries"];
    EXPECT_EQ(entries_in(shown), std::vector<std::string>(joined.rbegin(), joined.rend())) << shown;  // newest first
  }
}

// A paired screen's messages of hundreds of thousands of members, and
// relayed bodies of as many as the front door takes: each is answered
// within the bound a stall would break, and GET /api/host keeps being
// answered meanwhile, directly and relayed.
TEST(RelayedRequestsHost, WideMessagesAndBodiesAreAnswered) {
  RelayedHost r({}, {{"PELORCAST_IO_THREADS", "1"}});
  FakeScreen screen;
  r.pair_and_key(screen, "phone-wide");
  auto wide = [](std::size_t count, std::string_view first = {}) {
    return *parse_lenient(test::wide_json_object(count, first));
  };
  struct Row {
    std::string name;
    Json request;
    int want;  // the answer's status
  };
  const Row rows[] = {
      {"a message of many members", wide(400000, R"("m":"GET","p":"/api/host")"), 200},
      {"a relayed body", Json{{"m", "POST"}, {"p", "/api/title"}, {"b", wide(110000)}}, 200},
      {"a body of the screens' own routes", Json{{"m", "PUT"}, {"p", "/_remote/screen"}, {"b", wide(110000)}}, 200},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::HostProbe probe(r.h.host->port(), r.h.token);
    const auto began = std::chrono::steady_clock::now();
    Json res = screen.request(row.request, std::chrono::seconds(10));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    auto tally = probe.stop();
    std::printf("%s: answered in %lld ms; GET /api/host beside it: %d answers, the longest in %lld ms\n",
                row.name.c_str(), static_cast<long long>(took.count()), tally.answered,
                static_cast<long long>(tally.longest.count()));
    ASSERT_FALSE(res.is_null()) << "no answer";
    EXPECT_EQ(res["s"], row.want) << dump_compact(res).substr(0, 300);
    EXPECT_EQ(tally.missed, 0);
    EXPECT_EQ(screen.request(Json{{"m", "GET"}, {"p", "/api/host"}}, std::chrono::seconds(10))["s"], 200);
  }
  for (const Json& e : screen.events()) EXPECT_NE(e["kind"], "bad-frame");
}

// An upload of 48 MiB of files (its text in base64 about 64 MiB) is saved,
// sent straight to the host and relayed from a phone (in the pieces of a
// channel's frames); a byte more of files is refused by the route in its
// own words.
TEST(RelayedRequestsHost, AnUploadOf48MiBOfFilesIsSavedDirectlyAndRelayed) {
  RelayedHost r;
  FakeScreen screen;
  r.pair_and_key(screen, "phone-files");
  struct Row {
    std::string name;
    std::size_t last;  // the third file's size, after two of 20 MiB
    int status;
    Json answer;  // for a refusal
  };
  const Row rows[] = {
      {"48 MiB", 8u << 20, 200, nullptr},
      {"a byte more", (8u << 20) + 1, 413,
       Json{{"error", "attachments_too_large"}, {"message", "One message carries at most 48 MB of files."}}},
  };
  for (const Row& row : rows) {
    Json upload{{"attachments", Json::array()}};
    for (std::size_t size : {std::size_t{20u << 20}, std::size_t{20u << 20}, row.last})
      upload["attachments"].push_back(
          Json{{"name", "part" + std::to_string(size) + ".bin"}, {"data", base64_encode(make_random_bytes(size))}});
    for (const bool relayed : {false, true}) {
      SCOPED_TRACE(row.name + (relayed ? ", relayed" : ", directly"));
      const std::string owner = std::string(relayed ? "phone-" : "here-") + std::to_string(row.last);
      const std::string path = "/api/attachments/" + owner;
      int status = 0;
      Json answer;
      if (relayed) {
        const Json res = screen.request(Json{{"m", "POST"}, {"p", path}, {"b", upload}}, std::chrono::seconds(120),
                                        remote_kit::kPieceLimit);
        ASSERT_TRUE(res.is_object()) << "no answer";
        status = res.value("s", 0);
        answer = body_of(res);
      } else {
        auto a = r.h.call_json("POST", path, upload);
        status = a.status;
        answer = a.body;
      }
      EXPECT_EQ(status, row.status) << answer;
      const std::filesystem::path folder = r.h.data / "attachments" / owner;
      if (row.status != 200) {
        EXPECT_EQ(answer, row.answer);
        continue;
      }
      EXPECT_EQ(answer, (Json{{"dir", folder.string()}, {"saved", 3}}));
      std::uintmax_t stored = 0;
      std::error_code ec;
      for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        stored += it->file_size();
      EXPECT_EQ(stored, 48u << 20);
    }
  }
  EXPECT_EQ(screen.request(Json{{"m", "GET"}, {"p", "/api/host"}})["s"], 200);
}

// A body nested past what the host reads, sent as the message's own value
// (the whole message then nests too deep) or as its text, is answered as
// the front door answers it; a stream asked for in a message nested so
// deep is closed with why; and the channel goes on.
TEST(RelayedRequestsHost, AMessageNestedTooDeepIsAnsweredAndTheChannelGoesOn) {
  RelayedHost r;
  FakeScreen screen;
  r.pair_and_key(screen, "phone-deep");
  Json deep = Json::array();
  for (int i = 0; i < 600; ++i) deep = Json::array({deep});
  const Json body{{"title", deep}};
  auto direct = r.h.call("POST", "/api/title", dump_compact(body));
  EXPECT_EQ(direct.status, 400);
  EXPECT_EQ(direct.body["error"], "bad_json");
  for (const Json& b : {body, Json(dump_compact(body))}) {
    SCOPED_TRACE(b.is_string() ? "its text" : "its value");
    Json res = screen.request(Json{{"m", "POST"}, {"p", "/api/title"}, {"b", b}}, std::chrono::seconds(20));
    ASSERT_FALSE(res.is_null()) << "no answer";
    EXPECT_EQ(res["s"], 400);
    EXPECT_EQ(body_of(res)["error"], "bad_json") << res["b"];
  }
  screen.send(Json{{"t", "open"}, {"sid", 9}, {"p", "/ws/vq/events"}, {"x", deep}});
  std::vector<Json> closed;
  ASSERT_TRUE(test::poll_until([&] { return !(closed = screen.stream_messages(9)).empty(); }));
  EXPECT_EQ(closed[0], (Json{{"t", "close"},
                             {"sid", 9},
                             {"code", 1007},
                             {"reason", "The message nests deeper than this computer reads."}}));
  EXPECT_EQ(screen.request(Json{{"m", "GET"}, {"p", "/api/host"}})["s"], 200);
  EXPECT_TRUE(screen.closed().is_null());
  for (const Json& e : screen.events()) EXPECT_NE(e["kind"], "bad-frame");
}

// A relayed message of 12 MB of empty objects (a tree of about 230 MiB)
// is read within the host's budget for trees: a request is refused as its
// tree passes its share, answered as the front door answers such a body,
// a stream asked for so is closed with why, the host's peak stays under
// eight times the message and the memory goes back; the channel goes on.
TEST(RelayedRequestsHost, AMessageOfTooManyValuesIsRefusedWithinTheHostsBudget) {
  RelayedHost r;
  FakeScreen screen;
  r.pair_and_key(screen, "phone-wide");
  std::string values = "[";
  while (values.size() < 12000000) values += "{},";
  values.back() = ']';
  const std::size_t before = test::memory_mib(r.h.host->pid(), "VmRSS");
  ASSERT_GT(before, 0u);
  screen.send_text_bytes(R"({"t":"req","id":"wide","m":"POST","p":"/api/title","b":)" + values + "}");
  Json res = nullptr;
  ASSERT_TRUE(test::poll_until([&] {
    for (const Json& m : screen.channel_messages())
      if (m.value("t", "") == "res" && m.value("id", "") == "wide") res = m;
    return !res.is_null();
  }, std::chrono::seconds(60)));
  EXPECT_EQ(res["s"], 413);
  EXPECT_EQ(body_of(res), (Json{{"error", "too_large"}, {"message", "That is too much to send at once."}}));
  const std::size_t peak = test::memory_mib(r.h.host->pid(), "VmHWM");
  std::printf("a relayed request of %.1f MB: %zu MiB before, %zu MiB at the peak\n", values.size() / 1e6, before, peak);
  EXPECT_LT(peak, before + 8 * values.size() / 1000000) << before << " MiB before";
  screen.send_text_bytes(R"({"t":"open","sid":9,"p":"/ws/vq/events","x":)" + values + "}");
  std::vector<Json> closed;
  ASSERT_TRUE(test::poll_until([&] { return !(closed = screen.stream_messages(9)).empty(); },
                               std::chrono::seconds(60)));
  EXPECT_EQ(closed[0],
            (Json{{"t", "close"}, {"sid", 9}, {"code", 1009}, {"reason", "That is too much to send at once."}}));
  std::size_t now = 0;
  EXPECT_TRUE(test::poll_until([&] { return (now = test::memory_mib(r.h.host->pid(), "VmRSS")) < before + 40; },
                               std::chrono::seconds(30)))
      << now << " MiB held after the messages, " << before << " MiB before, " << peak << " at the peak";
  EXPECT_EQ(screen.request(Json{{"m", "GET"}, {"p", "/api/host"}})["s"], 200);
  EXPECT_TRUE(screen.closed().is_null());
}

// Bytes that are not UTF-8, as a message's own text or as a body, are
// refused saying where, never read with each bad part replaced: a request
// is answered 400 bad_json, a stream asked for is closed 1007, a secret is
// not stored altered, directly or relayed; and the channel goes on.
TEST(RelayedRequestsHost, BytesThatAreNotUtf8AreRefusedAndTheChannelGoesOn) {
  RelayedHost r;
  FakeScreen screen;
  r.pair_and_key(screen, "phone-utf8");
  auto answer_to = [&](const std::string& id) {
    Json found = nullptr;
    test::poll_until([&] {
      for (const Json& m : screen.channel_messages())
        if (m.value("t", "") == "res" && m.value("id", "") == id) found = m;
      return !found.is_null();
    });
    return found;
  };
  screen.send_text_bytes(R"({"t":"req","id":"utf","m":"GET","p":"/api/host)" "\xff" R"("})");
  Json res = answer_to("utf");
  ASSERT_FALSE(res.is_null()) << "no answer";
  EXPECT_EQ(res["s"], 400);
  EXPECT_EQ(body_of(res), (Json{{"error", "bad_json"}, {"message", "The message is not UTF-8 at byte 46."}}));

  screen.send_text_bytes(R"({"t":"open","sid":9,"p":"/ws/vq/events)" "\xc3" R"("})");
  std::vector<Json> closed;
  ASSERT_TRUE(test::poll_until([&] { return !(closed = screen.stream_messages(9)).empty(); }));
  EXPECT_EQ(closed[0], (Json{{"t", "close"}, {"sid", 9}, {"code", 1007}, {"reason", "The message is not UTF-8 at byte 38."}}));

  const std::string secret = R"({"name":"BAD_UTF8","value":"ab)" "\xff\xfe" R"(cd"})";
  const Json refused{{"error", "bad_json"}, {"message", "The body is not UTF-8 at byte 30."}};
  auto direct = r.h.call("POST", "/api/secrets", secret);
  EXPECT_EQ(direct.status, 400);
  EXPECT_EQ(direct.body, refused);
  Json relayed = screen.request(
      Json{{"m", "POST"}, {"p", "/api/secrets"}, {"b64", true}, {"b", base64_encode(as_bytes(secret))}});
  ASSERT_FALSE(relayed.is_null()) << "no answer";
  EXPECT_EQ(relayed["s"], 400);
  EXPECT_EQ(body_of(relayed), refused);
  EXPECT_EQ(dump_compact(r.h.call("GET", "/api/secrets").body).find("BAD_UTF8"), std::string::npos);
  // What is UTF-8 is kept as it was sent.
  auto kept = r.h.call("POST", "/api/secrets", R"({"name":"GOOD_UTF8","value":"ab\u00e9cd"})");
  EXPECT_EQ(kept.status, 201) << kept.body;

  // A lone surrogate the screen's JSON writer escaped (half of a cut
  // emoji) reads as U+FFFD on every road: in the relayed message, in a
  // relayed body's text and in a body sent straight to the host.
  const std::string lone_body = R"({"label":"Half c\udc00d","baseUrl":"http://127.0.0.1:9/x"})";
  auto lone_direct = r.h.call("POST", "/api/models/profiles", lone_body);
  EXPECT_EQ(lone_direct.status, 201) << lone_direct.body;
  Json lone_in_body = screen.request(Json{{"m", "POST"}, {"p", "/api/models/profiles"}, {"b64", true},
                                          {"b", base64_encode(as_bytes(std::string(R"({"label":"Half e\udc00f",)"
                                                                                   R"("baseUrl":"http://127.0.0.1:9/x"})")))}});
  ASSERT_FALSE(lone_in_body.is_null()) << "no answer";
  EXPECT_EQ(lone_in_body["s"], 201) << dump_compact(lone_in_body);
  // What does not read says where, on both roads.
  const Json unread{{"error", "bad_json"}, {"message", "The body is not valid JSON at byte 2."}};
  auto nope = r.h.call("POST", "/api/models/profiles", "nope");
  EXPECT_EQ(nope.status, 400);
  EXPECT_EQ(nope.body, unread);
  Json relayed_nope = screen.request(Json{{"m", "POST"}, {"p", "/api/models/profiles"}, {"b", "nope"}});
  EXPECT_EQ(relayed_nope["s"], 400) << dump_compact(relayed_nope);
  EXPECT_EQ(body_of(relayed_nope), unread);
  screen.send_text_bytes(
      R"({"t":"req","id":"lone","m":"POST","p":"/api/models/profiles",)"
      R"("b":"{\"label\":\"Half a\udc00b\",\"baseUrl\":\"http://127.0.0.1:9/x\"}"})");
  Json lone = answer_to("lone");
  ASSERT_FALSE(lone.is_null()) << "no answer";
  EXPECT_EQ(lone["s"], 201) << dump_compact(lone);
  const Json* half = nullptr;
  Json profiles = r.h.call("GET", "/api/models").body["profiles"];
  for (const Json& p : profiles)
    if (p.value("label", "").starts_with("Half")) half = &p;
  ASSERT_NE(half, nullptr) << dump_compact(profiles);
  EXPECT_EQ((*half)["label"], "Half a\xef\xbf\xbd" "b");
  std::set<std::string> labels;
  for (const Json& p : profiles) labels.insert(p.value("label", ""));
  EXPECT_TRUE(labels.contains("Half c\xef\xbf\xbd" "d")) << dump_compact(profiles);
  EXPECT_TRUE(labels.contains("Half e\xef\xbf\xbd" "f")) << dump_compact(profiles);

  EXPECT_EQ(screen.request(Json{{"m", "GET"}, {"p", "/api/host"}})["s"], 200);
  EXPECT_TRUE(screen.closed().is_null());
  for (const Json& e : screen.events()) EXPECT_NE(e["kind"], "bad-frame");
}

TEST(RelayedRequestsHost, ScreensLearnTheComputerAndTheirPeers) {
  RelayedHost r;
  FakeScreen a, b;
  r.pair_and_key(a, "phone-a");
  r.pair_and_key(b, "phone-b");
  Json info = a.request(Json{{"m", "GET"}, {"p", "/_remote/info"}});
  ASSERT_EQ(info["s"], 200) << dump_compact(info);
  Json i = body_of(info);
  Json st = r.status();
  EXPECT_EQ(i["protocol"], 2);
  EXPECT_EQ(i["hostId"], r.host_id);
  EXPECT_EQ(i["fingerprint"], st["fingerprint"]);
  EXPECT_EQ(i["fingerprintDigits"], st["fingerprintDigits"]);
  EXPECT_EQ(i["name"], st["hostName"]);
  EXPECT_EQ(i["screen"]["id"], "phone-a");

  Json screens = body_of(a.request(Json{{"m", "GET"}, {"p", "/_remote/screens"}}))["screens"];
  ASSERT_EQ(screens.size(), 2u);
  for (const Json& s : screens) EXPECT_EQ(s["self"], s["id"] == "phone-a") << dump_compact(s);

  Json renamed = a.request(Json{{"m", "PUT"}, {"p", "/_remote/screen"}, {"b", {{"name", "  Kitchen tablet "}, {"signPub", a.sign_pub()}}}});
  EXPECT_EQ(renamed["s"], 200) << dump_compact(renamed);
  EXPECT_EQ(body_of(renamed)["screen"]["name"], "Kitchen tablet");
  EXPECT_EQ(body_of(renamed)["screen"]["signing"], true);
  Json pinned = a.request(Json{{"m", "PUT"}, {"p", "/_remote/screen"}, {"b", {{"signPub", b.sign_pub()}}}});
  EXPECT_EQ(pinned["s"], 409);
  EXPECT_EQ(body_of(pinned)["error"], "signing_key_pinned");
  Json saved = Json::parse(test::read_text(r.h.data / "remote" / "remote.json"));
  EXPECT_EQ(saved["screens"][0]["signingKey"], a.sign_pub());
  EXPECT_EQ(a.request(Json{{"m", "POST"}, {"p", "/_remote/info"}})["s"], 404);
  EXPECT_EQ(body_of(a.request(Json{{"m", "GET"}, {"p", "/_remote/log?limit=1"}}))["entries"].size(), 1u);
}

TEST(RelayedRequestsHost, AScreenRemovesItselfOrAnotherWithTheDecisionThePersonSigned) {
  RelayedHost r;
  FakeScreen a, b, c;
  r.pair_and_key(a, "phone-a");
  r.pair_and_key(b, "phone-b");
  r.pair_and_key(c, "phone-c");
  ASSERT_EQ(a.request(Json{{"m", "PUT"}, {"p", "/_remote/screen"}, {"b", {{"signPub", a.sign_pub()}}}})["s"], 200);
  std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  int nonce = 0;
  auto decision = [&](const std::string& target, const std::string& verdict) {
    Json d{{"v", 1},          {"product", "pelorcast"}, {"host", r.host_id}, {"screen", "phone-a"},
           {"kind", "remote.revoke"}, {"id", target}, {"decision", verdict}, {"issuedAt", now},
           {"expiresAt", now + 300'000}, {"nonce", "n" + std::to_string(++nonce)}, {"extra", nullptr}};
    std::string text = "axd1." + base64url_encode(as_bytes(dump_compact(d)));
    return text + "." + a.sign(text);
  };
  auto remove = [&](const std::string& target, const std::string& token) {
    return a.request(Json{{"m", "DELETE"}, {"p", "/_remote/screens/" + target}, {"b", {{"decision", token}}}});
  };
  std::string deny = decision("phone-b", "deny");
  Json refused = remove("phone-b", deny);
  EXPECT_EQ(refused["s"], 400);
  EXPECT_EQ(body_of(refused)["error"], "not_allowed");
  Json replayed = remove("phone-b", deny);
  EXPECT_EQ(replayed["s"], 403);
  EXPECT_EQ(body_of(replayed)["error"], "replayed");
  EXPECT_EQ(r.status()["devices"].size(), 3u);

  Json removed = remove("phone-b", decision("phone-b", "allow"));
  EXPECT_EQ(removed["s"], 200) << dump_compact(removed);
  EXPECT_EQ(body_of(removed), (Json{{"ok", true}}));
  ASSERT_TRUE(test::poll_until([&] { return !b.closed().is_null(); }));
  bool told = false;
  for (const Json& m : b.channel_messages()) told = told || m == Json{{"t", "revoked"}, {"by", "screen"}};
  EXPECT_TRUE(told) << dump_compact(b.events());
  EXPECT_EQ(b.closed()["reason"], "This screen was removed on the computer.");

  Json self = c.request(Json{{"m", "DELETE"}, {"p", "/_remote/screens/phone-c"}});
  EXPECT_EQ(body_of(self), (Json{{"ok", true}}));
  ASSERT_TRUE(test::poll_until([&] {
    for (const Json& m : c.channel_messages())
      if (m == Json{{"t", "revoked"}, {"by", "self"}}) return true;
    return false;
  }));
  Json left = r.status()["devices"];
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["id"], "phone-a");
}

TEST(RelayedRequestsHost, PairingsAndRemovalsArePushedToTheScreensThatRegistered) {
  RelayedHost r;
  FakeScreen a;
  r.pair_and_key(a, "phone-a");
  Json put = a.request(Json{{"m", "PUT"}, {"p", "/_remote/screen"}, {"b", {{"push", {{"platform", "apns"}, {"token", "tok-a"}}}}}});
  ASSERT_EQ(put["s"], 200) << dump_compact(put);
  EXPECT_TRUE(r.relay.pushes().empty());

  FakeScreen b;
  r.pair_and_key(b, "phone-b");
  ASSERT_TRUE(test::poll_until([&] { return r.relay.pushes().size() >= 1; }));
  Json paired = r.relay.pushes()[0];
  EXPECT_EQ(paired["kind"], "remote.paired");
  EXPECT_EQ(paired["id"], "phone-b");
  EXPECT_EQ(paired["targets"], (Json{{{"screen", "phone-a"}, {"platform", "apns"}, {"token", "tok-a"}, {"sandbox", false}}}));

  // The relay says the registration is gone: it is cleared and saved.
  r.relay.set_push(Json{{"gone", {"phone-a"}}});
  ASSERT_EQ(r.h.call("DELETE", "/api/devices/phone-b").status, 200);
  ASSERT_TRUE(test::poll_until([&] { return r.relay.pushes().size() >= 2; }));
  Json revoked = r.relay.pushes()[1];
  EXPECT_EQ(revoked["kind"], "remote.revoked");
  EXPECT_EQ(revoked["id"], "phone-b");
  EXPECT_EQ(revoked["targets"].size(), 1u);
  EXPECT_TRUE(test::poll_until([&] {
    Json saved = Json::parse(test::read_text(r.h.data / "remote" / "remote.json"));
    return saved["screens"].size() == 1 && (!saved["screens"][0].contains("push") || saved["screens"][0]["push"].is_null());
  })) << test::read_text(r.h.data / "remote" / "remote.json");
  EXPECT_EQ(r.status()["devices"][0]["push"], nullptr);
}

}  // namespace
}  // namespace ax
