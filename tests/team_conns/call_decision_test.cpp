// Deciding a session's call on a connection, and the team connections a
// session's run gets, against the stand-in relay's team records.
#include <gtest/gtest.h>

#include "team_conns/call_decision.hpp"
#include "team_conns/team_entries.hpp"
#include "team_world.hpp"

namespace ax {
namespace {

using test::team_record;

// A session in Team T. The world's relay view belongs to user-1, so the tests pass user-9 to get a
// session whose owner has no view of the team.
Session team_session(std::string owner = "user-1") {
  Session s;
  s.id = "00000000-0000-4000-8000-000000000002";
  s.title = "Triage";
  s.owner = std::move(owner);
  s.space = SpaceRef{"T", "Team T", "t"};
  return s;
}

// One connection for each way a call can go: linear has a different answer for reads, writes and
// one named tool; ro is read-only although it allows "write" by name; held is paused; gone may not
// be used by this person; odd has policy words that aren't known.
Json records() {
  return Json::array({
      team_record("tc_00000000000000aa", "linear",
                  Json{{"tools", Json::array({Json{{"name", "list"}, {"read", true}}, Json{{"name", "create"}}})},
                       {"policy", {{"reads", "allow"}, {"writes", "ask"}, {"tools", {{"delete", "deny"}}}}}}),
      team_record("tc_00000000000000bb", "ro",
                  Json{{"label", "Read Only"},
                       {"tools", Json::array({Json{{"name", "read"}, {"read", true}}})},
                       {"policy", {{"readOnly", true}, {"tools", {{"write", "allow"}}}}}}),
      team_record("tc_00000000000000cc", "held", Json{{"paused", Json::object()}}),
      team_record("tc_00000000000000dd", "gone", Json{{"mayUse", false}}),
      team_record("tc_00000000000000ee", "odd", Json{{"policy", {{"reads", "Allow"}, {"writes", "always"}}}}),
  });
}

// Runs single calls against the records above and reads back what was logged about them. A test
// can put the team on pause, or lift the pause, by calling set_team again.
class Decide : public ::testing::Test {
 protected:
  test::TeamWorld w;
  void SetUp() override {
    set_team(Json(nullptr));
    // Deliveries fail, so every recorded call stays in the queue to be read.
    w.relay.set_modes(Json::array({Json{{"method", "POST"}, {"path", "/calls$"}, {"status", 503}}}));
    // The world's own connections are guarded by its mutex, so they are only set while holding it.
    std::lock_guard lock(w.mu);
    w.own = {OwnConnection{"cn_00000000000000aa", "gh", "GitHub"}};
  }
  // Replaces everything the relay holds, so a pause set by an earlier call doesn't last beyond the
  // next one.
  void set_team(Json paused) {
    w.relay.set_conns(Json{{"T", {{"connections", records()}, {"pausedAll", std::move(paused)}}}});
  }
  Json check(const std::string& server, const std::string& tool, const std::string& connection,
             Session s = team_session()) {
    // Runs the check to its end and returns the answer, so a test can treat it as an ordinary
    // call.
    return w.run(check_team_connection_call(
        w.teams, std::move(s), Json{{"server", server}, {"tool", tool}, {"connection", connection}}));
  }
  std::vector<std::string> recorded() {
    std::vector<std::string> out;
    // Lists the team calls first and the personal ones after them, each as one string, so that a
    // whole log can be compared in a single expectation. The log is only reached inside with().
    w.teams->calls().with([&](Local& l) {
      for (const auto& [team, c] : l.queue) out.push_back(team + " " + c.conn + " " + c.tool + " " + c.decision);
      for (const Call& c : l.personal) out.push_back("personal " + c.conn + " " + c.tool + " " + c.decision);
    });
    return out;
  }
};

TEST_F(Decide, TeamPolicyMatrix) {
  struct Case {
    const char* server;
    const char* tool;
    const char* connection;
    const char* decision;
    const char* message;
  };
  // A tool marked as read follows the policy for reads, and one without the mark, such as create,
  // counts as a write and asks. A rule for a named tool goes before both, so delete is denied
  // though it isn't in the tool list. Read-only is stronger still: write is denied on ro despite
  // its own "allow". Words that aren't known, as on odd, end in "ask" and never in "allow".
  const Case cases[] = {
      {"linear", "list", "tc_00000000000000aa", "allow", ""},
      {"linear", "create", "tc_00000000000000aa", "ask", ""},
      {"linear", "delete", "", "deny", "Team T's policy doesn't allow linear · delete: this call wasn't made."},
      {"ro", "write", "tc_00000000000000bb", "deny",
       "Team T's Read Only connection is read-only: write isn't a read, so it wasn't made."},
      {"ro", "read", "tc_00000000000000bb", "allow", ""},
      {"held", "x", "tc_00000000000000cc", "deny", "Team T's held connection is paused by an Admin: this call wasn't made."},
      {"odd", "x", "tc_00000000000000ee", "ask", ""},
  };
  for (const Case& c : cases) {
    Json a = check(c.server, c.tool, c.connection);
    EXPECT_EQ(a["decision"], c.decision) << c.server << " " << c.tool;
    EXPECT_EQ(a["message"], c.message) << c.server << " " << c.tool;
    EXPECT_EQ(a["kind"], "team");
    EXPECT_EQ(a["space"], "Team T");
  }
  // This check is logged like any other, which is why "read allowed" appears twice in the list
  // below.
  EXPECT_EQ(check("ro", "read", "tc_00000000000000bb")["policy"], "read-only (reads ask each time)");
  Json gone = check("gone", "x", "tc_00000000000000dd");
  EXPECT_EQ(gone["decision"], "deny");
  EXPECT_EQ(gone["message"], "You no longer have access to Team T's gone connection (it was removed, or you were "
                             "taken off it): this call wasn't made.");
  (void)check("gone", "y", "");
  // Calls that end in "ask" aren't logged at this point, so create and the one on odd are missing.
  // So is the call of y on gone, which was made by name without a connection id, while x, made
  // with the id, is logged as no-access. The order is that of the calls.
  EXPECT_EQ(recorded(), (std::vector<std::string>{
                            "T tc_00000000000000aa list allowed", "T tc_00000000000000aa delete denied",
                            "T tc_00000000000000bb write denied", "T tc_00000000000000bb read allowed",
                            "T tc_00000000000000cc x paused", "T tc_00000000000000bb read allowed",
                            "T tc_00000000000000dd x no-access"}));
}

TEST_F(Decide, OwnConnectionsPausesAndSessionsWithoutAView) {
  // For a person's own connection the team has no policy to apply, so the decision is left to the
  // session's own rules.
  Json own = check("gh", "search", "cn_00000000000000aa");
  EXPECT_EQ(own, Json::parse(R"({"decision":"session","label":"GitHub","kind":"personal"})"));
  // A "tc_" id is a team call even when an own connection has the name.
  EXPECT_EQ(check("gh", "search", "tc_00000000000000ff")["kind"], "team");
  // A pause of the whole team also stops a person's own connections while they work in a session
  // of that team, and the message then names the connection.
  set_team(Json{{"by", "Ann"}});
  Json paused = check("gh", "search", "");
  EXPECT_EQ(paused["message"],
            "Connections in Team T are paused by Ann (an Owner or Admin): this call to GitHub wasn't made.");
  EXPECT_EQ(check("linear", "list", "")["message"],
            "Connections in Team T are paused by Ann (an Owner or Admin): this call wasn't made.");
  set_team("yes");  // not an object: no pause
  EXPECT_EQ(check("linear", "list", "")["decision"], "allow");

  // The id says that this is a team connection, but its policy can't be looked up for this owner.
  // The call is refused, as a policy that can't be read must not count as permission.
  Json other = check("linear", "list", "tc_00000000000000aa", team_session("user-9"));
  EXPECT_EQ(other["message"], "Pelorcast couldn't check Team T's policy for linear (the relay can't be reached, or "
                              "you're not in Team T any more): this call wasn't made.");
  // Without an id nothing shows that the name belongs to the team, so the same call goes to the
  // session's own rules with the kind "unknown".
  EXPECT_EQ(check("linear", "list", "", team_session("user-9")),
            Json::parse(R"({"decision":"session","kind":"unknown"})"));
  // Outside a team there are only the session's own connections to look in, and a name that isn't
  // among them is denied.
  Session personal = team_session();
  personal.space.reset();
  EXPECT_EQ(check("nothing", "x", "", personal)["message"],
            "nothing isn't one of this session's connections any more: this call wasn't made.");
}

// Builds the stored credential for a connection. The name is "TC_" and what follows the first
// three characters of the id, so tc_00000000000000a1 gives TC_00000000000000a1.
SecretRow own_credential(const std::string& id, const std::string& value) {
  SecretRow r;
  r.id = "s-" + id;
  r.name = "TC_" + id.substr(3);
  r.kind = "connection";
  r.mine = true;
  r.owner = "user-1";
  r.value = value;
  return r;
}

TEST(RunEntries, OnlySwitchedOnUsableRecordsWithASafeAddressGetTheCredential) {
  test::TeamWorld w;
  const Json aws_role{{"mode", "role"}, {"region", "eu-west-1"}, {"roleArn", "arn:aws:iam::1:role/r"},
                      {"writeRoleArn", "arn:aws:iam::1:role/w"}, {"mcp", true}};
  // Most of these records have one thing that keeps them out of the run: a2 has a plain http
  // address, a3 a line break in its header name, a4 is off by default, a6 has no credential here
  // yet, a7 has the name of an own connection and a9 needs a sign-in. Only a1, a8 and b1 are
  // expected to come through.
  w.relay.set_conns(Json{
      {"T",
       {{"connections",
         Json::array({team_record("tc_00000000000000a1", "linear"),
                      team_record("tc_00000000000000a2", "plain", Json{{"url", "http://mcp.example.com/mcp"}}),
                      team_record("tc_00000000000000a3", "badhead", Json{{"header", "X-Key\r\nX-Evil: 1"}}),
                      team_record("tc_00000000000000a4", "off", Json{{"policy", {{"defaultOn", false}}}}),
                      team_record("tc_00000000000000a5", "pcst"),
                      team_record("tc_00000000000000a6", "waiting", Json{{"adder", {{"user", "user-2"}}}}),
                      team_record("tc_00000000000000a7", "gh"),
                      team_record("tc_00000000000000a8", "cloud",
                                  Json{{"service", "aws-role"}, {"aws", aws_role}, {"policy", {{"readOnly", true}}}}),
                      team_record("tc_00000000000000a9", "sso", Json{{"service", "aws-sso"},
                                                                     {"aws", {{"mode", "sso"}, {"startUrl", "u"}}}}),
                      team_record("tc_00000000000000b1", "switched", Json{{"policy", {{"defaultOn", false}}}})})}}}});
  {
    std::lock_guard lock(w.mu);
    // The records a6 and a9 get no credential. The others get a value ending in the last two
    // characters of their id, "key-a1" for the first, so a key that turns up in the result can be
    // traced to its record.
    for (const char* id : {"tc_00000000000000a1", "tc_00000000000000a2", "tc_00000000000000a3", "tc_00000000000000a4",
                           "tc_00000000000000a5", "tc_00000000000000a7", "tc_00000000000000a8", "tc_00000000000000b1"})
      w.rows.push_back(own_credential(id, "key-" + std::string(id).substr(17)));
  }
  Session s = team_session();
  // Naming b1 here switches it on for this session although its policy has it off by default. a4
  // has the same policy but isn't named, and stays off.
  s.connections = Json{{"on", Json::array({"tc_00000000000000b1"})}};
  // The last argument holds the names of the person's own connections, which win over a team
  // connection of the same name.
  TeamRunConnections got = w.run(session_team_connection_entries(w.teams, s, {"gh"}));
  std::vector<std::string> servers;
  for (const Json& e : got.entries) servers.push_back(e["server"]);
  EXPECT_EQ(servers, (std::vector<std::string>{"linear", "cloud", "switched"}));
  EXPECT_EQ(dump_compact(got.entries[0]["headers"]), R"({"Authorization":"Bearer key-a1"})");
  // 43200000 ms are 12 hours, counted from the world's clock, which makes the expected time exact.
  EXPECT_EQ(got.entries[0]["expiresAt"], w.clock + 43200000);
  EXPECT_EQ(got.entries[0]["resource"], "https://mcp.example.com/mcp");
  // The record has a write role, but its read-only policy keeps writing off.
  EXPECT_EQ(got.entries[1]["write"], false);
  EXPECT_EQ(got.entries[1]["readOnly"], true);
  EXPECT_EQ(got.entries[1]["mcp"], true);
  // Searches the whole result and not just the headers, so that the key of a left out connection
  // can't slip through in another field.
  EXPECT_EQ(dump_compact(got.entries).find("key-a2"), std::string::npos);
  EXPECT_EQ(dump_compact(got.entries).find("key-a3"), std::string::npos);
  std::vector<std::string> notes;
  for (const Json& n : got.notes) notes.push_back(n["note"]);
  // Only what the person can do something about, or wait for, gets a note: the missing credential,
  // the doubled name and the sign-in. The plain address, the bad header and the connection that is
  // off are left out without one.
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "Team T's waiting isn't on this computer yet: its adder's computer seals it to yours the next "
                       "time it is online.",
                       "Team T's team connection gh is left out: you have a connection of your own called gh in Team T "
                       "(rename one of them).",
                       "Team T's sso uses IAM Identity Center: sign in on this computer first (Settings → This team · "
                       "Team T → Connections)."}));

  // Another person's session gets nothing.
  TeamRunConnections none = w.run(session_team_connection_entries(w.teams, team_session("user-9"), {}));
  EXPECT_TRUE(none.entries.empty());
  EXPECT_TRUE(none.notes.empty());
}

TEST(ListEntries, TeamRowsOfTheConnectionList) {
  TeamListContext ctx;
  ctx.team = "T";
  ctx.team_name = "Team T";
  ctx.paused_all = true;
  // The first record has a number where the adder's name should be, which the row words as "an
  // Admin". The second may not be used by this person and gets no row, so the cloud connection
  // becomes row 1.
  const Json list = Json::array(
      {team_record("tc_00000000000000aa", "linear", Json{{"adder", {{"name", 3}}}}),
       team_record("tc_00000000000000bb", "x", Json{{"mayUse", false}}),
       team_record("tc_00000000000000cc", "cloud",
                   Json{{"service", "aws-role"},
                        {"adder", {{"name", ""}}},
                        {"aws", {{"mode", "role"}, {"accountId", "123456789012"}, {"roleArn", "r"},
                                 {"writeRoleArn", "w"}, {"region", "eu-west-1"}, {"mcp", true}}},
                        {"policy", {{"readOnly", true}}}})});
  Json rows = team_connection_list_entries(list, ctx);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["scope"], "Team T's, added by an Admin");
  // The pause comes from the context and not from the record, which has none of its own.
  EXPECT_EQ(rows[0]["paused"], true);
  EXPECT_EQ(rows[0]["available"], false);
  EXPECT_EQ(rows[0]["use"], "MCP server “linear” (its tools are mcp__linear__…) — Team T's policy: reads ask each "
                            "time, writes ask each time");
  EXPECT_EQ(rows[1]["scope"], "Team T's, added by ");
  EXPECT_EQ(rows[1]["by"], "");
  // The record names a write role, yet the text says there is none, because the read-only policy
  // rules it out. The server name "cloud-mcp" is the profile's name with a suffix, and is
  // mentioned because the record has mcp switched on.
  EXPECT_EQ(rows[1]["use"],
            "AWS CLI / SDKs: profile “cloud” (the run's AWS_PROFILE when it is the first AWS connection) — account "
            "123456789012, role r, region eu-west-1; short-lived credentials come by themselves. The role's own "
            "permissions are the limit (meant to be read-only). AWS's MCP server is “cloud-mcp”. No write role: "
            "changes aren't possible through it.");
}

}  // namespace
}  // namespace ax
