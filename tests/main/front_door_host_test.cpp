// The front door of the built ax-host, over real sockets: the token, its
// link and cookie, the API guards, the web client's files, the host summary.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/digest.hpp"
#include "common/encoding.hpp"
#include "common/json.hpp"
#include "common/random.hpp"
#include "server/raw_http.hpp"
#include "support/host_process.hpp"
#include "support/session_seed.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;
using test::HostProcess;

class FrontDoorHost : public ::testing::Test {
 protected:
  void start(std::optional<fs::path> ui, std::map<std::string, std::string> more = {}) {
    std::map<std::string, std::string> env{{"PORT", "0"}, {"PELORCAST_DATA_DIR", (dir / "data").string()}};
    env.merge(more);
    if (ui) env["PELORCAST_UI_DIR"] = ui->string();
    host.emplace(env, std::vector<std::string>{},
                 std::vector<std::string>{"PORT", "PELORCAST_SHELL", "PELORCAST_EXIT_WITH_STDIN",
                                          "PELORCAST_INSECURE_LAN", "PELORCAST_LAN", "PELORCAST_UI_DIR"});
    auto url = host->wait_ready();
    ASSERT_TRUE(url) << host->err();
    token = url->substr(url->find("?t=") + 3);
    port = host->port();
  }
  void TearDown() override {
    if (!host) return;
    host->signal(SIGTERM);
    EXPECT_EQ(host->wait_exit(), 0) << host->err();
  }

  // One request on a fresh connection, exactly as written (head and body).
  std::optional<test::RawAnswer> raw(const std::string& head, const std::string& body = {}) {
    test::RawConnection c(port);
    std::string text = head;
    if (!body.empty() || head.starts_with("POST")) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "\r\n" + body;
    if (!c.send(text)) return std::nullopt;
    return c.read_answer();
  }
  std::string get(const std::string& target, const std::string& headers = {}) {
    auto a = raw("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + headers);
    return a ? std::to_string(a->status) + " " + a->body : "no answer";
  }
  std::string bearer() const { return "Authorization: Bearer " + token + "\r\n"; }
  std::string list_request() const { return "GET /api/vq/sessions HTTP/1.1\r\nHost: 127.0.0.1\r\n" + bearer() + "\r\n"; }
  // The screens' list once it has more than `bytes` (every seeded session
  // listed); what it last was when it never does.
  std::string list_of_more_than(std::size_t bytes) {
    std::string list;
    EXPECT_TRUE(test::poll_until([&] {
      test::RawConnection c(port);
      auto a = c.send(list_request()) ? c.read_answer() : std::nullopt;
      if (a && a->status == 200) list = a->body;
      return list.size() > bytes;
    })) << list.size() << " bytes of list";
    return list;
  }
  // The most the kernel takes into a socket's send buffer.
  static std::size_t kernel_send_most() {
    std::size_t most = 4u << 20;
    if (auto text = test::read_text("/proc/sys/net/ipv4/tcp_wmem"); !text.empty())
      most = std::stoul(text.substr(text.find_last_of(" \t") + 1));
    return most;
  }
  std::string cookie() const { return "Cookie: vq_ui=" + token + "\r\n"; }

  test::TempDir dir;
  std::optional<HostProcess> host;
  std::string token;
  std::uint16_t port = 0;
};

TEST_F(FrontDoorHost, TokenLinkCookieAndGuards) {
  start(std::nullopt);
  EXPECT_EQ(get("/api/host"), R"(401 {"error":"unauthorized"})");
  auto pairing = raw("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  ASSERT_TRUE(pairing);
  EXPECT_EQ(pairing->status, 401);
  EXPECT_NE(pairing->head.find("text/html"), std::string::npos);
  EXPECT_EQ(get("/?t=bad"), R"(401 {"error":"bad_token"})");

  // The link sets the cookie and moves the browser on: to the window's
  // address by a page, else by a redirect.
  const std::string set_cookie =
      "Set-Cookie: vq_ui=" + token + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=31536000";
  auto link = raw("GET /?t=" + token + "&window=w3 HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->status, 200);
  EXPECT_NE(link->head.find(set_cookie), std::string::npos) << link->head;
  EXPECT_NE(link->body.find("url=/?window=w3"), std::string::npos) << link->body;
  auto plain = raw("GET /?t=" + token + " HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status / 100, 3);
  EXPECT_NE(plain->head.find(set_cookie), std::string::npos) << plain->head;
  EXPECT_NE(plain->head.find("Location: /\r\n"), std::string::npos) << plain->head;

  const std::string h = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string json = "Content-Type: application/json\r\n";
  struct Case {
    std::string head, body, want;
  };
  const Case cases[] = {
      {"POST /api/title HTTP/1.1\r\n" + h + cookie() + json + "Origin: http://evil.example\r\n", "{}",
       R"(403 {"error":"bad_origin"})"},
      // The browser guards are for browsers' writes: reads and bearer calls pass.
      {"GET /api/no/such/route HTTP/1.1\r\n" + h + cookie() + "Origin: http://evil.example\r\n", "",
       R"(404 {"error":"no_route"})"},
      // A Host header that is not this host's form: the origin cannot match it.
      {"POST /api/title HTTP/1.1\r\nHost: evil host\r\n" + cookie() + json + "Origin: http://evil host\r\n", "{}",
       R"(403 {"error":"bad_origin"})"},
      {"POST /api/title HTTP/1.1\r\n" + h + cookie() + "Content-Type: text/plain\r\n", "{}", R"(415 {"error":"json_only"})"},
      {"POST /api/title HTTP/1.1\r\n" + h + cookie() + json, std::string((1 << 20) + 1, ' '), R"(413 {"error":"too_large"})"},
      {"POST /api/title HTTP/1.1\r\n" + h + cookie() + json, "{} {}",
       R"(400 {"error":"bad_json","message":"The body is not valid JSON at byte 4."})"},
      // Header bytes outside the visible range: the request is refused.
      {"GET /api/host HTTP/1.1\r\n" + h + "Cookie: vq_ui=" + token + "\x01\r\n", "", R"(400 {"error":"bad_request"})"},
      {"GET /api/no/such/route HTTP/1.1\r\n" + h + bearer(), "", R"(404 {"error":"no_route"})"},
      // The Bearer scheme, its name in any case, with no token or a wrong
      // one fails whatever the cookie holds, however many blanks follow the
      // word (the line's own end trims them); another scheme leaves it to
      // the cookie.
      {"GET /api/host HTTP/1.1\r\n" + h + "Authorization: Bearer \r\n" + cookie(), "", R"(401 {"error":"unauthorized"})"},
      {"GET /api/host HTTP/1.1\r\n" + h + "Authorization: Bearer\r\n" + cookie(), "", R"(401 {"error":"unauthorized"})"},
      {"GET /api/host HTTP/1.1\r\n" + h + "Authorization: Bearer \t \r\n" + cookie(), "", R"(401 {"error":"unauthorized"})"},
      {"GET /api/host HTTP/1.1\r\n" + h + "Authorization: bearer\r\n" + cookie(), "", R"(401 {"error":"unauthorized"})"},
      {"GET /api/host HTTP/1.1\r\n" + h + "Authorization: BEARER \r\n" + cookie(), "", R"(401 {"error":"unauthorized"})"},
      {"GET /api/host HTTP/1.1\r\n" + h + "Authorization: bEaReR wrong\r\n" + cookie(), "", R"(401 {"error":"unauthorized"})"},
      {"GET /api/no/such/route HTTP/1.1\r\n" + h + "Authorization: bearer " + token + "\r\n", "",
       R"(404 {"error":"no_route"})"},
      {"GET /api/no/such/route HTTP/1.1\r\n" + h + "Authorization: Basic eDp5\r\n" + cookie(), "",
       R"(404 {"error":"no_route"})"},
      // The browser guards are skipped only for a request its own bearer
      // token admits: one of another scheme that the cookie admits is held
      // to them, on the API and on the sockets.
      {"POST /api/no/such/route HTTP/1.1\r\n" + h + "Authorization: Basic x\r\n" + cookie() +
           "Origin: http://evil.example\r\nContent-Type: text/plain\r\n",
       "{}", R"(403 {"error":"bad_origin"})"},
      {"POST /api/no/such/route HTTP/1.1\r\n" + h + "Authorization: Basic x\r\n" + cookie() +
           "Content-Type: text/plain\r\n",
       "{}", R"(415 {"error":"json_only"})"},
      {"POST /api/no/such/route HTTP/1.1\r\n" + h + "Authorization: BEARER " + token +
           "\r\nOrigin: http://evil.example\r\nContent-Type: text/plain\r\n",
       "{}", R"(404 {"error":"no_route"})"},
      {"GET /ws/vq/events HTTP/1.1\r\n" + h + "Authorization: Basic x\r\n" + cookie() +
           "Origin: http://evil.example\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
           "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n",
       "", R"(403 {"error":"bad_origin"})"},
  };
  for (const auto& c : cases) {
    auto a = raw(c.head, c.body);
    ASSERT_TRUE(a) << c.head;
    EXPECT_EQ(std::to_string(a->status) + " " + a->body, c.want) << c.head;
  }
}

TEST_F(FrontDoorHost, HostSummary) {
  start(std::nullopt);
  auto a = raw("GET /api/host HTTP/1.1\r\nHost: 127.0.0.1\r\n" + bearer());
  ASSERT_TRUE(a);
  ASSERT_EQ(a->status, 200) << a->body;
  auto j = parse_strict(a->body);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["platform"], "linux");
  EXPECT_EQ((*j)["version"], "0.8.4");
  EXPECT_EQ((*j)["port"], port);
  EXPECT_EQ((*j)["lan"], false);
  EXPECT_EQ((*j)["insecureLan"], false);
  EXPECT_TRUE((*j)["hostname"].is_string());
  EXPECT_TRUE((*j)["home"].is_string());
}

// The threads that serve the connections run on short time slices, so a
// woken one does not wait out a busy task's slice with its connections
// behind it; the host's other threads keep the kernel's own.
TEST_F(FrontDoorHost, ConnectionThreadsRunOnShortSlices) {
  if (test::read_text("/proc/self/sched").find("se.slice") == std::string::npos)
    GTEST_SKIP() << "this kernel shows no time slices";
  start(std::nullopt, {{"PELORCAST_IO_THREADS", "3"}});
  // The connection threads start with the first connection.
  EXPECT_EQ(get("/api/host", bearer()).substr(0, 3), "200");
  std::map<std::string, int> threads_by_slice;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(host->pid()) / "task")) {
    const std::string sched = test::read_text(task.path() / "sched");
    const std::size_t at = sched.find("se.slice");
    ASSERT_NE(at, std::string::npos) << sched;
    const std::size_t colon = sched.find(':', at);
    const std::size_t digits = sched.find_first_not_of(' ', colon + 1);
    ++threads_by_slice[sched.substr(digits, sched.find_first_of(" \n", digits) - digits)];
  }
  EXPECT_EQ(threads_by_slice["100000"], 3);
  EXPECT_GT(threads_by_slice.size(), 1u);
}

// "<status>, <bytes> bytes: <the body's start>" of an answer that was not
// the one wanted.
std::string what_came(const std::optional<test::RawAnswer>& a) {
  if (!a) return "no answer";
  return std::to_string(a->status) + ", " + std::to_string(a->body.size()) + " bytes: " + a->body.substr(0, 120);
}

// Twelve connections ask for large answers (a web client file and an
// attachment of 20 MB each, the session list of about 3 MB) and never read
// them. Each is told 200 and holds back only its own answer: another
// screen's asks for the same three arrive whole, small answers go on, the
// host's memory stays bounded (the files go from the file in pieces) and
// comes back once the readers go.
TEST_F(FrontDoorHost, ReadersThatNeverReadHoldBackOnlyTheirOwnAnswers) {
  fs::path ui = dir / "ui";
  fs::create_directories(ui / "assets");
  test::write_text(ui / "index.html", "<html>entry</html>");
  const Bytes script = make_random_bytes(20'000'000);
  test::write_text(ui / "assets" / "big.js", as_text(script));
  ASSERT_TRUE(test::seed_local_sessions(dir / "data", 3000));
  start(ui);
  const Bytes file = make_random_bytes(20'000'000);
  const std::string upload =
      dump_compact(Json{{"attachments", Json::array({Json{{"name", "big.bin"}, {"data", base64_encode(file)}}})}});
  auto saved = raw("POST /api/attachments/files HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                       bearer(),
                   upload);
  ASSERT_TRUE(saved && saved->status == 200) << what_came(saved);
  const std::string attachment = "/api/attachments/files/" + sha256_hex(as_text(file)).substr(0, 16);
  const std::string list_target = "/api/vq/sessions";
  auto ask = [&](test::RawConnection& c, const std::string& target) {
    return c.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + bearer() + "\r\n");
  };
  std::string list;
  ASSERT_TRUE(test::poll_until([&] {
    test::RawConnection c(port);
    auto a = ask(c, list_target) ? c.read_answer() : std::nullopt;
    if (a && a->status == 200) list = a->body;
    return list.size() > (2u << 20);
  })) << list.size() << " bytes of list";

  const std::size_t idle = test::memory_mib(host->pid(), "VmRSS");
  std::vector<std::unique_ptr<test::RawConnection>> stalled;
  for (const std::string& target : {std::string("/assets/big.js"), attachment, list_target}) {
    for (int i = 0; i < 4; ++i) {
      stalled.push_back(std::make_unique<test::RawConnection>(port, 4096));
      ASSERT_TRUE(ask(*stalled.back(), target));
      auto head = stalled.back()->read_answer(/*head_only=*/true);
      ASSERT_TRUE(head) << target;
      EXPECT_EQ(head->status, 200) << target << ": " << head->head;
    }
  }

  // Another screen, which reads.
  test::RawConnection other(port);
  ASSERT_TRUE(ask(other, "/assets/big.js"));
  auto js = other.read_answer();
  EXPECT_TRUE(js && js->status == 200 && js->body == as_text(script)) << "the file: " << what_came(js);
  ASSERT_TRUE(ask(other, attachment));
  auto fetched = other.read_answer();
  ASSERT_TRUE(fetched && fetched->status == 200) << "the attachment: " << what_came(fetched);
  auto fetched_json = parse_strict(fetched->body);
  ASSERT_TRUE(fetched_json) << what_came(fetched);
  EXPECT_EQ(base64_decode_strict((*fetched_json)["data"].get<std::string>()), file);
  EXPECT_EQ((*fetched_json)["size"], file.size());
  ASSERT_TRUE(ask(other, list_target));
  auto listed = other.read_answer();
  EXPECT_TRUE(listed && listed->status == 200 && listed->body == list) << "the list: " << what_came(listed);
  EXPECT_TRUE(get("/api/host", bearer()).starts_with("200 ")) << get("/api/host", bearer());

  const std::size_t holding = test::memory_mib(host->pid(), "VmRSS");
  EXPECT_LT(holding, idle + 100) << "idle " << idle << " MiB, holding " << holding;
  stalled.clear();
  std::size_t now = 0;
  EXPECT_TRUE(test::poll_until([&] { return (now = test::memory_mib(host->pid(), "VmRSS")) < idle + 32; },
                               std::chrono::seconds(30)))
      << "idle " << idle << " MiB, " << now << " once the clients went";
}

// Answers held whole (the session list) count, while they are written, in
// the readers' cap with the screens' queues: once the readers together
// hold more than it, those that have gone longest without taking a piece
// are closed, and a reader that reads gets its answer whole.
TEST_F(FrontDoorHost, ReadersOfHeldAnswersThatStopAreClosedOnceTheCapIsPassed) {
  // A list of twice what the kernel takes into a socket's buffers at most
  // (9 MB at least): the rest stays with the host while its reader does
  // not read. The cap holds one list, not two.
  const std::size_t kernel_most = kernel_send_most();
  const int sessions = std::max<int>(10000, static_cast<int>(2 * kernel_most / 850));
  ASSERT_TRUE(test::seed_local_sessions(dir / "data", sessions));
  const std::size_t cap_mib = sessions * 900u * 3 / 2 / (1u << 20);
  start(std::nullopt, {{"PELORCAST_SCREEN_OUTPUT_MB", std::to_string(cap_mib)}});
  const std::string ask = list_request();
  const std::string list = list_of_more_than(2 * kernel_most);
  ASSERT_GT(list.size(), 2 * kernel_most);
  ASSERT_LT(list.size(), cap_mib << 20);
  ASSERT_GT(2 * list.size(), cap_mib << 20);

  std::vector<std::unique_ptr<test::RawConnection>> stalled;
  for (int i = 0; i < 2; ++i) {
    stalled.push_back(std::make_unique<test::RawConnection>(port, 4096));
    ASSERT_TRUE(stalled.back()->send(ask));
    auto head = stalled.back()->read_answer(/*head_only=*/true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200) << head->head;
  }
  test::RawConnection reader(port);
  ASSERT_TRUE(reader.send(ask));
  auto listed = reader.read_answer();
  EXPECT_TRUE(listed && listed->status == 200 && listed->body == list) << what_came(listed);
  // Both that stopped reading were closed, the reader's connection was not.
  for (auto& c : stalled) EXPECT_TRUE(c->closed_by_peer());
  ASSERT_TRUE(reader.send(ask));
  auto again = reader.read_answer();
  EXPECT_TRUE(again && again->status == 200 && again->body == list) << what_came(again);
}

// Writes `bytes` over the start of `file` in place: the same file, its
// bytes changed under any reader that has it open.
void rewrite_in_place(const fs::path& file, std::string_view bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << file;
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size())) << file;
  ::close(fd);
}

// Files rewritten in place while a reader that takes them slowly is part
// way through: a web client file, a session folder's image and an
// attachment. Each answer is cut short, never given whole with bytes of
// both versions; asked again, the file comes whole as it is now (the
// attachment no longer matches its digest).
TEST_F(FrontDoorHost, AFileRewrittenWhileItIsSentIsCutShortNeverGivenTorn) {
  fs::path ui = dir / "ui", work = dir / "work";
  fs::create_directories(ui / "assets");
  fs::create_directories(work);
  test::write_text(ui / "index.html", "<html>entry</html>");
  const std::string script(as_text(make_random_bytes(20'000'000))), image(as_text(make_random_bytes(7'000'000))),
      attached(as_text(make_random_bytes(20'000'000)));
  test::write_text(ui / "assets" / "big.js", script);
  test::write_text(work / "big.png", image);
  start(ui);
  const std::string upload =
      dump_compact(Json{{"attachments", Json::array({Json{{"name", "big.bin"}, {"data", base64_encode(as_bytes(attached))}}})}});
  auto saved = raw("POST /api/attachments/files HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                       bearer(),
                   upload);
  ASSERT_TRUE(saved && saved->status == 200) << what_came(saved);
  const std::string digest = sha256_hex(attached).substr(0, 16);
  struct Row {
    std::string name, target;
    fs::path file;
    std::string before;
    bool json;  // the bytes go in base64 as the member "data"
  };
  const Row rows[] = {
      {"a web client file", "/assets/big.js", ui / "assets" / "big.js", script, false},
      {"an image of a session folder",
       "/api/files/raw?root=" + percent_encode_component(work.string()) + "&path=big.png", work / "big.png", image, true},
      {"an attachment", "/api/attachments/files/" + digest,
       dir / "data" / "attachments" / "files" / (digest + "-big.bin"), attached, true},
  };
  auto ask = [&](test::RawConnection& c, const std::string& target) {
    return c.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + bearer() + "\r\n");
  };
  auto bytes_of = [](const std::string& body, bool json) {
    if (!json) return body;
    auto parsed = parse_lenient(body);
    auto data = parsed ? base64_decode_strict(parsed->value("data", "")) : std::nullopt;
    return data ? std::string(as_text(*data)) : std::string("not JSON with data");
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(fs::exists(row.file));
    test::RawConnection slow(port, 4096);
    ASSERT_TRUE(ask(slow, row.target));
    auto head = slow.read_answer(/*head_only=*/true);
    ASSERT_TRUE(head);
    ASSERT_EQ(head->status, 200) << head->head;
    const std::size_t at = head->head.find("Content-Length: ");
    ASSERT_NE(at, std::string::npos) << head->head;
    const std::size_t length = std::stoul(head->head.substr(at + 16));
    std::string body = slow.take(1u << 20);
    ASSERT_EQ(body.size(), 1u << 20);
    const std::string after(as_text(make_random_bytes(row.before.size())));
    rewrite_in_place(row.file, after);
    body += slow.take_rest();
    if (body.size() == length) {
      const std::string got = bytes_of(body, row.json);
      ADD_FAILURE() << "a whole body after the file changed, "
                    << (got == row.before ? "the old version" : got == after ? "the new version" : "of both versions");
    }
    EXPECT_LT(body.size(), length);

    test::RawConnection again(port);
    ASSERT_TRUE(ask(again, row.target));
    auto whole = again.read_answer();
    ASSERT_TRUE(whole);
    if (row.file.filename() == digest + "-big.bin") {
      EXPECT_EQ(whole->status, 404) << what_came(whole);
    } else {
      EXPECT_EQ(whole->status, 200) << what_came(whole);
      EXPECT_TRUE(bytes_of(whole->body, row.json) == after) << what_came(whole);
    }
  }
}

// Answers held whole share the readers' cap with the screens' sockets:
// once they pass it, only a reader that holds more than its share is
// closed, so a large list that stopped beside a screen that stopped
// earlier closes the list's reader, and the screen gets all it was sent
// once it reads. An answer larger than the whole cap is refused with why.
TEST_F(FrontDoorHost, OnlyAReaderOverItsShareOfTheCapIsClosed) {
  constexpr std::size_t kMiB = 1u << 20;
  const std::size_t kernel_most = kernel_send_most();
  // The screen is sent its history (4 MiB at most) and then more entries
  // of 1 MB than the kernel takes: what it holds is within half the cap.
  // The list is more than that half and, with what the screen holds, more
  // than the cap.
  const std::size_t later = kernel_most / kMiB + 1;
  const std::size_t screen_most = 4 * kMiB + later * 1'000'100;
  const std::size_t screen_least = 4 * kMiB + later * 1'000'000 - kernel_most;
  const std::size_t cap = (2 * screen_most + kMiB - 1) / kMiB * kMiB + kMiB;
  const std::size_t list_least = cap - screen_least + kMiB / 2, list_most = cap - kMiB / 4;
  const fs::path claude = dir / "claude";
  const std::string session = "11111111-2222-4333-8444-555555555555";
  const fs::path transcript = claude / "projects" / "-work-project" / (session + ".jsonl");
  auto entry = [](const std::string& uuid) {
    return dump_compact(Json{{"type", "user"}, {"uuid", uuid}, {"message", {{"content", std::string(1000000, 'a')}}}}) +
           "\n";
  };
  test::put_text(transcript, entry("h0") + entry("h1") + entry("h2") + entry("h3") + entry("h4"));
  ASSERT_TRUE(test::seed_local_sessions(dir / "data", static_cast<int>((list_least + list_most) / 2 / 900)));
  const std::map<std::string, std::string> env{{"CLAUDE_CONFIG_DIR", claude.string()},
                                               {"HOME", dir.path().string()}};
  auto with_cap = env;
  with_cap["PELORCAST_SCREEN_OUTPUT_MB"] = std::to_string(cap / kMiB);
  start(std::nullopt, with_cap);
  const std::string ask = list_request();
  const std::string list = list_of_more_than(list_least);
  ASSERT_GT(list.size(), list_least);
  ASSERT_LE(list.size(), list_most);

  // The screen stops reading once its history has begun to come, and is
  // sent more.
  test::RawConnection screen(port, 4096);
  ASSERT_TRUE(screen.send("GET /ws/sessions/" + session + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + bearer() +
                          "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
  auto upgraded = screen.read_answer(/*head_only=*/true);
  ASSERT_TRUE(upgraded && upgraded->status == 101);
  ASSERT_EQ(screen.take(64u << 10).size(), 64u << 10);
  std::string more;
  for (std::size_t i = 0; i < later; ++i) more += entry("later" + std::to_string(i));
  std::ofstream(transcript, std::ios::app | std::ios::binary) << more;
  // Then the list's reader stops after its head: one of them is closed.
  test::RawConnection reader(port, 4096);
  ASSERT_TRUE(reader.send(ask));
  auto head = reader.read_answer(/*head_only=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  ASSERT_TRUE(test::poll_until([&] {
    return host->err().find("a reader stopped taking its answer") != std::string::npos ||
           host->err().find("closed the one that stalled longest") != std::string::npos;
  })) << host->err();
  EXPECT_NE(host->err().find("a reader stopped taking its answer"), std::string::npos) << host->err();
  EXPECT_EQ(host->err().find("closed the one that stalled longest"), std::string::npos) << host->err();
  auto rest = reader.read_rest(*head);
  EXPECT_TRUE(!rest || rest->body.size() < list.size()) << "the reader over its share got the whole list";
  // The screen within its share gets everything once it reads.
  const std::size_t rest_sent = 4'000'000 + later * 1'000'000 - (64u << 10);
  EXPECT_EQ(screen.take(rest_sent).size(), rest_sent) << "the screen within its share was closed";

  // With a cap smaller than the list, the list is refused, and the
  // connection goes on.
  host->signal(SIGTERM);
  ASSERT_EQ(host->wait_exit(), 0) << host->err();
  auto small_cap = env;
  small_cap["PELORCAST_SCREEN_OUTPUT_MB"] = std::to_string(list.size() / kMiB - 1);
  start(std::nullopt, small_cap);
  test::RawConnection c(port);
  ASSERT_TRUE(c.send(ask));
  auto refused = c.read_answer();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 507);
  EXPECT_EQ(refused->body,
            dump_compact(Json{{"error", "too_large"},
                              {"message", "That answer (" + std::to_string((list.size() + kMiB - 1) / kMiB) +
                                              " MiB) is more than the " + std::to_string(list.size() / kMiB - 1) +
                                              " MiB this host holds for all its readers at once "
                                              "(PELORCAST_SCREEN_OUTPUT_MB)."}}));
  ASSERT_TRUE(c.send("GET /api/host HTTP/1.1\r\nHost: 127.0.0.1\r\n" + bearer() + "\r\n"));
  auto after = c.read_answer();
  EXPECT_TRUE(after && after->status == 200) << what_came(after);
}

TEST_F(FrontDoorHost, WebClientFilesStayInTheirFolder) {
  fs::path ui = dir / "ui";
  fs::create_directories(ui / "assets");
  test::write_text(ui / "index.html", "<html>entry</html>");
  test::write_text(ui / "assets" / "app.js", "console.log(1)");
  test::write_text(dir / "secret.txt", "outside");
  fs::create_symlink(dir / "secret.txt", ui / "assets" / "out.js");
  start(ui);

  auto js = raw("GET /assets/app.js HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookie());
  ASSERT_TRUE(js);
  EXPECT_EQ(js->status, 200);
  EXPECT_EQ(js->body, "console.log(1)");
  EXPECT_NE(js->head.find("Content-Type: text/javascript"), std::string::npos) << js->head;

  for (std::string target : {"/%2e%2e/secret.txt", "/../secret.txt", "/assets/%2e%2e/%2e%2e/secret.txt",
                             "/assets/out.js", "/%2e%2e/etc/passwd", "/assets/..%2f..%2fsecret.txt"}) {
    std::string answer = get(target, cookie());
    EXPECT_EQ(answer.find("outside"), std::string::npos) << target;
    EXPECT_EQ(answer.find("root:"), std::string::npos) << target;
  }
  auto entry = raw("GET /some/screen HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookie());
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->body, "<html>entry</html>");
  EXPECT_NE(entry->head.find("X-Frame-Options: DENY"), std::string::npos) << entry->head;
  EXPECT_NE(entry->head.find("Content-Security-Policy: default-src 'self'"), std::string::npos) << entry->head;

  // An entry page that links out of the folder is refused as any other
  // file is: the not-built page, for "/" and for every other screen.
  fs::remove(ui / "index.html");
  fs::create_symlink(dir / "secret.txt", ui / "index.html");
  for (std::string target : {"/", "/index.html", "/some/screen"}) {
    std::string answer = get(target, cookie());
    EXPECT_EQ(answer.find("outside"), std::string::npos) << target << ": " << answer;
    EXPECT_NE(answer.find("the client is not built here"), std::string::npos) << target << ": " << answer;
  }
  // One that links inside it is the entry page.
  fs::remove(ui / "index.html");
  test::write_text(ui / "entry.html", "<html>linked entry</html>");
  fs::create_symlink(ui / "entry.html", ui / "index.html");
  EXPECT_EQ(get("/some/screen", cookie()), "200 <html>linked entry</html>");

  // Without the entry page: the not-built page.
  fs::remove(ui / "index.html");
  std::string not_built = get("/", cookie());
  EXPECT_NE(not_built.find("the client is not built here"), std::string::npos) << not_built;
}

// curl waits to be asked for a large body ("Expect: 100-continue"): the
// host asks once the request's head is accepted, and answers one it refuses
// (token, origin, size) at once, its body never sent.
TEST_F(FrontDoorHost, CurlsLargeBodyIsAskedForOnceItsHeadIsAccepted) {
  start(std::nullopt);
  const Bytes file = make_random_bytes(1'500'000);
  const fs::path upload = dir / "upload.json";
  test::write_text(upload, dump_compact(Json{{"attachments", Json::array({Json{{"name", "big.bin"},
                                                                               {"data", base64_encode(file)}}})}}));
  const std::string bytes = std::to_string(fs::file_size(upload));
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto post = [&](const std::string& path, std::vector<std::string> headers) {
    std::vector<std::string> argv{"curl", "-sS", "-v", "-o", (dir / "answer").string(), "-w",
                                  "%{http_code} %{size_upload}", "-H", "Content-Type: application/json"};
    for (std::string& h : headers) {
      argv.push_back("-H");
      argv.push_back(std::move(h));
    }
    argv.push_back("--data-binary");
    argv.push_back("@" + upload.string());
    argv.push_back(base + path);
    return test::run_program(argv, {{"HOME", dir.path().string()}});
  };
  const std::string bearer_header = "Authorization: Bearer " + token;
  auto sent = post("/api/attachments/files", {bearer_header});
  EXPECT_NE(sent.err.find("> Expect: 100-continue"), std::string::npos) << sent.err;
  EXPECT_NE(sent.err.find("< HTTP/1.1 100 Continue"), std::string::npos) << sent.err;
  EXPECT_EQ(sent.out, "200 " + bytes) << sent.err;
  EXPECT_EQ(Json::parse(test::read_text(dir / "answer"), nullptr, false)["saved"], 1);
  auto stored = raw("GET /api/attachments/files/" + sha256_hex(as_text(file)).substr(0, 16) +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + bearer());
  ASSERT_TRUE(stored && stored->status == 200) << what_came(stored);
  const Json kept = Json::parse(stored->body, nullptr, false);
  EXPECT_EQ(kept["size"], file.size());
  EXPECT_TRUE(kept["data"] == base64_encode(file));

  struct Refused {
    std::string path;
    std::vector<std::string> headers;
    std::string want;
  };
  const Refused refused[] = {
      {"/api/attachments/files", {"Authorization: Bearer not-the-token"}, "401 0"},
      {"/api/attachments/files", {"Cookie: vq_ui=" + token, "Origin: http://evil.example"}, "403 0"},
      {"/api/title", {bearer_header}, "413 0"},  // more than a normal body may be
  };
  for (const Refused& r : refused) {
    auto answer = post(r.path, r.headers);
    EXPECT_EQ(answer.out, r.want) << r.path << ": " << answer.err;
    EXPECT_EQ(answer.err.find("100 Continue"), std::string::npos) << answer.err;
  }
}

TEST_F(FrontDoorHost, NothingSentEndsTheHost) {
  start(std::nullopt);
  const std::string junk[] = {
      std::string("\x00\x01\x02\xff\r\n\r\n", 8),
      "GET / HTTP/9.9\r\n\r\n",
      "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n",
      "POST /api/title HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: -5\r\n\r\n",
      "POST /api/title HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      "GET /ws/sessions/x HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + cookie() +
          "\r\n",
      "GET /api/host HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(70000, 'x') + "\r\n\r\n",
  };
  {
    std::vector<std::unique_ptr<test::RawConnection>> open;
    for (const auto& bytes : junk) {
      open.push_back(std::make_unique<test::RawConnection>(port));
      open.back()->send(bytes);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  for (int i = 0; i < 20; ++i) {
    test::RawConnection c(port);
    c.send("GET /api/host HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nabc");  // cut short
  }
  EXPECT_FALSE(host->wait_exit(std::chrono::milliseconds(200)));
  EXPECT_EQ(get("/api/host", bearer()).substr(0, 3), "200");
}

}  // namespace
}  // namespace ax
