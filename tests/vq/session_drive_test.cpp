// Steering sessions on a machine reached through its tunnel (the fake ssh's
// forward) to a scripted machine host, in process: stop, drive, release,
// approvals, the agent change with its carry and notes, deletion, and the
// refresh of the running sessions' MCP servers; the host answers here are
// those the real host never gives.
#include "vq/session_drive.hpp"

#include <gtest/gtest.h>

#include "hubs/session_hubs.hpp"
#include "needs/needs.hpp"
#include "server/shared_host_view.hpp"
#include "server/host_view.hpp"
#include "server/shared_state.hpp"
#include "store/machine_rows.hpp"
#include "store/session_entries.hpp"
#include "store/session_rows.hpp"
#include "store/session_store.hpp"
#include "common/time_text.hpp"
#include "support/fake_machine_host.hpp"
#include "support/io_threads.hpp"
#include "support/test_models.hpp"
#include "support/test_support.hpp"
#include "tasks/stored_tasks.hpp"
#include "vq/machine_reach.hpp"
#include "vq/machine_rig.hpp"
#include "vq/session_extras.hpp"
#include "vq/session_fields.hpp"
#include "vq/session_mcp_refresh.hpp"
#include "vq/session_mirror.hpp"
#include "vq/session_start.hpp"
#include "vq/session_records.hpp"
#include "vq/session_tasks.hpp"
#include "vq/tunnel_up.hpp"
#include "vq/vq_state.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;
using test::body_of;
using test::keys_of;
using test::poll_until;
using test::reply;


using test::FixedAccount;
using test::Seen;

// The caller's identity that the tests send by default. Host bodies are compared with it whole, as
// in the stop and release tests, so a key added here changes what those comparisons expect.
const Json kPhone{{"device", "phone-123456"}, {"deviceName", "Phone"}, {"ownWindow", false}};

// A running service wired to in-process parts: store, hubs, needs board, account and task store
// all hang off one SharedState. Tests reach into the same objects the service uses, so a row or
// hub changed here is what the next call sees.
struct DriveRig : test::ServiceRig {
  std::shared_ptr<SharedState> state = std::make_shared<SharedState>(StartSettings{}, "token");
  std::shared_ptr<SessionHubs> hubs;
  std::shared_ptr<NeedsBoard> board;
  std::shared_ptr<FixedAccount> account = std::make_shared<FixedAccount>();

  explicit DriveRig(bool test_mode = false) {
    // The shared parts go into the state before start_service, so the service finds them in place
    // from its first call.
    state->sessions_store.set(store);
    hubs = std::make_shared<SessionHubs>(io.executor());
    state->hub.set(hubs);
    board = std::make_shared<NeedsBoard>(store, std::make_shared<HostNotices>());
    state->needs.set(board);
    // This account is in team "t-1" and no other. Sessions stored with owner "u-other" or in team
    // "t-old" therefore count as someone else's or a former team's, which the bulk and refresh
    // tests rely on.
    account->value.user_id = "u-1";
    account->value.teams = Json::array({Json{{"id", "t-1"}}});
    state->account.set(account);
    state->tasks.set(std::make_shared<TaskStore>(store, TaskStoreHooks{}));
    VqStateDeps deps;
    deps.shared = state;
    deps.test_mode = test_mode;
    // Beside the model provider "local": the Claude account "work" with
    // a folder of its own.
    deps.models = make_models_store(dir.path(), FileKeyStore{dir / "model-keys.json"});
    // The folder path is computed now and captured as a string, so the callback does not reach
    // back into the rig. The same path shows up later in the session's identity as "config:" plus
    // this folder.
    deps.models->claude_accounts = [folder = (dir / "claude-work").string()](const std::optional<SpaceTeam>&) {
      ModelProfile work;
      work.id = "work";
      work.label = "Work account";
      work.config_dir = folder;
      return std::vector<ModelProfile>{work};
    };
    start_service(std::move(deps));
    // Comes after start_service, because that call is what fills vq.
    state->vq.set(vq);
  }
  // Runs one action to its end and returns the answer. The approval id comes after the body here
  // but before it in drive_vq_session, so keep the two orders apart when adding arguments.
  Answer drive(const std::string& id, std::string action, Json body = Json::object(), std::string approval = {},
               Json context = kPhone) {
    return wait(drive_vq_session(vq, id, std::move(action), std::move(approval), std::move(body), std::move(context)));
  }
  // Adds an identity to every stored session. The given fields are written over the base, so a
  // test that passes its own "identity" replaces this one.
  std::string stored(Json fields) {
    Json base{{"identity", "url:http://127.0.0.1:9/api"}};
    for (const auto& [k, v] : fields.items()) base[k] = v;
    return ServiceRig::stored(base);
  }
  // The session's hub with a screen that keeps what it gets, and its run
  // in `state`.
  std::shared_ptr<Seen> watch(const std::string& id, std::string run_state, Json editor = nullptr) {
    // The watcher shares ownership of the list, so it stays valid for as long as the hub keeps the
    // callback, even if the test drops the returned pointer.
    auto seen = std::make_shared<Seen>();
    // Get-or-make: a second watch on the same id reuses the hub, adds one more watcher and sets
    // the run state anew. Tests use that to move a session from "busy" to "idle".
    auto hub = hubs->get_or_make_session_hub(id);
    hub->add_watcher([seen](const Json& m) {
      seen->add(m);
      return true;
    });
    hub->set_run_state(std::move(run_state), std::move(editor), nullptr, std::nullopt);
    return seen;
  }
};

// A session without a claudeSessionId has nothing on the host to steer, so the service answers by
// itself. Once it has one, a stop goes to the host and the row follows the host's answer.
TEST(SessionDrive, StopAndANeverStartedSession) {
  DriveRig rig;
  std::string never = rig.stored(Json::object());
  // "agent" is left out on purpose: changing the agent of a session that has not started is
  // allowed and answers 200, as AgentChangeOnTheSameAccount shows.
  for (const char* action : {"stop", "drive", "release", "approval"}) {
    auto a = rig.drive(never, action, Json::object(), "ap-1");
    EXPECT_EQ(a.status, 409) << action;
    EXPECT_EQ(a.body, (Json{{"error", "not_running"}, {"message", "It has not started yet."}})) << action;
  }
  // The prefix covers the POST routes of every session, so zero proves that none of the four
  // actions reached the host.
  EXPECT_EQ(rig.host.count_of("POST /api/sessions/"), 0u);
  // An id without a row is 404, unlike the 409 of a known session that has not started.
  EXPECT_EQ(rig.drive("00000000-0000-4000-8000-000000000000", "stop").status, 404);

  std::string id = rig.stored(Json{{"claudeSessionId", "h-1"}, {"status", "running"}});
  // Scripted replies are used in order, one per request, and the last one repeats when they run
  // out. The space at the end of the key marks the end of the path in the request line, so
  // "interrupt " does not match a longer route.
  rig.script->set("POST /api/sessions/h-1/interrupt ", {reply(409, Json{{"error", "not_running"}}),
                                                        reply(200, Json{{"run", {{"state", "idle"}}}})});
  auto refused = rig.drive(id, "stop");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, (Json{{"error", "not_running"}}));
  // A refused stop must leave the row alone: had the status been written before the host's answer,
  // it would read "stopped" here.
  EXPECT_EQ(rig.row(id)->status, "running");
  auto stopped = rig.drive(id, "stop");
  EXPECT_EQ(stopped.status, 200);
  EXPECT_EQ(stopped.body["run"]["state"], "idle");
  // The row says "stopped" although the host reports the run as "idle": the stored status records
  // that someone stopped it, not merely that it rests.
  EXPECT_EQ(rig.row(id)->status, "stopped");
  EXPECT_EQ(rig.bodies("POST /api/sessions/h-1/interrupt ").back(), kPhone);
}

// Driving asks the host for a takeover in "resume" mode with carry on. If the host reports that
// history was copied or moved, a note is added to the conversation and shown on open screens.
TEST(SessionDrive, DriveTakesTheSessionOverWithItsCarry) {
  DriveRig rig;
  std::string id = rig.stored(Json{{"claudeSessionId", "h-1"}});
  // The screen has to be watching before the drive, or the note's broadcast would go unseen and
  // the count of "entries" messages below would be zero.
  auto seen = rig.watch(id, "idle");
  rig.script->set("POST /api/sessions/h-1/takeover ",
                  {reply(200, Json{{"session", "h-1"}, {"carried", {{"copied", 3}, {"moved", true}}}, {"newSession", false}})});
  auto a = rig.drive(id, "drive");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body["session"], "h-1");
  Json sent = rig.bodies("POST /api/sessions/h-1/takeover ").at(0);
  // The list is not alphabetical: it gives the keys in the order the body has them, so this checks
  // the order as well as the names.
  EXPECT_EQ(keys_of(sent), (std::vector<std::string>{"device", "deviceName", "ownWindow", "mode", "carry", "agent",
                                                     "agentProfile", "agentSecret", "secretSession"}));
  EXPECT_EQ(sent["mode"], "resume");
  EXPECT_EQ(sent["carry"], true);
  // Ten is just a ceiling above what the test expects, so that a surplus note would show up in the
  // size check.
  auto notes = load_last_session_entries(*rig.store, id, 10);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["content"]["text"],
            "On Local model: this conversation continues with that model (its history was copied to the Claude Code "
            "folder it runs with).");
  EXPECT_EQ(notes[0]["content"]["account"], "Local model");
  // One note, one broadcast: the entry is both stored and sent to the screens.
  EXPECT_EQ(seen->of("entries").size(), 1u);

  // Nothing carried: no note; a refusal is passed on.
  rig.script->set("POST /api/sessions/h-1/takeover ",
                  {reply(200, Json{{"carried", {{"copied", 0}, {"moved", false}}}}),
                   reply(409, Json{{"error", "no_cwd"}, {"message", "Its folder is not on this computer any more."}})});
  EXPECT_EQ(rig.drive(id, "drive").status, 200);
  auto gone = rig.drive(id, "drive");
  EXPECT_EQ(gone.status, 409);
  EXPECT_EQ(gone.body["error"], "no_cwd");
  // Still the one note of the first drive: neither the empty carry (0 copied, not moved) nor the
  // refusal added another.
  EXPECT_EQ(load_last_session_entries(*rig.store, id, 10).size(), 1u);
}

// Release first offers the added servers to the running session through /mcp. If the host takes
// them live, the session keeps running. If its Claude Code is too old, the session is let go when
// idle, so that its next start picks them up.
TEST(SessionDrive, ReleaseTakesWhatWasAddedLiveOrAtTheNextStart) {
  DriveRig rig;
  std::string id = rig.stored(Json{{"claudeSessionId", "h-1"}});
  const Json errors{{"github", "it would not start"}};
  rig.script->set("POST /api/sessions/h-1/mcp ",
                  {reply(200, Json{{"changed", true}, {"errors", errors}, {"plugins", true}, {"live", true}})});
  auto live = rig.drive(id, "release");
  EXPECT_EQ(live.status, 200);
  // "released" is false because nothing had to be let go, and the servers that failed to start are
  // passed through for the caller to show.
  EXPECT_EQ(live.body, (Json{{"released", false}, {"live", true}, {"errors", errors}}));
  EXPECT_EQ(rig.host.count_of("POST /api/sessions/h-1/release "), 0u);
  Json mcp = rig.bodies("POST /api/sessions/h-1/mcp ").at(0);
  EXPECT_EQ(mcp["connectors"], Json::array());
  // A release asks for plugins too, whereas the background refresh in SessionMcpRefresh sends
  // false here.
  EXPECT_EQ(mcp["plugins"], true);
  EXPECT_EQ(mcp["device"], "phone-123456");

  // An old Claude Code: busy waits for the next start; idle is released.
  rig.script->set("POST /api/sessions/h-1/mcp ", {reply(409, Json{{"error", "old_claude"}})});
  rig.watch(id, "busy");
  auto busy = rig.drive(id, "release");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, (Json{{"error", "busy"},
                             {"message", "It is working, and this Claude Code can't take what you added while it runs: "
                                         "it comes with the session's next start."}}));
  // The busy check comes before the release request: releasing a working session would cut its
  // turn.
  EXPECT_EQ(rig.host.count_of("POST /api/sessions/h-1/release "), 0u);
  // Same hub, now idle, so the next release goes on to the host.
  rig.watch(id, "idle");
  rig.script->set("POST /api/sessions/h-1/release ",
                  {reply(200, Json{{"run", nullptr}}), reply(409, Json{{"error", "not_running"}}),
                   reply(500, Json{{"error", "boom"}})});
  auto released = rig.drive(id, "release");
  EXPECT_EQ(released.status, 200);
  // "released" is added to the host's own body, which is why "run" is still there.
  EXPECT_EQ(released.body, (Json{{"run", nullptr}, {"released", true}}));
  EXPECT_EQ(rig.bodies("POST /api/sessions/h-1/release ").at(0), kPhone);
  // A host that answers "not_running" has nothing to let go, so this is told as "released" false,
  // without an error in the body.
  EXPECT_EQ(rig.drive(id, "release").body, (Json{{"released", false}}));
  auto broke = rig.drive(id, "release");
  EXPECT_EQ(broke.status, 500);
  // Any other failure keeps the host's status and error, with "released" false beside it.
  EXPECT_EQ(broke.body, (Json{{"error", "boom"}, {"released", false}}));
}

// An approval can be refused because an event service holds the session as its editor. For a
// person's device the service takes the session over and sends the approval again; the event
// service itself gets the refusal as it is.
TEST(SessionDrive, ApprovalsAndTheEventServicesHold) {
  DriveRig rig;
  std::string id = rig.stored(Json{{"claudeSessionId", "h-1"}});
  // The refusal names who holds the session. Its device, "lumenpost", is what makes the takeover
  // allowed in the first half and is the caller's own device in the second.
  const Json held{{"error", "not_editor"}, {"editor", {{"device", "lumenpost"}, {"name", "Lumenpost"}}}};
  rig.script->set("POST /api/sessions/h-1/approvals/ap-1 ", {reply(403, held), reply(200, Json{{"ok", true}})});
  rig.script->set("POST /api/sessions/h-1/takeover ", {reply(200, Json::object())});
  // Three requests come of this one call: the approval (403), the takeover, and the approval again
  // (200). "other" is there to show that unknown keys are dropped.
  auto a = rig.drive(id, "approval", Json{{"decision", "allow"}, {"message", "go"}, {"other", 1}}, "ap-1");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, (Json{{"ok", true}}));
  auto sent = rig.bodies("POST /api/sessions/h-1/approvals/ap-1 ");
  ASSERT_EQ(sent.size(), 2u);
  // The repeated approval carries the caller's identity plus "decision" and "message"; "other" did
  // not get through.
  EXPECT_EQ(sent[1], (Json{{"device", "phone-123456"}, {"deviceName", "Phone"}, {"ownWindow", false},
                           {"decision", "allow"}, {"message", "go"}}));
  EXPECT_EQ(rig.bodies("POST /api/sessions/h-1/takeover ").at(0)["mode"], "resume");

  // The event service's own answer is not taken from it.
  rig.script->set("POST /api/sessions/h-1/approvals/ap-2 ", {reply(403, held)});
  Json lumenpost{{"device", "lumenpost"}, {"deviceName", "Lumenpost"}, {"ownWindow", false}};
  auto own = rig.drive(id, "approval", Json{{"decision", "deny"}}, "ap-2", lumenpost);
  EXPECT_EQ(own.status, 403);
  EXPECT_EQ(own.body, held);
  // The total is still the one takeover of the first half, so the event service's refused approval
  // did not cause another.
  EXPECT_EQ(rig.host.count_of("POST /api/sessions/h-1/takeover "), 1u);
}

// When the new agent runs on the same account, the host is told through /agent and no history has
// to move. The row is updated even if the host has stopped running the session.
TEST(SessionDrive, AgentChangeOnTheSameAccount) {
  DriveRig rig;
  // Never started: only stored.
  std::string fresh = rig.stored(Json{{"profileLabel", "Mine"}});
  auto first = rig.drive(fresh, "agent", Json{{"agent", {{"model", "opus"}}}});
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body["session"]["id"], fresh);
  EXPECT_EQ(rig.row(fresh)->choice.model, "opus");
  // The body had no profileLabel, so the stored one stays.
  EXPECT_EQ(rig.row(fresh)->profile_label, "Mine");
  // Nothing runs on the host yet, so the choice waits in the row for the first start.
  EXPECT_EQ(rig.host.count_of("POST /api/sessions/"), 0u);

  std::string id = rig.stored(Json{{"claudeSessionId", "h-1"}, {"status", "running"}});
  rig.script->set("POST /api/sessions/h-1/agent ",
                  {reply(200, Json{{"session", "h-1"}, {"run", {{"state", "idle"}}}}),
                   reply(409, Json{{"error", "not_running"}}), reply(403, Json{{"error", "not_editor"}})});
  // The label is 90 characters long to go past the limit: the row keeps the first 80, as checked
  // below.
  auto a = rig.drive(id, "agent", Json{{"agent", {{"model", "opus"}, {"effort", "high"}}},
                                       {"profileLabel", std::string(90, 'x')}});
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body["run"]["state"], "idle");
  EXPECT_EQ(a.body["session"]["id"], id);
  Session s = *rig.row(id);
  // The Claude session and the status survive the change: the same conversation goes on with other
  // settings.
  EXPECT_EQ(s.claude_session_id, "h-1");
  EXPECT_EQ(s.status, "running");
  EXPECT_EQ(s.choice.model, "opus");
  EXPECT_EQ(s.choice.effort, "high");
  // The body named no profile, and the session stays on the model provider "local".
  EXPECT_EQ(s.choice.profile, "local");
  EXPECT_EQ(s.profile_label, std::string(80, 'x'));
  Json sent = rig.bodies("POST /api/sessions/h-1/agent ").at(0);
  EXPECT_EQ(sent["agent"]["model"], "opus");
  EXPECT_EQ(sent["device"], "phone-123456");
  // The provider's key travels with the request, since the host needs it to run that model.
  EXPECT_EQ(sent["agentSecret"], "sk-test");
  // A carry would mean the account had been taken as changed.
  EXPECT_EQ(rig.host.count_of("POST /api/sessions/h-1/carry "), 0u);
  // The host no longer runs it: stored all the same; another refusal is the host's.
  auto later = rig.drive(id, "agent", Json{{"agent", {{"model", "sonnet"}}}});
  EXPECT_EQ(later.status, 200);
  // The answer has "session" but no "run", because the host reported none.
  EXPECT_EQ(keys_of(later.body), (std::vector<std::string>{"session"}));
  auto held = rig.drive(id, "agent", Json{{"agent", {{"model", "haiku"}}}});
  EXPECT_EQ(held.status, 403);
  EXPECT_EQ(held.body["error"], "not_editor");
  // Even a refusal comes with the session, so the caller can show its state beside the error.
  EXPECT_EQ(held.body["session"]["id"], id);
}

// A change of account means the history must be where the new account looks for it. The service
// refuses while the session works, then releases it, asks the host to carry the history, stores
// the new choice and writes a note.
TEST(SessionDrive, AgentChangeToAnotherAccountCarriesTheConversation) {
  DriveRig rig;
  std::string id = rig.stored(Json{{"claudeSessionId", "h-1"}, {"status", "running"}});
  // This first watcher stays on the hub through the second watch below, so it also gets the note's
  // broadcast, which is checked through it at the end.
  auto seen = rig.watch(id, "busy");
  auto busy = rig.drive(id, "agent", Json{{"agent", {{"profile", "work"}}}});
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body["error"], "busy");
  EXPECT_EQ(busy.body["message"], "It is working: wait until it stops, or stop it first.");
  EXPECT_EQ(busy.body["session"]["id"], id);
  // Refused before any request: neither the release nor the carry went out.
  EXPECT_EQ(rig.host.count_of("POST /api/sessions/h-1/"), 0u);

  rig.watch(id, "idle");
  // The release fails here, and the change still has to succeed: the carry is asked for whatever
  // the release answered.
  rig.script->set("POST /api/sessions/h-1/release ", {reply(500, Json{{"error", "boom"}})});
  rig.script->set("POST /api/sessions/h-1/carry ", {reply(200, Json{{"carried", {{"copied", 4}, {"moved", true}}}})});
  auto carried = rig.drive(id, "agent", Json{{"agent", {{"profile", "work"}}}});
  ASSERT_EQ(carried.status, 200) << carried.body;
  const std::string note =
      "Now on Work account: this conversation continues on that account (its history was copied to it).";
  // Three flags tell the outcome apart: another account, yet the same Claude session, because its
  // history went along. The same text serves as the warning and as the stored note.
  EXPECT_EQ(carried.body["newSession"], false);
  EXPECT_EQ(carried.body["accountChanged"], true);
  EXPECT_EQ(carried.body["carried"], true);
  EXPECT_EQ(carried.body["warning"], note);
  Session s = *rig.row(id);
  EXPECT_EQ(s.claude_session_id, "h-1");
  // It was stored as "running"; after the release it is not, so the row goes to "idle" instead of
  // showing a turn that has ended.
  EXPECT_EQ(s.status, "idle");
  EXPECT_EQ(s.choice.profile, "work");
  // A Claude account with its own folder is identified by that folder, which is what a later
  // change is compared with.
  EXPECT_EQ(s.identity, "config:" + (rig.dir / "claude-work").string());
  EXPECT_EQ(carried.body["session"]["status"], "idle");
  auto entries = load_last_session_entries(*rig.store, id, 10);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["content"], (Json{{"text", note}, {"account", "Work account"}}));
  auto shown = seen->of("entries");
  ASSERT_EQ(shown.size(), 1u);
  // The screen gets the entry as stored, with the same uuid, so a page that loads it again later
  // can tell that it is the same one.
  EXPECT_EQ(shown[0]["entries"][0]["uuid"], entries[0]["uuid"]);
  // Release, then carry with the agent options only.
  EXPECT_EQ(rig.bodies("POST /api/sessions/h-1/release ").at(0), kPhone);
  Json carry = rig.bodies("POST /api/sessions/h-1/carry ").at(0);
  // No "agentSecret" among the keys: "work" is a Claude account with a folder of its own, not a
  // provider with a key.
  EXPECT_EQ(keys_of(carry), (std::vector<std::string>{"device", "deviceName", "ownWindow", "agent"}));
  EXPECT_EQ(carry["agent"]["profile"], "work");
}

// Whatever the host answers to the carry, the agent change itself succeeds with 200. The answer
// decides whether the conversation counts as carried, possibly later, or whether the next message
// starts a new Claude session, and what the warning says.
TEST(SessionDrive, CarryOutcomesTheRealHostNeverGives) {
  DriveRig rig;
  // A null body stands for a reply with no body at all. The rows cover where the reason comes
  // from: a message is trimmed of spaces and trailing dots (" Disk full... " becomes "Disk full"),
  // an error that is an object is written as compact JSON, and with no body the reason is "HTTP
  // 500".
  struct Case {
    int status;
    Json body;
    const char* to;  // the profile asked
    // True also for a host that is still starting (503): the history can be copied with the next
    // message, so the Claude session is kept.
    bool carried;
    std::string warning;
  } cases[] = {
      {404, Json{{"error", "no_route"}}, "work", false,
       "Now on Work account: the next message starts a new Claude session in this folder on that account (this "
       "conversation couldn't move to it: that machine's Pelorcast is too old to carry a conversation: update it)."},
      {503, Json{{"error", "starting"}}, "work", true,
       "Now on Work account: this conversation continues on that account with the next message (its history is "
       "copied then, if it has to be)."},
      {409, Json{{"error", "carry_failed"}, {"message", " Disk full... "}}, "work", false,
       "Now on Work account: the next message starts a new Claude session in this folder on that account (this "
       "conversation couldn't move to it: Disk full)."},
      {418, Json{{"error", Json{{"why", 1}}}}, "work", false,
       "Now on Work account: the next message starts a new Claude session in this folder on that account (this "
       "conversation couldn't move to it: {\"why\":1})."},
      {500, Json(nullptr), "work", false,
       "Now on Work account: the next message starts a new Claude session in this folder on that account (this "
       "conversation couldn't move to it: HTTP 500)."},
  };
  for (const auto& c : cases) {
    // "needs_you" rather than "running", to show that this status too becomes "idle" after the
    // change.
    std::string id = rig.stored(Json{{"claudeSessionId", "h-c"}, {"status", "needs_you"}});
    rig.script->set("POST /api/sessions/h-c/carry ",
                    {c.body.is_null() ? test::http_reply(c.status, "") : reply(c.status, c.body)});
    auto a = rig.drive(id, "agent", Json{{"agent", {{"profile", c.to}}}});
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body["carried"], c.carried) << c.body;
    // The two flags are opposites once the account has changed: either the conversation goes on or
    // a new one starts.
    EXPECT_EQ(a.body["newSession"], !c.carried) << c.body;
    EXPECT_EQ(a.body["warning"], c.warning) << c.body;
    EXPECT_EQ(rig.row(id)->status, "idle");
    // When the conversation could not move, the host's session id is cleared. If it stayed, the
    // next message would try to resume a session the new account doesn't have.
    EXPECT_EQ(rig.row(id)->claude_session_id.has_value(), c.carried) << c.body;
  }
  // To a model provider from a Claude account: "with that model".
  std::string id = rig.stored(Json{{"claudeSessionId", "h-m"}, {"choice", {{"profile", "work"}}}, {"identity", ""}});
  // 502 is treated like the 503 above: the host can't be asked right now, so the history is left
  // for the next message.
  rig.script->set("POST /api/sessions/h-m/carry ", {reply(502, Json{{"error", "bad_gateway"}})});
  auto a = rig.drive(id, "agent", Json{{"agent", {{"profile", "local"}}}});
  EXPECT_EQ(a.body["warning"],
            "Now on Local model: this conversation continues with that model with the next message (its history is "
            "copied then, if it has to be).");
  // This time the key goes along, because the target is a provider.
  EXPECT_EQ(rig.bodies("POST /api/sessions/h-m/carry ").at(0)["agentSecret"], "sk-test");
}

// Deleting removes the session for its readers, closes its hub and, if it had started, asks the
// host to delete the transcript. The row itself stays behind, marked as deleted.
TEST(SessionDrive, DeletionLeavesATombstone) {
  DriveRig rig;
  std::string never = rig.stored(Json::object());
  auto a = rig.wait(delete_vq_session(rig.vq, never, kPhone));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, (Json{{"ok", true}}));
  EXPECT_FALSE(rig.row(never));
  EXPECT_EQ(rig.host.count_of("DELETE "), 0u);
  // A second deletion finds nothing: the marked row counts as no session.
  EXPECT_EQ(rig.wait(delete_vq_session(rig.vq, never, kPhone)).status, 404);

  std::string id = rig.stored(Json{{"claudeSessionId", "h-1"}});
  // Made before the deletion and held by the test, so that it can still be asked below whether it
  // was closed.
  auto hub = rig.hubs->get_or_make_session_hub(id);
  // The host fails, and the deletion must go through all the same.
  rig.script->set("DELETE /api/sessions/h-1/transcript ", {reply(500, Json{{"error", "boom"}})});
  EXPECT_EQ(rig.wait(delete_vq_session(rig.vq, id, kPhone)).status, 200);
  // The session's id goes along as "attachTo", beside the caller's identity.
  EXPECT_EQ(rig.bodies("DELETE /api/sessions/h-1/transcript ").at(0),
            (Json{{"device", "phone-123456"}, {"deviceName", "Phone"}, {"ownWindow", false}, {"attachTo", id}}));
  EXPECT_FALSE(rig.row(id));
  // get_session_row still returns the marked row, which rig.row on the line above does not.
  auto row = get_session_row(*rig.store, id);
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->deleted);
  EXPECT_TRUE(hub->closed());
  EXPECT_FALSE(rig.hubs->find_session_hub(id));
}

// A change to a space's servers refreshes the sessions of that space that run, by their row or by
// their hub. Changes close together are merged into one refresh after a short wait.
TEST(SessionMcpRefresh, ASpacesRunningSessionsAreRefreshedOnceAfterTheLastChange) {
  DriveRig rig;
  // Each host session gets an ordinary answer, including the three that should get no request, so
  // a wrong refresh would show in the counts and not as a failed call.
  for (const char* h : {"h-run", "h-idle", "h-old", "h-other", "h-edit"})
    rig.script->set(std::string("POST /api/sessions/") + h + "/mcp ", {reply(200, Json{{"changed", false}})});
  Json team{{"id", "t-1"}, {"name", "Crew"}, {"slug", "crew"}};
  Json old{{"id", "t-old"}, {"name", "Old"}, {"slug", "old"}};
  std::string running = rig.stored(Json{{"claudeSessionId", "h-run"}, {"status", "running"}, {"space", team}});
  rig.stored(Json{{"claudeSessionId", "h-idle"}, {"status", "idle"}, {"space", team}});
  // Runs, but in another team, so a change in "t-1" does not concern it. The next one runs without
  // any space.
  rig.stored(Json{{"claudeSessionId", "h-old"}, {"status", "running"}, {"space", old}});
  rig.stored(Json{{"claudeSessionId", "h-other"}, {"status", "running"}});
  std::string edited = rig.stored(Json{{"claudeSessionId", "h-edit"}, {"status", "idle"}, {"space", team}});
  // The row says "idle" but the hub says "busy": the live state is enough for the session to be
  // refreshed. Its editor, "d1", is what the request below is sent for.
  rig.watch(edited, "busy", Json{{"device", "d1"}});

  // Three changes in a row. Not spaced with sleeps: a loaded machine can
  // stretch a sleep past the 300 ms wait and turn this into a timing test.
  for (int i = 0; i < 3; ++i) schedule_space_mcp_refresh(rig.vq, "t-1");
  ASSERT_TRUE(poll_until([&] {
    return rig.host.count_of("POST /api/sessions/h-run/mcp ") == 1 && rig.host.count_of("POST /api/sessions/h-edit/mcp ") == 1;
  }));
  // Another change, later: its own refresh, and nothing of the first three
  // came in between.
  schedule_space_mcp_refresh(rig.vq, "t-1");
  // Each session's refresh is its own task: either may come first.
  ASSERT_TRUE(poll_until([&] {
    // Exactly two, one for the first three changes and one for this. Had each change sent its own,
    // the count would go past two.
    return rig.host.count_of("POST /api/sessions/h-run/mcp ") == 2 && rig.host.count_of("POST /api/sessions/h-edit/mcp ") == 2;
  }));
  // Checked after both refreshes arrived at the other sessions, so a wrong request would have had
  // its chance to come.
  EXPECT_EQ(rig.host.count_of("POST /api/sessions/h-idle/mcp "), 0u);
  EXPECT_EQ(rig.host.count_of("POST /api/sessions/h-old/mcp "), 0u);
  EXPECT_EQ(rig.host.count_of("POST /api/sessions/h-other/mcp "), 0u);

  Json own = rig.bodies("POST /api/sessions/h-run/mcp ").at(0);
  // Nobody holds this session, so the service acts under a device name of its own.
  EXPECT_EQ(own["device"], "pelorcast");
  EXPECT_EQ(own["deviceName"], "Pelorcast");
  EXPECT_EQ(own["connectors"], Json::array());
  EXPECT_EQ(own["plugins"], false);
  // The whole team object is sent, not just its id.
  EXPECT_EQ(own["agentSpace"], team);
  Json editor = rig.bodies("POST /api/sessions/h-edit/mcp ").at(0);
  // With an editor, the request uses the editor's device so that the host accepts it, while the
  // name still says who really asks.
  EXPECT_EQ(editor["device"], "d1");
  EXPECT_EQ(editor["deviceName"], "Pelorcast");
  (void)running;
}

// The path from a change of connections, through the host view and the hook in the shared state,
// to the refresh of a running session.
TEST(SessionMcpRefresh, AChangeOfConnectionsReachesTheService) {
  DriveRig rig;
  rig.script->set("POST /api/sessions/h-1/mcp ", {reply(200, Json{{"changed", false}})});
  // This session has no space, and both calls below reach it: the one that names no space and the
  // one for "personal".
  rig.stored(Json{{"claudeSessionId", "h-1"}, {"status", "running"}});
  // The front door's word after a change, through the host's view: once
  // the service put its hook in the shared state.
  rig.state->connections_changed.set(std::make_shared<ConnectionsChanged>(
      [&rig](std::optional<std::string> space) { note_space_connections_changed(rig.vq, space); }));
  auto view = make_shared_host_view(rig.state);
  view->note_connections_changed(std::nullopt);
  // The first refresh must have arrived before the second change, or the two could be merged and
  // the count would stop at one.
  EXPECT_TRUE(poll_until([&] { return rig.host.count_of("POST /api/sessions/h-1/mcp ") == 1; }));
  view->note_connections_changed(std::string("personal"));
  EXPECT_TRUE(poll_until([&] { return rig.host.count_of("POST /api/sessions/h-1/mcp ") == 2; }));
  // Never started: refused here, nothing sent.
  Session never = *rig.row(rig.stored(Json::object()));
  McpApplied refused = rig.wait(apply_session_mcp(rig.vq, never, kPhone, true));
  // "applied" tells a caller that nothing was changed; the 409 beside it is the answer ready to
  // pass on.
  EXPECT_FALSE(refused.applied);
  EXPECT_EQ(refused.answer.status, 409);
  EXPECT_EQ(refused.answer.body, (Json{{"error", "not_running"}}));
}


// --- The store's own answers: detail, entry pages, changes, bulk, tasks ---

namespace tasks_fixture {

// A shell task with fixed details. The output file has a space in its name so that the encoding of
// the query can be checked. Without a session, the task belongs to the host session of its own
// row.
SessionTask task(std::string id, std::string state, std::optional<std::string> session = std::nullopt) {
  SessionTask t;
  t.id = std::move(id);
  t.kind = "shell";
  t.name = "build";
  t.state = std::move(state);
  t.started_at = 5;
  t.output_file = "/tmp/out file.txt";
  t.session = std::move(session);
  return t;
}

// Writes the record straight under the key the service reads, replacing what was there, so a test
// can set up tasks without a host that reports them.
void store_tasks(SessionStore& store, const std::string& id, std::vector<SessionTask> tasks,
                 std::optional<LostNote> lost) {
  StoredTasks record{std::move(tasks), std::move(lost)};
  put_store_kv(store, stored_tasks_key(id), dump_compact(stored_tasks_json(record)));
}

}  // namespace tasks_fixture

// The detail and the pages are answered from the store and the hub, without a request to the host.
// Both give the newest entries that fit and count how many lie before them.
TEST(SessionFields, DetailAndEntryPagesComeFromTheStore) {
  DriveRig rig;
  std::string id = rig.stored(Json{{"claudeSessionId", "h-1"}, {"title", "Work"}});
  std::vector<Json> entries;
  // More than the 2000 a detail carries: it should begin at "e-500" and report the 500 entries
  // before it, "e-0" to "e-499".
  for (int i = 0; i < 2500; ++i) entries.push_back(Json{{"uuid", "e-" + std::to_string(i)}, {"kind", "user"}});
  ASSERT_EQ(append_session_entry(*rig.store, id, entries, false).size(), 2500u);
  Answer a = session_detail_answer(*rig.vq, id);
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(keys_of(a.body), (std::vector<std::string>{"session", "entries", "earlier", "run", "mcp", "tasks"}));
  EXPECT_EQ(a.body["session"]["id"], id);
  EXPECT_EQ(a.body["session"]["title"], "Work");
  EXPECT_EQ(a.body["entries"].size(), 2000u);
  EXPECT_EQ(a.body["entries"][0]["uuid"], "e-500");
  EXPECT_EQ(a.body["earlier"], 500);
  // No hub and no status record yet, so both are null rather than left out; screens can count on
  // the same six keys.
  EXPECT_EQ(a.body["run"], nullptr);
  EXPECT_EQ(a.body["mcp"], nullptr);
  EXPECT_EQ(a.body["tasks"], (Json{{"tasks", Json::array()}, {"lost", nullptr}}));
  // With a run and a status record.
  rig.watch(id, "idle");
  record_session_mcp_status(*rig.store, id, Json::array({Json{{"name", "s1"}}}), 7, "run");
  Answer live = session_detail_answer(*rig.vq, id);
  EXPECT_EQ(live.body["run"]["state"], "idle");
  EXPECT_EQ(live.body["mcp"]["servers"][0]["name"], "s1");
  EXPECT_EQ(session_detail_answer(*rig.vq, "00000000-0000-4000-8000-000000000000").status, 404);
  EXPECT_EQ(rig.host.count_of("GET /api/sessions"), 0u);

  // Pages before an entry.
  struct Case {
    // Both come as query text. An absent or empty "before" is refused, while a limit that is no
    // number falls back to the default.
    std::optional<std::string> before, limit;
    int status;
    std::size_t count;
    // What is left before the page. With "e-500" and a limit of 100 the page is "e-400" to
    // "e-499", so 400 remain; with "e-2499" and no limit, 2000 of the 2499 earlier entries fit and
    // 499 remain.
    std::int64_t earlier;
  } cases[] = {
      {std::nullopt, std::nullopt, 400, 0, 0}, {"", "5", 400, 0, 0},         {"e-500", "abc", 200, 500, 0},
      {"e-500", "100", 200, 100, 400},        {"e-2499", std::nullopt, 200, 2000, 499},
  };
  for (const auto& c : cases) {
    Answer page = session_entry_page(*rig.vq, id, c.before, c.limit);
    EXPECT_EQ(page.status, c.status) << c.before.value_or("-");
    if (c.status == 400) {
      EXPECT_EQ(page.body, (Json{{"error", "before_required"}}));
      continue;
    }
    EXPECT_EQ(page.body["entries"].size(), c.count) << c.before.value_or("-");
    EXPECT_EQ(page.body["earlier"], c.earlier) << c.before.value_or("-");
  }
}

// One body can change several fields. It is checked first and then applied, so a bad title leaves
// the rest unchanged, and values of the wrong type are ignored.
TEST(SessionFields, NamePinAndArchive) {
  DriveRig rig;
  std::string id = rig.stored(Json{{"title", "Old"}, {"lastActivityAt", 10}, {"createdAt", 10}});
  auto patch = [&](Json body) { return update_vq_session_fields(*rig.vq, id, body); };

  // Asked for together, archiving wins: the session ends up archived and not pinned.
  Answer both = patch(Json{{"pinned", true}, {"archived", true}});
  ASSERT_EQ(both.status, 200) << both.body;
  EXPECT_EQ(keys_of(both.body), (std::vector<std::string>{"session"}));
  EXPECT_TRUE(rig.row(id)->archived_at);
  EXPECT_EQ(rig.row(id)->archived_by, "you");
  EXPECT_FALSE(rig.row(id)->pinned_at);
  // Taken before the change: bringing a session back must move its last activity from 10 to the
  // present, or it would return at the old end of a list sorted by time.
  const std::int64_t before = now_ms();
  ASSERT_EQ(patch(Json{{"archived", false}}).status, 200);
  EXPECT_FALSE(rig.row(id)->archived_at);
  EXPECT_FALSE(rig.row(id)->archived_by);
  EXPECT_GE(rig.row(id)->last_activity_at, before);
  ASSERT_EQ(patch(Json{{"pinned", true}}).status, 200);
  EXPECT_TRUE(rig.row(id)->pinned_at);

  // A title of blanks is refused together with the "pinned" in the same body: the pin set above is
  // still there afterwards.
  Answer blank = patch(Json{{"title", " \t "}, {"pinned", false}});
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.body, (Json{{"error", "empty"}, {"message", "A session needs a name."}}));
  EXPECT_EQ(rig.row(id)->title, "Old");
  EXPECT_TRUE(rig.row(id)->pinned_at);
  // Trimmed first, then cut: 200 letters between spaces give 120 letters, not blanks and 118.
  ASSERT_EQ(patch(Json{{"title", "  " + std::string(200, 't') + " "}}).status, 200);
  EXPECT_EQ(rig.row(id)->title, std::string(120, 't'));
  // A name given by hand turns off the automatic title.
  EXPECT_FALSE(rig.row(id)->title_auto);

  // Changes nothing: a body that is no object, keys of another kind, the
  // test keys outside test mode.
  const Json stored = *get_session_json(*rig.store, id);
  for (const Json& body : {Json::array({Json{{"title", "x"}}}), Json{{"title", 5}, {"pinned", "yes"}, {"archived", 1}},
                           Json{{"_testLastActivityAt", 1}, {"_testCreatedAt", 2}}}) {
    Answer same = patch(body);
    EXPECT_EQ(same.status, 200) << body;
    EXPECT_EQ(same.body["session"]["id"], id);
    EXPECT_EQ(*get_session_json(*rig.store, id), stored) << body;
  }
  EXPECT_EQ(update_vq_session_fields(*rig.vq, "00000000-0000-4000-8000-000000000000", Json{{"pinned", true}}).status,
            404);
}

// In test mode a test can set a session's times. The value must still be a number: "7" as text is
// ignored and the creation time stays 10.
TEST(SessionFields, TheTestKeysCountInTestModeOnly) {
  DriveRig rig(true);
  std::string id = rig.stored(Json{{"lastActivityAt", 10}, {"createdAt", 10}});
  ASSERT_EQ(update_vq_session_fields(*rig.vq, id, Json{{"_testLastActivityAt", 99}, {"_testCreatedAt", "7"}}).status,
            200);
  EXPECT_EQ(rig.row(id)->last_activity_at, 99);
  EXPECT_EQ(rig.row(id)->created_at, 10);
}

// A bulk change answers 200 with a count of what was done. Ids that don't exist, belong to someone
// else or are of the wrong type are passed over without stopping the others.
TEST(SessionFields, BulkChangesNeverFailAsAWhole) {
  DriveRig rig;
  std::string one = rig.stored(Json::object());
  std::string two = rig.stored(Json{{"claudeSessionId", "h-2"}});
  std::string theirs = rig.stored(Json{{"owner", "u-other"}});
  std::string old = rig.stored(Json{{"space", {{"id", "t-old"}, {"name", "Old"}, {"slug", "old"}}}});
  auto bulk = [&](Json body) {
    return rig.wait(bulk_change_sessions(rig.vq, rig.account->value, std::move(body), kPhone));
  };
  struct Case {
    // The rows run in order on the same sessions. Of the five ids pinned, "theirs" has another
    // owner, "old" is in a former team and "x" does not exist, which leaves 2. A single id instead
    // of a list, or an unknown action, gives 0.
    Json body;
    std::int64_t done;
  } cases[] = {
      {Json{{"ids", {"a", 5}}, {"action", "pin"}}, 0},
      {Json{{"ids", {one, two}}, {"action", "star"}}, 0},
      {Json(nullptr), 0},
      {Json{{"ids", one}, {"action", "pin"}}, 0},
      {Json{{"ids", {one, theirs, old, "x", two}}, {"action", "pin"}}, 2},
      {Json{{"ids", {one, two}}, {"action", "archive"}}, 2},
  };
  for (const auto& c : cases) {
    Answer a = bulk(c.body);
    EXPECT_EQ(a.status, 200) << c.body;
    EXPECT_EQ(a.body, (Json{{"done", c.done}})) << c.body;
  }
  // Pinned by one row and archived by a later one, so changes of different kinds follow each other
  // on the same session.
  EXPECT_TRUE(rig.row(one)->archived_at);
  EXPECT_FALSE(rig.row(theirs)->pinned_at);
  EXPECT_FALSE(rig.row(old)->pinned_at);
  // A former team's session may still be deleted; each deletion in turn.
  rig.script->set("DELETE /api/sessions/h-2/transcript ", {reply(200, Json{{"deleted", true}})});
  // Three are counted: "one", "two" and "old". "theirs" is not the caller's, and the second "one"
  // is already gone when its turn comes.
  Answer gone = bulk(Json{{"ids", {one, two, old, theirs, one}}, {"action", "delete"}});
  EXPECT_EQ(gone.body, (Json{{"done", 3}}));
  EXPECT_FALSE(rig.row(one));
  EXPECT_FALSE(rig.row(two));
  EXPECT_FALSE(rig.row(old));
  EXPECT_TRUE(rig.row(theirs));
  // Of the three deleted sessions just "two" had started, so the host hears of that one alone.
  EXPECT_EQ(rig.host.count_of("DELETE /api/sessions/h-2/transcript "), 1u);
}

// Tasks are listed from the stored record, while output and stopping go to the host session that a
// task belongs to, which may differ from the row's present one.
TEST(SessionTasks, TheNoticeAndTheTasksOnTheirHost) {
  using namespace tasks_fixture;
  DriveRig rig;
  std::string id = rig.stored(Json{{"claudeSessionId", "h-1"}});
  LostNote lost{3, "exited", {"t-lost"}, false, false};
  // "t-done" came from "h-other", an earlier or different host session; "t-run" names none and so
  // belongs to "h-1".
  store_tasks(*rig.store, id, {task("t-run", "running"), task("t-done", "completed", "h-other")}, lost);

  Answer listed = session_task_list(*rig.vq, id);
  EXPECT_EQ(listed.body["tasks"].size(), 2u);
  EXPECT_EQ(listed.body["lost"]["dismissed"], false);
  // An unknown session gives an empty list here, not a 404.
  EXPECT_EQ(session_task_list(*rig.vq, "00000000-0000-4000-8000-000000000000").body,
            (Json{{"tasks", Json::array()}, {"lost", nullptr}}));

  // Without a body: dismissed.
  Answer dismissed = rig.wait(answer_task_notice(rig.vq, id, Json::object(), kPhone));
  EXPECT_EQ(dismissed.status, 200);
  EXPECT_EQ(dismissed.body, (Json{{"ok", true}}));
  EXPECT_EQ(session_task_list(*rig.vq, id).body["lost"]["dismissed"], true);
  // "check" with nothing to dismiss writes nothing and starts the turn.
  const auto kept = get_store_kv(*rig.store, stored_tasks_key(id));
  rig.script->set("POST /api/sessions/h-1/messages ", {reply(200, Json{{"session", "h-1"}})});
  Answer check = rig.wait(answer_task_notice(rig.vq, id, Json{{"action", "check"}}, kPhone));
  EXPECT_EQ(check.status, 200) << check.body;
  EXPECT_EQ(check.body["session"]["id"], id);
  // "check" is sent as an ordinary message with a fixed text.
  EXPECT_EQ(rig.bodies("POST /api/sessions/h-1/messages ").at(0)["text"], "Check your background tasks and continue.");
  EXPECT_EQ(get_store_kv(*rig.store, stored_tasks_key(id)), kept);
  EXPECT_EQ(rig.wait(answer_task_notice(rig.vq, "00000000-0000-4000-8000-000000000000", Json::object(), kPhone)).status,
            404);

  // Output: from the task's own host session, from 0 for a bad offset.
  rig.script->set("GET /api/sessions/h-other/tasks/t-done?", {reply(200, Json{{"text", "out"}, {"task", "old"}}),
                                                             reply(404, Json{{"error", "not_found"}})});
  QueryMap bad{{"from", "-5"}};
  Answer output = rig.wait(read_vq_task_output(rig.vq, id, "t-done", bad));
  ASSERT_EQ(output.status, 200) << output.body;
  EXPECT_EQ(output.body["text"], "out");
  // The host's answer had "task" as the text "old"; the stored task takes its place.
  EXPECT_EQ(output.body["task"]["id"], "t-done");
  EXPECT_EQ(output.body["machineName"], "Box");
  std::string line;
  // Keeps the request line alone, cut at the first line end, with the query as it was sent.
  for (const auto& r : rig.host.requests())
    if (r.starts_with("GET /api/sessions/h-other/")) line = r.substr(0, r.find("\r\n"));
  // The negative offset became 0, and in the file name the slash is %2F and the space a plus.
  EXPECT_EQ(line, "GET /api/sessions/h-other/tasks/t-done?kind=shell&from=0&out=%2Ftmp%2Fout+file.txt HTTP/1.1");
  // The second scripted reply: a host's refusal is passed on with its status and body.
  Answer missing = rig.wait(read_vq_task_output(rig.vq, id, "t-done", QueryMap{{"from", "12"}}));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, (Json{{"error", "not_found"}}));
  // A task that is not in the record is answered here, without asking the host.
  EXPECT_EQ(rig.wait(read_vq_task_output(rig.vq, id, "t-none", QueryMap{})).body, (Json{{"error", "no_task"}}));

  // A machine without a row is "its computer"; a session that never
  // started has no output.
  std::string elsewhere = rig.stored(Json{{"claudeSessionId", "h-9"}, {"machineId", "ssh-gone"}});
  store_tasks(*rig.store, elsewhere, {task("t-1", "running")}, std::nullopt);
  Answer far = rig.wait(read_vq_task_output(rig.vq, elsewhere, "t-1", QueryMap{}));
  EXPECT_EQ(far.status, 502);
  EXPECT_EQ(far.body["error"], "unreachable");
  std::string never = rig.stored(Json::object());
  store_tasks(*rig.store, never, {task("t-1", "running")}, std::nullopt);
  EXPECT_EQ(rig.wait(read_vq_task_output(rig.vq, never, "t-1", QueryMap{})).body, (Json{{"error", "no_task"}}));

  // Stopping.
  Answer ended = rig.wait(stop_vq_task(rig.vq, id, "t-done"));
  EXPECT_EQ(ended.status, 409);
  EXPECT_EQ(ended.body, (Json{{"error", "not_running"}, {"message", "It isn't running any more."}}));
  // The task is "running" in the record, but the session has no host session to stop it on.
  EXPECT_EQ(rig.wait(stop_vq_task(rig.vq, never, "t-1")).body, (Json{{"error", "not_running"}}));
  rig.script->set("POST /api/sessions/h-1/tasks/t-run/stop ", {reply(200, Json{{"stopped", true}})});
  Answer stopped = rig.wait(stop_vq_task(rig.vq, id, "t-run"));
  EXPECT_EQ(stopped.status, 200);
  EXPECT_EQ(stopped.body, (Json{{"stopped", true}}));
  // Stopping a task sends an empty object: unlike the session actions, it does not carry the
  // caller's identity.
  EXPECT_EQ(rig.bodies("POST /api/sessions/h-1/tasks/t-run/stop ").at(0), Json::object());
}


// The host may report a turn's end (or an approval it waits for) on the
// session's stream before it answers the message that started the turn:
// the status the mirror worked out stands, and a session whose turn
// already ended is not left "running".
TEST(SessionTurnStatus, TheHostsReportsDuringTheMessageStand) {
  DriveRig rig;
  struct Case {
    std::vector<Json> reports;  // what the stream says before the answer
    // What the row must say afterwards. A lone "idle" leaves it "running", since no "busy" of this
    // turn came before it, while "exited" ends it even so.
    const char* status;
  } cases[] = {
      {{Json{{"t", "state"}, {"state", "busy"}}, Json{{"t", "result"}, {"ok", true}},
        Json{{"t", "state"}, {"state", "idle"}}},
       "idle"},
      {{Json{{"t", "state"}, {"state", "busy"}}}, "running"},
      // A late report of the run before this turn: still running.
      {{Json{{"t", "state"}, {"state", "idle"}}}, "running"},
      {{Json{{"t", "state"}, {"state", "exited"}}}, "idle"},
      {{Json{{"t", "state"}, {"state", "busy"}}, Json{{"t", "approval"}, {"approval", {{"id", "ap-1"}}}}}, "needs_you"},
      {{}, "running"},
  };
  // Every case has its own row and hub, so no status is left over from the one before.
  for (const auto& c : cases) {
    std::string id = rig.stored(Json{{"claudeSessionId", "h-1"}, {"status", "idle"}});
    auto hub = rig.hubs->get_or_make_session_hub(id);
    // Runs when the message reaches the host and feeds the reports to the mirror before replying,
    // which fixes the order the test is about. The references to the case hold because the wait
    // below ends after the reply.
    rig.host.set_answer([&rig, &c, hub](const std::string& line) {
      // Other requests, if the send makes them, get their scripted answers.
      if (!line.starts_with("POST /api/sessions/h-1/messages ")) return rig.script->answer(line);
      for (const Json& report : c.reports) apply_machine_stream_message(*rig.vq, hub, "h-1", report);
      return reply(200, Json{{"session", "h-1"}});
    });
    Answer a = rig.wait(send_vq_message(rig.vq, id, "Go", kPhone, nullptr));
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(rig.row(id)->status, c.status) << c.reports.size();
    EXPECT_FALSE(rig.row(id)->error);
  }
}


// A turn stopped through its host's interrupt is still busy there until
// its claude lets go: the reports of that turn leave the session stopped,
// up to its end, which the host marks; a new turn runs again. A host that
// does not say whether it cut a turn did when its run was busy.
TEST(SessionTurnStatus, AStoppedTurnStaysStopped) {
  for (const Json& answer : {Json{{"run", {{"key", "k1"}, {"state", "busy"}}}, {"cut", true}},
                             Json{{"run", {{"key", "k1"}, {"state", "busy"}}}}}) {
    // A new rig for each answer, so that the first stop can't influence the second.
    DriveRig rig;
    std::string id = rig.stored(Json{{"claudeSessionId", "h-1"}, {"status", "running"}});
    auto hub = rig.hubs->get_or_make_session_hub(id);
    // Puts the hub in the middle of a turn, so there is one for the stop to cut.
    apply_machine_stream_message(*rig.vq, hub, "h-1", Json{{"t", "state"}, {"state", "busy"}});
    rig.script->set("POST /api/sessions/h-1/interrupt ", {reply(200, answer)});
    ASSERT_EQ(rig.drive(id, "stop").status, 200);
    // What the cut turn still sends, in order: two signs of being busy, its result marked
    // "stopped", then "idle". Checked after each one, since a single report taken at face value
    // would turn the row back to "running" or "idle".
    for (const Json& report : {Json{{"t", "state"}, {"state", "busy"}},
                               Json{{"t", "run"}, {"run", {{"key", "k1"}, {"state", "busy"}}}},
                               Json{{"t", "result"}, {"ok", false}, {"stopped", true}},
                               Json{{"t", "state"}, {"state", "idle"}}}) {
      apply_machine_stream_message(*rig.vq, hub, "h-1", report);
      EXPECT_EQ(rig.row(id)->status, "stopped") << report;
    }
    // The same report that was passed over before now counts: the cut turn has ended, so this
    // "busy" belongs to a new one.
    apply_machine_stream_message(*rig.vq, hub, "h-1", Json{{"t", "state"}, {"state", "busy"}});
    EXPECT_EQ(rig.row(id)->status, "running");
  }
}

}  // namespace
}  // namespace ax
