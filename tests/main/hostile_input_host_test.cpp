// The bad inputs a local program or a misbehaving screen can send, as
// tables run against the built ax-host: each row is sent or written, then
// the host must still be running and answer, and the row's own answer must
// be the refusal it names.
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "server/raw_http.hpp"
#include "support/host_process.hpp"
#include "support/screen_socket.hpp"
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
    auto a = c.read_answer();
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
      {"a deep body", "POST /api/title HTTP/1.1\r\n" + json, deep_array(), R"(400 {"error":"bad_json"})"},
      // Without a web client: a browser sees the not-built page, others the
      // JSON answer, both with 404.
      {"a page without the client", "GET / HTTP/1.1\r\nAccept: text/html,application/xhtml+xml\r\n", "",
       "404 <!doctype html>"},
      {"a screen's page without the client", "GET /sessions/x HTTP/1.1\r\nAccept: TEXT/HTML\r\n", "",
       "404 <!doctype html>"},
      {"a file without the client", "GET /assets/app.js HTTP/1.1\r\nAccept: */*\r\n", "", R"(404 {"error":"no_ui"})"},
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

TEST(HostileInput, IdleConnectionsDoNotLockTheTokenOut) {
  // This process holds the idle connections: it needs the room itself.
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < 2200) GTEST_SKIP() << "the hard descriptor limit is below 2200";
  own.rlim_cur = own.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  const std::string prlimit = "/usr/bin/prlimit";
  if (!fs::exists(prlimit)) GTEST_SKIP() << "no prlimit";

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
// or the socket ends (false).
bool reads_through(test::ScreenSocket& s, std::string_view uuid) {
  for (;;) {
    Json m = s.next(60s);
    if (m.is_string()) return false;
    if (m.value("t", "") != "entries") continue;
    for (const Json& e : m["entries"]) {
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
  std::thread reading([&] { reader_got_all = reads_through(*reader, "last"); });
  std::vector<std::thread> late_reading;
  for (auto& s : late) late_reading.emplace_back([&s] { reads_through(*s, "big1"); });

  // Eight entries of about 1 MB, one at a time: past the cap after the
  // fourth, with every screen that stopped reading holding them all.
  const std::string text(1000000, 'x');
  for (int i = 0; i < 8; ++i) {
    std::ofstream(transcript, std::ios::app | std::ios::binary) << transcript_line("big" + std::to_string(i), text);
    std::this_thread::sleep_for(400ms);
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

TEST(HostileInput, DeepNestingInFilesOtherProgramsWrite) {
  struct Row {
    std::string name;
    // Writes the row's file before the start (paths: data folder, Claude's
    // configuration folder).
    std::function<void(const fs::path&, const fs::path&)> write;
    std::map<std::string, std::string> env;
    // What the host is given or asked after the start; empty for files the
    // start-up itself reads.
    std::function<void(Host&)> probe;
  };
  const std::string deep = deep_array();
  const std::string deep_object = R"({"token":)" + deep + "}";
  const Row rows[] = {
      {"host.json", [&](const fs::path& data, const fs::path&) { test::put_text(data / "host.json", deep_object); }},
      {"device.json",
       [&](const fs::path& data, const fs::path&) { test::put_text(data / "device.json", deep_object); }},
      {"runs record of an earlier start",
       [&](const fs::path& data, const fs::path&) { test::put_text(data / "runs" / "999999999.json", deep_object); }},
      {"runtime.json",
       [&](const fs::path& data, const fs::path&) { test::put_text(data / "runtime.json", deep_object); }},
      {"a transcript line",
       [&](const fs::path&, const fs::path& claude) {
         test::put_text(claude / "projects" / "-work-project" / (std::string(kSessionId) + ".jsonl"),
                        R"({"type":"user","uuid":"deep","message":)" + deep + "}\n" + transcript_line("u1", "kept"));
       },
       {},
       [](Host& h) {
         test::ScreenSocket screen(h.port(), h.token, std::string("/ws/sessions/") + kSessionId);
         Json history = screen.next_of("history");
         ASSERT_TRUE(history.is_object()) << history;
         ASSERT_EQ(history["entries"].size(), 1u) << history;
         EXPECT_EQ(history["entries"][0]["uuid"], "u1");
       }},
      {"a line from the desktop app",
       [](const fs::path&, const fs::path&) {},
       {{"PELORCAST_SHELL", "1"}, {"PELORCAST_EXIT_WITH_STDIN", "1"}},
       [&](Host& h) {
         h.host->write_stdin(R"(VQ_SHELL {"op":"update","update":{"state":)" + deep + "}}\n");
         h.host->write_stdin("VQ_SHELL " + deep + "\n");
         h.host->write_stdin(R"(VQ_SHELL {"op":"update","update":{"state":"idle"}})" "\n");
         std::string update;
         for (int i = 0; i < 100 && update.find("idle") == std::string::npos; ++i) {
           update = h.get("/api/app/update");
           std::this_thread::sleep_for(50ms);
         }
         EXPECT_NE(update.find("idle"), std::string::npos) << update;
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Host h;
    fs::create_directories(h.data);
    row.write(h.data, h.claude);
    if (!h.start(row.env)) continue;
    if (row.probe) row.probe(h);
    h.expect_alive(row.name);
    h.stop();
  }
}

}  // namespace
}  // namespace ax
