// Sessions of this computer started and driven through the built host's
// /api/vq routes: the host reaches its own session API over loopback,
// which runs the real `claude` against the stand-in Messages API.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "common/time_text.hpp"
#include "store/machine_rows.hpp"
#include "store/session_blobs.hpp"
#include "store/session_rows.hpp"
#include "store/session_entries.hpp"
#include "support/fake_messages_api.hpp"
#include "support/screen_socket.hpp"
#include "support/test_models.hpp"
#include "vq/claude_host.hpp"
#include "vq/tunnel_up.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ClaudeHost;
using test::poll_until;
using test::wait_for;

Json script() {
  return Json{{"turns", Json::array({Json{{"text", {"Done."}}}})},
              {"plain", Json::array({Json{{"when", "login"}, {"reply", "Login page work"}}})}};
}

// The start-up's warm-ups run before anybody asks: the claude program is
// found and the login shell asked for its PATH once, and the first turn
// finds both done (the search's time stays, the shell is not asked again).
TEST(SessionStartOnTheHost, TheFirstTurnFindsTheStartUpsWarmUpsDone) {
  if (!fs::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
  ClaudeHost h(script());
  const fs::path shell = h.dir / "login-shell", asked = h.dir / "shell-asked";
  test::write_text(shell, "#!/bin/sh\necho \"$*\" >> '" + asked.string() +
                              "'\nprintf '__VQ_PATH__%s__VQ_END__' \"$PATH\"\n");
  fs::permissions(shell, fs::perms::owner_all);
  h.sign_in("u-1");
  h.start({{"SHELL", shell.string()}});
  auto shell_runs = [&] {
    std::error_code ec;
    if (!fs::exists(asked, ec)) return 0;
    const std::string text = test::read_text(asked);
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  };
  ASSERT_TRUE(poll_until([&] { return shell_runs() == 1; }, 30s)) << h.host->err();
  const std::int64_t before = now_ms();
  ASSERT_TRUE(poll_until([&] { return h.call("GET", "/api/doctor").body["checkedAt"].get<std::int64_t>() > 0; }, 30s));
  const Json doctor = h.call("GET", "/api/doctor").body;
  EXPECT_EQ(doctor["found"], true) << doctor;
  EXPECT_EQ(doctor["how"], "setting") << doctor;
  const std::int64_t checked = doctor["checkedAt"].get<std::int64_t>();
  EXPECT_LE(checked, before) << "the search ran at start-up, not at the first ask";

  auto [id, host_id] = h.start_session("Fix the login page", "laptop-1");
  ASSERT_FALSE(host_id.empty()) << h.host->err();
  EXPECT_EQ(h.call("GET", "/api/doctor").body["checkedAt"], checked);
  EXPECT_EQ(shell_runs(), 1);
}

TEST(SessionStartOnTheHost, ANewSessionOnThisComputerRunsTheRealClaude) {
  if (!fs::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
  ClaudeHost h(script());
  h.sign_in("u-1");
  h.start();
  const std::string this_machine = h.call("GET", "/api/vq/machines").body.value("thisMachine", "");
  ASSERT_TRUE(this_machine.starts_with("dev-")) << this_machine;

  const std::string text = "Add  the  login  page\nwith a form for the name";
  auto made = h.call("POST", "/api/vq/sessions",
                     dump_compact(Json{{"folder", " " + h.work.string() + " "}, {"text", text}, {"device", "laptop-1234"}}));
  ASSERT_EQ(made.status, 201) << made.body << h.host->err();
  const std::string id = made.body["session"].value("id", "");
  EXPECT_EQ(made.body["session"]["title"], "Add the login page");
  EXPECT_FALSE(made.body["session"].contains("owner"));
  auto s = h.row(id);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->machine_id, this_machine);
  EXPECT_EQ(s->folder, h.work.string());
  EXPECT_EQ(s->choice.profile, "local");
  EXPECT_EQ(s->identity, "url:" + h.api->url());
  EXPECT_EQ(s->preview, text);
  EXPECT_EQ(s->owner, "u-1");
  EXPECT_EQ(s->status, "running");
  ASSERT_TRUE(s->claude_session_id);
  EXPECT_EQ(s->claude_session_id->size(), 36u);
  EXPECT_TRUE(poll_until([&] { return h.api_got("Add  the  login  page"); }, 120s));
  // The fast model's title replaces the automatic one.
  EXPECT_TRUE(poll_until([&] { return h.row(id)->title == "Login page work"; }, 120s)) << h.row(id)->title;
  // A screen follows the session and its run's editor is known here: the
  // run is followed over loopback, and the list says nothing of reaching
  // another machine's host.
  test::ScreenSocket screen(h.host->port(), h.token, "/ws/vq/sessions/" + id);
  Json item;
  ASSERT_TRUE(poll_until([&] {
    const auto list = h.call("GET", "/api/vq/sessions");
    for (const Json& listed : list.body["sessions"])
      if (listed["id"] == id) item = listed;
    return item["driver"].is_object();
  }, 120s)) << dump_compact(item);
  EXPECT_EQ(item["driver"]["device"], "laptop-1234");
  EXPECT_EQ(item["live"], nullptr) << dump_compact(item);

  // The refusals of this host.
  struct Case {
    Json body;
    int status;
    const char* error;
  } cases[] = {
      {Json{{"folder", "   "}, {"text", "Go"}}, 400, "bad_cwd"},
      {Json{{"folder", h.work.string()}}, 400, "no_prompt"},
      {Json{{"folder", h.work.string()}, {"text", "Go"}, {"machineId", "ssh-nothing"}}, 404, "no_machine"},
      {Json{{"folder", h.work.string()}, {"text", "Go"}, {"agent", {{"profile", "nope"}}}}, 400, "unknown_profile"},
  };
  for (const auto& c : cases) {
    auto a = h.call("POST", "/api/vq/sessions", dump_compact(c.body));
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body["error"], c.error) << a.body;
  }
}

// A new session whose model the disk does not take as its space's default
// (models.json refused): the session is kept and started, and the answer
// says what was not kept, with the session; models.json is as it was.
TEST(SessionStartOnTheHost, ANewSessionWhoseDefaultIsNotKeptSaysSo) {
  if (!fs::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
  ClaudeHost h(script());
  const fs::path refused = h.dir / "refused-names";
  test::write_text(refused, "");
  h.start({{"LD_PRELOAD", AX_SLOW_DISK_LIB}, {"SLOW_DISK_MS", "0"}, {"DISK_REFUSE", refused.string()}});
  const fs::path models = h.data / "models.json";
  const std::string before = test::read_text(models);
  test::write_text(refused, "models.json\n");
  auto made = h.call("POST", "/api/vq/sessions",
                     dump_compact(Json{{"folder", h.work.string()}, {"text", "Fix the login page"}, {"device", "laptop-1"}}));
  test::write_text(refused, "");
  EXPECT_EQ(made.status, 500) << made.body;
  EXPECT_EQ(made.body.value("error", ""), "not_saved") << made.body;
  EXPECT_TRUE(made.body.value("message", "").starts_with(
      "The session is started, but its model as the space's default could not be saved: Could not write " +
      models.string()))
      << made.body;
  const std::string id = made.body["session"].value("id", "");
  ASSERT_FALSE(id.empty()) << made.body;
  auto s = h.row(id);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->claude_session_id.has_value());
  EXPECT_TRUE(poll_until([&] { return h.api_got("Fix the login page"); }, 120s));
  EXPECT_EQ(test::read_text(models), before);
}

// A new session on a team's first Claude account while the accounts file
// does not take the team's entry: refused with what was not kept, and the
// refusal keeps nothing (no session record, no new default of the space,
// the accounts file as it was).
TEST(SessionStartOnTheHost, ARefusedStartOnATeamsFirstAccountKeepsNothing) {
  test::ClaudeHost h(script());
  const fs::path refused = h.dir / "refused-names";
  test::write_text(refused, "");
  h.sign_in("u-1", Json::array({Json{{"id", "t1"}, {"name", "Acme"}, {"slug", "acme"}}}));
  h.start({{"LD_PRELOAD", AX_SLOW_DISK_LIB}, {"SLOW_DISK_MS", "0"}, {"DISK_REFUSE", refused.string()}});
  const fs::path models = h.data / "models.json", accounts = h.dir / ".ambrodyn" / "claude-accounts.json";
  const std::string models_before = test::read_text(models);
  test::write_text(refused, "claude-accounts.json\n");
  auto made = h.call_json("POST", "/api/vq/sessions",
                          Json{{"folder", h.work.string()},
                               {"text", "Fix the login page"},
                               {"device", "laptop-1"},
                               {"space", {{"id", "t1"}, {"name", "Acme"}, {"slug", "acme"}}}});
  EXPECT_EQ(made.status, 500) << made.body;
  EXPECT_EQ(made.body.value("error", ""), "not_saved") << made.body;
  EXPECT_TRUE(made.body.value("message", "").starts_with("The team's account entry could not be saved: Could not write " +
                                                         accounts.string()))
      << made.body;
  EXPECT_FALSE(made.body.contains("session")) << made.body;
  EXPECT_TRUE(list_session_records(*h.store()).empty());
  EXPECT_EQ(h.call("GET", "/api/vq/sessions").body["sessions"], Json::array());
  EXPECT_EQ(test::read_text(models), models_before);
  EXPECT_FALSE(fs::exists(accounts));
}

TEST(SessionStartOnTheHost, AFormerTeamIsRefusedAfterTheMachineCheck) {
  test::VqHost h;
  fs::create_directories(h.data);
  h.sign_in("u-1", Json::array({Json{{"id", "t-now"}, {"name", "Now"}, {"slug", "now"}}}));
  h.start();
  Json body{{"folder", "/tmp"}, {"text", "Go"}, {"space", {{"id", "t-old"}, {"name", "Old Crew"}}}};
  auto a = h.call("POST", "/api/vq/sessions", dump_compact(body));
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body, (Json{{"error", "former_team"},
                          {"message", "You're no longer in Old Crew: start the session in a space of yours."}}));
  // The machine is looked at first.
  body["machineId"] = "ssh-nothing";
  EXPECT_EQ(h.call("POST", "/api/vq/sessions", dump_compact(body)).body["error"], "no_machine");
}

TEST(SessionStartOnTheHost, AMessageToASessionOfARemovedMachineIsAnsweredAsGone) {
  test::VqHost h;
  fs::create_directories(h.data);
  std::string resumed, fresh;
  {
    auto store = h.store();
    put_machine_row(*store, test::box_machine("ssh-box"), true);  // removed
    resumed = create_session_record(*store, Json{{"machineId", "ssh-box"}, {"folder", "/srv"},
                                                 {"claudeSessionId", "0b5e7a9c-0000-4000-8000-0000000000aa"}})
                  .id;
    fresh = create_session_record(*store, Json{{"machineId", "ssh-box"}, {"folder", "/srv"}}).id;
  }
  h.start();
  for (const std::string& id : {resumed, fresh}) {
    auto a = h.ready_call("POST", "/api/vq/sessions/" + id + "/messages", Json{{"text", "Go on"}});
    EXPECT_EQ(a.status, 410) << a.body;
    EXPECT_EQ(a.body, (Json{{"error", "machine_removed"},
                            {"message", "Box was removed from Pelorcast, so this session can't run there any more. "
                                        "Start a new session on another machine."}}));
    EXPECT_EQ(get_session(*h.store(), id)->status, "idle");
  }
}

TEST(SessionStartOnTheHost, MessagesTakeTheSessionOverWhenItsRunEnded) {
  if (!fs::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
  ClaudeHost h(script());
  h.start();
  auto [id, host_id] = h.start_session("First words", "laptop-1234");
  ASSERT_FALSE(host_id.empty());

  // Released on the host: the next message takes it over with its history.
  auto released = h.host_call("POST", "/api/sessions/" + host_id + "/release", Json{{"device", "laptop-1234"}});
  ASSERT_EQ(released["status"], 200) << released;
  {
    auto store = h.store();
    patch_session_record(*store, id, Json{{"archivedAt", now_ms()}, {"archivedBy", "person"}});
  }
  auto second = h.call("POST", "/api/vq/sessions/" + id + "/messages",
                       dump_compact(Json{{"text", " Second words "}, {"device", "laptop-1234"}}));
  EXPECT_EQ(second.status, 200) << second.body << h.host->err();
  EXPECT_EQ(second.body["session"]["id"], id);
  ASSERT_TRUE(poll_until([&] { return h.api_got("Second words"); }, 120s));
  // Resumed: the conversation went on with its first message.
  EXPECT_NE(h.api_request_with("Second words").dump().find("First words"), std::string::npos);
  auto s = h.row(id);
  EXPECT_EQ(s->claude_session_id, host_id);
  EXPECT_FALSE(s->archived_at);
  EXPECT_FALSE(s->archived_by);
  // Running when the message went (or, on a busy machine, already idle
  // again when the answer read the record: the turn's reply can land
  // first); idle once the host's run reported its result through the
  // session's link.
  const std::string answered = second.body["session"].value("status", "");
  EXPECT_TRUE(answered == "running" || answered == "idle") << second.body;
  EXPECT_TRUE(poll_until([&] { return h.row(id)->status == "idle"; }, 120s)) << h.row(id)->status;

  // Spaces only: refused; two attachments: sent with attachTo, kept with
  // one time and listed.
  auto blank = h.call("POST", "/api/vq/sessions/" + id + "/messages", R"({"text":"   "})");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.body, (Json{{"error", "empty"}}));
  ASSERT_TRUE(h.wait_run_state(host_id, "idle"));
  Json file{{"name", "notes.txt"}, {"type", "text/plain"}, {"data", "aGVsbG8="}};
  Json other{{"name", "b.txt"}, {"type", "text/plain"}, {"data", "Ynll"}};
  auto with_file = h.call("POST", "/api/vq/sessions/" + id + "/messages",
                          dump_compact(Json{{"text", "   "}, {"attachments", {file, other}}, {"device", "laptop-1234"}}));
  EXPECT_EQ(with_file.status, 200) << with_file.body;
  EXPECT_EQ(list_session_blobs(*h.store(), id).size(), 2u);
  EXPECT_TRUE(fs::is_directory(h.data / "attachments" / id));
  EXPECT_TRUE(poll_until([&] { return h.api_got("notes.txt"); }, 120s));
  auto listed = h.call("GET", "/api/vq/sessions/" + id + "/attachments");
  ASSERT_EQ(listed.status, 200) << listed.body;
  const Json& files = listed.body["attachments"];
  ASSERT_EQ(files.size(), 2u) << listed.body;
  EXPECT_EQ(files[0]["at"], files[1]["at"]);
  // By time, then by sha: SHA-256 of "hello" (notes.txt) sorts before
  // that of "bye" (b.txt), though b.txt came second.
  EXPECT_EQ(files[0], (Json{{"sha", "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"},
                            {"name", "notes.txt"}, {"type", "text/plain"}, {"size", 5}, {"at", files[0]["at"]}}));
  EXPECT_EQ(files[1]["name"], "b.txt");
  EXPECT_EQ(files[1]["sha"], "b49f425a7e1f9cff3856329ada223f2f9d368f15a00cf48df16ca95986137fe8");
  EXPECT_EQ(h.call("GET", "/api/vq/sessions/00000000-0000-4000-8000-00000000000a/attachments").body,
            (Json{{"error", "not_found"}}));
}

// Only a message that waits for a turn takes a queue number: the session's
// first turn and a message handed at once to its idle run take none, so
// the one sent while that turn works is the first queued since the start.
TEST(SessionStartOnTheHost, TheFirstMessageQueuedSinceTheStartIsNumberOne) {
  if (!fs::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
  ClaudeHost h(Json{{"turns", Json::parse(R"([{"text":["Done."]},{"text":["Work"],"hold":true}])")}});
  h.start();
  auto [id, host_id] = h.start_session("First words", "laptop-1234");
  ASSERT_FALSE(host_id.empty());
  const std::string path = "/api/sessions/" + host_id + "/messages";
  auto handed = h.host_call("POST", path, Json{{"text", "Handed at once"}, {"device", "laptop-1234"}});
  ASSERT_EQ(handed["status"], 200) << handed;
  EXPECT_FALSE(handed["body"].contains("item")) << handed;
  ASSERT_TRUE(poll_until([&] { return h.api_got("Handed at once"); }, 120s)) << h.host->err();
  auto queued = h.host_call("POST", path, Json{{"text", "While it works"}, {"device", "laptop-1234"}});
  ASSERT_EQ(queued["status"], 200) << queued;
  EXPECT_EQ(queued["body"]["queued"], true) << queued;
  EXPECT_EQ(queued["body"]["item"]["seq"], 1) << queued;
  auto next = h.host_call("POST", path, Json{{"text", "And another"}, {"device", "laptop-1234"}});
  EXPECT_EQ(next["body"]["item"]["seq"], 2) << next;
  EXPECT_EQ(h.call("GET", "/api/sessions/" + host_id).body["run"]["queue"][0]["seq"], 1);
}

TEST(SessionStartOnTheHost, ASessionTheEventServiceDrivesIsTakenBack) {
  if (!fs::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
  ClaudeHost h(script());
  h.start();
  auto [id, host_id] = h.start_session("Wake words", "lumenpost");
  ASSERT_FALSE(host_id.empty());
  // The host itself refuses another screen while lumenpost drives.
  auto refused = h.host_call("POST", "/api/sessions/" + host_id + "/messages",
                             Json{{"text", "x"}, {"device", "phone-123456"}});
  ASSERT_EQ(refused["status"], 403) << refused;
  ASSERT_EQ(refused["body"]["editor"]["device"], "lumenpost");

  auto mine = h.call("POST", "/api/vq/sessions/" + id + "/messages",
                     dump_compact(Json{{"text", "Person words"}, {"device", "phone-123456"}}));
  EXPECT_EQ(mine.status, 200) << mine.body << h.host->err();
  EXPECT_TRUE(poll_until([&] { return h.api_got("Person words"); }, 120s));
  auto run = h.host_call("GET", "/api/sessions/" + host_id);
  EXPECT_EQ(run["body"]["run"]["editor"]["device"], "phone-123456") << run;
}

// A session of this computer is mirrored through its host's own stream
// over loopback: its entries, preview, activity and status reach the
// store, a Bash approval becomes a need until it is answered, and its
// screen hears that the host is reachable and gets the new entries.
TEST(SessionMirrorOnTheHost, ASessionOfThisComputerFollowsItsHostsStream) {
  if (!fs::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
  ClaudeHost h(Json{{"turns", Json::parse(R"([{"tool":"Bash","input":{"command":"echo yes > allowed.txt","description":"Write"},"then":"Done."}])")}});
  h.start();
  test::ScreenSocket events(h.host->port(), h.token, "/ws/vq/events");
  const std::int64_t created = now_ms();
  auto made = h.call("POST", "/api/vq/sessions",
                     dump_compact(Json{{"folder", h.work.string()},
                                       {"text", "Write the file"},
                                       {"device", "laptop-1234"},
                                       {"agent", {{"permissionMode", "default"}}}}));
  ASSERT_EQ(made.status, 201) << made.body << h.host->err();
  const std::string id = made.body["session"].value("id", "");
  test::ScreenSocket screen(h.host->port(), h.token, "/ws/vq/sessions/" + id);

  ASSERT_TRUE(poll_until([&] { return h.row(id)->status == "needs_you"; }, 120s)) << h.row(id)->status << h.host->err();
  // The needs follow the status row the mirror writes first.
  Json needs;
  ASSERT_TRUE(poll_until([&] { return (needs = h.call("GET", "/api/vq/needs").body)["count"] == 1; }, 60s)) << needs;
  EXPECT_EQ(needs["needs"][0]["sessionId"], id);
  EXPECT_EQ(needs["needs"][0]["need"], "approval");
  EXPECT_NE(needs["needs"][0]["summary"].get<std::string>().find("echo yes > allowed.txt"), std::string::npos) << needs;

  const std::string host_id = *h.row(id)->claude_session_id;
  Json run = h.call("GET", "/api/sessions/" + host_id).body["run"];
  ASSERT_TRUE(run.is_object() && !run["approvals"].empty()) << run;
  const std::string approval = run["approvals"][0]["id"];
  auto answered = h.host_call("POST", "/api/sessions/" + host_id + "/approvals/" + approval,
                              Json{{"decision", "allow"}, {"device", "laptop-1234"}});
  ASSERT_EQ(answered["status"], 200) << answered;
  EXPECT_TRUE(poll_until([&] { return h.row(id)->status == "idle"; }, 120s)) << h.row(id)->status;

  // The screen: reachable, the approval's end, and the reply's entries.
  Json reachable = wait_for(screen, [](const Json& m) { return m["t"] == "machine"; });
  EXPECT_EQ(reachable, (Json{{"t", "machine"}, {"reachable", true}}));
  EXPECT_TRUE(wait_for(screen, [](const Json& m) { return m["t"] == "approval-done"; }).is_object());
  EXPECT_TRUE(wait_for(screen, [](const Json& m) {
                return m["t"] == "entries" && m.dump().find("Done.") != std::string::npos;
              }).is_object());
  // The need left the board as answered.
  Json resolved = wait_for(events, [](const Json& m) { return m["t"] == "notice" && m["notice"]["kind"] == "needs-resolved"; });
  ASSERT_TRUE(resolved.is_object());
  EXPECT_EQ(resolved["notice"]["why"], "answered");
  EXPECT_EQ(h.call("GET", "/api/vq/needs").body["count"], 0);

  // Each entry once; the preview and the activity follow the last one.
  auto entries = load_last_session_entries(*h.store(), id, 2000);
  std::set<std::string> uuids;
  bool reply = false;
  for (const auto& e : entries) {
    EXPECT_TRUE(uuids.insert(e["uuid"].get<std::string>()).second) << e;
    reply = reply || e.dump().find("Done.") != std::string::npos;
  }
  EXPECT_TRUE(reply);
  EXPECT_EQ(h.row(id)->preview, "Done.");
  EXPECT_GE(h.row(id)->last_activity_at, created);
  EXPECT_EQ(test::read_text(h.work / "allowed.txt"), "yes\n");
}

// A run whose key the model refuses fails with the person's sentence: the
// record the list shows and the sync carries keeps it, not a bare word.
TEST(SessionMirrorOnTheHost, ARefusedKeyLeavesItsSentenceInTheRecordAndTheList) {
  if (!fs::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
  ClaudeHost h(Json{{"turns", Json::parse(R"([{"status":401,"error_type":"authentication_error","message":"invalid x-api-key"}])")}});
  h.start();
  auto made = h.call("POST", "/api/vq/sessions",
                     dump_compact(Json{{"folder", h.work.string()}, {"text", "Hello"}, {"device", "laptop-1234"}}));
  ASSERT_EQ(made.status, 201) << made.body << h.host->err();
  const std::string id = made.body["session"].value("id", "");
  const std::string sentence = "Local model refused the key \u2014 check it in Settings \u2192 Models.";
  ASSERT_TRUE(poll_until([&] { return h.row(id)->status == "failed"; }, 120s)) << h.row(id)->status << h.host->err();
  EXPECT_EQ(h.row(id)->error, sentence);
  const auto list = h.call("GET", "/api/vq/sessions");
  Json item;
  for (const Json& listed : list.body["sessions"])
    if (listed["id"] == id) item = listed;
  EXPECT_EQ(item["status"], "failed") << dump_compact(list.body);
  EXPECT_EQ(item["error"], sentence) << dump_compact(item);
}

// A turn's end follows its entries: when the session's screen hears that
// the turn is over, or that the session is idle, it has been sent the
// turn's reply and the store already holds it, so a screen that reads the
// history then shows the whole turn.
TEST(SessionMirrorOnTheHost, ATurnEndsOnlyAfterItsEntriesAreStored) {
  if (!fs::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
  constexpr int kTurns = 6;
  Json turns = Json::array();
  for (int k = 0; k <= kTurns; ++k) turns.push_back(Json{{"text", {"Reply " + std::to_string(k) + "."}}});
  ClaudeHost h(Json{{"turns", turns}});
  h.start();
  auto [id, host_id] = h.start_session("Begin", "laptop-1234");
  ASSERT_FALSE(host_id.empty()) << h.host->err();
  auto stored = [&](const std::string& text) {
    for (const Json& e : load_last_session_entries(*h.store(), id, 50))
      if (e.dump().find(text) != std::string::npos) return true;
    return false;
  };
  for (int k = 1; k <= kTurns; ++k) {
    const std::string reply = "Reply " + std::to_string(k) + ".";
    // The turn before has ended here too; the screen hears this turn only.
    const std::string before = "Reply " + std::to_string(k - 1) + ".";
    ASSERT_TRUE(poll_until([&] { return h.row(id)->status == "idle" && stored(before); }, 120s)) << h.host->err();
    test::ScreenSocket screen(h.host->port(), h.token, "/ws/vq/sessions/" + id);
    auto sent = h.call("POST", "/api/vq/sessions/" + id + "/messages",
                       dump_compact(Json{{"text", "Turn " + std::to_string(k)}, {"device", "laptop-1234"}}));
    ASSERT_EQ(sent.status, 200) << sent.body;
    // From the turn's "busy" on (what came before may still be the end of
    // the turn before): the first word that the session is idle (its
    // summary, which follows the store) comes once the store holds the
    // reply, and the relayed end of the turn after the reply's entries.
    bool begun = false, shown = false, idle = false, ended = false;
    std::string seen;
    // The end of the turn before may reach the new screen first; then the
    // reading goes on through this turn's end.
    std::vector<Json> messages = test::until_idle_after_the_end(screen);
    const auto busy = [](const Json& m) { return m["t"] == "state" && m["state"] == "busy"; };
    if (std::none_of(messages.begin(), messages.end(), busy)) {
      std::vector<Json> more = test::until_idle_after_the_end(screen);
      messages.insert(messages.end(), more.begin(), more.end());
    }
    for (const Json& m : messages) {
      seen += dump_compact(m).substr(0, 300) + "\n";
      begun = begun || (m["t"] == "state" && m["state"] == "busy");
      if (!begun) continue;
      if (m["t"] == "entries" && m.dump().find(reply) != std::string::npos) shown = true;
      const bool turn_over = m["t"] == "result" || (m["t"] == "state" && m["state"] == "idle");
      const bool says_idle = turn_over || (m["t"] == "session" && m["session"]["status"] == "idle");
      if (says_idle && !idle) {
        idle = true;
        EXPECT_TRUE(stored(reply)) << "turn " << k << ": idle before the reply was stored\n" << seen;
      }
      if (turn_over && !ended) {
        ended = true;
        EXPECT_TRUE(shown) << "turn " << k << ": the end came before the reply\n" << seen;
      }
    }
    ASSERT_TRUE(ended) << seen;
  }
}

}  // namespace
}  // namespace ax
