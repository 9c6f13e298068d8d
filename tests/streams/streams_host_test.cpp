// The three streams against the real binary, through a WebSocket client.
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "sessions/sessions_fixture.hpp"
#include "common/env.hpp"
#include "common/process.hpp"
#include "common/time_text.hpp"
#include "procs/run_marks.hpp"
#include "store/machine_rows.hpp"
#include "store/session_entries.hpp"
#include "store/session_rows.hpp"
#include "store/session_store.hpp"
#include "store/sqlite.hpp"
#include "streams/session_run_stream.hpp"
#include "support/fake_messages_api.hpp"
#include "support/host_process.hpp"
#include "support/running_host.hpp"
#include "support/screen_socket.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;

constexpr const char* kId = "11111111-2222-4333-8444-555555555555";

struct StreamsHost : test::RunningHost {
  std::filesystem::path claude = dir / "claude";

  StreamsHost() : test::RunningHost(Later{}) {}
  void start(std::map<std::string, std::string> more = {}) {
    ASSERT_TRUE(start_host(std::move(more), 30s)) << (host ? host->err() : std::string());
  }
};

// A screen of the running host.
struct Screen : test::ScreenSocket {
  Screen(const StreamsHost& h, const std::string& path) : ScreenSocket(h.host->port(), h.token, path) {}
};

void append(const std::filesystem::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::app);
  out << text;
}

std::string user_line(std::string uuid, std::string text) {
  return dump_compact(Json{{"type", "user"}, {"uuid", uuid}, {"message", {{"content", text}}}}) + "\n";
}

TEST(StreamsOnTheHost, SessionEventStreamSnapshotAndRefusal) {
  StreamsHost h;
  const char* foreign = "22222222-2222-4333-8444-555555555555";
  {
    auto store = *open_session_store(h.data, "dev-test");
    create_session_record(*store, Json{{"id", kId}, {"title", "Long one"}});
    create_session_record(*store, Json{{"id", foreign}, {"owner", "someone-else"}});
    std::vector<Json> entries;
    for (int i = 0; i < 2500; ++i) entries.push_back(Json{{"uuid", "e" + std::to_string(i)}, {"n", i}});
    append_session_entry(*store, kId, entries, false);
  }
  h.start();
  Screen s(h, std::string("/ws/vq/sessions/") + kId);
  Json first = s.next();
  EXPECT_EQ(first["t"], "session");
  EXPECT_EQ(first["session"]["title"], "Long one");
  Json history = s.next();
  EXPECT_EQ(history["t"], "history");
  EXPECT_EQ(history["entries"].size(), 2000u);
  EXPECT_EQ(history["entries"][0]["n"], 500);
  EXPECT_EQ(history["earlier"], 500);
  EXPECT_EQ(s.next()["t"], "tasks");

  Screen refused(h, std::string("/ws/vq/sessions/") + foreign);
  EXPECT_EQ(dump_compact(refused.next()), R"({"t":"error","code":"not_found","message":"No such session."})");
  EXPECT_EQ(refused.next(), Json("closed 4404"));
}

// Stored entries another program wrote that a screen could not read inside
// the history message (cut short, two values, nested past the readers'
// depth, a lone surrogate, a number past the doubles) are left out of it:
// the message reads whole, with every other entry in its order, one nested
// as deep as the message allows and one with an integer past 64 bits among
// them.
TEST(StreamsOnTheHost, TheHistoryLeavesOutStoredEntriesAScreenCouldNotRead) {
  StreamsHost h;
  auto nested = [](const std::string& uuid, int depth) {
    return R"({"uuid":")" + uuid + R"(","x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  const std::vector<std::pair<std::string, std::string>> rows{
      {"e-0", R"({"uuid":"e-0","text":"first"})"},
      {"cut", R"({"uuid":"cut","text":"cut short})"},
      {"two", R"({"uuid":"two"}{"uuid":"two"})"},
      {"edge", nested("edge", kMaxJsonDepth - 2)},
      {"deep", nested("deep", kMaxJsonDepth - 1)},
      {"big", R"({"uuid":"big","n":18446744073709551616})"},
      {"lone", R"({"uuid":"lone","s":"\ud800"})"},
      {"huge", R"({"uuid":"huge","f":1e400})"},
      {"e-1", R"({"uuid":"e-1","text":"last"})"},
  };
  {
    auto store = *open_session_store(h.data, "dev-test");
    create_session_record(*store, Json{{"id", kId}, {"title", "Some damaged"}});
    auto c = store->lock_db();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      Statement w = c.db.prepare("INSERT INTO entries (session_id, uuid, seq, data, dirty) VALUES (?, ?, ?, ?, 0)");
      w.bind_all(kId, rows[i].first, static_cast<std::int64_t>(i + 1), rows[i].second);
      ASSERT_TRUE(w.run());
    }
  }
  h.start();
  Screen s(h, std::string("/ws/vq/sessions/") + kId);
  EXPECT_EQ(s.next()["t"], "session");
  const std::string text = s.next_bytes();
  auto history = parse_lenient(text);
  ASSERT_TRUE(history && history->is_object()) << text.substr(0, 200);
  EXPECT_EQ((*history)["t"], "history");
  std::vector<std::string> uuids;
  for (const Json& e : (*history)["entries"]) uuids.push_back(e.value("uuid", ""));
  EXPECT_EQ(uuids, (std::vector<std::string>{"e-0", "edge", "big", "e-1"}));
  EXPECT_EQ(s.next()["t"], "tasks");
}

// The "session" message is the list's item of the session, and a session
// of the signed-in account is shown to its screens.
TEST(StreamsOnTheHost, SessionEventStreamSendsTheListItemOfItsOwnersSession) {
  StreamsHost h;
  const std::int64_t last = now_ms() - 60000;  // recent: the idle sweep leaves it
  Machine here;
  {
    auto store = *open_session_store(h.data, "dev-test");
    here = ensure_local_machine(*store, std::nullopt);
    create_session_record(*store, Json{{"id", kId},
                                       {"title", "Mine"},
                                       {"owner", "acct-1"},
                                       {"machineId", here.id},
                                       {"choice", {{"profile", "claude"}, {"model", "opus"}}},
                                       {"pinnedAt", last},
                                       {"lastActivityAt", last}});
    put_store_kv(*store, std::string("patch.") + kId, "");
  }
  test::write_text(h.data / "account.json",
                   R"({"token":"t-1","user":{"id":"acct-1","name":"Ann","email":"ann@example.com","picture":null}})");
  h.start();
  Screen s(h, std::string("/ws/vq/sessions/") + kId);
  Json first = s.next();
  ASSERT_EQ(first["t"], "session") << first << h.host->err();
  const Json& item = first["session"];
  EXPECT_EQ(item["title"], "Mine");
  EXPECT_FALSE(item.contains("owner")) << item;
  EXPECT_EQ(item["machineName"], here.name);
  EXPECT_EQ(item["machineKind"], here.kind);
  EXPECT_EQ(item["modelLabel"], "Opus");
  EXPECT_EQ(item["expiresAt"], last + 7776000000);
  EXPECT_EQ(item["hasPatch"], false);
  EXPECT_EQ(item["patch"], Json::parse(R"({"available":true,"applied":true})"));
  EXPECT_EQ(item["hasTasks"], false);
  EXPECT_EQ(item["background"], 0);

  // Signed out, the session is another account's.
  std::filesystem::remove(h.data / "account.json");
  Screen refused(h, std::string("/ws/vq/sessions/") + kId);
  EXPECT_EQ(refused.next()["t"], "error");
}

TEST(StreamsOnTheHost, SessionRunStreamFollowsTheTranscript) {
  StreamsHost h;
  auto folder = h.claude / "projects" / "-work-project";
  std::filesystem::create_directories(folder);
  auto transcript = folder / (std::string(kId) + ".jsonl");
  append(transcript, user_line("u1", "hello"));
  h.start();
  Screen s(h, std::string("/ws/sessions/") + kId);
  Json history = s.next();
  EXPECT_EQ(history["t"], "history");
  EXPECT_EQ(history["entries"].size(), 1u);
  EXPECT_EQ(s.next()["t"], "norun");
  EXPECT_EQ(dump_compact(s.next()), R"({"t":"external","running":null})");

  // A line written in two parts arrives once.
  std::string line = user_line("u2", "two parts");
  append(transcript, line.substr(0, 12));
  std::this_thread::sleep_for(400ms);
  append(transcript, line.substr(12));
  Json entries = s.next_of("entries");
  EXPECT_EQ(entries["entries"].size(), 1u);
  EXPECT_EQ(entries["entries"][0]["uuid"], "u2");

  // A rewritten file (written aside, renamed over) is read again.
  test::write_text(folder / "aside", user_line("n1", "new") + user_line("n2", "file"));
  std::filesystem::rename(folder / "aside", transcript);
  Json again = s.next_of("history");
  EXPECT_EQ(again["entries"].size(), 2u);
  EXPECT_EQ(s.next_of("external")["t"], "external");  // the 2-second tick goes on
}

// A history of 400 entries of 10 KB (4 MB) comes in pieces of at most
// 1 MiB, each a message a reader's budget for trees reads well within its
// share: a "history" with the first entries, then "entries" with the
// rest, in order, before anything else the stream sends.
TEST(StreamsOnTheHost, TheHistoryComesInPiecesEachWellWithinAReadersBudget) {
  StreamsHost h;
  auto folder = h.claude / "projects" / "-work-project";
  std::filesystem::create_directories(folder);
  auto transcript = folder / (std::string(kId) + ".jsonl");
  const std::string text(10000, 't');
  for (int i = 0; i < 400; ++i) append(transcript, user_line("u" + std::to_string(i), text));
  h.start();
  Screen s(h, std::string("/ws/sessions/") + kId);
  std::vector<std::string> kinds, uuids;
  for (;;) {
    const std::string message = s.next_bytes();
    ASSERT_FALSE(message == "timeout" || message.starts_with("closed ")) << message;
    EXPECT_LE(message.size(), kHistoryPieceBytes + 64);
    const Json m = Json::parse(message);
    if (m["t"] == "norun") break;
    kinds.push_back(m["t"]);
    for (const Json& e : m["entries"]) uuids.push_back(e.value("uuid", ""));
  }
  ASSERT_GE(kinds.size(), 4u);
  EXPECT_EQ(kinds[0], "history");
  for (std::size_t i = 1; i < kinds.size(); ++i) EXPECT_EQ(kinds[i], "entries") << i;
  ASSERT_EQ(uuids.size(), 400u);
  for (int i = 0; i < 400; ++i) EXPECT_EQ(uuids[i], "u" + std::to_string(i));
}

TEST(StreamsOnTheHost, HostEventStreamWindows) {
  StreamsHost h;
  h.start({{"PELORCAST_SHELL", "1"}});
  Screen other(h, "/ws/vq/events?window=w2");
  // The stream serves once it has seen its own window listed.
  other.send(R"({"t":"window","space":"own-space"})");
  auto listed = [](const Json& m, std::string_view window) {
    if (!m.is_object()) return true;  // closed: stop waiting
    for (const auto& w : m.value("windows", Json::array()))
      if (w.value("window", "") == window) return true;
    return false;
  };
  Json mine = other.next_of("windows");
  while (!listed(mine, "w2")) mine = other.next_of("windows");
  ASSERT_TRUE(mine.is_object()) << mine;
  auto own_op = h.host->read_line_starting("PELORCAST_SHELL ", 20s);  // its window-space line
  ASSERT_TRUE(own_op);

  Screen main_window(h, "/ws/vq/events?window=main");
  main_window.send(R"({"t":"window","space":"team-1","name":"Team","spaces":[{"id":"team-1"}]})");
  Json seen = other.next_of("windows");
  while (!listed(seen, "main")) seen = other.next_of("windows");
  EXPECT_EQ(dump_compact(seen),
            R"({"t":"windows","windows":[{"window":"w2","space":"own-space"},{"window":"main","space":"team-1"}]})");
  auto op = h.host->read_line_starting("PELORCAST_SHELL ", 20s);
  ASSERT_TRUE(op);
  EXPECT_NE(op->find(R"("op":"window-space")"), std::string::npos) << *op;
  auto spaces = h.host->read_line_starting("PELORCAST_SHELL ", 20s);
  ASSERT_TRUE(spaces);
  EXPECT_NE(spaces->find(R"("op":"spaces")"), std::string::npos) << *spaces;
}

// A host whose sessions run the real claude against the stand-in Messages
// API; `claude` is the default configuration folder.
struct SessionsRunningHost : StreamsHost {
  std::optional<test::FakeApi> api;
  std::filesystem::path work = dir / "work";

  explicit SessionsRunningHost(const Json& turns) {
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(work);
    api.emplace(dir.path(), turns);
    test::write_test_models(data, api->url());
  }
  // {status, body as JSON}
  std::pair<int, Json> call(const std::string& method, const std::string& path, const Json& body = Json()) {
    return test::call_host_api(host->port(), token, method, path, body);
  }
  bool wait_state(const std::string& id, const std::string& state) {
    return test::wait_host_run_state(host->port(), token, id, state);
  }
};

Json from_screen(Json body) {
  body["device"] = "screen-1";
  body["deviceName"] = "Laptop";
  return body;
}

// The stored tasks a screen that opens the session's stream is sent, once
// `done` accepts them (null when that does not happen in time).
Json kept_tasks_until(const StreamsHost& h, const std::string& id, const std::function<bool(const Json&)>& done) {
  Json tasks;
  for (int i = 0; i < 300; ++i) {
    Screen s(h, "/ws/vq/sessions/" + id);
    tasks = s.next_of("tasks");
    if (tasks.is_object() && done(tasks)) return tasks;
    std::this_thread::sleep_for(100ms);
  }
  ADD_FAILURE() << "the last tasks seen: " << tasks;
  return nullptr;
}

// A run's background tasks are kept for the session: its screens see the
// list live, and after the run has ended the stored list with its note.
TEST(StreamsOnTheHost, BackgroundTasksOfARunAreKeptForTheSession) {
  SessionsRunningHost h(Json::parse(
      R"([{"tool":"Bash","input":{"command":"sleep 30","run_in_background":true,"description":"Wait a while"},"then":"Started it."}])"));
  const std::string id = "4a5b6c7d-8e9f-4a0b-8c1d-2e3f4a5b6c7d";
  test::write_fixture_transcript(h.claude, id, h.work.string());
  {
    auto store = *open_session_store(h.data, "dev-test");
    create_session_record(*store, Json{{"id", id}, {"title", "Waits"}});
  }
  h.start();
  auto [status, taken] = h.call("POST", "/api/sessions/" + id + "/takeover", from_screen(Json::object()));
  ASSERT_EQ(status, 200) << taken << h.host->err();
  ASSERT_TRUE(h.wait_state(id, "idle"));
  ASSERT_EQ(h.call("POST", "/api/sessions/" + id + "/messages", from_screen(Json{{"text", "wait"}})).first, 200);
  Json running = kept_tasks_until(h, id, [](const Json& m) { return !m["tasks"].empty(); });
  ASSERT_TRUE(running.is_object()) << h.call("GET", "/api/sessions/" + id).second << h.host->err();
  EXPECT_EQ(running["tasks"][0]["name"], "Wait a while");
  EXPECT_EQ(running["tasks"][0]["state"], "running");

  // After the run: the list as the run left it.
  ASSERT_EQ(h.call("POST", "/api/sessions/" + id + "/release", from_screen(Json::object())).first, 200);
  for (int i = 0; i < 300 && h.call("GET", "/api/sessions/" + id).second["run"].is_object(); ++i) {
    std::this_thread::sleep_for(100ms);
  }
  Json kept = kept_tasks_until(h, id, [](const Json& m) { return m["tasks"].size() == 1; });
  ASSERT_TRUE(kept.is_object());
  EXPECT_EQ(kept["tasks"][0]["name"], "Wait a while");
  EXPECT_NE(kept["tasks"][0]["state"], "running") << kept;
}

// A conversation carried into another profile's configuration folder is
// followed there: the screen gets the history again and the new turn's
// entries.
TEST(StreamsOnTheHost, RunStreamFollowsAConversationCarriedElsewhere) {
  SessionsRunningHost h(Json::parse(R"([{"text":["Carried on."]}])"));
  const std::string id = "6b7c8d9e-0f1a-4b2c-9d3e-4f5a6b7c8d9e";
  test::write_fixture_transcript(h.claude, id, h.work.string());
  Json models = Json::parse(test::read_text(h.data / "models.json"));
  // A second model whose claude keeps its conversations in a folder of its own.
  const std::string other = (h.dir / "other-claude").string();
  Json second = models["profiles"][0];
  second["id"] = "other";
  second["label"] = "Other model";
  second["configDir"] = other;
  second["env"] = Json{{"CLAUDE_CONFIG_DIR", other}};
  models["profiles"].push_back(second);
  test::write_text(h.data / "models.json", dump_compact(models));
  std::filesystem::create_directories(other);
  KeyStore keys = FileKeyStore{h.data / "model-keys.json"};
  ASSERT_TRUE(test::run_task(write_key(keys, "other", "sk-test")));
  h.start();

  Screen s(h, "/ws/sessions/" + id);
  ASSERT_EQ(s.next()["entries"].size(), 2u);
  auto [status, taken] = h.call("POST", "/api/sessions/" + id + "/takeover",
                                from_screen(Json{{"carry", true}, {"agent", {{"profile", "other"}}}}));
  ASSERT_EQ(status, 200) << taken << h.host->err();
  ASSERT_EQ(taken["carried"]["moved"], true) << taken;
  ASSERT_TRUE(h.wait_state(id, "idle"));
  ASSERT_EQ(h.call("POST", "/api/sessions/" + id + "/messages", from_screen(Json{{"text", "go on"}})).first, 200);
  bool answered = false;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!answered && std::chrono::steady_clock::now() < deadline) {
    Json m = s.next();
    if (!m.is_object()) break;
    if (m["t"] != "entries" && m["t"] != "history") continue;
    for (const Json& e : m["entries"]) {
      if (dump_compact(e).find("Carried on.") != std::string::npos) answered = true;
    }
  }
  EXPECT_TRUE(answered) << h.host->err();
}

// A `claude` on the session that the host did not start: the record
// Claude Code keeps of it, once written. `mark` stands for a run another
// host on this computer started (the host of a machine reached here):
// PELORCAST_RUN_MARK as that host hands it out.
struct ClaudeElsewhere {
  pid_t pid = -1;
  std::filesystem::path record;
  SpawnedChild child;

  ClaudeElsewhere(const SessionsRunningHost& h, const std::string& id, std::optional<std::string> mark = {}) {
    std::map<std::string, std::string> env = process_env_map();
    env.erase(std::string(kRunMarkVariable));
    env["HOME"] = h.dir.path().string();
    env["CLAUDE_CONFIG_DIR"] = h.claude.string();
    env["ANTHROPIC_BASE_URL"] = h.api->url();
    env["ANTHROPIC_API_KEY"] = "sk-test";
    env["CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"] = "1";
    env["IS_SANDBOX"] = "1";
    if (mark) env[std::string(kRunMarkVariable)] = *mark;
    SpawnSpec spec{.program = test::real_claude_program().string(),
                   .args = {"-p", "--resume", id, "Carry on from here"},
                   .environment = env,
                   .folder = h.work};
    auto started = spawn_child(spec);
    if (!started) throw std::runtime_error(started.error().message);
    child = *started;
    pid = child.pid;
    record = h.claude / "sessions" / (std::to_string(pid) + ".json");
  }
  ~ClaudeElsewhere() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    for (int fd : {child.stdin_fd, child.stdout_fd, child.stderr_fd})
      if (fd >= 0) ::close(fd);
  }
  bool recorded() const { return test::poll_until([&] { return std::filesystem::exists(record); }); }
};

// What the stream says runs the session outside the host, once a tick has
// passed since the call (the second "external" from now).
Json external_now(Screen& s) {
  (void)s.next_of("external");
  return s.next_of("external")["running"];
}

// The session run stream's "external" names a `claude` running the session
// outside the host: never the host's own run, nor a run another host on
// this computer started, while one started in a terminal on the same
// session is named with its process.
TEST(StreamsOnTheHost, ExternalNamesOnlyAClaudeRunningTheSessionOutsideTheHost) {
  if (!std::filesystem::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
  test::TempDir gates;
  const std::filesystem::path gate = gates / "gate";
  SessionsRunningHost h(Json{{"turns", Json::array({Json{{"text", {"Hi."}}},
                                                   Json{{"text", {"From there"}}, {"until_file", gate.string()}}})}});
  const std::string id = "7c8d9e0f-1a2b-4c3d-8e4f-5a6b7c8d9e0f";
  test::write_fixture_transcript(h.claude, id, h.work.string());
  h.start();
  auto [status, taken] = h.call("POST", "/api/sessions/" + id + "/takeover", from_screen(Json::object()));
  ASSERT_EQ(status, 200) << taken << h.host->err();
  ASSERT_TRUE(h.wait_state(id, "idle"));
  ASSERT_EQ(h.call("POST", "/api/sessions/" + id + "/messages", from_screen(Json{{"text", "Say hi"}})).first, 200);
  ASSERT_TRUE(h.wait_state(id, "idle"));
  // The host's own claude keeps its record of the session.
  const std::vector<pid_t> own = test::processes_below(h.host->pid(), "claude");
  ASSERT_EQ(own.size(), 1u);
  ASSERT_TRUE(test::poll_until(
      [&] { return std::filesystem::exists(h.claude / "sessions" / (std::to_string(own[0]) + ".json")); }));

  Screen s(h, "/ws/sessions/" + id);
  EXPECT_EQ(external_now(s), nullptr);

  ClaudeElsewhere other_host(h, id, "1.2.3");
  ASSERT_TRUE(other_host.recorded());
  EXPECT_EQ(external_now(s), nullptr);

  ClaudeElsewhere terminal(h, id);
  ASSERT_TRUE(terminal.recorded());
  const Json running = external_now(s);
  ASSERT_TRUE(running.is_object()) << running;
  EXPECT_EQ(running["pid"], terminal.pid) << running;
  test::write_text(gate, "open");
}

}  // namespace
}  // namespace ax
