// The built host on a data folder whose disk fills up: every change a
// person makes answers what was kept. The folder is a small tmpfs the test
// fills while the host runs (the real claude against the stand-in Messages
// API runs its sessions); each changing route is asked once, then space
// comes back, and each change is there exactly when its answer said it was
// done, on the running host as after it starts again. The rows cover the
// settings files, the secrets, the sessions store (machines, sessions,
// messages, a session's tasks, its model carried to another provider) and
// the pages store (a page's name, seen,
// comments). A
// turn already under way when the disk filled keeps its entries and writes
// them once space returns; a message sent while the store takes nothing is
// refused before claude hears it.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <vector>
#include <tuple>
#include <map>

#include "common/digest.hpp"
#include "common/encoding.hpp"
#include "page_routes/pages_host.hpp"
#include "store/checked_writes.hpp"
#include "store/session_blobs.hpp"
#include "store/session_entries.hpp"
#include "store/session_rows.hpp"
#include "support/fake_relay.hpp"
#include "support/small_disk.hpp"
#include "tasks/stored_tasks.hpp"
#include "vq/claude_host.hpp"
#include "vq/vq_host_fixture.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool done(int status) { return status >= 200 && status < 300; }

// The session's stored history as one text.
std::string history_text(test::ClaudeHost& h, const std::string& id) {
  auto a = h.call("GET", "/api/vq/sessions/" + id);
  return a.status == 200 ? a.body["entries"].dump() : std::string();
}

bool session_idle(test::ClaudeHost& h, const std::string& id) {
  auto a = h.call("GET", "/api/vq/sessions/" + id);
  return a.status == 200 && a.body["session"]["status"] == "idle";
}

// The run as the session's host reports it (kept in memory, whatever the
// store took).
bool run_idle(test::ClaudeHost& h, const std::string& id) {
  auto a = h.call("GET", "/api/vq/sessions/" + id);
  return a.status == 200 && a.body["run"].is_object() && a.body["run"]["state"] == "idle";
}

bool has_named(const Json& list, const std::string& key, const std::string& value) {
  if (!list.is_array()) return false;
  for (const Json& item : list)
    if (item.is_object() && item.value(key, Json()) == value) return true;
  return false;
}

// A new session of "First message", once its reply "One." is stored and it
// is idle; empty (a failure noted) otherwise.
std::string first_session(test::ClaudeHost& h) {
  auto made = h.call_json("POST", "/api/vq/sessions",
                          Json{{"folder", h.work.string()}, {"text", "First message"}, {"device", "laptop-1"}});
  EXPECT_EQ(made.status, 201) << made.body << h.host->err();
  const std::string id = made.body["session"].value("id", "");
  const bool replied = !id.empty() && test::poll_until([&] {
    return session_idle(h, id) && history_text(h, id).find("One.") != std::string::npos;
  }, 180s);
  EXPECT_TRUE(replied) << h.host->err();
  return replied ? id : std::string();
}

struct Change {
  std::string name;
  std::string method;
  std::function<std::string()> target;
  Json body;
  // Whether the change is there, asked of the host started again.
  std::function<bool(test::ClaudeHost&)> kept;
  int status = 0;
  Json answer;
};

TEST(FullDisk, EveryChangeAnswersWhatWasKeptAndNoEarlierEntryIsLost) {
  if (!fs::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
  test::TempDir gates;
  const fs::path gate = gates.path() / "gate";
  const Json script{{"turns", Json::array({Json{{"text", {"One."}}},
                                           Json{{"text", {"Half ", "way ", "done."}}, {"until_file", gate.string()}},
                                           Json{{"text", {"Never."}}}})},
                    {"plain", Json::array({Json{{"reply", "A title"}}})}};
  test::ClaudeHost h(script);
  // A page with a version and two comments, and a session whose tasks
  // show a failure not seen yet and a notice of lost ones.
  h.sign_in("u-me");
  const std::string page = test::page_id(1);
  const std::string to_edit = test::page_id(11);
  const std::string to_remove = test::page_id(12);
  {
    auto pages = open_pages_store(h.data);
    ASSERT_TRUE(pages.has_value());
    Page row = test::test_page(page, "plan", 1000);
    row.seen = false;
    ASSERT_TRUE(put_page(**pages, row));
    test::put_test_version(**pages, page, 1, "<h1>Plan</h1>", "<h1>Plan</h1>");
    for (const std::string& c : {to_edit, to_remove}) {
      PageComment comment;
      comment.id = c;
      comment.page = page;
      comment.n = 1;
      comment.at = 2000;
      comment.body = "Before";
      comment.author = Json{{"kind", "person"}, {"id", "u-me"}};
      ASSERT_TRUE(put_page_comment(**pages, comment));
    }
  }
  std::string with_tasks;
  {
    auto store = h.store();
    with_tasks = create_session_record(*store, Json{{"folder", h.work.string()}, {"title", "With tasks"}}).id;
    StoredTasks tasks;
    SessionTask failed;
    failed.id = "t-failed";
    failed.kind = "bash";
    failed.state = "failed";
    tasks.tasks.push_back(failed);
    tasks.lost = LostNote{.at = 3000, .cause = "exited", .ids = {"t-lost"}};
    ASSERT_TRUE(put_store_kv_checked(*store, stored_tasks_key(with_tasks), dump_compact(stored_tasks_json(tasks))));
  }
  test::SmallDisk disk(h.data, "48m");
  if (!disk.ready()) GTEST_SKIP() << "no mount namespace for a small file system here";
  test::ScopedEnv on_disk("AX_HOST_BIN", disk.host_program(gates.path()).string());
  h.start();

  // What is there before the disk fills.
  auto profile = h.call_json("POST", "/api/models/profiles",
                             Json{{"label", "Before"}, {"baseUrl", "https://before.example/v1"}, {"model", "m-1"}});
  ASSERT_EQ(profile.status, 201) << profile.body;
  auto machine = h.call_json("POST", "/api/vq/machines", Json{{"name", "before"}, {"target", "me@before.example"}});
  ASSERT_EQ(machine.status, 201) << machine.body;
  const std::string id = first_session(h);
  ASSERT_FALSE(id.empty());

  // A turn under way when the disk fills: its reply comes once it is full.
  auto second = h.call_json("POST", "/api/vq/sessions/" + id + "/messages",
                            Json{{"text", "Second message"}, {"device", "laptop-1"}});
  ASSERT_EQ(second.status, 200) << second.body << h.host->err();
  ASSERT_TRUE(test::poll_until([&] { return h.api_got("Second message"); }, 120s));
  ASSERT_TRUE(test::poll_until([&] { return history_text(h, id).find("Second message") != std::string::npos; }, 120s));

  disk.fill();
  test::write_text(gate, "open");
  // The reply reaches the screens' run; the store refuses its entry.
  ASSERT_TRUE(test::poll_until([&] { return h.api_got("Second message") && run_idle(h, id); }, 180s))
      << h.host->err();
  const std::string before_full = history_text(h, id);

  const std::string sessions = "/api/vq/sessions/" + id;
  const std::string pages = "/api/pages/" + page;
  const std::string tasks = "/api/vq/sessions/" + with_tasks + "/tasks";
  auto page_of = [pages](test::ClaudeHost& x) { return x.call("GET", pages).body; };
  std::vector<Change> changes = {
      {"add a profile", "POST", [] { return std::string("/api/models/profiles"); },
       Json{{"label", "Full"}, {"baseUrl", "https://full.example/v1"}, {"model", "m-2"}, {"key", "sk-full"}},
       [](test::ClaudeHost& x) { return has_named(x.call("GET", "/api/models").body["profiles"], "label", "Full"); }},
      {"Claude Code settings", "PUT", [] { return std::string("/api/models/settings"); },
       Json{{"claudeEnv", {{"FULL_DISK", "1"}}}},
       [](test::ClaudeHost& x) { return x.call("GET", "/api/models").body["claudeEnv"].contains("FULL_DISK"); }},
      {"add a machine", "POST", [] { return std::string("/api/vq/machines"); },
       Json{{"name", "full"}, {"target", "me@full.example"}},
       [](test::ClaudeHost& x) { return has_named(x.call("GET", "/api/vq/machines").body["machines"], "name", "full"); }},
      {"rename the session", "PATCH", [&] { return sessions; }, Json{{"title", "Renamed when full"}},
       [&](test::ClaudeHost& x) { return x.call("GET", sessions).body["session"]["title"] == "Renamed when full"; }},
      {"notification settings", "POST", [] { return std::string("/api/vq/needs/prefs"); }, Json{{"away", false}},
       [](test::ClaudeHost& x) { return x.call("GET", "/api/vq/needs/prefs").body["prefs"]["away"] == false; }},
      {"browser settings", "PUT", [] { return std::string("/api/browser"); }, Json{{"window", "headed"}},
       [](test::ClaudeHost& x) { return x.call("GET", "/api/browser").body["settings"]["window"] == "headed"; }},
      {"connectors' settings", "PUT", [] { return std::string("/api/connectors/settings"); },
       Json{{"ostrinadbPort", 4567}},
       [&](test::ClaudeHost&) {
         return test::read_text(disk.inside(h.data / "connectors/settings.json")).find("4567") != std::string::npos;
       }},
      {"a secret", "POST", [] { return std::string("/api/secrets"); },
       Json{{"name", "FULL_SECRET"}, {"value", "v-1"}, {"domains", "full.example"}},
       [](test::ClaudeHost& x) { return has_named(x.call("GET", "/api/secrets").body["secrets"], "name", "FULL_SECRET"); }},
      {"rename a page", "PATCH", [&] { return pages; }, Json{{"title", "Page renamed when full"}},
       [&](test::ClaudeHost& x) { return page_of(x)["page"]["title"] == "Page renamed when full"; }},
      {"a page seen", "POST", [&] { return pages + "/seen"; }, Json::object(),
       [&](test::ClaudeHost& x) { return page_of(x)["page"]["seen"] == true; }},
      {"a comment", "POST", [&] { return pages + "/comments"; }, Json{{"body", "Comment when full"}},
       [&](test::ClaudeHost& x) { return has_named(page_of(x)["comments"], "body", "Comment when full"); }},
      {"a comment's new text", "PATCH", [&] { return pages + "/comments/" + to_edit; },
       Json{{"body", "Edited when full"}},
       [&](test::ClaudeHost& x) { return has_named(page_of(x)["comments"], "body", "Edited when full"); }},
      {"a comment removed", "DELETE", [&] { return pages + "/comments/" + to_remove; }, Json::object(),
       [&](test::ClaudeHost& x) { return !has_named(page_of(x)["comments"], "id", to_remove); }},
      {"a failed task seen", "POST", [&] { return tasks + "/t-failed/seen"; }, Json::object(),
       [&](test::ClaudeHost& x) { return x.call("GET", tasks).body["tasks"][0]["seen"] == true; }},
      {"the lost tasks' notice dismissed", "POST", [&] { return tasks + "/notice"; }, Json::object(),
       [&](test::ClaudeHost& x) { return x.call("GET", tasks).body["lost"]["dismissed"] == true; }},
      {"a message", "POST", [&] { return sessions + "/messages"; },
       Json{{"text", "Third message"}, {"device", "laptop-1"}},
       [&](test::ClaudeHost& x) { return history_text(x, id).find("Third message") != std::string::npos; }},
      {"a new session", "POST", [] { return std::string("/api/vq/sessions"); },
       Json{{"folder", h.work.string()}, {"text", "Brand new when full"}, {"device", "laptop-1"}},
       // A session whose record was kept but whose run could not start
       // is listed as failed, with the reason: not a session done.
       [](test::ClaudeHost& x) {
         const Json list = x.call("GET", "/api/vq/sessions").body["sessions"];
         for (const Json& s : list)
           if (s.dump().find("Brand new when full") != std::string::npos) return s.value("status", "") != "failed";
         return false;
       }},
      // Another provider's profile: the conversation is carried there, and
      // the profile becomes the space's default. Done only when both are kept.
      {"the session's model", "POST", [&] { return sessions + "/agent"; },
       Json{{"agent", {{"profile", profile.body["id"]}}}, {"device", "laptop-1"}},
       [&](test::ClaudeHost& x) {
         const auto models = parse_lenient(test::read_text(disk.inside(h.data / "models.json")));
         const bool the_default = models && models->is_object() &&
                                  models->value("spaceDefaults", Json::object()).value("personal", Json::object())
                                          .value("profile", Json()) == profile.body["id"];
         return the_default && x.call("GET", sessions).body["session"]["choice"]["profile"] == profile.body["id"];
       }},
  };
  for (Change& c : changes) {
    auto a = h.call_json(c.method, c.target(), c.body);
    c.status = a.status;
    c.answer = a.body;
    // A disk that refuses is the host's failure, never the person's input,
    // and the answer says what was not kept.
    EXPECT_TRUE(done(a.status) || a.status == 500) << c.name << ": " << a.status << " " << a.body;
    if (a.status == 500) {
      // One code for every store; a session's start may also meet its run's
      // own MCP file that could not be written.
      const Json& code = a.body["error"];
      const bool starts_a_run = c.name.starts_with("a new session");
      EXPECT_TRUE(code == "not_saved" || (starts_a_run && code == "write_failed")) << c.name << ": " << a.body;
      EXPECT_FALSE(a.body.value("message", "").empty()) << c.name;
    }
  }
  // The files the disk could not take are refused for certain.
  for (const char* name : {"add a profile", "Claude Code settings", "browser settings", "connectors' settings"}) {
    for (const Change& c : changes) {
      if (c.name == name) {
        EXPECT_EQ(c.status, 500) << name << ": " << c.answer;
      }
    }
  }
  // A message refused went nowhere near claude.
  for (const Change& c : changes) {
    if (c.name == "a message" && !done(c.status)) {
      EXPECT_FALSE(h.api_got("Third message"));
    }
  }
  // A rename that is kept answers with the new title.
  if (done(changes[3].status)) {
    EXPECT_NE(changes[3].answer.dump().find("Renamed when full"), std::string::npos);
  }

  // Space comes back: the turn under way has its reply in the history.
  disk.free_space();
  EXPECT_TRUE(test::poll_until([&] { return history_text(h, id).find("Half way done.") != std::string::npos; }, 60s))
      << before_full << "\n" << h.host->err();

  // What the host shows before it stops is what it kept.
  for (Change& c : changes) EXPECT_EQ(c.kept(h), done(c.status)) << "before the restart: " << c.name;

  h.host->signal(SIGTERM);
  ASSERT_TRUE(h.host->wait_exit(60s).has_value());
  h.start();
  for (Change& c : changes) EXPECT_EQ(c.kept(h), done(c.status)) << c.name << ": " << c.status << " " << c.answer;
  // Nothing stored before is gone.
  EXPECT_TRUE(has_named(h.call("GET", "/api/models").body["profiles"], "label", "Before"));
  EXPECT_TRUE(has_named(h.call("GET", "/api/vq/machines").body["machines"], "name", "before"));
  EXPECT_TRUE(has_named(page_of(h)["comments"], "id", to_edit));
  EXPECT_EQ(h.call("GET", tasks).body["tasks"].size(), 1u);
  const std::string history = history_text(h, id);
  for (const char* said : {"First message", "One.", "Second message", "Half way done."})
    EXPECT_NE(history.find(said), std::string::npos) << said << " in " << history;
}

// A connection added and a remote-access change while the disk refuses
// them answer 500 "made, but ... unless a later save succeeds": the stop
// tries each save still owed once more. With space back by then (a tmpfs
// that filled), both are there after the next start; with the disk still
// refusing them (the slow-disk stand-in), the stop's log says what it
// could not keep, and they are not there.
TEST(FullDisk, SavesStillOwedAreTriedAgainAtTheStop) {
  const Json connection{{"service", "mcp"},
                        {"name", "srv"},
                        {"url", "https://mcp.example.com/mcp"},
                        {"headers", {{"Authorization", "Bearer {{secret:TOKEN}}"}}}};
  // Both changes, each refused by the disk: a 500 that says a later save
  // may keep it.
  auto change_both = [&connection](test::VqHost& h) {
    ASSERT_EQ(h.ready_call("GET", "/api/relay").status, 200);
    ASSERT_EQ(h.ready_call("GET", "/api/connections").status, 200);
    auto relay = h.call_json("PUT", "/api/relay", Json{{"enabled", false}});
    auto added = h.call_json("POST", "/api/connections/personal/add", connection);
    for (const test::VqAnswer& a : {relay, added}) {
      EXPECT_EQ(a.status, 500) << a.body;
      EXPECT_NE(a.body.value("message", "").find("unless a later save succeeds"), std::string::npos) << a.body;
    }
  };
  // After the stop: what its log said it lost; then, started again, what
  // is there (remote access off, the connection).
  auto stop_and_look = [](test::VqHost& h, std::map<std::string, std::string> env) {
    h.host->signal(SIGTERM);
    EXPECT_TRUE(h.host->wait_exit(60s).has_value());
    std::vector<std::string> lost;
    for (const char* what : {"Your connections", "The remote access settings"})
      if (h.host->err().find(std::string(what) + " could not be saved as Pelorcast stopped") != std::string::npos)
        lost.emplace_back(what);
    h.start(std::move(env));
    const bool off = h.call("GET", "/api/relay").body.value("enabled", true) == false;
    const bool added = has_named(h.call("GET", "/api/connections").body["connections"], "name", "srv");
    return std::tuple(lost, off, added);
  };
  {
    SCOPED_TRACE("the disk still refuses them at the stop");
    test::VqHost h;
    test::TempDir lists;
    const fs::path refused = lists / "refused";
    test::write_text(refused, "");
    const std::map<std::string, std::string> env{
        {"LD_PRELOAD", AX_SLOW_DISK_LIB}, {"SLOW_DISK_MS", "0"}, {"DISK_REFUSE", refused.string()}};
    h.start(env);
    test::write_text(refused, "vault.json\nremote.json\n");
    change_both(h);
    auto [lost, off, added] = stop_and_look(h, {});
    EXPECT_EQ(lost, (std::vector<std::string>{"Your connections", "The remote access settings"})) << h.host->err();
    EXPECT_FALSE(off);
    EXPECT_FALSE(added);
  }
  {
    SCOPED_TRACE("space back before the stop");
    test::VqHost h;
    test::TempDir programs;
    test::SmallDisk disk(h.data, "24m");
    if (!disk.ready()) GTEST_SKIP() << "no mount namespace for a small file system here";
    test::ScopedEnv on_disk("AX_HOST_BIN", disk.host_program(programs.path()).string());
    h.start();
    disk.fill();
    change_both(h);
    disk.free_space();
    auto [lost, off, added] = stop_and_look(h, {});
    EXPECT_TRUE(lost.empty()) << h.host->err();
    EXPECT_TRUE(off) << h.host->err();
    EXPECT_TRUE(added) << h.host->err();
  }
}

// Files sent while the disk has room for small writes only: a message
// whose file the store cannot take, and a new session with one, are
// refused whole with the sentence (never sent, or kept, without the file);
// after space comes back and a restart, what the answers said is there.
TEST(FullDisk, AFileTheStoreCannotTakeRefusesItsMessageOrSession) {
  if (!fs::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
  test::ClaudeHost h(Json{{"turns", Json::array({Json{{"text", {"One."}}}, Json{{"text", {"Two."}}}})},
                          {"plain", Json::array({Json{{"reply", "A title"}}})}});
  test::TempDir programs;
  test::SmallDisk disk(h.data, "48m");
  if (!disk.ready()) GTEST_SKIP() << "no mount namespace for a small file system here";
  test::ScopedEnv on_disk("AX_HOST_BIN", disk.host_program(programs.path()).string());
  h.start();
  const std::string id = first_session(h);
  ASSERT_FALSE(id.empty());

  disk.fill(512 << 10);
  // Larger than the room left; its message and the session are small.
  const std::string big(3 << 20, 'f');
  auto file = [&](const std::string& name) {
    return Json{{"name", name}, {"type", "application/octet-stream"}, {"data", base64_encode(as_bytes(big))}};
  };
  const std::string sessions = "/api/vq/sessions/" + id;
  auto message = h.call_json("POST", sessions + "/messages",
                             Json{{"text", "Here is the file"}, {"device", "laptop-1"}, {"attachments", Json::array({file("big.bin")})}});
  auto fresh = h.call_json("POST", "/api/vq/sessions",
                           Json{{"folder", h.work.string()}, {"text", "A session with a file"}, {"device", "laptop-1"},
                                {"attachments", Json::array({file("other.bin")})}});
  for (const auto* a : {&message, &fresh}) {
    EXPECT_TRUE(done(a->status) || a->status == 500) << a->status << " " << a->body;
    if (a->status == 500) {
      EXPECT_EQ(a->body["error"], "not_saved") << a->body;
      EXPECT_FALSE(a->body.value("message", "").empty());
    }
  }
  // A message refused went nowhere near claude.
  if (!done(message.status)) {
    EXPECT_FALSE(h.api_got("Here is the file"));
  }

  disk.free_space();
  // Each answer is what is kept: the message with its file, the session with
  // its file, or neither.
  auto kept = [&](test::ClaudeHost& x) {
    const bool file_here = has_named(x.call("GET", sessions + "/attachments").body["attachments"], "name", "big.bin");
    EXPECT_EQ(file_here, done(message.status)) << "the message's file";
    EXPECT_EQ(history_text(x, id).find("Here is the file") != std::string::npos, done(message.status)) << "the message";
    bool listed = false, with_file = false;
    const Json list = x.call("GET", "/api/vq/sessions").body["sessions"];
    for (const Json& s : list) {
      if (s.value("preview", "").find("A session with a file") == std::string::npos &&
          s.value("title", "").find("session with a file") == std::string::npos)
        continue;
      listed = true;
      const std::string at = "/api/vq/sessions/" + s.value("id", "") + "/attachments";
      with_file = has_named(x.call("GET", at).body["attachments"], "name", "other.bin");
    }
    EXPECT_EQ(listed, done(fresh.status)) << "the new session";
    EXPECT_EQ(with_file, done(fresh.status)) << "the new session's file";
  };
  kept(h);
  h.host->signal(SIGTERM);
  ASSERT_TRUE(h.host->wait_exit(60s).has_value());
  h.start();
  kept(h);
}

// What another computer of the person put into the sync log, pulled while
// the disk has room for small writes only: the attachment does not go in
// while the session, its entries and the pull's cursor may.
// The pass says what it could not store, its cursor stays before it, and
// the next pass once space is back stores it: nothing is skipped for good.
TEST(FullDisk, RecordsFromOtherComputersThatCouldNotBeStoredAreTakenAgain) {
  test::FakeRelay relay;
  test::VqHost a, b;
  const std::map<std::string, std::string> env{{"PELORCAST_RELAY", relay.url()}};
  for (test::VqHost* h : {&a, &b}) {
    fs::create_directories(h->data);
    h->sign_in("u-1");
  }
  std::string id;
  const std::string bytes(3 << 20, 'q');
  const std::string sha = sha256_hex(bytes);
  {
    auto store = a.store();
    id = create_session_record(*store, Json{{"title", "From A"}}).id;
    std::vector<Json> events;
    for (int i = 0; i < 40; ++i) events.push_back(Json{{"uuid", "e-" + std::to_string(i)}, {"kind", "note"}});
    append_session_entry(*store, id, events, true);
    insert_session_blob(*store, id, sha, "big.bin", "application/octet-stream", bytes.size(), 7, as_bytes(bytes), true);
  }
  a.start(env);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(a.call("POST", "/api/vq/sync/now", "{}").body["error"], nullptr);
  auto key = a.call("GET", "/api/vq/sync/key");
  ASSERT_TRUE(key.body["key"].is_string()) << key.body;
  test::write_text(b.data / "sessions-key.json", dump_compact(Json{{"sessions-key", key.body["key"]}}));

  // B's rounds list nothing until its disk is full.
  relay.set_modes(Json::array({Json{{"method", "GET"}, {"path", "^/v1/log$"}, {"status", 503}}}));
  test::TempDir programs;
  test::SmallDisk disk(b.data, "24m");
  if (!disk.ready()) GTEST_SKIP() << "no mount namespace for a small file system here";
  test::ScopedEnv on_disk("AX_HOST_BIN", disk.host_program(programs.path()).string());
  b.start(env);
  disk.fill(512 << 10);
  relay.set_modes(Json::array());
  auto full = b.call("POST", "/api/vq/sync/now", "{}");
  ASSERT_EQ(full.status, 200);
  EXPECT_NE(full.body.value("error", Json("")).dump().find("could not be stored here"), std::string::npos)
      << full.body;

  disk.free_space();
  auto again = b.call("POST", "/api/vq/sync/now", "{}");
  EXPECT_EQ(again.body["error"], nullptr) << again.body;
  auto everything_is_there = [&](test::VqHost& h) {
    auto session = h.call("GET", "/api/vq/sessions/" + id);
    EXPECT_EQ(session.status, 200) << session.body;
    EXPECT_EQ(session.body["session"]["title"], "From A");
    EXPECT_EQ(session.body["entries"].size(), 40u);
    EXPECT_NE(h.call("GET", "/api/vq/sessions/" + id + "/attachments").body.dump().find(sha.substr(0, 16)),
              std::string::npos);
  };
  everything_is_there(b);
  b.host->signal(SIGTERM);
  ASSERT_TRUE(b.host->wait_exit(60s).has_value());
  b.start(env);
  everything_is_there(b);
}

// A state file that does not read is never written over: named in the
// log at the start and in the status the person sees, and kept aside
// under its own name before the next change is saved.
TEST(FullDisk, ADamagedStateFileIsKeptAsideBeforeAChangeReplacesIt) {
  struct Case {
    std::string file;
    std::string text;
    std::string method, target;
    Json body;
    std::string status_target;  // where the person reads about it
  };
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  const std::vector<Case> cases = {
      {"models.json", R"({"profiles":[{"id":"mine","label":"Mine","baseUrl":"https://x.example"},]})", "POST",
       "/api/models/profiles", Json{{"label", "Next"}, {"baseUrl", "https://next.example/v1"}, {"model", "m"}},
       "/api/models"},
      {"models.json", deep, "PUT", "/api/models/settings", Json{{"claudeEnv", {{"A_B", "1"}}}}, "/api/models"},
      {"browser.json", R"({"enabled": true, "window": "headed",})", "PUT", "/api/browser", Json{{"window", "headless"}},
       "/api/browser"},
      {"connectors/settings.json", R"({"ostrinadbPort": 4000,)", "PUT", "/api/connectors/settings",
       Json{{"ostrinadbPort", 4001}}, "/api/connectors?space=personal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " " + c.target);
    test::RunningHost h(test::RunningHost::Later{});
    test::put_text(h.data / c.file, c.text);
    ASSERT_TRUE(h.start_host()) << h.host->err();
    EXPECT_TRUE(test::poll_until([&] {
      return h.host->err().find(fs::path(c.file).filename().string() + " could not be read") != std::string::npos;
    })) << h.host->err();
    auto status = h.call("GET", c.status_target);
    EXPECT_NE(status.body.dump().find("could not be read"), std::string::npos) << status.body;
    auto changed = h.call_json(c.method, c.target, c.body);
    EXPECT_TRUE(done(changed.status)) << changed.body;
    const fs::path folder = (h.data / c.file).parent_path();
    const std::string stem = fs::path(c.file).stem().string();
    std::optional<fs::path> aside;
    for (const auto& e : fs::directory_iterator(folder))
      if (e.path().filename().string().starts_with(stem + ".unreadable-")) aside = e.path();
    ASSERT_TRUE(aside) << h.host->err();
    EXPECT_EQ(test::read_text(*aside), c.text);
    EXPECT_NE(test::read_text(h.data / c.file), c.text);
    EXPECT_TRUE(test::poll_until([&] {
      return h.host->err().find("kept as " + aside->filename().string()) != std::string::npos;
    })) << h.host->err();
  }
}

// A transcript imported while the Claude folder's disk is full is the
// host's failure: 500 "not_saved" with the sentence, no transcript left
// behind; once space is back the same import is kept.
TEST(FullDisk, AnImportOnAFullDiskAnswersNotSaved) {
  test::RunningHost h(test::RunningHost::Later{});
  const fs::path claude = h.dir / "claude", work = h.dir / "work";
  fs::create_directories(claude);
  fs::create_directories(work);
  test::TempDir programs;
  test::SmallDisk disk(claude, "4m");
  if (!disk.ready()) GTEST_SKIP() << "no mount namespace for a small file system here";
  test::ScopedEnv on_disk("AX_HOST_BIN", disk.host_program(programs.path()).string());
  ASSERT_TRUE(h.start_host()) << h.host->err();
  const Json transcript{{"cwd", work.string()},
                    {"jsonl", R"({"type":"user","message":{"role":"user","content":")" + std::string(64 << 10, 'x') +
                                  "\"}}\n"}};
  // The transcripts on the disk, by their names.
  auto transcripts = [&] {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(disk.inside(claude / "projects"), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->path().extension() == ".jsonl") out.push_back(it->path().filename().string());
    return out;
  };
  disk.fill();
  auto full = h.call_json("POST", "/api/sessions/import", transcript);
  EXPECT_EQ(full.status, 500) << full.body;
  EXPECT_EQ(full.body.value("error", ""), "not_saved") << full.body;
  const std::string message = full.body.value("message", "");
  EXPECT_TRUE(message.starts_with("The imported session could not be saved: ")) << full.body;
  EXPECT_NE(message.find("No space left on device"), std::string::npos) << full.body;
  EXPECT_EQ(transcripts(), std::vector<std::string>{});

  disk.free_space();
  auto kept = h.call_json("POST", "/api/sessions/import", transcript);
  ASSERT_EQ(kept.status, 201) << kept.body;
  EXPECT_EQ(transcripts(), std::vector<std::string>{kept.body.value("session", "") + ".jsonl"});
}

// A host.json that cannot be written (a folder in its place) ends the
// start with the write's sentence: no host runs with a token nothing else
// can read.
TEST(FullDisk, AnAccessTokenThatCannotBeKeptEndsTheStart) {
  test::TempDir dir;
  fs::create_directories(dir / "data/host.json/in-the-way");
  test::HostProcess host({{"PORT", "0"},
                          {"PELORCAST_NO_BROWSER", "1"},
                          {"PELORCAST_DATA_DIR", (dir / "data").string()},
                          {"CLAUDE_CONFIG_DIR", (dir / "claude").string()},
                          {"HOME", dir.path().string()}});
  auto code = host.wait_exit(60s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 1);
  EXPECT_NE(host.err().find("The host's access token could not be kept: Could not write"), std::string::npos)
      << host.err();
  EXPECT_TRUE(fs::is_directory(dir / "data/host.json/in-the-way"));
}

}  // namespace
}  // namespace ax
