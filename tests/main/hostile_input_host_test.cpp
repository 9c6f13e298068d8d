// The bad inputs a local program or a misbehaving screen can send, as
// tables run against the built ax-host: each row is sent or written, then
// the host must still be running and answer, and the row's own answer must
// be the refusal it names.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <future>
#include <optional>
#include <set>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "claude_stream/mcp_status.hpp"
#include "common/digest.hpp"
#include "common/encoding.hpp"
#include "common/json.hpp"
#include "common/json_budget.hpp"
#include "common/json_file.hpp"
#include "main/tools_host.hpp"
#include "server/http_types.hpp"
#include "server/raw_http.hpp"
#include "support/app_lines.hpp"
#include "support/host_probe.hpp"
#include "support/host_process.hpp"
#include "support/process_memory.hpp"
#include "support/screen_socket.hpp"
#include "support/test_models.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kSessionId = "11111111-2222-4333-8444-555555555555";

// Far deeper than any reader allows: about 200 KB of brackets.
std::string deep_array(int depth = 100000) { return std::string(depth, '[') + std::string(depth, ']'); }

struct Host {
  test::TempDir dir;
  fs::path data = dir / "data";
  fs::path claude = dir / "claude";
  std::unique_ptr<test::HostProcess> host;
  std::string token;

  // False (with the failure noted) when the host did not become ready.
  bool start(std::map<std::string, std::string> more = {}, const std::vector<std::string>& launcher = {}) {
    more.emplace("PORT", "0");
    more.emplace("PELORCAST_NO_BROWSER", "1");
    more.emplace("PELORCAST_DATA_DIR", data.string());
    more.emplace("CLAUDE_CONFIG_DIR", claude.string());
    more.emplace("HOME", dir.path().string());
    host = std::make_unique<test::HostProcess>(
        more, std::vector<std::string>{},
        std::vector<std::string>{"PORT", "PELORCAST_SHELL", "PELORCAST_EXIT_WITH_STDIN", "PELORCAST_INSECURE_LAN",
                                 "PELORCAST_LAN"},
        test::HostLauncher{launcher});
    auto url = host->wait_ready(30s);
    if (!url) {
      ADD_FAILURE() << "not ready: " << host->err();
      return false;
    }
    token = url->substr(url->find("t=") + 2);
    return true;
  }
  std::uint16_t port() const { return host->port(); }
  std::string bearer() const { return "Authorization: Bearer " + token + "\r\n"; }

  // "<status> <body>" of one request on a fresh connection.
  std::string get(const std::string& target, const std::string& headers = {}) {
    test::RawConnection c(port());
    if (!c.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + bearer() + headers + "\r\n")) return "not sent";
    // Answered at all is what counts, however long a loaded machine makes
    // the host take.
    auto a = c.wait_readable(120000) ? c.read_answer() : std::nullopt;
    return a ? std::to_string(a->status) + " " + a->body : "no answer";
  }
  // Still running and answering with its token.
  void expect_alive(const std::string& row) {
    EXPECT_FALSE(host->wait_exit(100ms)) << row << "\n" << host->err();
    EXPECT_EQ(get("/api/host").substr(0, 3), "200") << row;
  }
  void stop() {
    host->signal(SIGTERM);
    EXPECT_EQ(host->wait_exit(30s), 0) << host->err();
  }
};

std::string transcript_line(std::string_view uuid, std::string_view text) {
  return dump_compact(Json{{"type", "user"}, {"uuid", uuid}, {"message", {{"content", text}}}}) + "\n";
}

TEST(HostileInput, BadRequestsAnswerAsBadInput) {
  struct Row {
    std::string name;
    std::string head;  // after the request line's "Host" and the token
    std::string body;
    std::string want;  // status and the start of the body
    bool then_end = false;  // the client ends its sending side after the bytes
  };
  const std::string json = "Content-Type: application/json\r\n";
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  const Row rows[] = {
      {"a malformed chunk", "POST /api/title HTTP/1.1\r\n" + json + chunked, "zz\r\n",
       R"(400 {"error":"bad_request"})"},
      {"a chunk without its line end", "POST /api/title HTTP/1.1\r\n" + json + chunked, "2\r\n{}XX0\r\n\r\n",
       R"(400 {"error":"bad_request"})"},
      {"chunks past the size limit", "POST /api/title HTTP/1.1\r\n" + json + chunked,
       "100001\r\n" + std::string(0x100001, ' ') + "\r\n0\r\n\r\n", R"(413 {"error":"too_large"})"},
      {"a body cut off", "POST /api/title HTTP/1.1\r\n" + json + "Content-Length: 10\r\n", "{}", R"(400 {"error":"bad_request"})",
       true},
      {"a chunked body cut off", "POST /api/title HTTP/1.1\r\n" + json + chunked, "10\r\n{}", R"(400 {"error":"bad_request"})",
       true},
      {"a head past its limit", "GET /api/host?q=" + std::string(70000, 'q') + " HTTP/1.1\r\n", "",
       R"(431 {"error":"too_large","message":"The request's head and trailer come to more than the 64 KiB)"},
      {"a deep body", "POST /api/title HTTP/1.1\r\n" + json, deep_array(),
       R"(400 {"error":"bad_json","message":"The body is nested too deeply."})"},
      // Without a web client: a browser sees the not-built page, others the
      // JSON answer, both with 404.
      {"a page without the client", "GET / HTTP/1.1\r\nAccept: text/html,application/xhtml+xml\r\n", "",
       "404 <!doctype html>"},
      {"a screen's page without the client", "GET /sessions/x HTTP/1.1\r\nAccept: TEXT/HTML\r\n", "",
       "404 <!doctype html>"},
      {"a file without the client", "GET /assets/app.js HTTP/1.1\r\nAccept: */*\r\n", "", R"(404 {"error":"no_ui"})"},
      // A target is a path from its slash or a whole address; anything
      // else names nothing here, not the client's entry page.
      {"a path without its slash", "GET api/host HTTP/1.1\r\nAccept: text/html\r\n", "", R"(400 {"error":"bad_request"})"},
      {"a path without its slash, HTTP/1.0", "GET api/host HTTP/1.0\r\n", "", R"(400 {"error":"bad_request"})"},
      {"a lone asterisk", "OPTIONS * HTTP/1.1\r\n", "", R"(400 {"error":"bad_request"})"},
      {"an authority", "CONNECT 127.0.0.1:443 HTTP/1.1\r\n", "", R"(400 {"error":"bad_request"})"},
      {"a whole address", "GET HTTP://127.0.0.1/api/host HTTP/1.1\r\n", "", R"(200 {"hostname":)"},
  };
  Host h;
  ASSERT_TRUE(h.start({{"PELORCAST_UI_DIR", ""}}));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string head = row.head;
    head.insert(head.find("\r\n") + 2, "Host: 127.0.0.1\r\n" + h.bearer());
    if (row.head.starts_with("POST") && row.head.find("Transfer-Encoding") == std::string::npos &&
        row.head.find("Content-Length") == std::string::npos)
      head += "Content-Length: " + std::to_string(row.body.size()) + "\r\n";
    test::RawConnection c(h.port());
    c.send(head + "\r\n" + row.body);
    if (row.then_end) c.finish_sending();
    auto a = c.read_answer();
    if (!a) {
      ADD_FAILURE() << "no answer";
      continue;
    }
    EXPECT_EQ((std::to_string(a->status) + " " + a->body).substr(0, row.want.size()), row.want) << a->body;
  }
  // The page says how to point the host at a client.
  EXPECT_NE(h.get("/", "Accept: text/html\r\n").find("set PELORCAST_UI_DIR"), std::string::npos);
  h.expect_alive("after the rows");
  h.stop();
}

// A body in a transfer coding the host does not know would be left on the
// connection and read as the next request: such a request is answered 501
// and the connection closed, whatever follows it. Chunked alone is read.
TEST(HostileInput, UnknownTransferCodingsAreRefusedAndTheConnectionClosed) {
  Host h;
  ASSERT_TRUE(h.start());
  const std::string head = "POST /api/title HTTP/1.1\r\nHost: 127.0.0.1\r\n" + h.bearer() +
                           "Content-Type: application/json\r\n";
  const std::string smuggled = "GET /api/host HTTP/1.1\r\nHost: 127.0.0.1\r\n" + h.bearer() + "\r\n";
  const Json unknown = {{"error", "not_implemented"},
                        {"message", "The request's body comes in a transfer coding this host does not know."}};
  const std::pair<std::string, Json> rows[] = {
      {"Transfer-Encoding: foo\r\n", unknown},
      {"Transfer-Encoding: gzip, chunked\r\n", unknown},
      {"Transfer-Encoding: chunked, gzip\r\n", unknown},
      {"Transfer-Encoding: chunked, chunked\r\n", unknown},
      {"Transfer-Encoding: foo\r\nTransfer-Encoding: chunked\r\n", unknown},
      {"Transfer-Encoding: \r\n", unknown},
      // A second field after chunked, or a length beside it, fails the head.
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n", Json{{"error", "bad_request"}}},
      {"Content-Length: 2\r\nTransfer-Encoding: foo\r\n", Json{{"error", "bad_request"}}},
  };
  for (const auto& [coding, want] : rows) {
    SCOPED_TRACE(coding);
    test::RawConnection c(h.port());
    c.send(head + coding + "\r\n" + smuggled);
    auto a = c.read_answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, want["error"] == "bad_request" ? 400 : 501);
    EXPECT_EQ(Json::parse(a->body), want);
    EXPECT_NE(a->head.find("Connection: close"), std::string::npos) << a->head;
    EXPECT_TRUE(c.closed_by_peer());
  }
  // Chunked, in any letter case: the body is read and the next request on
  // the connection answered.
  for (const std::string coding : {"chunked", "Chunked"}) {
    test::RawConnection c(h.port());
    c.send(head + "Transfer-Encoding: " + coding + "\r\n\r\n" + "2\r\n{}\r\n0\r\n\r\n" + smuggled);
    auto title = c.read_answer();
    ASSERT_TRUE(title) << coding;
    EXPECT_NE(title->status, 501) << coding;
    auto next = c.read_answer();
    ASSERT_TRUE(next) << coding;
    EXPECT_EQ(next->status, 200) << coding;
  }
  h.expect_alive("after the codings");
  h.stop();
}

// The fields of a trailer after a chunked body count within the head's
// 64 KiB beside the head: a trailer that fits is read and the next request
// on the connection answered; one byte past, one field larger than the
// limit, or a trailer without end are answered 431 with a sentence and
// the connection closed, the host reading no further.
TEST(HostileInput, TrailersCountWithinTheHeadsLimit) {
  Host h;
  ASSERT_TRUE(h.start());
  const std::string head = "POST /api/models/profiles HTTP/1.1\r\nHost: 127.0.0.1\r\n" + h.bearer() +
                           "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string body = "2\r\n{}\r\n0\r\n";
  // One field whose line, with the head, makes `total` bytes.
  auto padded_to = [&](std::size_t total) {
    const std::string name = "X-Pad: ";
    return name + std::string(total - head.size() - name.size() - 2, 'p') + "\r\n";
  };
  std::string many;
  for (int i = 0; i < 2000; ++i) many += "X-Many-" + std::to_string(i) + ": " + std::string(1000, 'm') + "\r\n";
  const Json refused = {{"error", "too_large"},
                        {"message", "The request's head and trailer come to more than the 64 KiB this host reads of them."}};
  struct Row {
    std::string name;
    std::string trailer;
    bool fits;
  };
  const Row rows[] = {
      {"no trailer", "", true},
      {"a small trailer", "X-Check: 1\r\nX-Other: two\r\n", true},
      {"a trailer that fills the limit", padded_to(kRequestHeadLimit), true},
      {"a trailer one byte past it", padded_to(kRequestHeadLimit + 1), false},
      {"one field of 100 KB", "X-Big: " + std::string(100000, 'b') + "\r\n", false},
      {"2 MB of small fields", many, false},
  };
  const std::string next = "GET /api/host HTTP/1.1\r\nHost: 127.0.0.1\r\n" + h.bearer() + "\r\n";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::RawConnection c(h.port());
    // What the host does not read is sent on until the connection closes.
    std::thread sending([&] { c.send(head + body + row.trailer + "\r\n" + next); });
    auto a = c.read_answer();
    if (!a) {
      ADD_FAILURE() << "no answer";
    } else if (row.fits) {
      EXPECT_NE(a->status, 431) << a->body;
      auto after = c.read_answer();
      ASSERT_TRUE(after);
      EXPECT_EQ(after->status, 200);
    } else {
      EXPECT_EQ(a->status, 431);
      EXPECT_EQ(Json::parse(a->body), refused);
      EXPECT_NE(a->head.find("Connection: close"), std::string::npos) << a->head;
      EXPECT_TRUE(c.closed_by_peer());
    }
    c.finish_sending();
    sending.join();
  }
  h.expect_alive("after the trailers");
  h.stop();
}

// True when the host closes the connection within 30 s.
bool closed_within_30s(test::RawConnection& c) {
  for (int i = 0; i < 3; ++i) {
    if (c.closed_by_peer()) return true;
  }
  return false;
}

TEST(HostileInput, ConnectionsWithoutTheTokenAreShortLived) {
  Host h;
  ASSERT_TRUE(h.start());
  // Nothing sent, or a head that never ends: closed after 10 s, not 120.
  test::RawConnection silent(h.port());
  test::RawConnection slow(h.port());
  slow.send("GET /api/host HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  EXPECT_TRUE(closed_within_30s(silent));
  EXPECT_TRUE(closed_within_30s(slow));

  // A few requests without the token, then the connection is closed.
  test::RawConnection c(h.port());
  int answered = 0;
  for (int i = 0; i < 10; ++i) {
    if (!c.send("GET /api/host HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) break;
    auto a = c.read_answer();
    if (!a) break;
    EXPECT_EQ(a->status, 401);
    ++answered;
  }
  EXPECT_GE(answered, 1);
  EXPECT_LT(answered, 10);

  // With the token the connection stays for request after request.
  test::RawConnection trusted(h.port());
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(trusted.send("GET /api/host HTTP/1.1\r\nHost: 127.0.0.1\r\n" + h.bearer() + "\r\n"));
    auto a = trusted.read_answer();
    ASSERT_TRUE(a) << i;
    EXPECT_EQ(a->status, 200);
  }
  h.stop();
}

// Raises this process's descriptor limit to its hard limit, for tests
// that hold a few thousand connections and limit the host with prlimit;
// why the test cannot run here otherwise. `own` is told the limits.
std::optional<std::string> room_for_many_connections(rlimit& own) {
  if (::getrlimit(RLIMIT_NOFILE, &own) != 0) return "the descriptor limit cannot be read";
  if (own.rlim_max < 2200) return "the hard descriptor limit is below 2200";
  own.rlim_cur = own.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &own) != 0) return "the descriptor limit cannot be raised";
  if (!fs::exists("/usr/bin/prlimit")) return "no prlimit";
  return std::nullopt;
}

TEST(HostileInput, IdleConnectionsDoNotLockTheTokenOut) {
  // This process holds the idle connections: it needs the room itself.
  rlimit own{};
  if (auto why = room_for_many_connections(own)) GTEST_SKIP() << *why;
  const std::string prlimit = "/usr/bin/prlimit";

  struct Row {
    std::string name;
    std::string limit;
  };
  const Row rows[] = {
      {"a soft limit of 1024", "--nofile=1024:" + std::to_string(own.rlim_max)},
      {"a hard limit of 1024", "--nofile=1024:1024"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Host h;
    if (!h.start({}, {prlimit, row.limit, "--"})) continue;
    std::vector<std::unique_ptr<test::RawConnection>> idle;
    for (int i = 0; i < 2000; ++i) {
      idle.push_back(std::make_unique<test::RawConnection>(h.port()));
      if (i % 2 == 1) idle.back()->send("GET /api/host HTTP/1.1\r\n");  // a head that never ends
    }
    for (int i = 0; i < 5; ++i) EXPECT_EQ(h.get("/api/host").substr(0, 3), "200") << i;
    idle.clear();
    h.expect_alive(row.name);
    h.stop();
  }
}

// Reads a session socket's messages until the entry `uuid` arrives (true)
// or the socket ends (false); `seen` hears of each entry's uuid.
bool reads_through(test::ScreenSocket& s, std::string_view uuid,
                   const std::function<void(const std::string&)>& seen = {}) {
  for (;;) {
    Json m = s.next(60s);
    if (m.is_string()) return false;
    if (m.value("t", "") != "entries") continue;
    for (const Json& e : m["entries"]) {
      if (seen) seen(e.value("uuid", ""));
      if (e.value("uuid", "") == uuid) return true;
    }
  }
}

TEST(HostileInput, ScreensThatStopReadingAreClosedLongestStalledFirst) {
  Host h;
  const fs::path transcript = h.claude / "projects" / "-work-project" / (std::string(kSessionId) + ".jsonl");
  test::put_text(transcript, transcript_line("u0", "start"));
  // 12 MiB for every screen together.
  ASSERT_TRUE(h.start({{"PELORCAST_SCREEN_OUTPUT_MB", "12"}}));
  const std::string path = std::string("/ws/sessions/") + kSessionId;

  // One screen reads everything. Three stop reading after their history,
  // three more after the first two large entries. The six have a small
  // receive buffer, so what they do not read stays queued in the host.
  auto open = [&](int receive_buffer) {
    auto s = std::make_unique<test::ScreenSocket>(h.port(), h.token, path, receive_buffer);
    EXPECT_TRUE(s->next_of("history").is_object());
    return s;
  };
  auto reader = open(0);
  std::vector<std::unique_ptr<test::ScreenSocket>> early, late;
  for (int i = 0; i < 3; ++i) early.push_back(open(4096));
  for (int i = 0; i < 3; ++i) late.push_back(open(4096));
  bool reader_got_all = false;
  std::atomic<int> reader_has{-1};  // the last "big<i>" the reader got
  std::atomic<bool> reader_ended{false};
  std::thread reading([&] {
    reader_got_all = reads_through(*reader, "last", [&](const std::string& uuid) {
      if (uuid.starts_with("big")) reader_has = std::stoi(uuid.substr(3));
    });
    reader_ended = true;
  });
  std::vector<std::thread> late_reading;
  for (auto& s : late) late_reading.emplace_back([&s] { reads_through(*s, "big1"); });

  // Eight entries of about 1 MB, one at a time, each once the reader has
  // the one before (so it never holds more than its share, however slow a
  // loaded machine makes its thread): past the cap after the fourth, with
  // every screen that stopped reading holding them all.
  const std::string text(1000000, 'x');
  for (int i = 0; i < 8; ++i) {
    std::ofstream(transcript, std::ios::app | std::ios::binary) << transcript_line("big" + std::to_string(i), text);
    EXPECT_TRUE(test::poll_until([&] { return reader_has.load() >= i || reader_ended.load(); }, 120s)) << i;
  }
  std::ofstream(transcript, std::ios::app | std::ios::binary) << transcript_line("last", "end");
  reading.join();
  for (auto& t : late_reading) t.join();
  EXPECT_TRUE(reader_got_all) << "the screen that reads was closed";

  // The first to stall are closed; of the later ones only as many as the
  // cap needs, so at least one of them gets everything once it reads again.
  for (auto& s : early) EXPECT_FALSE(reads_through(*s, "last")) << "a screen that stalled first was kept";
  int late_served = 0;
  for (auto& s : late) late_served += reads_through(*s, "last") ? 1 : 0;
  EXPECT_GE(late_served, 1) << "every screen that stalled later was closed too";
  EXPECT_NE(h.host->err().find("closed the one that stalled longest"), std::string::npos) << h.host->err();

  // The host goes on serving: its API and a new screen.
  h.expect_alive("after the screens");
  test::ScreenSocket fresh(h.port(), h.token, path);
  EXPECT_TRUE(fresh.next_of("history").is_object());
  h.stop();
}

TEST(HostileInput, DeepNestingOnEverySocket) {
  struct Row {
    std::string path;
    std::string message;  // what that socket's reader looks for, with a deep member
  };
  const std::string deep = deep_array();
  const Row rows[] = {
      {"/ws/vq/events?window=main", R"({"t":"window","space":"abc","spaces":)" + deep + "}"},
      {std::string("/ws/sessions/") + kSessionId, R"({"t":"answer","id":"q1","answer":)" + deep + "}"},
      {std::string("/ws/vq/sessions/") + kSessionId, R"({"t":"answer","id":"q1","answer":)" + deep + "}"},
  };
  Host h;
  ASSERT_TRUE(h.start());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    {
      test::ScreenSocket screen(h.port(), h.token, row.path);
      screen.send(row.message);
      screen.send(deep);
      // The socket is still served: a later message is read as before.
      screen.send(R"({"t":"window","space":"abc"})");
    }
    h.expect_alive(row.path);
  }
  // The events socket still takes a well-formed window message.
  test::ScreenSocket screen(h.port(), h.token, "/ws/vq/events?window=main");
  screen.send(R"({"t":"window","space":"abc","spaces":[["a"]]})");
  h.expect_alive("after the rows");
  h.stop();
}

std::string upgrade_request(Host& h, const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + h.bearer() +
         "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
}

// A WebSocket opened with raw bytes, for a peer that misbehaves below the
// messages; `from` as RawConnection takes it.
std::unique_ptr<test::RawConnection> raw_socket(Host& h, const std::string& path, int receive_buffer,
                                                const char* from = nullptr) {
  auto c = std::make_unique<test::RawConnection>(h.port(), receive_buffer, from);
  EXPECT_TRUE(c->send(upgrade_request(h, path)));
  auto head = c->read_answer(true);
  EXPECT_TRUE(head && head->status == 101) << (head ? head->head : "no answer");
  return c;
}

// The next frame the host sent on a raw socket: its opcode and payload;
// opcode -1 when none came.
std::pair<int, std::string> next_frame(test::RawConnection& c) {
  std::string head = c.take(2);
  if (head.size() < 2) return {-1, {}};
  std::size_t n = static_cast<unsigned char>(head[1]) & 0x7f;
  if (n >= 126) {
    std::string more = c.take(n == 126 ? 2 : 8);
    n = 0;
    for (char b : more) n = (n << 8) | static_cast<unsigned char>(b);
  }
  return {head[0] & 0x0f, c.take(n)};
}

// The next frame of `opcode` on a raw socket, passing over the others; a
// close (8) or the socket's end comes back as it is.
std::pair<int, std::string> next_frame_of(test::RawConnection& c, int opcode) {
  for (;;) {
    auto frame = next_frame(c);
    if (frame.first == opcode || frame.first == 8 || frame.first == -1) return frame;
  }
}

// A screen that pings without end and never reads: the pongs queued for it
// count against its socket's limit and every screen's cap, so it is closed
// and the host's memory stays bounded.
TEST(HostileInput, PingsWhosePongsAreNeverReadCloseTheSocket) {
  struct Row {
    std::string name;
    std::map<std::string, std::string> env;
    std::string log;
  };
  const Row rows[] = {
      {"the socket's own limit", {}, "a screen stopped reading its socket: closed it"},
      {"every screen's cap", {{"PELORCAST_SCREEN_OUTPUT_MB", "8"}}, "closed the one that stalled longest"},
  };
  const std::string pings = test::ping_frames(2000);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Host h;
    ASSERT_TRUE(h.start(row.env));
    auto screen = raw_socket(h, "/ws/vq/events", 4096);
    bool closed = false;
    std::size_t sent = 0;
    for (auto until = std::chrono::steady_clock::now() + 120s; !closed && std::chrono::steady_clock::now() < until;) {
      auto n = screen->send_some(std::string_view(pings).substr(sent % pings.size()), 1000);
      if (!n) closed = true;
      else sent += *n;
    }
    EXPECT_TRUE(closed) << sent << " bytes of pings taken";
    EXPECT_LT(test::memory_mib(h.host->pid(), "VmHWM"), 512u);
    // The log line reaches the test a little after the close.
    EXPECT_TRUE(test::poll_until([&] { return h.host->err().find(row.log) != std::string::npos; }, 10s))
        << h.host->err();
    h.expect_alive(row.name);
    h.stop();
  }
}

constexpr std::string_view kShedText =
    "This computer ran short of connections and closed this idle one; open it again in a moment.";

// Sockets that sit idle hold a descriptor each; with the descriptors of
// the host gone to them, the person's requests must still get through:
// idle sockets are closed 1013 with a sentence, those of the client that
// holds the most first, so another client's socket stays open although it
// has waited longest of all.
TEST(HostileInput, IdleSocketsDoNotLockTheTokenOut) {
  rlimit own{};
  if (auto why = room_for_many_connections(own)) GTEST_SKIP() << *why;
  Host h;
  ASSERT_TRUE(h.start({}, {"/usr/bin/prlimit", "--nofile=1024:1024", "--"}));
  const std::string path = "/ws/vq/events";
  // Another client, from another loopback address.
  auto other = raw_socket(h, path, 0, "127.0.0.2");
  // The first of this client's sockets, then 2,000 upgrades at once.
  auto first = raw_socket(h, path, 0);
  std::vector<std::unique_ptr<test::RawConnection>> flood;
  for (int i = 0; i < 2000; ++i) {
    flood.push_back(std::make_unique<test::RawConnection>(h.port()));
    flood.back()->send(upgrade_request(h, path));
  }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(h.get("/api/host").substr(0, 3), "200") << i;

  // This client's socket that waited longest was closed, with its reason.
  auto closed = next_frame_of(*first, 8);
  ASSERT_EQ(closed.first, 8);
  ASSERT_GE(closed.second.size(), 2u);
  EXPECT_EQ((static_cast<unsigned char>(closed.second[0]) << 8) | static_cast<unsigned char>(closed.second[1]), 1013);
  EXPECT_EQ(closed.second.substr(2), kShedText);
  EXPECT_TRUE(first->closed_by_peer());
  // The other client's socket is still served: its ping is answered.
  ASSERT_TRUE(other->send(test::ping_frames(1)));
  EXPECT_EQ(next_frame_of(*other, 0xA).first, 0xA);

  flood.clear();
  h.expect_alive("after the sockets");
  h.stop();
}

// Every local program is 127.0.0.1: a local tool's idle connections and
// sockets, far more than the host has descriptors (128), must not get a
// screen's socket shed that answers the host's ping, nor an upload cut that
// is still coming (2 KB every 50 ms): a body that stopped coming is shed
// first, answered 503 with the sentence, then the tool's own (its sockets
// closed 1013 with theirs); the upload is answered whole and the screen is
// still served. Before, both were shed first, counted idle from the start
// of their waits, and a body shed was cut without an answer.
TEST(HostileInput, ScreensThatAnswerAndUploadsThatMoveAreShedLast) {
  rlimit own{};
  if (auto why = room_for_many_connections(own)) GTEST_SKIP() << *why;
  Host h;
  ASSERT_TRUE(h.start({}, {"/usr/bin/prlimit", "--nofile=128:128", "--"}));
  const fs::path work = h.dir / "work";
  fs::create_directories(work);
  // The screen answers the ping the host sends it as it opens; the pong
  // to a ping of its own shows the host has read that answer.
  auto screen = raw_socket(h, "/ws/vq/events", 0);
  ASSERT_EQ(next_frame_of(*screen, 0x9).first, 0x9);
  std::string pong = test::ping_frames(1);
  pong[0] = static_cast<char>(0x8A);
  ASSERT_TRUE(screen->send(pong + test::ping_frames(1)));
  ASSERT_EQ(next_frame_of(*screen, 0xA).first, 0xA);

  // A body that stopped coming, for longer than one still moving may
  // pause (2 s) by the time the tool comes.
  test::RawConnection stalled(h.port());
  ASSERT_TRUE(stalled.send("POST /api/title HTTP/1.1\r\nHost: 127.0.0.1\r\n" + h.bearer() +
                           "Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n{\"text\":\"" +
                           std::string(1000, 'x')));
  const auto stalled_at = std::chrono::steady_clock::now();

  // An upload of about 220 KB, sent for 5 s.
  std::string jsonl;
  for (int line = 0; line < 400; ++line)
    jsonl += transcript_line("line-" + std::to_string(line), std::string(500, 'x'));
  const std::string body = dump_compact(Json{{"cwd", work.string()}, {"jsonl", jsonl}});
  test::RawConnection upload(h.port());
  ASSERT_TRUE(upload.send("POST /api/sessions/import HTTP/1.1\r\nHost: 127.0.0.1\r\n" + h.bearer() +
                          "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n"));
  // Its last piece waits until the tool has gone: the import then has
  // descriptors to write with.
  std::promise<void> tool_gone;
  std::thread sending([&, last = tool_gone.get_future()] {
    for (std::size_t at = 0; at < body.size(); at += 2048) {
      if (at + 2048 >= body.size()) last.wait();
      if (!upload.send(std::string_view(body).substr(at, 2048))) return;
      std::this_thread::sleep_for(50ms);
    }
  });
  std::this_thread::sleep_until(stalled_at + 2500ms);
  // The tool: connections that never send a head, and sockets that never
  // read, opened while the upload comes.
  std::vector<std::unique_ptr<test::RawConnection>> tool;
  for (int i = 0; i < 400; ++i) {
    tool.push_back(std::make_unique<test::RawConnection>(h.port()));
    if (i % 2 == 1) tool.back()->send(upgrade_request(h, "/ws/vq/events"));
  }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(h.get("/api/host").substr(0, 3), "200") << i;
  auto refused = stalled.read_answer();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(parse_lenient(refused->body).value_or(Json()),
            (Json{{"error", "busy"},
                  {"message", "This computer ran short of connections and stopped reading this request, whose body "
                              "had stopped coming; send it again in a moment."}}));
  ASSERT_TRUE(screen->send(test::ping_frames(1)));
  EXPECT_EQ(next_frame_of(*screen, 0xA).first, 0xA);
  // Of the tool's sockets that got through, the first was shed for the
  // others.
  std::size_t shed = 0;
  for (std::size_t i = 1; i < tool.size() && shed == 0; i += 2) {
    auto head = tool[i]->read_answer(true);
    if (!head || head->status != 101) continue;
    auto closed = next_frame_of(*tool[i], 8);
    if (closed.first == 8 && closed.second.substr(2) == kShedText) ++shed;
  }
  EXPECT_EQ(shed, 1u);
  tool.clear();
  tool_gone.set_value();
  sending.join();
  auto answer = upload.wait_readable(120000) ? upload.read_answer() : std::nullopt;
  ASSERT_TRUE(answer) << "the upload was cut";
  EXPECT_EQ(answer->status, 201) << answer->body;
  h.expect_alive("after the tool");
  h.stop();
}

// Connections that send a body a byte at a time hold a descriptor each;
// with the descriptors of the host gone, the person's requests must still
// get through. /mcp refuses a caller without a run's token before the
// body; the API's bodies are among the connections shed first.
TEST(HostileInput, SlowBodiesDoNotLockTheTokenOut) {
  rlimit own{};
  if (auto why = room_for_many_connections(own)) GTEST_SKIP() << *why;
  const std::string prlimit = "/usr/bin/prlimit";
  struct Row {
    std::string name;
    std::string head;  // before the bearer line of the row
    bool with_token;
  };
  const Row rows[] = {
      {"/mcp without a token", "POST /mcp HTTP/1.1\r\n", false},
      {"/mcp/held without a token", "POST /mcp/held HTTP/1.1\r\n", false},
      {"the API with the token", "POST /api/title HTTP/1.1\r\n", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Host h;
    if (!h.start({}, {prlimit, "--nofile=1024:" + std::to_string(own.rlim_max), "--"})) continue;
    const std::string request = row.head + "Host: 127.0.0.1\r\n" + (row.with_token ? h.bearer() : "") +
                                "Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n{";
    std::vector<std::unique_ptr<test::RawConnection>> slow;
    for (int i = 0; i < 2000; ++i) {
      slow.push_back(std::make_unique<test::RawConnection>(h.port()));
      slow.back()->send(request);
    }
    for (int i = 0; i < 7; ++i) EXPECT_EQ(h.get("/api/host").substr(0, 3), "200") << i;
    if (!row.with_token) {
      // Answered at once, without the body.
      auto refused = slow.back()->read_answer();
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->status, 401);
    }
    slow.clear();
    h.expect_alive(row.name);
    h.stop();
  }
}

// What other programs may put among the saved attachments: a named pipe is
// passed over at once (many of them never hold the blocking pool), and a
// link is never followed, out of the folder or not.
TEST(HostileInput, AttachmentsAreOnlyRegularFilesOfTheirFolder) {
  Host h;
  const std::string owner = "chat_7";
  const fs::path folder = h.data / "attachments" / owner;
  const std::string kept = "a saved file", secret = "outside the folder";
  test::put_text(folder / (sha256_hex(kept).substr(0, 16) + "-kept.txt"), kept);
  test::put_text(h.dir / "outside" / "secret.txt", secret);
  fs::create_symlink(h.dir / "outside" / "secret.txt", folder / (sha256_hex(secret).substr(0, 16) + "-out.txt"));
  const std::string inside = "linked inside";
  test::put_text(folder / "plain.txt", inside);
  fs::create_symlink(folder / "plain.txt", folder / (sha256_hex(inside).substr(0, 16) + "-in.txt"));
  fs::create_directories(h.dir / "away");
  const std::string away = "in a linked folder";
  test::put_text(h.dir / "away" / (sha256_hex(away).substr(0, 16) + "-away.txt"), away);
  fs::create_symlink(h.dir / "away", h.data / "attachments" / "linked");
  std::vector<std::string> pipes;
  for (int i = 0; i < 600; ++i) {
    const std::string digest = sha256_hex("pipe " + std::to_string(i));
    ASSERT_EQ(::mkfifo((folder / (digest.substr(0, 16) + "-pipe")).c_str(), 0600), 0);
    pipes.push_back(digest);
  }
  ASSERT_TRUE(h.start());
  const std::string base = "/api/attachments/" + owner + "/";
  EXPECT_EQ(h.get(base + sha256_hex(kept)).substr(0, 3), "200");
  for (const auto& [name, target] :
       {std::pair{"a link out of the folder", base + sha256_hex(secret)},
        std::pair{"a link inside the folder", base + sha256_hex(inside)},
        std::pair{"a folder that is a link", "/api/attachments/linked/" + sha256_hex(away)}}) {
    const std::string answer = h.get(target);
    EXPECT_EQ(answer.substr(0, 3), "404") << name << ": " << answer;
    EXPECT_EQ(answer.find("outside the folder"), std::string::npos) << name;
  }
  // Nor is anything written through the linked folder: the upload is
  // refused with what is wrong, and the folder it leads to stays as it was.
  const Json upload{{"attachments", Json::array({Json{{"name", "note.txt"},
                                                      {"data", base64_encode(as_bytes(std::string("through")))}}})}};
  auto written = test::http_request(h.port(), "POST", "/api/attachments/linked", dump_compact(upload),
                                    h.bearer() + "Content-Type: application/json\r\n");
  ASSERT_TRUE(written);
  EXPECT_EQ(written->status, 500) << written->body;
  EXPECT_EQ(parse_lenient(written->body).value_or(Json()),
            (Json{{"error", "attach_failed"},
                  {"message", (h.data / "attachments" / "linked").string() +
                                  " is a link: Pelorcast writes nothing through a link in its data folder."}}));
  EXPECT_EQ(std::distance(fs::directory_iterator(h.dir / "away"), fs::directory_iterator()), 1);
  // Every pipe asked for at once: each answered, the host still serving.
  std::vector<std::thread> askers;
  std::atomic<int> not_found{0};
  for (int t = 0; t < 20; ++t)
    askers.emplace_back([&, t] {
      for (std::size_t i = t; i < pipes.size(); i += 20)
        if (h.get(base + pipes[i]).substr(0, 3) == "404") ++not_found;
    });
  for (auto& a : askers) a.join();
  EXPECT_EQ(not_found.load(), static_cast<int>(pipes.size()));
  h.expect_alive("after the pipes");
  h.stop();
}

// Screens that stalled with large queues: the cap closes the first to
// stall, the others read theirs out and leave. The memory their queues
// held goes back to the system then, as it does for the queues dropped.
TEST(HostileInput, MemoryOfQueuesWrittenOutIsGivenBack) {
  Host h;
  const fs::path transcript = h.claude / "projects" / "-work-project" / (std::string(kSessionId) + ".jsonl");
  // One entry of 4 MB: the history goes in pieces of about 1 MiB, but an
  // entry longer than that goes whole, so each screen's history is one
  // message the host holds until it is written out.
  test::put_text(transcript, transcript_line("e0", std::string(4000000, 'a')) + transcript_line("last", "end"));
  ASSERT_TRUE(h.start({{"PELORCAST_SCREEN_OUTPUT_MB", "128"}}));
  const std::string path = std::string("/ws/sessions/") + kSessionId;
  {
    test::ScreenSocket once(h.port(), h.token, path);
    ASSERT_TRUE(once.next_of("history").is_object());
  }
  const std::size_t before = test::memory_mib(h.host->pid(), "VmRSS");
  ASSERT_GT(before, 0u);

  // Each screen's history (about 4 MB) waits in the host: forty of them
  // pass the cap.
  constexpr int kScreens = 40;
  std::vector<std::unique_ptr<test::ScreenSocket>> stalled;
  for (int i = 0; i < kScreens; ++i) {
    stalled.push_back(std::make_unique<test::ScreenSocket>(h.port(), h.token, path, 4096));
    std::this_thread::sleep_for(50ms);  // an order of stalling
  }
  ASSERT_TRUE(test::poll_until([&] { return h.host->err().find("closed the one that stalled longest") != std::string::npos; }))
      << h.host->err();
  // The others read everything out and leave.
  int served = 0;
  for (auto& s : stalled) served += s->next_of("history").is_object() ? 1 : 0;
  EXPECT_GE(served, 1);
  EXPECT_LT(served, kScreens);
  const std::size_t peak = test::memory_mib(h.host->pid(), "VmHWM");
  stalled.clear();
  EXPECT_GT(peak, before + 100) << "the queues never held much";
  std::size_t now = 0;
  // Most of what the queues held goes back: kept, it stays near the peak.
  const std::size_t given_back_below = before + (peak - before) / 3;
  EXPECT_TRUE(test::poll_until([&] { return (now = test::memory_mib(h.host->pid(), "VmRSS")) < given_back_below; },
                               std::chrono::seconds(30)))
      << now << " MiB held after the queues went out, " << before << " MiB before them, " << peak << " at the peak";
  h.expect_alive("after the screens");
  h.stop();
}

// A body of many small values under the large bodies' limit (40 MB): its
// tree would take gigabytes, so it is refused for its size while it is
// read, the host peaking under eight times the body and giving back what
// the reading took. A body of as many bytes in one string is read whole,
// and refused by its route.
TEST(HostileInput, BodiesOfManySmallValuesAreRefusedWithinTheirMemory) {
  constexpr std::size_t kBody = 40u << 20;
  auto repeated = [](std::string head, std::string_view item, std::string_view tail) {
    while (head.size() + item.size() + tail.size() < kBody) {
      head += item;
      head += ',';
    }
    head.back() = tail.front();
    return head + std::string(tail.substr(1));
  };
  const std::string message = R"({"folder":"/tmp","text":"x",)";
  std::string wide = message + R"("m":{)";
  for (int i = 0; wide.size() < kBody; ++i) wide += "\"k" + std::to_string(i) + "\":0,";
  wide.back() = '}';
  wide += '}';
  struct Row {
    std::string name;
    std::string body;
    std::string want;  // status and the start of the body
  };
  const std::string too_large = R"(413 {"error":"too_large","message":"That is too much to send at once."})";
  const Row rows[] = {
      {"empty objects as attachments", repeated(message + R"("attachments":[)", "{}", "]}"), too_large},
      {"zeros", repeated(message + R"("n":[)", "0", "]}"), too_large},
      {"a wide object", wide, too_large},
      {"short strings", repeated(message + R"("s":[)", "\"a\"", "]}"), too_large},
      {"one large file",
       message + R"("attachments":[{"name":"a.bin","data":")" + std::string(kBody - 100, 'A') + "\"}]}",
       R"(413 {"error":"file_too_large")"},
  };
  Host h;
  ASSERT_TRUE(h.start());
  ASSERT_EQ(h.get("/api/host").substr(0, 3), "200");
  const std::size_t before = test::memory_mib(h.host->pid(), "VmRSS");
  ASSERT_GT(before, 0u);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::RawConnection c(h.port());
    ASSERT_TRUE(c.send("POST /api/vq/sessions HTTP/1.1\r\nHost: 127.0.0.1\r\n" + h.bearer() +
                       "Content-Type: application/json\r\nContent-Length: " + std::to_string(row.body.size()) +
                       "\r\n\r\n" + row.body));
    // The answer comes once the host has read up to its share, however
    // long a loaded machine makes that.
    auto a = c.wait_readable(120000) ? c.read_answer() : std::nullopt;
    ASSERT_TRUE(a);
    EXPECT_EQ((std::to_string(a->status) + " " + a->body).substr(0, row.want.size()), row.want) << a->body;
    const std::size_t peak = test::memory_mib(h.host->pid(), "VmHWM");
    EXPECT_LT(peak, before + 8 * (row.body.size() >> 20)) << before << " MiB before";
    std::size_t now = 0;
    EXPECT_TRUE(test::poll_until([&] { return (now = test::memory_mib(h.host->pid(), "VmRSS")) < before + 100; },
                                 std::chrono::seconds(30)))
        << now << " MiB held after the answer, " << before << " MiB before, " << peak << " at the peak";
  }
  h.expect_alive("after the bodies");
  h.stop();
}

// Forty bodies of 1 MB at once, each 2,000 arrays nested 250 deep (a tree
// of 32 MiB each): every body being read shares the host's one budget for
// trees, so the host peaks under eight times their sum, each gets its
// answer (the route's, or 503 busy), and the memory goes back after.
TEST(HostileInput, ManyBodiesAtOnceAreReadWithinOneBudget) {
  constexpr int kBodies = 40;
  const std::string nest = std::string(250, '[') + std::string(250, ']');
  std::string body = "[";
  for (int i = 0; i < 2000; ++i) (body += nest) += ',';
  body.back() = ']';
  Host h;
  ASSERT_TRUE(h.start());
  ASSERT_EQ(h.get("/api/host").substr(0, 3), "200");
  const std::size_t before = test::memory_mib(h.host->pid(), "VmRSS");
  ASSERT_GT(before, 0u);
  const std::string request = "POST /api/models/profiles HTTP/1.1\r\nHost: 127.0.0.1\r\n" + h.bearer() +
                              "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body;
  std::vector<std::unique_ptr<test::RawConnection>> connections;
  for (int i = 0; i < kBodies; ++i) connections.push_back(std::make_unique<test::RawConnection>(h.port()));
  std::vector<std::string> answers(kBodies);
  {
    std::vector<std::thread> senders;
    for (int i = 0; i < kBodies; ++i) {
      senders.emplace_back([&, i] {
        auto& c = *connections[static_cast<std::size_t>(i)];
        // A body may wait its turn for room (30 s at most, then 503).
        std::optional<test::RawAnswer> a = c.send(request) && c.wait_readable(120000) ? c.read_answer() : std::nullopt;
        answers[static_cast<std::size_t>(i)] = a ? std::to_string(a->status) + " " + a->body : "no answer";
      });
    }
    for (auto& t : senders) t.join();
  }
  const std::string refused = R"(400 {"error":"models","message":"Give it a name."})";
  const std::string busy = R"(503 {"error":"busy","message":"This computer is reading too much at once: try again in a moment."})";
  for (const std::string& a : answers) EXPECT_TRUE(a == refused || a == busy) << a;
  const std::size_t peak = test::memory_mib(h.host->pid(), "VmHWM");
  EXPECT_LT(peak, before + 8 * kBodies * body.size() / 1000000) << before << " MiB before";
  std::size_t now = 0;
  EXPECT_TRUE(test::poll_until([&] { return (now = test::memory_mib(h.host->pid(), "VmRSS")) < before + 40; },
                               std::chrono::seconds(30)))
      << now << " MiB held after the answers, " << before << " MiB before, " << peak << " at the peak";
  h.expect_alive("after the bodies");
  h.stop();
}

// Four screens at once each send one 15 MB text of empty objects on
// /ws/vq/events of a window (a tree of about 300 MiB each): the messages
// are read within the host's budget for trees, each refused as its tree
// passes its share (its socket closed 1009 with why), the host peaking
// under eight times what they sent, and the memory goes back after.
TEST(HostileInput, LargeMessagesOfScreensAtOnceAreReadWithinOneBudget) {
  constexpr int kScreens = 4;
  std::string message = R"({"t":"zzz","x":[)";
  while (message.size() < 15000000) message += "{},";
  message.back() = ']';
  message += '}';
  Host h;
  ASSERT_TRUE(h.start());
  std::vector<std::unique_ptr<test::ScreenSocket>> screens;
  for (int i = 0; i < kScreens; ++i)
    screens.push_back(std::make_unique<test::ScreenSocket>(h.port(), h.token, "/ws/vq/events?window=w" + std::to_string(20 + i)));
  const std::size_t before = test::memory_mib(h.host->pid(), "VmRSS");
  ASSERT_GT(before, 0u);
  {
    std::vector<std::thread> senders;
    for (auto& s : screens) senders.emplace_back([&s, &message] { s->send_raw(test::masked_text_frame(message)); });
    for (auto& t : senders) t.join();
  }
  for (auto& s : screens) {
    // Whatever the stream sent before, then its close.
    std::string got;
    for (int i = 0; i < 20 && !(got = s->next_bytes(std::chrono::seconds(60))).starts_with("closed "); ++i) {
    }
    EXPECT_EQ(got, "closed 1009 The message is too large to read.");
  }
  const std::size_t peak = test::memory_mib(h.host->pid(), "VmHWM");
  EXPECT_LT(peak, before + 8 * kScreens * message.size() / 1000000) << before << " MiB before";
  screens.clear();
  std::size_t now = 0;
  EXPECT_TRUE(test::poll_until([&] { return (now = test::memory_mib(h.host->pid(), "VmRSS")) < before + 40; },
                               std::chrono::seconds(30)))
      << now << " MiB held after the messages, " << before << " MiB before, " << peak << " at the peak";
  h.expect_alive("after the messages");
  h.stop();
}

// Twelve screens at once each send eight window messages of 12 MB on
// /ws/vq/events as fast as their connections take them (frames made
// whole before they are sent), more than the host's budget for trees
// reads at once: each socket is read only as its stream handles what it
// took, so the host holds the trees within the budget and a message or
// so of each screen, not all they sent (before, the screens waiting for
// room were read on into their inboxes: 1 GiB). Every message is handled
// in order (its window-space line to the app), and each socket answers
// after.
TEST(HostileInput, ScreensThatFloodTheirSocketsAreReadAsTheirMessagesAreHandled) {
  constexpr int kScreens = 12, kMessages = 8;
  constexpr std::size_t kBytes = 12000000;
  Host h;
  ASSERT_TRUE(h.start({{"PELORCAST_SHELL", "1"}}));
  const pid_t pid = h.host->pid();
  auto window_of = [](int screen) { return "w" + std::to_string(30 + screen); };
  std::vector<std::unique_ptr<test::ScreenSocket>> screens;
  for (int i = 0; i < kScreens; ++i)
    screens.push_back(std::make_unique<test::ScreenSocket>(h.port(), h.token, "/ws/vq/events?window=" + window_of(i)));
  const std::size_t before = test::memory_mib(pid, "VmRSS");
  ASSERT_GT(before, 0u);
  test::reset_memory_peak(pid);
  std::vector<std::thread> senders;
  for (int i = 0; i < kScreens; ++i)
    senders.emplace_back([&screen = *screens[i]] {
      std::string message = test::padded_json_object(kBytes, R"("t":"window","space":"s0")");
      const std::size_t digit = message.find(R"("s0")") + 2;
      for (int m = 0; m < kMessages; ++m) {
        message[digit] = static_cast<char>('0' + m);
        screen.send_raw(test::masked_text_frame(message));
      }
    });
  // Each message handled is one window-space line, in the order sent.
  std::map<std::string, std::vector<std::string>> handled;
  for (int n = 0; n < kScreens * kMessages; ++n) {
    const Json line = test::next_app_line(*h.host, {"window-space"}, 120s);
    if (line.is_null()) break;
    handled[line.value("window", "")].push_back(line.value("space", ""));
  }
  for (auto& t : senders) t.join();
  const std::size_t peak = test::memory_mib(pid, "VmHWM");
  std::vector<std::string> spaces;
  for (int m = 0; m < kMessages; ++m) spaces.push_back("s" + std::to_string(m));
  for (int i = 0; i < kScreens; ++i) EXPECT_EQ(handled[window_of(i)], spaces) << window_of(i);
  // The trees, and at most two messages of each screen (one handled, its
  // text grown in place).
  const std::size_t bound = (kTreeBudgetBytes >> 20) + 2 * kScreens * kBytes / 1000000;
  EXPECT_LT(peak, before + bound) << before << " MiB before";
  for (int i = 0; i < kScreens; ++i) {
    screens[i]->send(R"({"t":"window","space":"last"})");
    Json seen;
    auto shows_last = [&](const Json& m) {
      for (const Json& w : m.value("windows", Json::array()))
        if (w.value("window", "") == window_of(i)) return w.value("space", "") == "last";
      return false;
    };
    for (int n = 0; n < 1000 && (seen = screens[i]->next_of("windows")).is_object() && !shows_last(seen); ++n) {
    }
    EXPECT_TRUE(shows_last(seen)) << window_of(i) << ": " << seen;
  }
  h.expect_alive("after the floods");
  h.stop();
}

// Eight screens each send all but the last byte of one 16 MB message on
// /ws/vq/events, which a stream of no window passes over unread: the host
// holds at most its room for what is still coming in (64 MiB) of them, the
// rest waiting on disk (before, all of them: 128 MB). Once the host has
// read all that came, the last bytes follow: each message is then held
// whole once, read straight into the text handed on or back from its
// file, never copied (before, each was read into a buffer, then copied out
// whole as it ended), and each socket answers its screen's close.
TEST(HostileInput, LargeMessagesWhileTheyComeHoldAtMostTheHostsRoom) {
  constexpr int kScreens = 8;
  const std::string frame =
      test::masked_text_frame(R"({"t":"zzz","x":")" + std::string(16000000 - 18, 'x') + R"("})");
  const std::string_view most = std::string_view(frame).substr(0, frame.size() - 1);
  Host h;
  ASSERT_TRUE(h.start());
  const pid_t pid = h.host->pid();
  const std::size_t before = test::memory_mib(pid, "RssAnon");
  std::vector<std::unique_ptr<test::ScreenSocket>> screens;
  for (int i = 0; i < kScreens; ++i)
    screens.push_back(std::make_unique<test::ScreenSocket>(h.port(), h.token, "/ws/vq/events"));
  ASSERT_TRUE(test::send_raw_until_read(screens, most));
  const std::size_t held = test::memory_mib(pid, "RssAnon");
  EXPECT_LT(held, before + 64 + 32) << before << " MiB before";
  test::reset_memory_peak(pid);
  for (auto& s : screens) s->send_raw(std::string_view(frame).substr(frame.size() - 1));
  for (auto& s : screens) {
    s->close(1000);
    EXPECT_EQ(s->close_code(), 1000);
  }
  // At most the messages once beside what was held.
  const std::size_t peak = test::memory_mib(pid, "VmHWM");
  EXPECT_LT(peak, held + test::memory_mib(pid, "RssFile") + (kScreens * frame.size() >> 20) + 32)
      << held << " MiB held";
  h.expect_alive("after the messages");
  h.stop();
}

// Eight clients each send all but the last 100 KB of a 16 MB import, and
// meanwhile another imports a session whole: what the host holds of the
// unfinished ones stays within its room for what is still coming in
// (64 MiB; before, all of them: 128 MB), the rest waiting on disk, and the
// other client is answered all the same. Then each sends its end and is
// answered: its session holds every line it sent, as sent.
TEST(HostileInput, UnfinishedBodiesHoldAtMostTheHostsRoomAndKeepNoOneOut) {
  constexpr int kClients = 8;
  Host h;
  ASSERT_TRUE(h.start());
  const pid_t pid = h.host->pid();
  const fs::path work = h.dir / "work";
  fs::create_directories(work);
  auto import_body = [&](int client, std::size_t lines) {
    std::string jsonl;
    for (std::size_t line = 0; line < lines; ++line)
      jsonl += transcript_line(fmt::format("c{}-{}", client, line), fmt::format("{:x>3000}", line));
    return dump_compact(Json{{"cwd", work.string()}, {"jsonl", jsonl}});
  };
  auto head_of = [&](std::size_t length) {
    return "POST /api/sessions/import HTTP/1.1\r\nHost: 127.0.0.1\r\n" + h.bearer() +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  const std::size_t before = test::memory_mib(pid, "RssAnon");
  std::vector<std::string> bodies;
  std::vector<std::unique_ptr<test::RawConnection>> clients;
  for (int i = 0; i < kClients; ++i) {
    bodies.push_back(import_body(i, 5200));
    clients.push_back(std::make_unique<test::RawConnection>(h.port()));
    ASSERT_TRUE(clients.back()->send(head_of(bodies.back().size())));
  }
  {
    std::vector<std::thread> senders;
    for (int i = 0; i < kClients; ++i)
      senders.emplace_back([&, i] {
        const std::string& body = bodies[static_cast<std::size_t>(i)];
        (void)clients[static_cast<std::size_t>(i)]->send(std::string_view(body).substr(0, body.size() - 100000));
      });
    for (auto& s : senders) s.join();
  }
  ASSERT_TRUE(test::poll_until(
      [&] { return std::all_of(clients.begin(), clients.end(), [](auto& c) { return c->sent_all_read(); }); },
      60s));
  test::RawConnection other(h.port());
  const std::string small = import_body(kClients, 10);
  ASSERT_TRUE(other.send(head_of(small.size()) + small));
  auto answered = other.wait_readable(120000) ? other.read_answer() : std::nullopt;
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 201) << answered->body;
  const std::size_t held = test::memory_mib(pid, "RssAnon");
  EXPECT_LT(held, before + 64 + 32) << before << " MiB before";
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    test::RawConnection& c = *clients[static_cast<std::size_t>(i)];
    const std::string& body = bodies[static_cast<std::size_t>(i)];
    ASSERT_TRUE(c.send(std::string_view(body).substr(body.size() - 100000)));
    auto answer = c.wait_readable(120000) ? c.read_answer() : std::nullopt;
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 201) << answer->body;
    const std::string session = Json::parse(answer->body).value("session", "");
    std::vector<std::string> texts;
    for (const auto& e : fs::recursive_directory_iterator(h.claude / "projects")) {
      if (e.path().stem() != session) continue;
      std::ifstream in(e.path());
      for (std::string line; std::getline(in, line);)
        texts.push_back(Json::parse(line)["message"].value("content", ""));
    }
    ASSERT_EQ(texts.size(), 5200u);
    bool as_sent = true;
    for (std::size_t line = 0; line < texts.size() && as_sent; ++line)
      as_sent = texts[line] == fmt::format("{:x>3000}", line);
    EXPECT_TRUE(as_sent);
  }
  h.expect_alive("after the bodies");
  h.stop();
}

// Where a row's file is written before the start.
enum class Under { data, claude, home, work };

struct FileRow {
  std::string name;
  Under under;
  std::string path;  // under that folder
  // When not empty: the damaged file is kept aside beside itself under a
  // name that starts so, and a line of the log names it.
  std::string aside = {};
};

fs::path folder_of(const Host& h, Under under) {
  switch (under) {
    case Under::data: return h.data;
    case Under::claude: return h.claude;
    case Under::home: return h.dir.path();
    case Under::work: return h.dir / "work";
  }
  return {};
}

bool has_file_starting(const fs::path& folder, std::string_view prefix) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with(prefix)) return true;
  return false;
}

// Every JSON file the host reads, of its data folder and of the person's
// folders.
std::vector<FileRow> files_other_programs_write() {
  return {
      {"host.json", Under::data, "host.json"},
      {"device.json", Under::data, "device.json", "device.unreadable-"},
      {"a runs record of an earlier start", Under::data, "runs/999999999.json"},
      {"runtime.json", Under::data, "runtime.json"},
      {"account.json", Under::data, "account.json"},
      {"teams.json", Under::data, "teams.json"},
      {"trust.json", Under::data, "trust.json"},
      {"removed-hosts.json", Under::data, "client/removed-hosts.json"},
      {"relay.json", Under::data, "relay.json"},
      {"the relay state", Under::data, "remote/remote.json", "remote.unreadable-"},
      {"the relay log", Under::data, "remote/remote-log.json"},
      {"models.json", Under::data, "models.json"},
      {"secrets.json", Under::data, "secrets.json", "secrets.unreadable-"},
      {"the connections vault", Under::data, "connections/vault.json", "vault.unreadable-"},
      {"the call log", Under::data, "connections/calls.json", "calls.unreadable-"},
      {"the apps file", Under::data, "connections/apps.json"},
      {"browser.json", Under::data, "browser.json"},
      {"verified-keys.json", Under::data, "verified-keys.json"},
      {"lumenpost.json", Under::data, "lumenpost.json"},
      {"the older connector file", Under::data, "client/connector.json"},
      {"the connectors' clients", Under::data, "connectors/clients.json"},
      {"the connectors' settings", Under::data, "connectors/settings.json"},
      {"a connector's connection", Under::data, "connectors/personal.vellichord.json"},
      {"resume.json", Under::data, "resume.json"},
      {"the secret-backed servers", Under::data, "mcp-secret-servers.json"},
      {"the speech vocabulary", Under::data, "speech-vocabulary.json"},
      {"Claude's user file", Under::claude, ".claude.json"},
      {"Claude's user settings", Under::claude, "settings.json"},
      {"the home folder's Claude file", Under::home, ".claude.json"},
      {"the home folder's Claude settings", Under::home, ".claude/settings.json"},
      {"the Claude accounts", Under::home, ".ambrodyn/claude-accounts.json"},
      {"the OstrinaDB runtime", Under::home, ".ambrodyn/ostrinadb/runtime.json"},
      {"the OstrinaDB configuration", Under::home, ".config/ostrinadb/otrn.json"},
      {"a work folder's .mcp.json", Under::work, ".mcp.json"},
      {"a work folder's settings", Under::work, ".claude/settings.json"},
      {"a work folder's local settings", Under::work, ".claude/settings.local.json"},
  };
}

// Each file written with `text`, on a host of its own: the host starts,
// and the routes that read the files answer. With `aside`, a file whose
// row says so is kept aside as damaged.
void expect_files_are_read(const std::string& text, bool aside) {
  for (const auto& row : files_other_programs_write()) {
    SCOPED_TRACE(row.name);
    Host h;
    fs::create_directories(h.data);
    fs::create_directories(h.dir / "work");
    const fs::path file = folder_of(h, row.under) / row.path;
    // The real claude, so the routes that list its servers read its files.
    test::put_text(h.data / "models.json",
                   dump_compact(Json{{"claudePath", test::real_claude_program().string()},
                                     {"claudeEnv", {{"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}}}}));
    test::put_text(file, text);
    if (!h.start()) continue;
    const std::string work = (h.dir / "work").string();
    const std::string folders = percent_encode_component(dump_compact(Json::array({work})));
    for (const std::string& probe :
         {std::string("/api/host"), std::string("/api/account"), std::string("/api/relay"), std::string("/api/models"),
          std::string("/api/browser"), std::string("/api/secrets"), std::string("/api/connections"),
          std::string("/api/connectors"), std::string("/api/connectors/settings"), std::string("/api/claude-accounts"),
          "/api/mcp?folders=" + folders, "/api/mcp/folder?folder=" + percent_encode_component(work),
          std::string("/api/speech/vocabulary"), std::string("/api/vq/machines"),
          std::string("/api/sessions"), std::string("/api/share/teams")}) {
      const std::string answer = h.get(probe);
      EXPECT_FALSE(answer == "no answer" || answer == "not sent") << probe;
    }
    h.expect_alive(row.name);
    if (aside && !row.aside.empty()) {
      EXPECT_TRUE(has_file_starting(file.parent_path(), row.aside)) << file;
      EXPECT_NE(h.host->err().find(row.aside), std::string::npos) << h.host->err();
    }
    h.stop();
  }
}

// Written nested far past the readers' limit under the members the readers
// look into.
TEST(HostileInput, DeepNestingInFilesOtherProgramsWrite) {
  const std::string deep = deep_array();
  std::string deep_object = "{";
  // Five members: just under the 1 MiB some readers allow.
  for (const char* member : {"token", "mcpServers", "clients", "state", "log"})
    deep_object += std::string(deep_object.size() > 1 ? "," : "") + "\"" + member + "\":" + deep;
  deep_object += "}";
  expect_files_are_read(deep_object, true);
}

// An object of 100,000 members, one of them a list of 10,000 servers: just
// under the 1 MiB some readers allow.
TEST(HostileInput, WideObjectsInFilesOtherProgramsWrite) {
  expect_files_are_read(test::wide_json_object(100000, "\"mcpServers\":" + test::wide_json_object(10000)), false);
}

// `count` MCP servers as a JSON object of its members, {"s0":{...},...}.
std::string many_servers(std::size_t count) {
  std::string out = "{";
  for (std::size_t i = 0; i < count; ++i) out += (i ? ",\"s" : "\"s") + std::to_string(i) + R"(":{"command":"x"})";
  return out + "}";
}

// The texts of an answer's array member, one string.
std::string texts_of(const Json& answer, std::string_view member) {
  std::string out;
  for (const Json& t : answer.value(std::string(member), Json::array())) out += t.is_string() ? t.get<std::string>() + "\n" : "";
  return out;
}

// Files of Claude Code's and of a work folder past what the host reads of
// one, each on a host of its own: every screen that reads the file answers
// with the file named and why ("<path> is not read: it is larger than 4
// MiB." or "...: what it holds would take more than <n> MiB of memory."),
// lists none of its servers, and the host's peak stays far under what
// reading it took (a .mcp.json of 400,000 servers, 10 MB: 1.7 GB). A
// .claude.json of 30 MB of history, a pasted text of 10 MB among it,
// beside its servers is read, its servers listed.
TEST(HostileInput, FilesPastWhatIsReadOfOneAreNamedNotRead) {
  const std::string wide = R"({"mcpServers":)" + many_servers(400000) + "}";
  const std::string many = R"({"mcpServers":)" + many_servers(120000) + "}";
  std::string history = R"({"mcpServers":{"mine":{"command":"mine"}},"projects":{)";
  for (int p = 0; history.size() < (30u << 20); ++p) {
    history += (p ? ",\"/p" : "\"/p") + std::to_string(p) + R"(":{"history":[)";
    for (int e = 0; e < 200; ++e) history += (e ? "," : "") + std::string(R"({"display":"fix the tests","pastedContents":{}})");
    history += R"(],"allowedTools":[]})";
    if (p == 0)
      history += R"(,"/pasted":{"history":[{"display":"[Pasted text #1]","pastedContents":{"1":{"content":")" +
                 std::string(10u << 20, 'p') + R"("}}}]})";
  }
  history += "}}";
  const std::string big_settings = R"({"permissions":{"allow":[")" + std::string(5u << 20, 'a') + R"("]}})";
  const std::string larger = "is not read: it is larger than 4 MiB.";
  const std::string wider = "is not read: what it holds would take more than ";
  struct Row {
    std::string name;
    Under under;
    std::string path;
    const std::string* text;
    std::string probe;   // a route, with <work> for the work folder
    std::string member;  // of its answer, that names the file
    std::string why;     // "" : the file is read, its server "mine" listed
  };
  const std::string mcp = "/api/mcp?folders=<folders>", folder_view = "/api/mcp/folder?folder=<work>";
  const Row rows[] = {
      {"a .mcp.json of 11 MB, the machine's list", Under::work, ".mcp.json", &wide, mcp, "problems", larger},
      {"a .mcp.json of 11 MB, the folder's view", Under::work, ".mcp.json", &wide, folder_view, "problems", larger},
      {"a .mcp.json of 120,000 servers, the machine's list", Under::work, ".mcp.json", &many, mcp, "problems", wider},
      {"a .mcp.json of 120,000 servers, the folder's view", Under::work, ".mcp.json", &many, folder_view, "problems", wider},
      {"Claude's user file of 120,000 servers", Under::claude, ".claude.json", &many, mcp, "problems", wider},
      {"Claude's user file of 120,000 servers, the folder's view", Under::claude, ".claude.json", &many, folder_view,
       "problems", wider},
      {"Claude's user settings of 5 MB", Under::claude, "settings.json", &big_settings, "/api/doctor", "warnings", larger},
      {"a work folder's local settings of 5 MB, the folder's view", Under::work, ".claude/settings.local.json",
       &big_settings, folder_view, "problems", larger},
      {"a work folder's local settings of 5 MB, the doctor", Under::work, ".claude/settings.local.json", &big_settings,
       "/api/doctor?cwd=<work>", "warnings", larger},
      {"Claude's user file of 30 MB of history", Under::claude, ".claude.json", &history, mcp, "problems", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Host h;
    fs::create_directories(h.dir / "work");
    test::put_text(h.data / "models.json", dump_compact(Json{{"claudePath", "/bin/false"}}));
    const fs::path file = folder_of(h, row.under) / row.path;
    test::put_text(file, *row.text);
    ASSERT_TRUE(h.start());
    const std::string work = (h.dir / "work").string();
    std::string probe = row.probe;
    if (auto at = probe.find("<folders>"); at != std::string::npos)
      probe.replace(at, 9, percent_encode_component(dump_compact(Json::array({work}))));
    if (auto at = probe.find("<work>"); at != std::string::npos) probe.replace(at, 6, percent_encode_component(work));
    // The host's own memory before; the pages it maps from files (its
    // program) are counted as the more of before and after the answer, since
    // on a loaded machine the kernel may take them back before it and the
    // answer read them in again, which the peak holds too.
    const auto mapped_mib = [&] {
      return test::memory_mib(h.host->pid(), "RssFile") + test::memory_mib(h.host->pid(), "RssShmem");
    };
    const std::size_t before = test::memory_mib(h.host->pid(), "RssAnon");
    const std::size_t mapped_before = mapped_mib();
    test::reset_memory_peak(h.host->pid());
    const std::string answer = h.get(probe);
    ASSERT_EQ(answer.substr(0, 4), "200 ") << answer.substr(0, 300);
    const Json body = Json::parse(answer.substr(4));
    const std::string named = texts_of(body, row.member);
    std::vector<std::string> listed;
    for (const Json& e : body.value("servers", Json::array())) listed.push_back(e.value("name", ""));
    if (row.why.empty()) {
      EXPECT_EQ(named, "") << row.member;
      EXPECT_NE(std::find(listed.begin(), listed.end(), "mine"), listed.end()) << answer.substr(0, 300);
    } else {
      EXPECT_NE(named.find(file.string() + " " + row.why), std::string::npos) << named;
      EXPECT_EQ(std::find(listed.begin(), listed.end(), "s0"), listed.end()) << answer.substr(0, 300);
    }
    const std::size_t peak = test::memory_mib(h.host->pid(), "VmHWM");
    const std::size_t mapped = std::max(mapped_before, mapped_mib());
    EXPECT_LT(peak, before + mapped + 64) << before << " MiB of its own before, " << mapped << " MiB mapped after";
    h.expect_alive(row.name);
    h.stop();
  }
}

// Four screens at once on the servers of a work folder whose .mcp.json
// lists 30,000 (0.7 MB, within what is read of one): each answer lists
// every server in the file's order, masked as one is, and the host holds
// the file's tree for each while the entries are written as they are made
// (before, each answer's tree of 110 MiB was built whole: 494 MiB).
TEST(HostileInput, ServersOfAWideFileOnManyScreensAreWrittenAsTheyAreMade) {
  constexpr int kScreens = 4;
  constexpr std::size_t kServers = 30000;
  std::string listed = R"({"mcpServers":{"first":{"command":"run","args":["--token","sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123456789"]},)";
  listed += many_servers(kServers - 1).substr(1) + "}";
  Host h;
  const fs::path work = h.dir / "work";
  test::put_text(work / ".mcp.json", listed);
  test::put_text(h.data / "models.json", dump_compact(Json{{"claudePath", "/bin/false"}}));
  ASSERT_TRUE(h.start());
  const std::string target = "/api/mcp?folders=" + percent_encode_component(dump_compact(Json::array({work.string()})));
  const auto mapped_mib = [&] {
    return test::memory_mib(h.host->pid(), "RssFile") + test::memory_mib(h.host->pid(), "RssShmem");
  };
  const std::size_t before = test::memory_mib(h.host->pid(), "RssAnon");
  const std::size_t mapped_before = mapped_mib();
  test::reset_memory_peak(h.host->pid());
  std::vector<std::string> answers(kScreens);
  {
    std::vector<std::thread> screens;
    for (int i = 0; i < kScreens; ++i)
      screens.emplace_back([&, i] { answers[static_cast<std::size_t>(i)] = h.get(target); });
    for (auto& t : screens) t.join();
  }
  const std::size_t peak = test::memory_mib(h.host->pid(), "VmHWM");
  for (const std::string& answer : answers) {
    ASSERT_EQ(answer.substr(0, 4), "200 ") << answer.substr(0, 300);
    const Json body = Json::parse(answer.substr(4));
    EXPECT_EQ(body["problems"], Json::array());
    EXPECT_EQ(body["checked"], false);
    EXPECT_EQ(body["platform"], "linux");
    const Json& servers = body["servers"];
    ASSERT_EQ(servers.size(), kServers);
    EXPECT_EQ(servers[0]["id"], "project:" + work.string() + ":first");
    EXPECT_EQ(servers[0]["target"].get<std::string>().find("abcdefghijklmnopqrstuvwxyz"), std::string::npos)
        << servers[0]["target"];
    bool in_order = true;
    for (std::size_t i = 1; i < kServers && in_order; ++i)
      in_order = servers[i]["name"] == "s" + std::to_string(i - 1) && servers[i]["target"] == "x";
    EXPECT_TRUE(in_order);
  }
  const std::size_t mapped = std::max(mapped_before, mapped_mib());
  EXPECT_LT(peak, before + mapped + 64) << before << " MiB of its own before, " << mapped << " MiB mapped after";
  h.expect_alive("after the lists");
  h.stop();
}

// Twenty readers of each MCP list of a work folder whose .mcp.json lists
// 20,000 servers (1.06 MB) take the first KiB of their answers and stop
// reading: each holds a few pieces of its answer, neither the file's tree
// nor the rest of the text (before, about 16 MiB a reader: 328 MiB for
// twenty), and once they close the host gives the memory back (before, it
// kept most of it).
TEST(HostileInput, ReadersThatStopOnTheMcpListsHoldAFewPiecesEach) {
  constexpr int kReaders = 20;
  Host h;
  const fs::path work = h.dir / "work";
  std::string listed;
  for (int i = 0; i < 20000; ++i)
    listed += fmt::format(R"({}"s{:05}":{{"command":"run-a-server","args":["{:05}"]}})", i ? "," : "", i, i);
  test::put_text(work / ".mcp.json", R"({"mcpServers":{)" + listed + "}}");
  test::put_text(h.data / "models.json", dump_compact(Json{{"claudePath", "/bin/false"}}));
  ASSERT_TRUE(h.start());
  for (const std::string& target :
       {"/api/mcp/folder?folder=" + percent_encode_component(work.string()),
        "/api/mcp?folders=" + percent_encode_component(dump_compact(Json::array({work.string()})))}) {
    SCOPED_TRACE(target.substr(0, target.find('?')));
    const std::size_t before = test::memory_mib(h.host->pid(), "RssAnon");
    std::vector<std::unique_ptr<test::RawConnection>> readers;
    for (int i = 0; i < kReaders; ++i) {
      readers.push_back(std::make_unique<test::RawConnection>(h.port(), 4096));
      ASSERT_TRUE(readers.back()->send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + h.bearer() + "\r\n"));
    }
    // A reader's first bytes come once its whole answer is made; what it
    // was made from is given back to the system soon after, on the
    // blocking pool, while the readers still hold their answers.
    for (auto& r : readers) ASSERT_EQ(r->take(1024).size(), 1024u);
    std::size_t holding = 0;
    EXPECT_TRUE(test::poll_until(
        [&] { return (holding = test::memory_mib(h.host->pid(), "RssAnon")) < before + 64; }, 10s))
        << holding << " MiB while they held, " << before << " before";
    readers.clear();
    std::size_t after = 0;
    EXPECT_TRUE(test::poll_until(
        [&] { return (after = test::memory_mib(h.host->pid(), "RssAnon")) < before + 16; }, 30s))
        << after << " MiB after the readers closed, " << holding << " while they held, " << before << " before";
  }
  h.expect_alive("after the readers");
  h.stop();
}

// A work folder's .mcp.json that is there but does not read (not JSON,
// nested past the readers' limit, a root that is no object), or reads only
// in part (not UTF-8, read as Claude Code reads it; an mcpServers or a
// server that is no object, which Claude Code passes over), is named among
// the problems of the folder view and of the machine's list of servers, one
// way for both. Before, one that did not read was passed over without a
// word, and the wrong shapes are named nowhere.
TEST(HostileInput, AWorkFoldersMcpFileThatDoesNotReadIsNamed) {
  Host h;
  test::put_text(h.data / "models.json", dump_compact(Json{{"claudePath", "/bin/false"}}));
  using Names = std::vector<std::string>;
  struct Row {
    std::string folder, text, why;  // why: "" for a file that reads
    Names listed;
  } rows[] = {
      {"cut", R"({"mcpServers":{"mine":{"command":"mine"}})", " is not JSON.", {}},
      {"deep", R"({"mcpServers":)" + deep_array() + "}", " is not JSON.", {}},
      {"latin", "{\"mcpServers\":{\"caf\xe9\":{\"command\":\"mine\"},\"mine\":{\"command\":\"mine\"}}}",
       " is not UTF-8.", {"caf\xEF\xBF\xBD", "mine"}},
      {"list", R"([{"mcpServers":{"mine":{"command":"mine"}}}])", " is not a JSON object.", {}},
      {"five", R"({"mcpServers":5})", ": mcpServers is not a JSON object.", {}},
      {"odd", R"({"mcpServers":{"a":5,"mine":{"command":"mine"}}})", ": the server \"a\" is not a JSON object.",
       {"mine"}},
      {"odder", R"({"mcpServers":{"a":5,"b":[],"mine":{"command":"mine"},"c":null}})",
       ": the server \"a\" is not a JSON object, and 2 more.", {"mine"}},
      {"sound", R"({"mcpServers":{"mine":{"command":"mine"}}})", "", {"mine"}},
  };
  for (const auto& row : rows) test::put_text(h.dir / "work" / row.folder / ".mcp.json", row.text);
  ASSERT_TRUE(h.start());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.folder);
    const fs::path folder = h.dir / "work" / row.folder;
    for (const std::string& view :
         {"/api/mcp/folder?folder=" + percent_encode_component(folder.string()),
          "/api/mcp?folders=" + percent_encode_component(dump_compact(Json::array({folder.string()})))}) {
      SCOPED_TRACE(view.substr(0, view.find('?')));
      const std::string answer = h.get(view);
      ASSERT_EQ(answer.substr(0, 4), "200 ") << answer.substr(0, 300);
      const Json body = Json::parse(answer.substr(4));
      const std::string named = texts_of(body, "problems");
      if (row.why.empty()) EXPECT_EQ(named, "") << answer;
      else EXPECT_EQ(named, (folder / ".mcp.json").string() + row.why + "\n") << answer;
      Names listed;
      for (const Json& e : body.value("servers", Json::array())) {
        if (e.value("origin", "") == "pelorcast") continue;  // the host's own, in the folder view
        listed.push_back(e.value("name", ""));
        EXPECT_EQ(e.contains("origin") ? e["source"] : e["scope"], "project") << dump_compact(e);
      }
      std::sort(listed.begin(), listed.end());
      EXPECT_EQ(listed, row.listed) << answer;
    }
  }
  h.expect_alive("after the folders");
  h.stop();
}

// A folder holding a NUL byte, given to the machine's list of MCP servers
// or to the doctor, is one that is not there: neither reads the servers or
// the settings of the folder before the NUL (or of those above it), where
// a system call would take the path as cut there. Before, both did.
TEST(HostileInput, AFolderHoldingANulReadsNothingThere) {
  Host h;
  test::put_text(h.data / "models.json", dump_compact(Json{{"claudePath", "/bin/false"}}));
  const fs::path work = h.dir / "work";
  test::put_text(work / ".mcp.json", R"({"mcpServers":{"mine":{"command":"mine"}}})");
  test::put_text(work / ".claude" / "settings.json", R"({"env":{"ANTHROPIC_MODEL":"mine"}})");
  ASSERT_TRUE(h.start());
  const std::string dir = work.string(), nul(1, '\0');
  auto body_of = [&](const std::string& target) {
    const std::string answer = h.get(target);
    EXPECT_EQ(answer.substr(0, 4), "200 ") << target << ": " << answer.substr(0, 300);
    return parse_lenient(answer.substr(std::min<std::size_t>(4, answer.size()))).value_or(Json());
  };
  auto servers = [&](const std::string& folder) {
    std::vector<std::string> names;
    for (const Json& e : body_of("/api/mcp?folders=" + percent_encode_component(dump_compact(Json::array({folder}))))
             .value("servers", Json::array()))
      names.push_back(e.value("name", ""));
    return names;
  };
  auto warnings = [&](const std::string& folder) {
    return body_of("/api/doctor?cwd=" + percent_encode_component(folder)).value("warnings", Json::array()).dump();
  };
  EXPECT_EQ(servers(dir), std::vector<std::string>{"mine"});
  EXPECT_NE(warnings(dir).find(dir + "/.claude/settings.json"), std::string::npos) << warnings(dir);
  for (const std::string& folder : {dir + "/" + nul + "x", dir + "/.mcp.json" + nul}) {
    EXPECT_EQ(servers(folder), std::vector<std::string>()) << folder;
    EXPECT_EQ(warnings(folder), warnings("/nowhere")) << folder;
  }
  EXPECT_EQ(warnings(dir + "/.claude/settings.json" + nul), warnings("/nowhere"));
  h.expect_alive("after the folders");
  h.stop();
}

// Claude Code's user file passed over for any reason is named in the
// problems of the machine's list of servers and of the folder view, as one
// past what is read of one is: 100,000 deep (before, `problems: []`, as for
// a file that is not JSON or holds no object), or with servers in a shape
// Claude Code does not load.
TEST(HostileInput, ClaudesUserFilePassedOverIsNamed) {
  Host h;
  test::put_text(h.data / "models.json", dump_compact(Json{{"claudePath", "/bin/false"}}));
  fs::create_directories(h.dir / "work");
  ASSERT_TRUE(h.start());
  const fs::path file = h.claude / ".claude.json";
  const std::string work = (h.dir / "work").string();
  struct Row {
    std::string name, text, why;
  } rows[] = {
      {"deep", R"({"mcpServers":)" + deep_array() + "}", " is not JSON."},
      {"cut", R"({"mcpServers":{"mine":{"command":"mine"}})", " is not JSON."},
      {"a list", "[]", " is not a JSON object."},
      {"servers of a number", R"({"mcpServers":5})", ": mcpServers is not a JSON object."},
      {"sound", R"({"mcpServers":{"mine":{"command":"mine"}}})", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::put_text(file, row.text);
    for (const std::string& view : {"/api/mcp?folders=" + percent_encode_component(dump_compact(Json::array({work}))),
                                    "/api/mcp/folder?folder=" + percent_encode_component(work)}) {
      const std::string answer = h.get(view);
      ASSERT_EQ(answer.substr(0, 4), "200 ") << answer.substr(0, 300);
      const std::string named = texts_of(Json::parse(answer.substr(4)), "problems");
      EXPECT_EQ(named, row.why.empty() ? std::string() : file.string() + row.why + "\n") << view;
    }
  }
  h.expect_alive("after the files");
  h.stop();
}

// Four screens at once on the folder view of a work folder whose
// .mcp.json lists 30,000 servers: each answer is written as its entries are
// made (chunked, where the whole list was built first and sent with its
// length) and lists every server awaiting approval once, sorted, the one
// approved and the one turned down left out, after the host's own.
TEST(HostileInput, TheFolderViewOfAWideFileIsWrittenAsItIsMade) {
  constexpr int kScreens = 4;
  constexpr std::size_t kServers = 30000;
  Host h;
  const fs::path work = h.dir / "work";
  test::put_text(work / ".mcp.json", R"({"mcpServers":)" + many_servers(kServers) + "}");
  test::put_text(work / ".claude" / "settings.local.json",
                 R"({"enabledMcpjsonServers":["s5"],"disabledMcpjsonServers":["s7"]})");
  test::put_text(h.data / "models.json", dump_compact(Json{{"claudePath", "/bin/false"}}));
  ASSERT_TRUE(h.start());
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < kServers; ++i)
    if (i != 5 && i != 7) expected.push_back("s" + std::to_string(i));
  std::sort(expected.begin(), expected.end());
  // `wait=1`: the check (claude fails here) has ended for every screen.
  const std::string target = "/api/mcp/folder?wait=1&folder=" + percent_encode_component(work.string());
  std::vector<std::optional<test::RawAnswer>> answers(kScreens);
  {
    std::vector<std::thread> screens;
    for (int i = 0; i < kScreens; ++i)
      screens.emplace_back([&, i] {
        test::RawConnection c(h.port());
        if (!c.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + h.bearer() + "\r\n")) return;
        if (c.wait_readable(120000)) answers[static_cast<std::size_t>(i)] = c.read_answer();
      });
    for (auto& t : screens) t.join();
  }
  for (const auto& answer : answers) {
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << answer->body.substr(0, 300);
    EXPECT_NE(answer->head.find("Transfer-Encoding: chunked"), std::string::npos) << answer->head;
    const Json body = Json::parse(answer->body);
    EXPECT_EQ(body["folder"], work.string());
    EXPECT_EQ(body["checking"], false);
    EXPECT_EQ(body["problems"], Json::array());
    std::vector<std::string> own, machine;
    bool all_pending = true;
    for (const Json& e : body["servers"]) {
      if (e["origin"] == "pelorcast") {
        EXPECT_TRUE(machine.empty()) << e;  // the host's own come first
        own.push_back(e["name"]);
        continue;
      }
      machine.push_back(e["name"]);
      all_pending = all_pending && e == Json({{"name", e["name"]}, {"status", "pending"}, {"source", "project"},
                                              {"origin", "machine"}, {"note", kPendingProjectServerNote}});
    }
    EXPECT_EQ(own, (std::vector<std::string>{"pcst", "pcst_browser"}));
    EXPECT_TRUE(machine == expected) << machine.size() << " listed";
    EXPECT_TRUE(all_pending);
  }
  h.expect_alive("after the folder views");
  h.stop();
}

// An approval of a work folder's server whose local settings are past what
// the host reads of one is refused with the file named, and the file is
// left as it was.
TEST(HostileInput, AnApprovalBesideSettingsPastWhatIsReadOfOneWritesNothing) {
  Host h;
  const fs::path work = h.dir / "work";
  test::put_text(h.data / "models.json", dump_compact(Json{{"claudePath", "/bin/false"}}));
  test::put_text(work / ".mcp.json", R"({"mcpServers":{"proj":{"command":"proj"}}})");
  const std::string big_settings = R"({"permissions":{"allow":[")" + std::string(5u << 20, 'a') + R"("]}})";
  test::put_text(work / ".claude" / "settings.local.json", big_settings);
  ASSERT_TRUE(h.start());
  test::RawConnection c(h.port());
  const std::string body = dump_compact(Json{{"folder", work.string()}});
  ASSERT_TRUE(c.send("POST /api/mcp/servers/proj/approve HTTP/1.1\r\nHost: 127.0.0.1\r\n" + h.bearer() +
                     "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                     body));
  auto a = c.read_answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 409) << a->body;
  EXPECT_EQ(Json::parse(a->body).value("message", ""),
            (work / ".claude" / "settings.local.json").string() + " is not read: it is larger than 4 MiB.");
  EXPECT_EQ(test::read_text(work / ".claude" / "settings.local.json"), big_settings);
  h.expect_alive("after the approval");
  h.stop();
}

// A transcript a screen follows that grows by a line of 30 MB of empty
// objects (its tree would take gigabytes) and by one of 70 MB: each is
// passed over, named in the log, and the line after it comes; the host
// never holds a tree of the line.
TEST(HostileInput, TranscriptLinesPastWhatIsReadOfOneArePassedOver) {
  std::string wide = R"({"type":"user","uuid":"wide","message":{"content":[)";
  while (wide.size() < (30u << 20)) wide += "{},";
  wide.back() = ']';
  wide += "}}\n";
  const std::string huge =
      R"({"type":"user","uuid":"huge","message":{"content":")" + std::string(70u << 20, 'x') + "\"}}\n";
  for (const std::string* line : {static_cast<const std::string*>(&wide), &huge}) {
    SCOPED_TRACE(line == &wide ? "30 MB of empty objects" : "a line of 70 MB");
    Host h;
    const fs::path transcript = h.claude / "projects" / "-work-project" / (std::string(kSessionId) + ".jsonl");
    test::put_text(transcript, transcript_line("u0", "start"));
    ASSERT_TRUE(h.start());
    test::ScreenSocket screen(h.port(), h.token, std::string("/ws/sessions/") + kSessionId);
    ASSERT_TRUE(screen.next_of("history").is_object());
    const std::size_t before = test::memory_mib(h.host->pid(), "VmRSS");
    test::reset_memory_peak(h.host->pid());
    std::ofstream(transcript, std::ios::app | std::ios::binary) << *line << transcript_line("after", "kept");
    Json entries = screen.next_of("entries");
    ASSERT_TRUE(entries.is_object());
    std::vector<std::string> uuids;
    for (const Json& e : entries["entries"]) uuids.push_back(e.value("uuid", ""));
    EXPECT_EQ(uuids, (std::vector<std::string>{"after"}));
    const std::size_t peak = test::memory_mib(h.host->pid(), "VmHWM");
    EXPECT_LT(peak, before + 320) << before << " MiB before";
    EXPECT_TRUE(test::poll_until(
        [&] { return h.host->err().find("A line of " + transcript.string() + " is passed over") != std::string::npos; }))
        << h.host->err();
    h.expect_alive("after the line");
    h.stop();
  }
}

// A transcript of 110 MB exported for another host: its lines are read one
// at a time as the answer is written, each cleaned as ever (the thinking
// line and the request ids go), the line of 70 MB passed over and named in
// the answer, and the host holds a line and a piece of the answer, never
// the transcript (before, it held it five times over: read whole, its
// lines' trees, their text, the answer's tree and its text: 221 MiB).
TEST(HostileInput, ATranscriptIsExportedALineAtATime) {
  constexpr int kLines = 40;
  Host h;
  const fs::path transcript = h.claude / "projects" / "-work-project" / (std::string(kSessionId) + ".jsonl");
  {
    fs::create_directories(transcript.parent_path());
    std::ofstream out(transcript, std::ios::binary);
    const std::string text(1u << 20, 'x');
    for (int i = 0; i < kLines; ++i)
      out << dump_compact(Json{{"type", "user"}, {"uuid", "u" + std::to_string(i)}, {"requestId", "r"},
                               {"message", {{"content", text}}}})
          << "\n";
    out << R"({"type":"assistant","uuid":"t","message":{"content":[{"type":"thinking","thinking":"hm"}]}})" << "\n";
    out << R"({"type":"user","uuid":"huge","message":{"content":")" << std::string(70u << 20, 'y') << "\"}}\n";
    out << transcript_line("after", "kept");
  }
  ASSERT_TRUE(h.start());
  const auto mapped_mib = [&] {
    return test::memory_mib(h.host->pid(), "RssFile") + test::memory_mib(h.host->pid(), "RssShmem");
  };
  const std::size_t before = test::memory_mib(h.host->pid(), "RssAnon");
  const std::size_t mapped_before = mapped_mib();
  test::reset_memory_peak(h.host->pid());
  const std::string answer = h.get(std::string("/api/sessions/") + kSessionId + "/jsonl");
  const std::size_t peak = test::memory_mib(h.host->pid(), "VmHWM");
  ASSERT_EQ(answer.substr(0, 4), "200 ") << answer.substr(0, 300);
  const Json body = Json::parse(answer.substr(4));
  EXPECT_EQ(body["problems"],
            Json::array({"A line of " + transcript.string() +
                         " is passed over: it is larger than 64 MiB, or what it holds would take more memory than a "
                         "line may."}));
  std::vector<std::string> uuids;
  const std::string jsonl = body["jsonl"];
  for (std::size_t at = 0, nl; (nl = jsonl.find('\n', at)) != std::string::npos; at = nl + 1) {
    const Json line = Json::parse(jsonl.substr(at, nl - at));
    EXPECT_FALSE(line.contains("requestId")) << line["uuid"];
    uuids.push_back(line.value("uuid", ""));
  }
  std::vector<std::string> want;
  for (int i = 0; i < kLines; ++i) want.push_back("u" + std::to_string(i));
  want.push_back("after");
  EXPECT_EQ(uuids, want);
  const std::size_t mapped = std::max(mapped_before, mapped_mib());
  // The line of 70 MB is held up to the bound of a line before it is
  // known to be past it; beside it, a piece of the answer.
  EXPECT_LT(peak, before + mapped + (kTranscriptLineBound.max_bytes >> 20) + 32)
      << before << " MiB of its own before, " << mapped << " MiB mapped after";
  h.expect_alive("after the export");
  h.stop();
}

// Four screens export at once a session with a line of 60 MB whose tree
// takes about 90 MiB: each line is read within the host's budget for
// trees, so the four trees are never held at once beside what the answers
// hold, and each export arrives whole; the host's peak stays under four
// lines' text and their answers' beside the budget's large room (before,
// each line's tree was built outside it: about 1.3 GB).
TEST(HostileInput, ExportsOfALargeLineReadItWithinTheBudgetForTrees) {
  constexpr int kScreens = 4;
  constexpr std::size_t kLineBytes = 60'000'000;
  Host h;
  const fs::path transcript = h.claude / "projects" / "-work-project" / (std::string(kSessionId) + ".jsonl");
  {
    fs::create_directories(transcript.parent_path());
    std::ofstream out(transcript, std::ios::binary);
    out << transcript_line("before", "kept");
    std::string wide = R"({"type":"user","uuid":"wide","requestId":"r","message":{"content":[)";
    const std::string block = "\"" + std::string(200, 'w') + "\",";
    while (wide.size() < kLineBytes) wide += block;
    wide.back() = ']';
    out << wide << "}}\n" << transcript_line("after", "kept");
  }
  ASSERT_TRUE(h.start());
  const pid_t pid = h.host->pid();
  const auto mapped_mib = [pid] { return test::memory_mib(pid, "RssFile") + test::memory_mib(pid, "RssShmem"); };
  const std::size_t before = test::memory_mib(pid, "RssAnon");
  const std::size_t mapped_before = mapped_mib();
  test::reset_memory_peak(pid);
  std::vector<std::string> answers(kScreens);
  {
    std::vector<std::jthread> screens;
    for (int i = 0; i < kScreens; ++i)
      screens.emplace_back([&, i] { answers[i] = h.get(std::string("/api/sessions/") + kSessionId + "/jsonl"); });
  }
  const std::size_t peak = test::memory_mib(pid, "VmHWM");
  for (const std::string& answer : answers) {
    ASSERT_EQ(answer.substr(0, 4), "200 ") << answer.substr(0, 300);
    const Json body = Json::parse(answer.substr(4));
    EXPECT_FALSE(body.contains("problems")) << body["problems"];
    const std::string jsonl = body["jsonl"];
    std::vector<std::string> uuids;
    for (std::size_t at = 0, nl; (nl = jsonl.find('\n', at)) != std::string::npos; at = nl + 1) {
      const Json line = Json::parse(jsonl.substr(at, nl - at));
      EXPECT_FALSE(line.contains("requestId")) << line["uuid"];
      uuids.push_back(line.value("uuid", ""));
      if (uuids.back() == "wide") {
        EXPECT_EQ(line["message"]["content"][7], std::string(200, 'w'));
      }
    }
    EXPECT_EQ(uuids, (std::vector<std::string>{"before", "wide", "after"}));
  }
  const std::size_t mapped = std::max(mapped_before, mapped_mib());
  // Each export holds its line and a piece of its answer, the line's
  // text among them; the trees are within the budget's large room.
  const std::size_t line_mib = kLineBytes >> 20;
  EXPECT_LT(peak, before + mapped + kScreens * 2 * line_mib + (kTreeBudgetBytes >> 20) + 64)
      << before << " MiB of its own before, " << mapped << " MiB mapped after";
  h.expect_alive("after the exports");
  h.stop();
}

// What comes from elsewhere than a file, nested as deep.
TEST(HostileInput, DeepNestingInLinesOtherProgramsWrite) {
  const std::string deep = deep_array();
  {
    SCOPED_TRACE("a transcript line");
    Host h;
    test::put_text(h.claude / "projects" / "-work-project" / (std::string(kSessionId) + ".jsonl"),
                   R"({"type":"user","uuid":"deep","message":)" + deep + "}\n" + transcript_line("u1", "kept"));
    ASSERT_TRUE(h.start());
    test::ScreenSocket screen(h.port(), h.token, std::string("/ws/sessions/") + kSessionId);
    Json history = screen.next_of("history");
    ASSERT_TRUE(history.is_object()) << history;
    ASSERT_EQ(history["entries"].size(), 1u) << history;
    EXPECT_EQ(history["entries"][0]["uuid"], "u1");
    h.expect_alive("a transcript line");
    h.stop();
  }
  {
    SCOPED_TRACE("a line from the desktop app");
    Host h;
    ASSERT_TRUE(h.start({{"PELORCAST_SHELL", "1"}, {"PELORCAST_EXIT_WITH_STDIN", "1"}}));
    h.host->write_stdin(R"(VQ_SHELL {"op":"update","update":{"state":)" + deep + "}}\n");
    h.host->write_stdin("VQ_SHELL " + deep + "\n");
    h.host->write_stdin(R"(VQ_SHELL {"op":"update","update":{"state":"idle"}})" "\n");
    std::string update;
    for (int i = 0; i < 100 && update.find("idle") == std::string::npos; ++i) {
      update = h.get("/api/app/update");
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(update.find("idle"), std::string::npos) << update;
    h.expect_alive("a line from the desktop app");
    h.stop();
  }
}

// How long `send` took, and that the probe answered throughout, for the
// row's record.
template <class F>
std::string timed_beside_probe(const std::string& row, std::uint16_t port, const std::string& token, F send) {
  test::HostProbe probe(port, token);
  const auto began = std::chrono::steady_clock::now();
  std::string answer = send();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  auto tally = probe.stop();
  std::printf("%s: done in %lld ms; GET /api/host beside it: %d answers, the longest in %lld ms\n", row.c_str(),
              static_cast<long long>(took.count()), tally.answered, static_cast<long long>(tally.longest.count()));
  EXPECT_EQ(tally.missed, 0) << row << ": /api/host went unanswered";
  EXPECT_GT(tally.answered, 0) << row;
  return answer;
}

// Objects of hundreds of thousands of members on every road a request or
// a screen's message takes, one connection thread serving them all: each
// is answered (or, for a socket, the socket still served), and GET
// /api/host on another connection keeps being answered meanwhile.
TEST(HostileInput, WideObjectsOnEveryRequestAndSocket) {
  test::ToolsHost h(Json::parse(R"([{"text":["Hi."]}])"), {{"PELORCAST_IO_THREADS", "1"}});
  const std::string id = h.start_session();
  const std::string run_token = h.run_token();
  ASSERT_FALSE(run_token.empty());
  auto [created, vq] = h.call("POST", "/api/vq/sessions", Json{{"folder", h.work.string()}, {"text", "hello"}});
  ASSERT_EQ(created, 201) << vq;
  const std::string vq_id = vq["session"].value("id", "");
  auto post = [&](const std::string& path, const std::string& body, const std::string& auth) {
    test::RawConnection c(h.host->port());
    c.send("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + auth +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    auto a = c.read_answer();
    return a ? std::to_string(a->status) + " " + a->body : "no answer";
  };
  // Still served after the message: this screen's close is answered.
  auto on_socket = [&](const std::string& path, const std::string& message) {
    test::ScreenSocket screen(h.host->port(), h.token, path);
    screen.send(message);
    screen.close(1000);
    return "closed " + std::to_string(screen.close_code());
  };
  // About 4 MB, and under the 1 MiB of most bodies; about 6 MB, whose tree
  // takes more than 48 MiB.
  const std::size_t kMany = 400000, kBodyMany = 110000, kPastShare = 700000;
  struct Row {
    std::string name;
    std::function<std::string()> send;
    std::string want;  // the start of the answer
  };
  const Row rows[] = {
      // Its tree would pass its share (48 MiB for this text): refused as it
      // is read.
      {"a session's start", [&] { return post("/api/vq/sessions", test::wide_json_object(kPastShare), h.token); },
       "413 {\"error\":\"too_large\""},
      {"a title", [&] { return post("/api/title", test::wide_json_object(kBodyMany), h.token); }, "200 "},
      {"a run's tool call",
       [&] {
         return post("/mcp",
                     R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"nope","arguments":)" +
                         test::wide_json_object(kBodyMany) + "}}",
                     run_token);
       },
       "200 "},
      {"the events socket",
       [&] { return on_socket("/ws/vq/events?window=main", test::wide_json_object(kMany, R"("t":"window","space":"abc")")); },
       "closed 1000"},
      {"a session's socket",
       [&] { return on_socket("/ws/sessions/" + id, test::wide_json_object(kMany, R"("t":"answer","id":"q1")")); },
       "closed 1000"},
      {"a session's socket of the list",
       [&] { return on_socket("/ws/vq/sessions/" + vq_id, test::wide_json_object(kMany, R"("t":"answer","id":"q1")")); },
       "closed 1000"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string answer = timed_beside_probe(row.name, h.host->port(), h.token, row.send);
    EXPECT_EQ(answer.substr(0, row.want.size()), row.want) << answer.substr(0, 300);
  }
  EXPECT_EQ(h.call("GET", "/api/host").first, 200) << h.host->err();
}

// A work folder and the folders above it whose .mcp.json files list over a
// hundred thousand servers, none approved: each tools change of the session
// running there, one connection thread serving it, answers with every one
// of them pending and gives claude none of them, and GET /api/host on
// another connection keeps being answered meanwhile.
TEST(HostileInput, ToolsChangesBesideThousandsOfServersAwaitingApproval) {
  constexpr std::size_t kFolders = 4, kServers = 20000;
  test::ToolsHost h(Json::parse(R"([{"text":["Hi."]}])"), {{"PELORCAST_IO_THREADS", "1"}});
  fs::path folder = h.work;
  for (std::size_t f = 0; f < kFolders; ++f) {
    if (f > 0) folder /= "f" + std::to_string(f);
    std::string servers;
    for (std::size_t i = f * kServers; i < (f + 1) * kServers; ++i)
      servers += (servers.empty() ? "\"s" : ",\"s") + std::to_string(i) + R"(":{"command":"true"})";
    test::put_text(folder / ".mcp.json", R"({"mcpServers":{)" + servers + "}}");
  }
  auto [status, created] = h.call("POST", "/api/sessions", Json{{"cwd", folder.string()}, {"prompt", "hello"}});
  ASSERT_EQ(status, 201) << created;
  const std::string id = created.value("session", "");
  ASSERT_TRUE(test::wait_host_run_state(h.host->port(), h.token, id, "idle"));
  const std::string answer = timed_beside_probe("three tools changes", h.host->port(), h.token, [&] {
    std::string last;
    for (const Json& body : {Json::object(), Json{{"events", true}}, Json{{"events", false}}}) {
      auto [changed_status, changed] = h.call("POST", "/api/sessions/" + id + "/mcp", body);
      last = std::to_string(changed_status) + " " + dump_compact(changed);
      if (changed_status != 200) break;
    }
    return last;
  });
  ASSERT_EQ(answer.substr(0, 4), "200 ") << answer.substr(0, 300);
  const Json changed = Json::parse(answer.substr(4));
  std::set<std::string> pending;
  for (const Json& e : changed.value("run", Json::object()).value("mcp", Json::array())) {
    const std::string name = e.value("name", "");
    if (name.size() < 2 || name[0] != 's' || name.find_first_not_of("0123456789", 1) != std::string::npos) continue;
    EXPECT_EQ(e["status"], "pending") << dump_compact(e);
    pending.insert(name);
  }
  EXPECT_EQ(pending.size(), kFolders * kServers);
  for (const Json& added : changed.value("added", Json::array())) EXPECT_NE(added.dump().substr(0, 2), "\"s") << added;
  EXPECT_EQ(h.call("GET", "/api/host").first, 200) << h.host->err();
}

// A transcript line and a line of the desktop app of as many members.
TEST(HostileInput, WideObjectsInLinesOtherProgramsWrite) {
  const std::string wide_line =
      test::wide_json_object(200000, R"("type":"user","uuid":"wide","message":{"content":"wide"})") + "\n";
  {
    SCOPED_TRACE("a transcript line");
    Host h;
    test::put_text(h.claude / "projects" / "-work-project" / (std::string(kSessionId) + ".jsonl"),
                   wide_line + transcript_line("u1", "kept"));
    ASSERT_TRUE(h.start({{"PELORCAST_IO_THREADS", "1"}}));
    const Json history = Json::parse(timed_beside_probe("a transcript line", h.port(), h.token, [&] {
      test::ScreenSocket screen(h.port(), h.token, std::string("/ws/sessions/") + kSessionId);
      return dump_compact(screen.next_of("history"));
    }));
    ASSERT_TRUE(history.is_object()) << history.dump().substr(0, 300);
    std::vector<std::string> uuids;
    for (const Json& e : history["entries"]) uuids.push_back(e.value("uuid", ""));
    EXPECT_EQ(uuids, (std::vector<std::string>{"wide", "u1"}));
    h.expect_alive("a transcript line");
    h.stop();
  }
  {
    SCOPED_TRACE("a line from the desktop app");
    Host h;
    ASSERT_TRUE(h.start({{"PELORCAST_SHELL", "1"}, {"PELORCAST_EXIT_WITH_STDIN", "1"}, {"PELORCAST_IO_THREADS", "1"}}));
    const std::string update = timed_beside_probe("a line from the desktop app", h.port(), h.token, [&] {
      h.host->write_stdin("VQ_SHELL " +
                          test::wide_json_object(200000, R"("op":"update","update":{"state":"idle"})") + "\n");
      std::string answer;
      for (int i = 0; i < 100 && answer.find("idle") == std::string::npos; ++i) {
        answer = h.get("/api/app/update");
        std::this_thread::sleep_for(50ms);
      }
      return answer;
    });
    EXPECT_NE(update.find("idle"), std::string::npos) << update;
    h.expect_alive("a line from the desktop app");
    h.stop();
  }
}

}  // namespace
}  // namespace ax
