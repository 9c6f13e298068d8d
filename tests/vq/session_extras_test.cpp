// Session extras and a session's files through the host that runs it: a
// machine reached through the fake ssh's tunnel to a scripted machine host,
// and a machine kept by another device (no answer while the relay link is
// not there). What the host was sent, and what the screen is answered.
#include "vq/session_extras.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "common/json_budget.hpp"
#include "server/shared_state.hpp"
#include "store/machine_rows.hpp"
#include "store/session_blobs.hpp"
#include "store/session_entries.hpp"
#include "store/session_rows.hpp"
#include "store/session_store.hpp"
#include "support/fake_machine_host.hpp"
#include "support/io_threads.hpp"
#include "support/test_support.hpp"
#include "vq/host_script.hpp"
#include "vq/machine_reach.hpp"
#include "vq/session_connections.hpp"
#include "vq/session_files.hpp"
#include "vq/session_records.hpp"
#include "vq/tunnel_up.hpp"
#include "vq/vq_state.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;
using test::body_of;
using test::reply;

using test::kBox;
using test::kOff;

// A connections listing for every session: "a" on by default, "b" off,
// "c" without a default.
struct StubConnections : ConnectionsProvider {
  // Answers with the same three connections whatever the session is, and echoes the session's
  // stored switches, null when it has none. A test can thus see in the answer whether the listing
  // was made after a switch was stored. The session comes by value, so the coroutine's frame keeps
  // its own copy until it finishes.
  Task<Json> list_session_connections(Session session) override {
    Json out{{"connections", Json::array({Json{{"id", "a"}, {"defaultOn", true}}, Json{{"id", "b"}, {"defaultOn", false}},
                                          Json{{"id", "c"}}})},
             {"switches", session.connections ? *session.connections : Json(nullptr)}};
    co_return out;
  }
};

using ExtrasRig = test::MachineRig;

// Taking a queued message back has four ends here: the session was never started on its host, the
// host lacks the route, the host answers that the message was already sent, or the session id is
// unknown.
TEST(SessionExtras, QueuedCancel) {
  ExtrasRig rig;
  // Without a claudeSessionId there is nothing to ask the host about. The cancel is answered 200
  // with "gone", and the empty list of POST lines below proves that no request went out.
  const std::string never = rig.session({{"claudeSessionId", nullptr}});
  auto gone = rig.wait(cancel_vq_queued_message(rig.vq, never, "q-1", Json::object()));
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.body, (Json{{"cancelled", false}, {"outcome", "gone"}}));
  EXPECT_EQ(rig.lines("POST /api/sessions/").size(), 0u);

  const std::string id = rig.session();
  Json context{{"device", "phone"}, {"deviceName", "Phone"}, {"ownWindow", false}};
  // An old host knows no such route.
  auto old = rig.wait(cancel_vq_queued_message(rig.vq, id, "q-1", context));
  // Nothing is scripted for this route yet, so the fake host's own answer plays the old host. It
  // is turned into a 409 whose message names the machine.
  EXPECT_EQ(old.status, 409);
  EXPECT_EQ(old.body, (Json{{"error", "old_machine"},
                            {"message", "Box runs an older Pelorcast that can't take a queued message back."}}));
  // The body reaches the host unchanged, under the host's id for the session, h-1, and not the
  // local id. The space that ends the prefix closes the path, so a longer path that starts the
  // same way would not match.
  EXPECT_EQ(rig.bodies("POST /api/sessions/h-1/queued/q-1/cancel ").front(), context);
  rig.script->set("POST /api/sessions/h-1/queued/", {reply(409, Json{{"cancelled", false}, {"outcome", "sent"}})});
  auto passed = rig.wait(cancel_vq_queued_message(rig.vq, id, "q-1", context));
  // The same status as for the old host, so a caller has to tell the two apart by the body:
  // "error" for the old host, "outcome" when the message has already been sent.
  EXPECT_EQ(passed.status, 409);
  EXPECT_EQ(passed.body, (Json{{"cancelled", false}, {"outcome", "sent"}}));
  auto missing = rig.wait(cancel_vq_queued_message(rig.vq, "6f1d0c1e-0000-4000-8000-000000000000", "q-1", context));
  EXPECT_EQ(missing.status, 404);
}

// A report that still says "checking" is passed on but not stored. A settled one is stored, and it
// is what later calls fall back on when the host cannot give a list. The steps depend on each
// other: the old host's answer below reuses the servers cached by the settled call.
TEST(SessionExtras, McpReportIsCachedOnlyWhenSettled) {
  ExtrasRig rig;
  const std::string id = rig.session();
  const Json servers = Json::array({Json{{"name", "docs"}, {"status", "connected"}}});
  // Scripted replies are used up in order, one for each request: the first call gets the
  // unfinished check, the second the settled one.
  rig.script->set("GET /api/mcp/folder?", {reply(200, Json{{"servers", servers}, {"checking", true}}),
                                           reply(200, Json{{"servers", servers}, {"checkedAt", 1234}})});
  auto checking = rig.wait(vq_session_mcp_report(rig.vq, id, true, true));
  EXPECT_EQ(checking.status, 200);
  EXPECT_EQ(checking.body["checking"], true);
  EXPECT_FALSE(load_session_mcp_status(*rig.store, id));
  // The two flags become fresh=1 and wait=1, and the folder goes percent-encoded, so /work/app is
  // sent as %2Fwork%2Fapp.
  EXPECT_EQ(rig.lines("GET /api/mcp/folder?").front(),
            "GET /api/mcp/folder?folder=%2Fwork%2Fapp&profile=claude&space=personal&fresh=1&wait=1");

  auto settled = rig.wait(vq_session_mcp_report(rig.vq, id, false, false));
  EXPECT_EQ(settled.body, (Json{{"servers", servers}, {"checkedAt", 1234}}));
  // The stored record has its own shape: the answer's checkedAt of 1234 is kept as "at", and
  // "from" tells that a check, not a run, brought the list.
  auto cached = load_session_mcp_status(*rig.store, id);
  ASSERT_TRUE(cached);
  EXPECT_EQ((*cached)["at"], 1234);
  EXPECT_EQ((*cached)["from"], "check");

  // A host too old for the route, and one that refuses with a message.
  rig.script->set("GET /api/mcp/folder?", {reply(404, Json{{"error", "no_route"}}),
                                           reply(500, Json{{"error", "boom"}, {"message", nullptr}})});
  // A 404 with no_route does not wipe the list: the servers and the time 1234 cached above come
  // back, with a problem text beside them.
  auto old = rig.wait(vq_session_mcp_report(rig.vq, id, false, false));
  EXPECT_EQ(old.body, (Json{{"servers", servers},
                            {"checkedAt", 1234},
                            {"checking", false},
                            {"problem", "Update Pelorcast on that machine to see its MCP servers before a turn."}}));
  // The host's message is null here, so the problem falls back to the error code.
  EXPECT_EQ(rig.wait(vq_session_mcp_report(rig.vq, id, false, false)).body["problem"], "boom");

  // The machine does not answer: the cached servers with their time.
  const std::string off = rig.session({{"machineId", kOff}});
  // Puts a list in the cache as a run would, with the time 99, so the fallback can be told from
  // the 1234 of the other session.
  record_session_mcp_status(*rig.store, off, servers, 99, "run");
  auto silent = rig.wait(vq_session_mcp_report(rig.vq, off, false, false));
  EXPECT_EQ(silent.status, 200);
  EXPECT_EQ(silent.body, (Json{{"servers", servers}, {"checkedAt", 99}, {"checking", false}, {"problem", "Off did not answer."}}));
  // With no machine and no cache the answer still has its full shape: an empty array and a null
  // time, not missing fields.
  const std::string bare = rig.session({{"machineId", kOff}});
  EXPECT_EQ(rig.wait(vq_session_mcp_report(rig.vq, bare, false, false)).body,
            (Json{{"servers", Json::array()}, {"checkedAt", nullptr}, {"checking", false}, {"problem", "Off did not answer."}}));
}

// The machine's answer passed on as it came (a folder view of 30,000
// servers, a command list, a folder's listing) keeps its room in the host's
// budget for trees while the answer holds its tree, and gives it back with
// the answer; before, the tree was copied, or moved out of its room, into an
// answer the budget did not count.
TEST(SessionExtras, AnAnswerPassedOnStaysCountedWhileItIsHeld) {
  ExtrasRig rig;
  const std::string id = rig.session();
  Json servers = Json::array();
  // The lists are long so that a tree left out of the count would show clearly in the budget's
  // figures.
  for (int i = 0; i < 30000; ++i) servers.push_back(Json{{"name", "s" + std::to_string(i)}, {"status", "pending"}});
  Json commands = Json::array();
  for (int i = 0; i < 30000; ++i) commands.push_back("/command-" + std::to_string(i));
  Json entries = Json::array();
  for (int i = 0; i < 30000; ++i) entries.push_back(Json{{"name", "f" + std::to_string(i)}, {"dir", false}});
  rig.script->set("GET /api/mcp/folder?", {reply(200, Json{{"servers", servers}, {"checking", true}})});
  rig.script->set("GET /api/commands?", {reply(200, Json{{"commands", commands}})});
  rig.script->set("GET /api/files/list?", {reply(200, Json{{"entries", entries}})});
  ApiRequest request;
  request.method = "GET";
  // Each case holds its request as a function, so that the call runs inside the measured block of
  // the loop and not while the table is built. The lambdas capture the locals by reference and are
  // used up before the test returns.
  struct Case {
    const char* what;
    std::function<Answer()> ask;
    Json body;
  } cases[] = {
      {"mcp", [&] { return rig.wait(vq_session_mcp_report(rig.vq, id, false, false)); },
       Json{{"servers", servers}, {"checking", true}}},
      {"commands", [&] { return rig.wait(vq_session_commands(rig.vq, id, false)); }, Json{{"commands", commands}}},
      {"files", [&] { return rig.wait(route_vq_session_files(rig.vq, request, id, "files")); },
       Json{{"entries", entries}}},
  };
  TreeBudget& budget = TreeBudget::host();
  for (auto& c : cases) {
    // Taken anew for each case, so whatever an earlier case or the set-up left in the count does
    // not blur this one.
    const std::size_t before = budget.used();
    {
      // The inner block sets the answer's lifetime: the budget is read once while the answer
      // lives, and once after its destructor has run.
      Answer passed = c.ask();
      EXPECT_EQ(passed.status, 200) << c.what;
      // Compared inside EXPECT_TRUE because EXPECT_EQ would print both trees of 30,000 items when
      // they differ.
      EXPECT_TRUE(passed.body == c.body) << c.what;
      EXPECT_GT(budget.used(), before) << c.what;
    }
    // Equality catches both mistakes: room never given back leaves the count higher, and room
    // given back twice leaves it lower.
    EXPECT_EQ(budget.used(), before) << c.what;
  }
}

TEST(SessionExtras, CommandList) {
  ExtrasRig rig;
  const std::string id = rig.session();
  rig.script->set("GET /api/commands?", {reply(200, Json{{"commands", Json::array({"/fix"})}}),
                                         reply(404, Json{{"error", "no_route"}})});
  // The true asks for a fresh list and shows up as fresh=1 in the line checked next. Unlike the
  // MCP report, this request has no wait.
  EXPECT_EQ(rig.wait(vq_session_commands(rig.vq, id, true)).body, (Json{{"commands", Json::array({"/fix"})}}));
  EXPECT_EQ(rig.lines("GET /api/commands?").front(),
            "GET /api/commands?folder=%2Fwork%2Fapp&profile=claude&space=personal&fresh=1");
  // The "/fix" of the first call is not reused: when the host lacks the route, the list is empty,
  // its time is null, and the problem says why.
  EXPECT_EQ(rig.wait(vq_session_commands(rig.vq, id, false)).body,
            (Json{{"commands", Json::array()}, {"checkedAt", nullptr}, {"problem", "Update Pelorcast on Box to see its commands."}}));
  const std::string off = rig.session({{"machineId", kOff}});
  EXPECT_EQ(rig.wait(vq_session_commands(rig.vq, off, false)).body["problem"], "Off did not answer.");
}

// The blob store is asked first, so an attachment already here needs no machine. Only a miss goes
// to the session's host, and a miss there as well ends in a 404.
TEST(SessionExtras, AttachmentFromTheStoreElseTheHost) {
  ExtrasRig rig;
  const std::string off = rig.session({{"machineId", kOff}});
  const std::string sha = "ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12";
  insert_session_blob(*rig.store, off, sha, "note.txt", "text/plain", 2, 5, std::vector<std::uint8_t>{'h', 'i'}, false);
  // Sixteen characters are enough to find the blob stored under the full 64-character hash. The
  // two bytes "hi" come back as base64: 68 69 in hex gives "aGk=".
  auto here = rig.wait(vq_session_attachment(rig.vq, off, "ab12ab12ab12ab12"));
  EXPECT_EQ(here.status, 200);
  EXPECT_EQ(here.body, (Json{{"name", "note.txt"}, {"mime", "text/plain"}, {"size", 2}, {"data", "aGk="}}));
  // No blob matches this reference and the machine does not answer, so the message names the
  // machine. When the host does answer with a miss, the text below is a different one.
  auto unreachable = rig.wait(vq_session_attachment(rig.vq, off, "cd34cd34cd34cd34"));
  EXPECT_EQ(unreachable.status, 404);
  EXPECT_EQ(unreachable.body["message"], "It is not on this device yet, and Off cannot be reached.");

  const std::string id = rig.session();
  rig.script->set("GET /api/attachments/", {reply(200, Json{{"name", "far.png"}}), reply(404, Json{{"error", "gone"}})});
  EXPECT_EQ(rig.wait(vq_session_attachment(rig.vq, id, "cd34cd34cd34cd34")).body, (Json{{"name", "far.png"}}));
  // The attachment path carries this device's id for the session, where the cancel route above
  // carries the host's h-1.
  EXPECT_EQ(rig.lines("GET /api/attachments/").front(), "GET /api/attachments/" + id + "/cd34cd34cd34cd34");
  // The same reference is asked for again and the host's 404 decides, so the first answer was not
  // served again from here. The host's own "gone" is replaced by not_found with a readable
  // message.
  EXPECT_EQ(rig.wait(vq_session_attachment(rig.vq, id, "cd34cd34cd34cd34")).body,
            (Json{{"error", "not_found"}, {"message", "It is not on this device (yet)."}}));
}

TEST(SessionExtras, ApplyPatchInTheSessionsFolderOnlyAndOnce) {
  ExtrasRig rig;
  const std::string id = rig.session();
  // The stored patch came with another person's package: its cwd and
  // anything else in it but the changes are not taken.
  put_store_kv(*rig.store, stored_patch_key(id),
               dump_compact(Json{{"patch", "diff --git a/x b/x"}, {"untracked", Json::array({"n.txt"})}, {"cwd", "/etc"},
                                 {"three", 3}}));
  rig.script->set("POST /api/git/apply ", {reply(200, Json{{"ok", true}})});
  // The request tries to pick its own folder as well. Neither this /root nor the stored /etc may
  // win: the body checked below has the session's /work/app, while "check" is let through from the
  // request.
  auto applied = rig.wait(apply_stored_patch(rig.vq, id, Json{{"cwd", "/root"}, {"check", true}}));
  EXPECT_EQ(applied.status, 200);
  EXPECT_EQ(applied.body, (Json{{"ok", true}}));
  // Four fields and no more: "patch" and "untracked" come from the store, "check" from the
  // request, "cwd" from the session. The stored "three" is dropped.
  EXPECT_EQ(rig.bodies("POST /api/git/apply ").front(),
            (Json{{"cwd", "/work/app"}, {"check", true}, {"patch", "diff --git a/x b/x"}, {"untracked", Json::array({"n.txt"})}}));
  EXPECT_EQ(get_store_kv(*rig.store, stored_patch_key(id)), std::optional<std::string>(""));
  // The first apply succeeded, so its patch is used up. The second call is refused before it
  // reaches the host, which is why the request count stays at one.
  auto again = rig.wait(apply_stored_patch(rig.vq, id, Json::object()));
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, (Json{{"error", "no_patch"}, {"message", "No changes came with this session."}}));
  EXPECT_EQ(rig.bodies("POST /api/git/apply ").size(), 1u);

  // A failed apply keeps the patch; an unreadable one sends the body and cwd.
  put_store_kv(*rig.store, stored_patch_key(id), "not json");
  rig.script->set("POST /api/git/apply ", {reply(409, Json{{"ok", false}, {"error", "conflict"}})});
  auto failed = rig.wait(apply_stored_patch(rig.vq, id, Json::object()));
  EXPECT_EQ(failed.status, 409);
  // Reads the last body because the first one belongs to the successful apply above. There is no
  // "patch" field at all, since the stored text could not be parsed.
  EXPECT_EQ(rig.bodies("POST /api/git/apply ").back(), (Json{{"cwd", "/work/app"}}));
  EXPECT_EQ(get_store_kv(*rig.store, stored_patch_key(id)), std::optional<std::string>("not json"));
}

// A session stores only where it differs from the defaults: "on" lists connections that are off by
// default, "off" those that are on by default. A switch set back to its default leaves both lists.
TEST(SessionConnections, SwitchesAgainstTheDefaults) {
  ExtrasRig rig;
  rig.state->connections_provider.set(std::make_shared<StubConnections>());
  const std::string id = rig.session();
  auto set = [&](Json body) { return rig.wait(set_session_connection_switch(rig.vq, id, std::move(body))); };
  // Loads the session from the store on each call, so the checks see what was written and not a
  // copy held by the test.
  auto switches = [&] { return get_session(*rig.store, id)->connections.value_or(Json()); };

  EXPECT_EQ(set(Json{{"id", "b"}, {"on", true}}).status, 200);
  EXPECT_EQ(set(Json{{"id", "c"}, {"on", true}}).status, 200);
  auto off_a = set(Json{{"id", "a"}, {"on", false}});
  EXPECT_EQ(off_a.status, 200);
  EXPECT_EQ(switches(), (Json{{"on", {"b", "c"}}, {"off", {"a"}}}));
  // The answer is the fresh listing.
  EXPECT_EQ(off_a.body["switches"], switches());
  // Back to the default: out of both lists.
  set(Json{{"id", "a"}, {"on", true}});
  set(Json{{"id", "c"}, {"on", false}});
  // "a" is on by default and leaves "off"; "c" has no default, counts as off and leaves "on". Only
  // "b" still differs, and an emptied list stays as an empty array.
  EXPECT_EQ(switches(), (Json{{"on", {"b"}}, {"off", Json::array()}}));

  struct Refusal {
    Json body;
    int status;
    std::string error;
  };
  // The id is looked up before "on" is read: a body without an id gets 404 even though its "on" is
  // valid, while a known id with a missing or textual "on" gets 400.
  for (const auto& r : std::vector<Refusal>{{Json{{"id", "zz"}}, 404, "no_connection"},
                                            {Json{{"on", true}}, 404, "no_connection"},
                                            {Json{{"id", "a"}, {"on", "true"}}, 400, "bad_request"},
                                            {Json{{"id", "a"}}, 400, "bad_request"}}) {
    auto answer = set(r.body);
    EXPECT_EQ(answer.status, r.status) << r.body;
    EXPECT_EQ(answer.body["error"], r.error) << r.body;
  }
  // A number does not pass for a boolean, even 1.
  EXPECT_EQ(set(Json{{"id", "a"}, {"on", 1}}).body["message"], "On or off.");
  // None of the refused requests changed the stored switches.
  EXPECT_EQ(switches(), (Json{{"on", {"b"}}, {"off", Json::array()}}));
  EXPECT_EQ(rig.wait(set_session_connection_switch(rig.vq, "6f1d0c1e-0000-4000-8000-000000000000", Json::object())).status,
            404);
  // Without a provider a session lists no connections.
  ExtrasRig bare;
  const std::string other = bare.session();
  EXPECT_EQ(bare.wait(list_session_connections(bare.vq, other)).body, (Json{{"connections", Json::array()}}));
  // The listing is what makes an id known, so with an empty listing even "a" is refused.
  EXPECT_EQ(bare.wait(set_session_connection_switch(bare.vq, other, Json{{"id", "a"}, {"on", true}})).status, 404);
}

// After a switch is stored, the follow-up adds to its answer whether the session is running, and
// whether the run took the change ("live"). The host is only asked when the stored status says the
// session is running.
TEST(SessionConnections, TheFollowUpTellsWhetherTheRunTookIt) {
  ExtrasRig rig;
  const Json context{{"device", "phone"}, {"deviceName", "Phone"}, {"ownWindow", false}};
  // Hands in a ready 200 answer as if a switch had just succeeded, so the follow-up is tested
  // without storing one.
  auto follow = [&](const std::string& id) {
    return rig.wait(follow_up_connection_switch(rig.vq, id, json_answer(200, Json{{"connections", Json::array()}}), context));
  };
  const std::string idle = rig.session();
  EXPECT_EQ(follow(idle).body, (Json{{"connections", Json::array()}, {"running", false}, {"live", false}}));
  EXPECT_EQ(rig.lines("POST /api/sessions/").size(), 0u);

  const std::string running = rig.session({{"status", "running"}});
  // Three replies for three calls to follow(running): the change is taken, Claude Code is too old
  // to take it, and the run has ended in the meantime.
  rig.script->set("POST /api/sessions/h-1/mcp ", {reply(200, Json{{"ok", true}}), reply(500, Json{{"error", "old_claude"}}),
                                                  reply(409, Json{{"error", "not_running"}})});
  EXPECT_EQ(follow(running).body, (Json{{"connections", Json::array()},
                                        {"running", true},
                                        {"live", true},
                                        {"message", "Applied to the running session now."}}));
  // The caller's device fields travel in the same body as the connections that the host should
  // apply.
  const Json sent = rig.bodies("POST /api/sessions/h-1/mcp ").front();
  EXPECT_EQ(sent["device"], "phone");
  EXPECT_EQ(sent["connectors"], Json::array());
  EXPECT_EQ(sent["plugins"], false);
  EXPECT_EQ(follow(running).body["message"],
            "This session's Claude Code can't change its connections while it runs: it comes with the session's next "
            "start.");
  // The stored status still says "running", but the host's not_running is believed: the answer is
  // the same as for an idle session, without a message.
  EXPECT_EQ(follow(running).body, (Json{{"connections", Json::array()}, {"running", false}, {"live", false}}));
  // A refused switch is the answer as it is.
  auto refused = rig.wait(follow_up_connection_switch(rig.vq, running, json_error_answer(404, "no_connection"), context));
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(refused.body, (Json{{"error", "no_connection"}}));
}

// --- files ------------------------------------------------------------------

TEST(SessionFiles, QueriesAsTheHostGetsThem) {
  // "sub" is the route under the session, "query" what the screen sent, and "target" the exact
  // path and query that the host should get.
  struct Case {
    std::string sub;
    QueryMap query;
    std::string target;
  };
  // A wait of 45000 is cut to 30000, while "abc" and -5 both fall back to 25000. "+12" is read as
  // 12, but "+-3" is no number, so since becomes -1; a plain -7 is kept. A limit of 0 or 100000
  // passes as it is and -1 becomes 50. Only "1" turns ignored on, not "true" or "01". The percent
  // sign in an escaped name is encoded once more, so %E9 travels as %25E9 and the host decodes it
  // back to %E9.
  const std::vector<Case> cases = {
      {"files/watch", {{"wait", "45000"}, {"since", "-7"}}, "/api/files/watch?root=%2Fw&dirs=%5B%5D&since=-7&wait=30000"},
      {"files/watch", {{"wait", "abc"}, {"since", "x"}}, "/api/files/watch?root=%2Fw&dirs=%5B%5D&since=-1&wait=25000"},
      {"files/watch", {{"wait", "-5"}, {"dirs", "[\"a\"]"}}, "/api/files/watch?root=%2Fw&dirs=%5B%22a%22%5D&since=-1&wait=25000"},
      {"files/watch", {{"wait", "+12"}, {"since", "+-3"}}, "/api/files/watch?root=%2Fw&dirs=%5B%5D&since=-1&wait=12"},
      {"files", {{"path", "a b/é"}, {"ignored", "true"}}, "/api/files/list?root=%2Fw&path=a%20b%2F%C3%A9&ignored=0"},
      {"files", {{"ignored", "1"}}, "/api/files/list?root=%2Fw&path=&ignored=1"},
      {"files/search", {{"q", "x*"}, {"limit", "0"}, {"ignored", "01"}}, "/api/files/search?root=%2Fw&q=x*&ignored=0&limit=0"},
      {"files/search", {{"limit", "100000"}}, "/api/files/search?root=%2Fw&q=&ignored=0&limit=100000"},
      {"files/search", {{"limit", "-1"}}, "/api/files/search?root=%2Fw&q=&ignored=0&limit=50"},
      {"files/raw", {{"path", "src/main.cpp"}}, "/api/files/raw?root=%2Fw&path=src%2Fmain.cpp"},
      // A name that is not UTF-8 goes by its escaped form.
      {"files/raw", {{"path", "caf\xEF\xBF\xBD"}, {"escapedPath", "caf%E9"}},
       "/api/files/raw?root=%2Fw&path=caf%EF%BF%BD&escapedPath=caf%25E9"},
      {"files", {{"escapedPath", "d%FF"}}, "/api/files/list?root=%2Fw&path=&escapedPath=d%25FF&ignored=0"},
      {"files/watch", {{"escapedDirs", "[\"d%FF\"]"}},
       "/api/files/watch?root=%2Fw&dirs=%5B%5D&escapedDirs=%5B%22d%25FF%22%5D&since=-1&wait=25000"},
  };
  // Building the target needs neither a session nor a machine, so the table runs without a rig.
  for (const auto& c : cases) EXPECT_EQ(session_files_target(c.sub, "/w", c.query), c.target) << c.sub;
}

TEST(SessionFiles, ThroughTheMachinesHost) {
  ExtrasRig rig;
  // The slash at the end of the folder is deliberate: the root is sent with it, yet the touched
  // paths below must come out relative, as "z.txt" and not "/z.txt".
  const std::string id = rig.session({{"folder", "/work/app/"}});
  // Each tool use tests one rule of the list sent to the host: Read (t2) is left out, Bash (t5)
  // goes without a path, a notebook's path is taken from notebook_path, and the one with an empty
  // id is dropped. t1 and t6 write the same file, and t4 climbs out of the folder.
  append_session_entry(*rig.store, id,
                       std::vector<Json>{Json::parse(R"({"uuid":"e1","kind":"assistant","content":[
                         {"type":"tool_use","id":"t1","name":"Write","input":{"file_path":"/work/app/z.txt"}},
                         {"type":"tool_use","id":"t2","name":"Read","input":{"file_path":"/work/app/r.txt"}},
                         {"type":"tool_use","id":"t3","name":"NotebookEdit","input":{"notebook_path":"/work/app/b/n.ipynb"}},
                         {"type":"tool_use","id":"t4","name":"Edit","input":{"file_path":"/work/app/../etc/x"}},
                         {"type":"tool_use","id":"t5","name":"Bash","input":{"command":"ls"}},
                         {"type":"tool_use","id":"t6","name":"Edit","input":{"file_path":"/work/app/z.txt"}},
                         {"type":"tool_use","id":"","name":"Edit","input":{"file_path":"/work/app/q.txt"}}]})"),
                                     Json{{"uuid", "e2"}, {"kind", "user"}, {"content", "hello"}}},
                       false);
  ApiRequest request;
  request.method = "GET";
  // Changes the one shared request, so a query set between calls stays for those that follow,
  // while the method and the body are set anew each time.
  auto files = [&](std::string sub, std::string method = "GET", Json body = Json::object()) {
    request.method = std::move(method);
    request.body = std::move(body);
    return rig.wait(route_vq_session_files(rig.vq, request, id, std::move(sub)));
  };
  // Both replies are 404, and only the error code separates them: no_route means an old host and
  // gives the reduced answer, anything else is passed on.
  rig.script->set("POST /api/files/status ", {reply(404, Json{{"error", "no_route"}}), reply(404, Json{{"error", "nope"}})});
  auto reduced = files("files/status");
  EXPECT_EQ(reduced.status, 200);
  // The reduced status is worked out here from the session's entries: z.txt appears once though
  // two tools wrote it, the names are sorted, and /work/app/../etc/x is left out because it lies
  // outside the folder.
  EXPECT_EQ(reduced.body, (Json{{"repo", false},
                                {"branch", nullptr},
                                {"git", Json::object()},
                                {"touched", {"b/n.ipynb", "z.txt"}},
                                {"problem", "Update Pelorcast on Box to see its files."}}));
  // The host still gets t4 with its path as it was written; only the list made on this side leaves
  // it out.
  EXPECT_EQ(rig.bodies("POST /api/files/status ").front(),
            Json::parse(R"({"root":"/work/app/","tools":[{"id":"t1","name":"Write","path":"/work/app/z.txt"},
              {"id":"t3","name":"NotebookEdit","path":"/work/app/b/n.ipynb"},{"id":"t4","name":"Edit","path":"/work/app/../etc/x"},
              {"id":"t5","name":"Bash"},{"id":"t6","name":"Edit","path":"/work/app/z.txt"}]})"));
  // Another 404 is passed on.
  EXPECT_EQ(files("files/status").body, (Json{{"error", "nope"}}));

  request.query = {{"path", "z.txt"}};
  rig.script->set("POST /api/files/diff ", {reply(200, Json{{"diff", "+x"}})});
  EXPECT_EQ(files("files/diff").body, (Json{{"diff", "+x"}}));
  // The diff sends ids alone, and all five of them, not just t1 and t6, which name z.txt.
  EXPECT_EQ(rig.bodies("POST /api/files/diff ").front(),
            Json::parse(R"({"root":"/work/app/","path":"z.txt","tools":["t1","t3","t4","t5","t6"]})"));

  // The host's answer as it came, and a body that is not JSON.
  rig.script->set("GET /api/files/list?", {reply(207, Json{{"entries", Json::array()}}), test::http_reply(200, "<html>")});
  auto listed = files("files");
  // An unusual success status such as 207 is kept, not flattened to 200.
  EXPECT_EQ(listed.status, 207);
  EXPECT_EQ(listed.body, (Json{{"entries", Json::array()}}));
  auto bad = files("files");
  // A page of HTML with status 200 must not pass as a listing. It becomes a 502 whose message
  // carries the status that the machine gave.
  EXPECT_EQ(bad.status, 502);
  EXPECT_EQ(bad.body, (Json{{"error", "bad_answer"}, {"message", "The machine answered 200."}}));

  // Opening is for this computer's files only: nothing is sent.
  const std::size_t before = rig.host.count();
  auto open = files("files/open", "POST", Json{{"path", "z.txt"}});
  EXPECT_EQ(open.status, 400);
  EXPECT_EQ(open.body, (Json{{"error", "not_here"}, {"message", "Only for files on this computer."}}));
  EXPECT_EQ(rig.host.count(), before);

  // Wrong methods, and details counted here.
  EXPECT_EQ(files("files", "POST").status, 405);
  EXPECT_EQ(files("files/open", "GET").status, 405);
  EXPECT_EQ(files("details", "DELETE").body, (Json{{"error", "method"}}));
  // Two entries were stored and the count is 1, so it is not simply the number of entries.
  EXPECT_EQ(files("details").body, (Json{{"messages", 1}}));
  EXPECT_EQ(rig.host.count(), before);
  // Called directly because the helper is bound to the known session. The same POST to "files"
  // gave 405 there; here it gives 404, so the session is looked up before the method is judged.
  request.method = "POST";
  EXPECT_EQ(rig.wait(route_vq_session_files(rig.vq, request, "6f1d0c1e-0000-4000-8000-000000000000", "files")).status, 404);
}

}  // namespace
}  // namespace ax
