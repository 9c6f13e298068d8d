// Starting sessions on a machine reached through its tunnel (the fake ssh's
// forward) to a scripted machine host: the run options as the host gets
// them, the first turn's outcomes, the repairs of a later turn, titles and
// the refusals of a creation; and the small rules they use.
#include "vq/session_start.hpp"

#include <gtest/gtest.h>

#include "machines/machine_records.hpp"
#include "store/machine_rows.hpp"
#include "store/session_blobs.hpp"
#include "store/session_entries.hpp"
#include "store/session_rows.hpp"
#include "store/session_store.hpp"
#include "support/fake_machine_host.hpp"
#include "support/io_threads.hpp"
#include "support/test_models.hpp"
#include "support/test_support.hpp"
#include "vq/machine_rig.hpp"
#include "vq/tunnel_up.hpp"
#include "vq/carry_note.hpp"
#include "vq/machine_reach.hpp"
#include "vq/run_options.hpp"
#include "vq/vq_state.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;
using test::body_of;
using test::keys_of;
using test::poll_until;
using test::reply;
using Script = test::HostScript;

// The rig's store has to hold a machine under this id from the start: CreationRules dereferences
// its row without a check, and that row's name is the "Box" of the refusal texts.
constexpr const char* kBox = "ssh-box";

// The service is started in the constructor with default dependencies. A test that must replace
// one of them before the start derives from ServiceRig itself, as ChangingRig below does. The
// helpers block on wait, so the answer and the stored row can be checked as soon as they return.
// The title is the exception: it may arrive after create has answered and has to be polled for.
struct StartRig : test::ServiceRig {
  StartRig() { start_service(VqStateDeps{}); }
  Answer create(Json body, Json context = Json{{"device", "phone-123456"}, {"deviceName", "Phone"}, {"ownWindow", false}}) {
    return wait(create_vq_session(vq, std::move(body), std::move(context)));
  }
  // Files left at null mean a message without attachments; a caller that has some passes a JSON
  // array.
  Answer message(const std::string& id, std::string text,
                 Json context = Json{{"device", "phone-123456"}, {"deviceName", "Phone"}, {"ownWindow", false}},
                 Json files = nullptr) {
    return wait(send_vq_message(vq, id, std::move(text), std::move(context), std::move(files)));
  }
  // The id must be that of a stored session, since the result is dereferenced unchecked. This
  // hides the base rig's row, whose result is reached through an arrow, as the ChangingRig test
  // shows.
  Session row(const std::string& id) { return *get_session(*store, id); }
};

const Json kPhone{{"device", "phone-123456"}, {"deviceName", "Phone"}, {"ownWindow", false}};

TEST(SessionStart, RunOptionsAsTheMachineHostGetsThem) {
  StartRig rig;
  // Each source answers with values that can be told apart in the request body, so the checks
  // below show which source a field came from and with which arguments it was asked. They are set
  // before the creation because the first turn gathers them.
  rig.vq->change_run_sources([](RunOptionSources& s) {
    s.browser = []() -> Task<Result<BrowserSettings>> { co_return BrowserSettings{true, "headed"}; };
    s.space_connectors = [](std::string id, std::string name, bool local) -> Task<ConnectorGrant> {
      ConnectorGrant g;
      // The note spells out the arguments: "t-1/Crew/there" in the sent body shows that the id and
      // name of the space arrived and that the machine did not count as local.
      g.notes = Json::array({Json{{"text", id + "/" + name + (local ? "/here" : "/there")}}});
      co_return g;
    };
    // Only t-1 is linked, so the same source gives "events" to the creation in Crew and leaves the
    // key out of the later personal one.
    s.events_linked = [](std::string id) -> Task<bool> { co_return id == "t-1"; };
    s.session_connections = [](Session, bool) -> Task<ConnectorGrant> {
      ConnectorGrant g;
      g.entries = Json::array({Json{{"server", "c1"}}});
      g.notes = Json::array({Json{{"text", "one"}}, Json{{"text", "two"}}});
      co_return g;
    };
    s.mcp_secrets = [](Session, Json servers) -> Task<Json> {
      // The value is built from the first server of the mcp-needs reply, so "v-s1" in the sent
      // body shows that the host's answer reached this source. The extra "x" is there to be
      // dropped: only value and domains are expected to be passed on.
      co_return Json{{"KEY", {{"value", "v-" + servers[0].value("name", "")}, {"domains", {"a.example"}}, {"x", 1}}}};
    };
  });
  rig.script->set("GET /api/secrets/mcp-needs?", {reply(200, Json{{"servers", {{{"name", "s1"}}}}})});
  // The script keys are the beginning of a request line. The space after the path ends it, so this
  // entry does not also answer longer paths such as /api/sessions/h-old/messages.
  rig.script->set("POST /api/sessions ", {reply(201, Json{{"session", "h-1"}, {"run", nullptr}})});
  rig.script->set("POST /api/title ", {reply(200, Json{{"title", "Made"}})});

  Json space{{"id", "t-1"}, {"name", "Crew"}, {"slug", "crew"}};
  // The blanks around the folder are deliberate: the trimmed path is expected both in "cwd" and in
  // the query of the needs request.
  auto made = rig.create(Json{{"folder", " /work/app "}, {"text", "Go"}, {"machineId", kBox}, {"space", space},
                              {"agent", {{"profile", "local"}}}});
  ASSERT_EQ(made.status, 201) << made.body;
  auto sent = rig.bodies("POST /api/sessions ");
  ASSERT_EQ(sent.size(), 1u);
  const Json& b = sent[0];
  // Comparing vectors checks the order of the keys as well as their presence, so a field added to
  // the run options, or moved within them, has to be added or moved here too.
  EXPECT_EQ(keys_of(b), (std::vector<std::string>{"device", "deviceName", "ownWindow", "cwd", "prompt", "agent",
                                                  "agentSpace", "agentProfile", "agentSecret", "secretSession", "browser",
                                                  "connectors", "connectorNotes", "events", "mcpSecrets"}))
      << b;
  // The run's secret calls are answered for this session in its space.
  EXPECT_EQ(b["secretSession"], (Json{{"id", made.body["session"]["id"]},
                                      {"title", made.body["session"]["title"]},
                                      {"space", space},
                                      {"handedOverBy", nullptr}}));
  EXPECT_EQ(b["cwd"], "/work/app");
  EXPECT_EQ(b["prompt"], "Go");
  // Only the profile was asked for; model, effort and permission mode are filled in on the way to
  // the host.
  EXPECT_EQ(b["agent"], (Json{{"profile", "local"}, {"model", "default"}, {"effort", "default"},
                              {"permissionMode", "bypassPermissions"}}));
  EXPECT_EQ(b["agentSpace"], space);
  // The profile and its key travel because "local" has a base URL, which the other machine needs
  // to reach the model. The "claude" profile at the end of this test has none, and there both
  // fields are missing.
  EXPECT_EQ(b["agentProfile"]["id"], "local");
  EXPECT_EQ(b["agentProfile"]["baseUrl"], "http://127.0.0.1:9/api");
  EXPECT_EQ(b["agentSecret"], "sk-test");
  // Another machine's browser is headless whatever the mode.
  EXPECT_EQ(b["browser"], (Json{{"enabled", true}, {"headless", true}, {"session", made.body["session"]["id"]}}));
  EXPECT_EQ(b["connectors"], Json::array({Json{{"server", "c1"}}}));
  // The space's notes come first and stay as they are. The notes of the session's own connections
  // follow and are given the kind "connection", which their source did not set.
  EXPECT_EQ(b["connectorNotes"], Json::parse(R"([{"text":"t-1/Crew/there"},{"text":"one","kind":"connection"},)"
                                             R"({"text":"two","kind":"connection"}])"));
  EXPECT_EQ(b["mcpSecrets"], Json::parse(R"({"KEY":{"value":"v-s1","domains":["a.example"]}})"));
  std::string needs_line;
  for (const auto& r : rig.host.requests())
    if (r.starts_with("GET /api/secrets/mcp-needs?") && needs_line.empty()) needs_line = r.substr(0, r.find("\r\n"));
  EXPECT_EQ(needs_line, "GET /api/secrets/mcp-needs?folder=%2Fwork%2Fapp&profile=local HTTP/1.1");
  // The title asks with the fast model and the same profile.
  ASSERT_TRUE(poll_until([&] { return rig.row(made.body["session"]["id"]).title == "Made"; }));
  auto titled = rig.bodies("POST /api/title ");
  ASSERT_EQ(titled.size(), 1u);
  EXPECT_EQ(titled[0]["text"], "Go");
  EXPECT_EQ(titled[0]["agent"]["model"], "haiku");
  EXPECT_EQ(titled[0]["agentSecret"], "sk-test");
  EXPECT_FALSE(titled[0].contains("browser"));

  // Without needs, empty connectors and personal: connectors [] stays,
  // no mcpSecrets, no events.
  rig.script->set("GET /api/secrets/mcp-needs?", {reply(404, Json{{"error", "no_route"}})});
  // The sources are edited in place, so the others set above still answer. "mcpSecrets" is
  // therefore missing because the needs request gets 404, not for want of a source, and the empty
  // "connectors" comes from the space's grant, which has notes but no entries.
  rig.vq->change_run_sources([](RunOptionSources& s) { s.session_connections = nullptr; });
  auto plain = rig.create(Json{{"folder", "/work/b"}, {"text", "Go"}, {"machineId", kBox}});
  ASSERT_EQ(plain.status, 201) << plain.body;
  Json p = rig.bodies("POST /api/sessions ").back();
  EXPECT_EQ(p["connectors"], Json::array());
  // With no space in the creation, the connector source is asked for "personal" under the name
  // "Personal", while the host is sent no agentSpace and a null space in secretSession.
  EXPECT_EQ(p["connectorNotes"], Json::parse(R"([{"text":"personal/Personal/there"}])"));
  EXPECT_FALSE(p.contains("mcpSecrets"));
  EXPECT_FALSE(p.contains("events"));
  EXPECT_FALSE(p.contains("agentSpace"));
  EXPECT_EQ(p["secretSession"]["space"], nullptr);

  // A profile without a base URL goes to another machine as a name only.
  Session box_login = rig.row(rig.stored(Json{{"choice", {{"profile", "claude"}}}}));
  Json login = rig.wait(build_run_options(rig.vq, box_login, box_login.choice, kPhone)).value();
  EXPECT_FALSE(login.contains("agentProfile"));
  EXPECT_FALSE(login.contains("agentSecret"));
}

// models.json changes after a start has read it (here as soon as the
// space's accounts are listed): the session keeps the identity of the
// profile chosen from that read, and another machine's run is sent that
// same profile.
TEST(SessionStart, AStartKeepsTheProfileOfTheReadItsChoiceCameFrom) {
  // The models store has to be in the dependencies before start_service runs, hence a rig of its
  // own. Its account listing doubles as a hook: it rewrites models.json in the middle of the
  // start, after the choice has read the file, so a second read would give port 8 instead of 9.
  struct ChangingRig : test::ServiceRig {
    ChangingRig() {
      ModelsStore models = make_models_store(dir.path(), FileKeyStore{dir / "model-keys.json"});
      std::filesystem::path file = dir / "models.json";
      // The path is captured by value because the function outlives the constructor whose local it
      // is.
      models.claude_accounts = [file](const std::optional<SpaceTeam>& space) {
        Json changed = *parse_lenient(test::read_text(file));
        // The first profile is the one changed, so the test only has force while that is the
        // "local" profile which the creation asks for.
        changed["profiles"][0]["baseUrl"] = "http://127.0.0.1:8/changed";
        test::write_text(file, dump_compact(changed));
        return ListedAccounts(usual_login_only(space));
      };
      VqStateDeps deps;
      deps.models = std::move(models);
      start_service(std::move(deps));
    }
    Answer create(Json body) { return wait(create_vq_session(vq, std::move(body), kPhone)); }
  } rig;
  rig.script->set("POST /api/sessions ", {reply(201, Json{{"session", "h-1"}, {"run", nullptr}})});
  rig.script->set("POST /api/title ", {reply(200, Json{{"title", "Made"}})});
  auto made = rig.create(Json{{"folder", "/work/app"}, {"text", "Go"}, {"machineId", kBox},
                              {"agent", {{"profile", "local"}}}});
  ASSERT_EQ(made.status, 201) << made.body;
  // For a profile with a base URL the identity is "url:" followed by that URL. Port 9 here and in
  // the sent profile shows that both come from the first read; port 8 in either would mean the
  // file was read again.
  EXPECT_EQ(rig.row(made.body["session"]["id"])->identity, "url:http://127.0.0.1:9/api");
  auto sent = rig.bodies("POST /api/sessions ");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["agentProfile"]["baseUrl"], "http://127.0.0.1:9/api");
}

// In "auto" the browser is headless exactly when the screen has no window of its own. "headed"
// shows it even without one, and "off" stays headless even with one. The setting is sent with
// enabled false too, so headless is worked out either way.
TEST(SessionStart, RunOptionsOnThisComputer) {
  StartRig rig;
  struct Case {
    const char* mode;
    bool own_window;
    bool headless;
  } cases[] = {{"auto", true, false}, {"auto", false, true}, {"headed", false, false}, {"off", true, true}};
  for (const auto& c : cases) {
    std::string mode = c.mode;
    rig.vq->change_run_sources([mode](RunOptionSources& s) {
      // A coroutine lambda reads its captures from the lambda object, not from its own frame, so
      // that object must live until the coroutine ends. The wait below finishes before the next
      // pass replaces the source.
      s.browser = [mode]() -> Task<Result<BrowserSettings>> { co_return BrowserSettings{false, mode}; };
    });
    Session here = rig.row(rig.stored(Json{{"machineId", "dev-here"}}));
    Json context{{"device", nullptr}, {"deviceName", nullptr}, {"ownWindow", c.own_window}};
    Json options = rig.wait(build_run_options(rig.vq, here, here.choice, context)).value();
    EXPECT_EQ(options["browser"]["headless"], c.headless) << c.mode << c.own_window;
    EXPECT_EQ(options["browser"]["enabled"], false);
    // A session stored by the rig without a choice does have a profile with a base URL: the
    // take-over in TurnsRepairedOnTheWay sends one for it. The fields are missing here because of
    // the machine, not because of the profile.
    EXPECT_FALSE(options.contains("agentProfile")) << options;
    EXPECT_FALSE(options.contains("agentSecret"));
  }
  // No sources: only the agent and the session its secret calls are for.
  rig.vq->change_run_sources([](RunOptionSources& s) { s = RunOptionSources{}; });
  // "local" stands for this computer just as "dev-here" does, so no profile or key is added for it
  // either.
  Session here = rig.row(rig.stored(Json{{"machineId", "local"}}));
  Json bare = rig.wait(build_run_options(rig.vq, here, here.choice, kPhone)).value();
  EXPECT_EQ(keys_of(bare), (std::vector<std::string>{"agent", "secretSession"}));
  EXPECT_EQ(bare["secretSession"]["id"], here.id);
}

TEST(SessionStart, FirstTurnOutcomes) {
  StartRig rig;
  // 200 with a session id is no start.
  rig.script->set("POST /api/sessions ", {reply(200, Json{{"session", "h-1"}})});
  auto odd = rig.create(Json{{"folder", "/work/app"}, {"text", "Go"}, {"machineId", kBox}});
  // Only 201 counts as a start. The host's 200 can't be passed on as the status of a failure, so
  // the answer becomes 502 with a general message, while the row keeps the detail as "HTTP 200".
  EXPECT_EQ(odd.status, 502);
  EXPECT_EQ(odd.body["error"], "start_failed");
  EXPECT_EQ(odd.body["message"], "The session did not start.");
  // A failed first turn leaves its session stored and names it in the answer, unlike the refusals
  // in CreationRules, which come before anything is written.
  Session failed = rig.row(odd.body["session"]["id"]);
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.error, "HTTP 200");
  // The id in the reply is not kept, since the session never started under it.
  EXPECT_FALSE(failed.claude_session_id);

  // A busy host: its status, error and message, stored.
  rig.script->set("POST /api/sessions ", {reply(409, Json{{"error", "busy"}, {"message", "It is busy."}})});
  auto busy = rig.create(Json{{"folder", "/work/app"}, {"text", "Go"}, {"machineId", kBox}});
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body["error"], "busy");
  EXPECT_EQ(busy.body["message"], "It is busy.");
  EXPECT_EQ(busy.body["session"]["status"], "failed");
  EXPECT_EQ(rig.row(busy.body["session"]["id"]).error, "It is busy.");

  // A seed goes before the first text, once.
  rig.script->set("POST /api/sessions ", {reply(201, Json{{"session", "h-7"}})});
  // Stored without a host id, so the message takes the path of a first turn and goes to POST
  // /api/sessions rather than to the messages of a session.
  std::string seeded = rig.stored(Json{{"seed", "S"}});
  auto first = rig.message(seeded, " T ");
  EXPECT_EQ(first.status, 200) << first.body;
  // The text is trimmed before it is joined: seed "S" and text " T " become "S", a line of three
  // dashes between blank lines, then "T". The seed is cleared once the host has accepted it, so a
  // later message can't repeat it.
  EXPECT_EQ(rig.bodies("POST /api/sessions ").back()["prompt"], "S\n\n---\n\nT");
  Session started = rig.row(seeded);
  EXPECT_EQ(started.claude_session_id, "h-7");
  EXPECT_EQ(started.status, "running");
  EXPECT_FALSE(started.seed);
  EXPECT_FALSE(started.error);
}

TEST(SessionStart, CreationRules) {
  StartRig rig;
  rig.script->set("POST /api/sessions ", {reply(201, Json{{"session", "h-1"}})});
  // An empty title leaves the automatic one in place. Without this reply the title task could
  // change the row while the titles below are being compared.
  rig.script->set("POST /api/title ", {reply(200, Json{{"title", ""}})});
  // The cases also fix the order of the checks: the third has both an unknown machine and a space
  // of its own, and the machine is what gets reported. The whole body is compared, so a refusal
  // that carried a session would fail.
  struct Case {
    Json body;
    int status;
    const char* error;
    const char* message;
  } refusals[] = {
      {Json{{"folder", "   "}, {"text", "Go"}}, 400, "bad_cwd", "Choose a folder on that machine."},
      {Json{{"folder", "/w"}, {"text", " \n "}}, 400, "no_prompt", "Say what the session should do."},
      {Json{{"folder", "/w"}, {"text", "Go"}, {"machineId", "ssh-none"}, {"space", {{"id", "t-9"}}}}, 404,
       "no_machine", "That machine is not known here."},
      {Json{{"folder", "/w"}, {"text", "Go"}, {"machineId", kBox}, {"space", {{"id", "t-2"}, {"name", "Other"}}}},
       409, "not_in_space",
       "Box isn't used in Other: add Other to it in Settings → Machines (Used in), or choose another machine."},
  };
  const std::size_t before = rig.host.count_of("POST /api/sessions ");
  for (const auto& c : refusals) {
    auto a = rig.create(c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body, (Json{{"error", c.error}, {"message", c.message}})) << c.body;
  }
  EXPECT_EQ(list_session_records(*rig.store).size(), 0u);
  EXPECT_EQ(rig.host.count_of("POST /api/sessions "), before);

  // Personal on a machine used only by a team names "Personal".
  Machine team_box = *get_machine(*rig.store, kBox);
  team_box.id = "ssh-team";
  team_box.spaces = std::vector<std::string>{"t-1"};
  put_machine_row(*rig.store, team_box, false);
  auto personal = rig.create(Json{{"folder", "/w"}, {"text", "Go"}, {"machineId", "ssh-team"}, {"space", {{"id", "personal"}}}});
  EXPECT_EQ(personal.status, 409);
  EXPECT_EQ(personal.body["message"],
            "Box isn't used in Personal: add Personal to it in Settings → Machines (Used in), or choose another machine.");

  // Titles, previews, labels, spaces and the asked profile.
  auto made = rig.create(Json{{"folder", "/work/app"},
                              {"text", "Add  the  login  page\nwith a form\n"},
                              {"machineId", kBox},
                              {"profileLabel", std::string(100, 'p')},
                              {"space", {{"id", "t-1"}}},
                              {"agent", {{"profile", "not-here"}, {"model", "opus"}}}});
  ASSERT_EQ(made.status, 201) << made.body;
  Session s = rig.row(made.body["session"]["id"]);
  // The title is the first line with its runs of blanks reduced to one. The preview keeps the
  // inner blanks and the second line and loses only the newline at the end.
  EXPECT_EQ(s.title, "Add the login page");
  EXPECT_EQ(s.preview, "Add  the  login  page\nwith a form");
  EXPECT_EQ(s.profile_label, std::string(80, 'p'));
  // Only the id was sent; the name and the slug are filled in. RunOptionsAsTheMachineHostGetsThem
  // sends all three for the same id and gets its own name and slug back unchanged.
  EXPECT_EQ(s.space, (SpaceRef{"t-1", "Team", "t-1"}));
  EXPECT_EQ(s.machine_id, kBox);
  EXPECT_EQ(s.choice.profile, "not-here");  // another machine keeps the asked profile
  EXPECT_EQ(s.choice.model, "opus");
  // A profile that is not known here has no base URL to be identified by, so its name serves as
  // the identity.
  EXPECT_EQ(s.identity, "not-here");
  EXPECT_EQ(s.status, "running");
  EXPECT_EQ(s.claude_session_id, "h-1");
  EXPECT_EQ(s.owner, "");
  // This flag is what allows the title task to replace the title later;
  // TitleTaskKeepsANameAPersonGave covers the case where it is off.
  EXPECT_TRUE(s.title_auto);

  // No text, one attachment: its name is title and preview; the file is a
  // blob of the session and goes to the host with attachTo.
  Json file{{"name", "a.png"}, {"type", "image/png"}, {"data", "aGVsbG8="}};
  auto only_file = rig.create(Json{{"folder", "/w"}, {"machineId", kBox}, {"attachments", {file}}});
  ASSERT_EQ(only_file.status, 201) << only_file.body;
  const std::string id = only_file.body["session"]["id"];
  EXPECT_EQ(rig.row(id).title, "a.png");
  EXPECT_EQ(rig.row(id).preview, "a.png");
  EXPECT_EQ(list_session_blobs(*rig.store, id).size(), 1u);
  Json sent = rig.bodies("POST /api/sessions ").back();
  // An empty prompt is allowed here because a file comes with it; the same creation without one is
  // refused as no_prompt.
  EXPECT_EQ(sent["prompt"], "");
  // attachTo is the id of the session in this store, not the host's own id, which does not exist
  // before the reply.
  EXPECT_EQ(sent["attachTo"], id);
  EXPECT_EQ(sent["attachments"][0]["data"], "aGVsbG8=");

  // A profile this computer does not have is refused here, never swapped
  // for the default; nothing is written or sent.
  const std::size_t stored = list_session_records(*rig.store).size();
  const std::size_t asked = rig.host.count_of("POST /api/sessions ");
  // No machineId means this computer, whose profiles are known, so a missing one can be refused.
  // The same "not-here" was accepted for the other machine above.
  auto here = rig.create(Json{{"folder", "/w"}, {"text", "Go"}, {"agent", {{"profile", "not-here"}}}});
  EXPECT_EQ(here.status, 400);
  EXPECT_EQ(here.body, (Json{{"error", "unknown_profile"}, {"message", "That model is not set up on this computer."}}));
  EXPECT_EQ(list_session_records(*rig.store).size(), stored);
  EXPECT_EQ(rig.host.count_of("POST /api/sessions "), asked);
  // Without a profile asked, the default is taken here (the rig runs no
  // host of this computer to start it on).
  auto usual = rig.create(Json{{"folder", "/w"}, {"text", "Go"}});
  // The status of the answer is left unchecked, since the start can't succeed in this rig. The row
  // is written before the start is tried and shows what was chosen.
  EXPECT_EQ(rig.row(usual.body["session"]["id"]).choice.profile, "local");
  EXPECT_EQ(rig.row(usual.body["session"]["id"]).machine_id, "dev-here");
  EXPECT_EQ(rig.row(usual.body["session"]["id"]).identity, "url:http://127.0.0.1:9/api");
}

TEST(SessionStart, TitleTaskKeepsANameAPersonGave) {
  StartRig rig;
  rig.script->set("POST /api/title ", {reply(200, Json{{"title", "Made"}})});
  // With titleAuto false the title must survive although the host would offer "Made".
  std::string named = rig.stored(Json{{"title", "Mine"}, {"titleAuto", false}});
  rig.wait(title_session_task(rig.vq, named, "Go"));
  EXPECT_EQ(rig.row(named).title, "Mine");
  std::string automatic = rig.stored(Json{{"title", "Go"}});
  rig.script->set("POST /api/title ", {reply(200, Json{{"title", ""}})});
  rig.wait(title_session_task(rig.vq, automatic, "Go"));
  EXPECT_EQ(rig.row(automatic).title, "Go");
  // The title in the body decides, not the status: a 500 that carries a title still renames the
  // session, while the 200 with an empty one above did not.
  rig.script->set("POST /api/title ", {reply(500, Json{{"title", "Still"}})});
  rig.wait(title_session_task(rig.vq, automatic, "Go"));
  EXPECT_EQ(rig.row(automatic).title, "Still");
}

TEST(SessionStart, TurnsRepairedOnTheWay) {
  StartRig rig;
  // The error code "not_running" is what sets off a take-over; the message is sent again only if
  // that works.
  const Json not_running{{"error", "not_running"}, {"message", "Take over the session first."}};

  // The host no longer knows the session: it starts anew with the text.
  rig.script->set("POST /api/sessions/h-old/messages ", {reply(409, not_running)});
  rig.script->set("POST /api/sessions/h-old/takeover ", {reply(404, Json{{"error", "not_found"}})});
  rig.script->set("POST /api/sessions ", {reply(201, Json{{"session", "h-new"}})});
  std::string gone = rig.stored(Json{{"claudeSessionId", "h-old"}, {"archivedAt", 5}, {"archivedBy", "inactive"}});
  auto anew = rig.message(gone, "T");
  EXPECT_EQ(anew.status, 200) << anew.body;
  EXPECT_EQ(anew.body["session"]["id"], gone);
  EXPECT_EQ(rig.row(gone).claude_session_id, "h-new");
  EXPECT_FALSE(rig.row(gone).archived_at);
  EXPECT_EQ(rig.bodies("POST /api/sessions ").size(), 1u);
  EXPECT_EQ(rig.bodies("POST /api/sessions ").back()["prompt"], "T");
  Json takeover = rig.bodies("POST /api/sessions/h-old/takeover ").at(0);
  EXPECT_EQ(keys_of(takeover), (std::vector<std::string>{"device", "deviceName", "ownWindow", "mode", "carry", "agent",
                                                         "agentProfile", "agentSecret", "secretSession"}));
  EXPECT_EQ(takeover["mode"], "resume");
  EXPECT_EQ(takeover["carry"], true);

  // A failed take-over with a seed starts anew; without one the session
  // fails with the host's reason.
  rig.script->set("POST /api/sessions/h-2/messages ", {reply(409, not_running)});
  rig.script->set("POST /api/sessions/h-2/takeover ", {reply(500, Json{{"error", "boom"}, {"message", "It broke."}})});
  std::string seeded = rig.stored(Json{{"claudeSessionId", "h-2"}, {"seed", "S"}});
  auto restarted = rig.message(seeded, "T");
  EXPECT_EQ(restarted.status, 200) << restarted.body;
  EXPECT_EQ(rig.bodies("POST /api/sessions ").back()["prompt"], "S\n\n---\n\nT");
  std::string plain = rig.stored(Json{{"claudeSessionId", "h-2"}});
  auto broke = rig.message(plain, "T");
  EXPECT_EQ(broke.status, 500);
  // The host's status and body are passed on as they came, without the session that a failed first
  // turn adds to its answer.
  EXPECT_EQ(broke.body, (Json{{"error", "boom"}, {"message", "It broke."}}));
  EXPECT_EQ(rig.row(plain).status, "failed");
  EXPECT_EQ(rig.row(plain).error, "It broke.");

  // A take-over that works: a note of the carry, the message sent again.
  rig.script->set("POST /api/sessions/h-3/messages ", {reply(409, not_running), reply(200, Json{{"run", nullptr}})});
  rig.script->set("POST /api/sessions/h-3/takeover ",
                  {reply(200, Json{{"carried", {{"copied", 2}, {"moved", true}, {"stripped", 0}}}, {"newSession", false}})});
  std::string resumed = rig.stored(Json{{"claudeSessionId", "h-3"}});
  auto delivered = rig.message(resumed, "T");
  EXPECT_EQ(delivered.status, 200) << delivered.body;
  EXPECT_EQ(rig.bodies("POST /api/sessions/h-3/messages ").size(), 2u);
  auto notes = load_last_session_entries(*rig.store, resumed, 10);
  // One note only: two files copied and the history moved give the sentence about copying, and a
  // stripped count of 0 adds nothing about thinking blocks.
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["kind"], "note");
  EXPECT_EQ(notes[0]["content"]["text"],
            "On Local model: this conversation continues with that model (its history was copied to the Claude Code "
            "folder it runs with).");

  // The same host id keeps needs_you; a new one is stored and runs.
  rig.script->set("POST /api/sessions/h-4/messages ", {reply(200, Json{{"session", "h-4"}})});
  // The reply names the id already stored, so the status is left alone and only the old error is
  // cleared. The next reply names h-5, which counts as a new session at the host: the id is
  // replaced and the status becomes "running".
  std::string waiting = rig.stored(Json{{"claudeSessionId", "h-4"}, {"status", "needs_you"}, {"error", "x"}});
  EXPECT_EQ(rig.message(waiting, "T").status, 200);
  EXPECT_EQ(rig.row(waiting).status, "needs_you");
  EXPECT_FALSE(rig.row(waiting).error);
  rig.script->set("POST /api/sessions/h-4/messages ", {reply(200, Json{{"session", "h-5"}})});
  EXPECT_EQ(rig.message(waiting, "T").status, 200);
  EXPECT_EQ(rig.row(waiting).status, "running");
  EXPECT_EQ(rig.row(waiting).claude_session_id, "h-5");

  // The message request: context, text, then the files with attachTo.
  Json file{{"name", "b.txt"}, {"type", "text/plain"}, {"data", "aGk="}};
  // The 404 is the answer of a host with no script for h-5, and it is not repaired, since only
  // certain refusals are. What matters is the request it received: the blank text is sent as an
  // empty string because a file comes with it.
  EXPECT_EQ(rig.message(waiting, " ", kPhone, Json::array({file})).status, 404);  // h-5 is unknown
  Json with_files = rig.bodies("POST /api/sessions/h-5/messages ").back();
  EXPECT_EQ(keys_of(with_files), (std::vector<std::string>{"device", "deviceName", "ownWindow", "text", "attachments",
                                                           "attachTo"}));
  EXPECT_EQ(with_files["text"], "");
  EXPECT_EQ(with_files["attachTo"], waiting);

  // A host that keeps losing the session: not_running, and no take-over
  // ever works; the first turn starts it anew, so at most four first
  // turns and the loop ends.
  rig.script->set("POST /api/sessions/h-6/messages ", {reply(409, not_running)});
  rig.script->set("POST /api/sessions/h-6/takeover ", {reply(404, Json{{"error", "not_found"}})});
  rig.script->set("POST /api/sessions ", {reply(201, Json{{"session", "h-6"}})});
  // The earlier turns of this test are in the count, so they are subtracted. The take-overs need
  // no such base, because their path contains h-6, which is used nowhere before.
  const std::size_t turns_before = rig.host.count_of("POST /api/sessions ");
  std::string losing = rig.stored(Json{{"claudeSessionId", "h-6"}});
  auto lost = rig.message(losing, "T");
  EXPECT_EQ(lost.status, 200) << lost.body;
  EXPECT_LE(rig.host.count_of("POST /api/sessions ") - turns_before, 4u);
  EXPECT_LE(rig.host.count_of("POST /api/sessions/h-6/takeover "), 4u);
}

TEST(SessionStart, TheEventServiceGivesASessionBack) {
  StartRig rig;
  // The device of the editor decides: the session is taken over only when the event service holds
  // it and the sender is someone else.
  const Json held{{"error", "not_editor"}, {"message", "Lumenpost is steering."},
                  {"editor", {{"device", "lumenpost"}, {"name", "Lumenpost"}}}};
  const Json phone_holds{{"error", "not_editor"}, {"editor", {{"device", "phone-999999"}}}};
  rig.script->set("POST /api/sessions/h-1/messages ", {reply(403, held), reply(200, Json::object())});
  rig.script->set("POST /api/sessions/h-1/takeover ", {reply(200, Json::object())});
  std::string id = rig.stored(Json{{"claudeSessionId", "h-1"}});

  // From the event service itself: not taken.
  Json lumenpost{{"device", "lumenpost"}, {"deviceName", "Lumenpost"}, {"ownWindow", false}};
  auto own = rig.message(id, "T", lumenpost);
  EXPECT_EQ(own.status, 403);
  // Sender and holder are the same device here, so the refusal is returned whole, with its editor,
  // and the 200 scripted as second reply is not reached.
  EXPECT_EQ(own.body, held);
  EXPECT_EQ(rig.host.count_of("POST /api/sessions/h-1/takeover "), 0u);

  // From a person: taken over, sent again.
  rig.script->set("POST /api/sessions/h-1/messages ", {reply(403, held), reply(200, Json::object())});
  auto mine = rig.message(id, "T");
  EXPECT_EQ(mine.status, 200) << mine.body;
  EXPECT_EQ(rig.host.count_of("POST /api/sessions/h-1/takeover "), 1u);
  EXPECT_EQ(rig.bodies("POST /api/sessions/h-1/takeover ").at(0)["mode"], "resume");

  // Another screen holding it: its refusal stands.
  rig.script->set("POST /api/sessions/h-1/messages ", {reply(403, phone_holds)});
  EXPECT_EQ(rig.message(id, "T").status, 403);
  // Still the one take-over from the step before; a refusal naming another phone adds none.
  EXPECT_EQ(rig.host.count_of("POST /api/sessions/h-1/takeover "), 1u);

  // A stored host id is one path segment at the host.
  std::string odd = rig.stored(Json{{"claudeSessionId", "../../title?x=1"}});
  rig.message(odd, "T");
  EXPECT_EQ(rig.host.count_of("POST /api/title"), 0u);
  EXPECT_EQ(rig.host.count_of("POST /api/sessions/..%2F..%2Ftitle%3Fx%3D1/messages "), 1u);
}

TEST(SessionStartRules, AutomaticTitles) {
  const std::string face = "\xF0\x9F\x98\x80";  // two UTF-16 units
  // The limit is 60 UTF-16 units, the ellipsis included: 60 letters stay whole, 61 become 59 and
  // "…". A pair is never split: after 58 letters the face would reach unit 60 and is dropped,
  // after 57 it ends at 59 and stays. Only the first line counts, so a text that starts with a
  // newline gets the default title even if words follow.
  struct Case {
    std::string source, title;
  } cases[] = {
      {"Add  the  login  page\nmore lines", "Add the login page"},
      {std::string(60, 'a'), std::string(60, 'a')},
      {std::string(61, 'a'), std::string(59, 'a') + "…"},
      {std::string(58, 'a') + face + "bb", std::string(58, 'a') + "…"},
      {std::string(57, 'a') + face + "bb", std::string(57, 'a') + face + "…"},
      {"\n\nlater", "New session"},
      {"  \t ", "New session"},
  };
  for (const auto& c : cases) EXPECT_EQ(automatic_session_title(c.source), c.title) << c.source;
}

// A local machine belongs to a space whatever its list says. For another kind, an empty list and
// an unset one are opposites: empty means no space, unset means no restriction. A list with
// entries admits just those, so "personal" has to be listed like a team.
TEST(SessionStartRules, MachineInSpace) {
  Machine m;
  m.kind = "local";
  m.spaces = std::vector<std::string>{};
  EXPECT_TRUE(machine_in_space(m, "personal"));
  m.kind = "ssh";
  EXPECT_FALSE(machine_in_space(m, "personal"));
  m.spaces.reset();
  EXPECT_TRUE(machine_in_space(m, "t-1"));
  m.spaces = std::vector<std::string>{"t-1"};
  EXPECT_TRUE(machine_in_space(m, "t-1"));
  EXPECT_FALSE(machine_in_space(m, "personal"));
}

TEST(SessionStartRules, CarryNoteTexts) {
  // No text means that no note is written: nothing moved, or it moved without a copy and without
  // stripped blocks. A stripped count alone is enough for a note, but without "moved" it says
  // nothing about the history. On failure the dots ending the host's reason are cut so that the
  // sentence ends with one full stop, and a missing reason gets a general one.
  struct Case {
    const char* carried;
    bool failed, account;
    std::optional<std::string> text;
  } cases[] = {
      {R"({"error":"it is gone..."})", true, true,
       "This message starts a new Claude session in this folder on that account (L): this conversation couldn't move "
       "to it: it is gone."},
      {R"({})", true, false,
       "This message starts a new session in this folder (L): this conversation couldn't move to it: Claude Code "
       "wouldn't continue it there."},
      {R"({"copied":3,"moved":false})", false, true, std::nullopt},
      {R"({"copied":0,"moved":true})", false, true, std::nullopt},
      {R"({"copied":2,"moved":true})", false, false,
       "On L: this conversation continues with that model (its history was copied to the Claude Code folder it runs "
       "with)."},
      {R"({"copied":0,"moved":true,"stripped":4})", false, true,
       "On L: this conversation continues on that account (its history was already there). The thinking blocks "
       "another vendor wrote were left out of the copy L continues from (it can't take them)."},
      {R"({"stripped":1})", false, true,
       "On L: this conversation continues on that account. The thinking blocks another vendor wrote were left out of "
       "the copy L continues from (it can't take them)."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(carry_note_text(Json::parse(c.carried), c.failed, "L", c.account), c.text) << c.carried;
}

// The agent change's note says how the conversation goes on in every
// form, "Now on" as it stands.
TEST(SessionStartRules, CarrySuccessNotes) {
  // Unlike the notes above, this one has a text for each input, null included. The part in
  // brackets appears only when "moved" is true, and says "copied" only for a whole count above
  // zero: 2.5 is not taken as a count, so that case reads as already there.
  struct Case {
    const char* carried;
    bool account;
    std::string text;
  } cases[] = {
      {R"(null)", true, "Now on L: this conversation continues on that account."},
      {R"({"copied":3,"moved":false})", false, "Now on L: this conversation continues with that model."},
      {R"({"copied":0,"kept":4,"moved":true})", true,
       "Now on L: this conversation continues on that account (its history was already there)."},
      {R"({"copied":2,"moved":true})", true,
       "Now on L: this conversation continues on that account (its history was copied to it)."},
      {R"({"copied":2.5,"moved":true,"stripped":1})", false,
       "Now on L: this conversation continues with that model (its history was already there). The thinking blocks "
       "another vendor wrote were left out of the copy L continues from (it can't take them)."},
  };
  for (const auto& c : cases) EXPECT_EQ(carry_success_note("L", c.account, Json::parse(c.carried)), c.text) << c.carried;
}

}  // namespace
}  // namespace ax
