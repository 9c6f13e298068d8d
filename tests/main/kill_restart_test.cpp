// The built ax-host killed with SIGKILL again and again while screens upload
// attachments and import transcripts, and started again after each kill:
// what it said it stored stays whole, no temporary file of a cut write and no
// run MCP file outlives the next start, and both SQLite stores stay sound.
// And killed while the real claude streams a turn and runs a background
// task: the next start says so at once (the session idle with its note,
// the task lost with "restart"), and the session takes a message again.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sqlite3.h>

#include "common/digest.hpp"
#include "common/encoding.hpp"
#include "common/env.hpp"
#include "common/json.hpp"
#include "support/host_process.hpp"
#include "support/test_support.hpp"
#include "vq/claude_host.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kKills = 50;

struct Committed {
  std::mutex mu;
  std::map<std::string, fs::path> attachments;  // full digest -> saved file
  std::map<fs::path, std::string> imports;      // transcript -> its text's marker
};

std::string integrity_of(const fs::path& db) {
  sqlite3* handle = nullptr;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(handle);
    return "cannot open";
  }
  std::string out;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(handle, "PRAGMA integrity_check", -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) out += reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  } else {
    out = sqlite3_errmsg(handle);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(handle);
  return out;
}

// Everything in the data folder that a cut write or a dead run left.
std::vector<std::string> leftovers_in(const fs::path& data) {
  static const RE2 temp(R"((^\..*\.[0-9]+\.[0-9]+\.tmp$)|(\.[0-9]+\.[0-9]+\.tmp$))");
  static const RE2 mcp(R"(^[0-9a-f]{16}\.json$)");
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(data)) {
    const std::string name = e.path().filename().string();
    const bool in_mcp = e.path().parent_path() == data / "mcp";
    if (RE2::PartialMatch(name, temp) || (in_mcp && RE2::FullMatch(name, mcp))) out.push_back(e.path().string());
  }
  return out;
}

// Saved attachments whose contents do not match the digest their name
// begins with: a half-written file under a name lookups find.
std::vector<std::string> torn_attachments(const fs::path& data) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::is_directory(data / "attachments", ec)) return out;
  for (const auto& e : fs::recursive_directory_iterator(data / "attachments")) {
    if (!e.is_regular_file()) continue;
    const std::string name = e.path().filename().string();
    if (name.starts_with(".")) continue;
    if (!sha256_hex(test::read_text(e.path())).starts_with(name.substr(0, 16))) out.push_back(e.path().string());
  }
  return out;
}

class Screen {
 public:
  Screen(std::uint16_t port, std::string token, const fs::path& work, Committed& committed, int round)
      : port_(port), token_(std::move(token)), work_(work), committed_(committed), round_(round) {}

  // One upload; true when the host committed it.
  bool upload_one() { return upload_once(0); }

  // Uploads and imports until the host stops answering.
  void run() {
    for (int k = 0;; ++k) {
      if (k % 2 == 1 ? !import_once(k) : !upload_once(k)) return;
    }
  }

 private:
  std::optional<test::PlainResponse> post(const std::string& target, const Json& body) {
    return test::http_request(port_, "POST", target, dump_compact(body),
                              "Authorization: Bearer " + token_ + "\r\nContent-Type: application/json\r\n", 30s);
  }

  bool upload_once(int k) {
    Json list = Json::array();
    std::vector<std::pair<std::string, std::string>> sent;
    for (int f = 0; f < 4; ++f) {
      std::string bytes((1 << 19) + (f << 17), static_cast<char>('a' + f));
      bytes.replace(0, 32, fmt::format("{:>10}:{:>10}:{:>10}", round_, k, f));
      const std::string name = fmt::format("big-{}.bin", f);
      list.push_back(Json{{"name", name}, {"data", base64_encode(as_bytes(bytes))}});
      sent.emplace_back(sha256_hex(bytes), name);
    }
    const std::string owner = fmt::format("owner-{}", k % 2);
    auto r = post("/api/attachments/" + owner, Json{{"attachments", list}});
    if (!r || r->status != 200) return false;
    std::lock_guard lock(committed_.mu);
    const fs::path folder = fs::path(Json::parse(r->body)["dir"].get<std::string>());
    for (const auto& [sha, name] : sent) committed_.attachments[sha] = folder / (sha.substr(0, 16) + "-" + name);
    return true;
  }

  bool import_once(int k) {
    const std::string marker = fmt::format("round {} import {}", round_, k);
    std::string jsonl;
    for (int line = 0; line < 200; ++line) {
      jsonl += Json{{"type", "user"}, {"message", {{"role", "user"}, {"content", marker + std::string(500, 'x')}}}}.dump();
      jsonl += '\n';
    }
    auto r = post("/api/sessions/import", Json{{"cwd", work_.string()}, {"jsonl", jsonl}});
    if (!r || r->status != 201) return false;
    auto answer = Json::parse(r->body);
    std::lock_guard lock(committed_.mu);
    for (const auto& e : fs::recursive_directory_iterator(work_.parent_path() / "claude" / "projects")) {
      if (e.path().stem() == answer["session"].get<std::string>()) committed_.imports[e.path()] = marker;
    }
    return true;
  }

  std::uint16_t port_;
  std::string token_;
  fs::path work_;
  Committed& committed_;
  int round_;
};

TEST(KillRestart, NothingCommittedIsLostAndNothingCutIsLeft) {
  test::TempDir dir;
  const fs::path data = dir / "data";
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "work");
  const std::map<std::string, std::string> env{{"PORT", "0"},
                                               {"PELORCAST_NO_BROWSER", "1"},
                                               {"PELORCAST_DATA_DIR", data.string()},
                                               {"HOME", (dir / "home").string()},
                                               {"CLAUDE_CONFIG_DIR", (dir / "claude").string()}};
  Committed committed;
  std::mt19937 random(20261231);
  std::uniform_int_distribution<int> pause_ms(100, 1200);

  for (int round = 0; round <= kKills; ++round) {
    test::HostProcess host(env);
    auto url = host.wait_ready(60s);
    ASSERT_TRUE(url) << host.err();
    const std::string token = url->substr(url->find("?t=") + 3);

    // What the previous life left, checked before this one writes anything.
    EXPECT_EQ(leftovers_in(data), std::vector<std::string>{}) << "after kill " << round;
    EXPECT_EQ(torn_attachments(data), std::vector<std::string>{}) << "after kill " << round;
    {
      std::lock_guard lock(committed.mu);
      for (const auto& [sha, path] : committed.attachments) {
        ASSERT_TRUE(fs::exists(path)) << path;
        EXPECT_EQ(sha256_hex(test::read_text(path)), sha) << path;
      }
      for (const auto& [path, marker] : committed.imports) {
        const std::string text = test::read_text(path);
        EXPECT_NE(text.find(marker), std::string::npos) << path;
        EXPECT_TRUE(text.ends_with("\n")) << path;
      }
    }
    if (round == kKills) {
      // The last life: one committed attachment fetched whole over HTTP. On
      // a busy machine every earlier upload may have been cut by its kill;
      // this life is not killed, so it commits one first then.
      bool none = false;
      {
        std::lock_guard lock(committed.mu);
        none = committed.attachments.empty();
      }
      if (none) {
        ASSERT_TRUE(Screen(host.port(), token, dir / "work", committed, round).upload_one());
      }
      std::lock_guard lock(committed.mu);
      ASSERT_FALSE(committed.attachments.empty());
      const auto& [sha, path] = *committed.attachments.begin();
      auto r = test::http_request(host.port(), "GET",
                                  "/api/attachments/" + path.parent_path().filename().string() + "/" + sha, {},
                                  "Authorization: Bearer " + token + "\r\n", 60s);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
      break;
    }
    // A run's MCP file, as a run of a killed host leaves it.
    test::put_text(data / "mcp" / fmt::format("{:016x}.json", 0xabc000u + round), R"({"mcpServers":{}})");

    Screen screen(host.port(), token, dir / "work", committed, round);
    std::thread writer([&] { screen.run(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
    host.signal(SIGKILL);
    EXPECT_TRUE(host.wait_exit(30s));
    writer.join();
  }
  for (const char* store : {"sessions.db", "pages.db"}) {
    ASSERT_TRUE(fs::exists(data / store)) << store;
    EXPECT_EQ(integrity_of(data / store), "ok") << store;
  }
}

// The item of the session in the person's list.
Json list_item(test::ClaudeHost& h, const std::string& id) {
  for (const Json& item : h.ready_call("GET", "/api/vq/sessions").body.value("sessions", Json::array()))
    if (item.value("id", "") == id) return item;
  return nullptr;
}

TEST(KillRestart, StatusesAndBackgroundTasksTellTheTruthAtTheNextStart) {
  if (!fs::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
  // The first session's turn streams and never ends; the second starts a
  // background task that outlives its turn; later turns answer at once.
  test::ClaudeHost h(Json{{"turns", Json::parse(R"([
    {"text":["Working on it"],"hold":true},
    {"tool":"Bash","input":{"command":"sleep 600","run_in_background":true,"description":"Watch the logs"},
     "then":"Started it."},
    {"text":["Back at it."]}])")},
                          {"plain", Json::parse(R"([{"reply":"Title"}])")}});
  h.start();
  auto start = [&](const std::string& text) {
    auto made = h.call("POST", "/api/vq/sessions",
                       dump_compact(Json{{"folder", h.work.string()}, {"text", text}, {"device", "laptop-1"}}));
    EXPECT_EQ(made.status, 201) << made.body << h.host->err();
    return made.body["session"].value("id", "");
  };
  const std::string streaming = start("Stream on");
  ASSERT_TRUE(test::poll_until([&] { return h.api_got("Stream on"); }, 120s)) << h.host->err();
  const std::string watching = start("Watch the logs");
  auto task_state = [&] {
    Json tasks = h.call("GET", "/api/vq/sessions/" + watching + "/tasks").body.value("tasks", Json::array());
    return tasks.empty() ? std::string() : tasks[0].value("state", "");
  };
  ASSERT_TRUE(test::poll_until([&] { return task_state() == "running"; }, 120s)) << h.host->err();
  ASSERT_EQ(h.row(streaming)->status, "running");
  EXPECT_EQ(list_item(h, watching)["background"], 1);

  h.host->signal(SIGKILL);
  ASSERT_TRUE(h.host->wait_exit(30s));
  h.start();
  // The first answers already tell the truth.
  Json item = list_item(h, streaming);
  EXPECT_EQ(item["status"], "idle") << item;
  auto detail = h.ready_call("GET", "/api/vq/sessions/" + streaming);
  std::vector<std::string> notes;
  for (const Json& e : detail.body.value("entries", Json::array()))
    if (e.value("kind", "") == "note") notes.push_back(e["content"].value("text", ""));
  EXPECT_EQ(notes, std::vector<std::string>{"Pelorcast quit while this session was working: its turn was "
                                            "interrupted. Send a message to carry on."});
  Json tasks = h.ready_call("GET", "/api/vq/sessions/" + watching + "/tasks").body;
  ASSERT_TRUE(tasks["lost"].is_object()) << tasks;
  EXPECT_EQ(tasks["lost"]["cause"], "restart");
  EXPECT_EQ(tasks["tasks"][0]["state"], "lost") << tasks;
  EXPECT_EQ(list_item(h, watching)["background"], 0);
  EXPECT_EQ(list_item(h, watching)["status"], "idle");

  // The session takes a message again, and it reaches the model.
  auto sent = h.call("POST", "/api/vq/sessions/" + streaming + "/messages",
                     dump_compact(Json{{"text", "Carry on now"}, {"device", "laptop-1"}}));
  EXPECT_EQ(sent.status, 200) << sent.body << h.host->err();
  EXPECT_TRUE(test::poll_until([&] { return h.api_got("Carry on now"); }, 120s)) << h.host->err();
}

}  // namespace
}  // namespace ax
