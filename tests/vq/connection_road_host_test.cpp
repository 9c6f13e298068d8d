// Connections on the road to their MCP servers through the built host and
// the real claude. A session of a team space gets, from the vault and the
// team's list (the stand-in relay), a person's own header connection and
// team connections with the rules allow, deny and ask for their tool
// `echo`; claude gets the headers from `ax-host mcp-headers`, and every call
// passes `ax-host conn-hook` (the PreToolUse hook) first, whose answer comes
// from the connection's policy as the host's own link to the session
// checks it (a team connection's through the session's ask; the person's
// own decided on this computer, without one), or from the person (the
// session's screen) when the policy asks. The MCP server (the scripted stand-in, one path per connection)
// sees the bearer tokens and the toolsets header; no secret reaches the log.
// A run that no screen follows: the team connection's call is denied
// unchecked, the person's own goes on.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/time_text.hpp"
#include "support/fake_relay.hpp"
#include "support/fake_team_service.hpp"
#include "support/node_fake.hpp"
#include "support/session_screen.hpp"
#include "vq/claude_host.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kTrackerSecret = "tracker-secret-0123456789";

// One connection of the session and what its call of `echo` meets.
struct RoadCase {
  std::string server;
  std::string rule;  // the team policy's rule for echo; empty: the person's own connection
  int calls = 1;     // calls of echo in the turn
  bool reaches = true;  // the calls reach the MCP server
  std::string sentence;  // the hook's reason, as the model is told it (empty: not checked)
};

class ConnectionRoad : public ::testing::Test {
 protected:
  test::FakeRelay relay;
  test::FakeTeamService site;
  test::NodeFake mcp{test::fakes_dir() / "mcp" / "server.js", {}};
  std::optional<test::ClaudeHost> h;
  std::map<std::string, std::string> team_ids;  // server -> tc_ id

  void SetUp() override {
    if (!fs::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
    const Json teams = Json::array({Json{{"id", "T"}, {"name", "Team T"}, {"role", "admin"}}});
    site.configure(Json{{"teams", teams}});
    relay.set_teams(Json{{"T", {{"members", Json::array({Json{{"user", "user-1"}, {"name", "Ann"}},
                                                         Json{{"user", "user-2"}, {"name", "Bo"}}})}}}});
    relay.set_conns(Json{{"T", {{"connections", Json::array()}, {"roles", {{"user-1", "admin"}}}}}});
    test::post_fake_control(
        mcp.port(), "/_fake/modes",
        Json{{"tools", Json::array({Json{{"name", "echo"},
                                         {"description", "Says its text back."},
                                         {"inputSchema", {{"type", "object"},
                                                          {"properties", {{"text", {{"type", "string"}}}}}}}}})}});
  }

  // The host, whose claude plays `steps` (tool calls, one after another) in
  // the second turn of a session and the turns after in later sessions.
  void start(const Json& turns) {
    h.emplace(Json{{"turns", turns}, {"plain", Json::array({Json{{"reply", "Title"}}})}});
    h->profile_serves(Json::array({"personal", "T"}));
    h->sign_in_with_token("acct-1", "user-1");
    h->sign_in("user-1", Json::array({Json{{"id", "T"}, {"name", "Team T"}, {"role", "admin"}}}));
    h->start({{"PELORCAST_RELAY", relay.url()}, {"AMBRODYN_SITE", site.url()}, {"PELORCAST_HOSTNAME", "test-computer"}});
  }
  test::VqAnswer ready(std::string_view method, std::string target, const Json& body) {
    return h->ready_call(method, std::move(target), body);
  }

  // The person's own header connection `tracker` of the team space, its
  // secret in the vault; its id.
  std::string add_personal() {
    auto secret = ready("POST", "/api/secrets",
                        Json{{"name", "TRACKER_TOKEN"}, {"value", kTrackerSecret}, {"domains", "127.0.0.1"},
                             {"spaces", Json::array({"personal", "T"})}});
    EXPECT_LT(secret.status, 300) << secret.body;
    auto added = ready("POST", "/api/connections/T/add",
                       Json{{"service", "mcp"},
                            {"name", "tracker"},
                            {"spaceName", "Team T"},
                            {"url", mcp.url() + "/tracker"},
                            {"headers", {{"Authorization", "Bearer {{secret:TRACKER_TOKEN}}"}}}});
    EXPECT_EQ(added.status, 200) << added.body;
    return added.body["connection"].value("id", "");
  }
  // A team connection added here (so this computer keeps its credential
  // "team-secret-<server>"), with that rule for echo.
  void add_team(const std::string& server, const std::string& rule) {
    auto added = ready("POST", "/api/connections/T/team",
                       Json{{"name", server}, {"url", mcp.url() + "/" + server}, {"value", "team-secret-" + server},
                            {"people", Json::array({Json{{"user", "user-2"}, {"name", "Bo"}}})},
                            {"policy", {{"tools", {{"echo", rule}}}}}});
    ASSERT_EQ(added.status, 201) << added.body;
    team_ids[server] = relay.conns()["teams"]["T"]["puts"].back()["id"];
  }
  // The team's record of `server` becomes a GitHub one with toolsets, as
  // an Admin may have set it elsewhere.
  void give_toolsets(const std::string& server) {
    Json records = relay.conns()["teams"]["T"]["connections"];
    for (Json& c : records)
      if (c["name"] == server) {
        c["service"] = "github";
        c["toolsets"] = "repos,issues";
      }
    relay.set_conns(Json{{"T", {{"connections", records}, {"roles", {{"user-1", "admin"}}}}}});
  }

  // The echo calls the MCP server got at the path: their headers.
  std::vector<Json> calls_at(const std::string& path) {
    std::vector<Json> out;
    for (const Json& r : test::recorded_requests(mcp.port()))
      if (r["path"] == path && r["body"].is_object() && r["body"].value("method", "") == "tools/call")
        out.push_back(r["headers"]);
    return out;
  }
  // The texts of the tool results claude sent the model.
  std::string tool_results() {
    std::string out;
    for (const Json& r : h->api->requests())
      for (const Json& m : r["body"].value("messages", Json::array()))
        if (m["content"].is_array())
          for (const Json& block : m["content"])
            if (block.value("type", "") == "tool_result") out += dump_compact(block["content"]) + "\n";
    return out;
  }
};

// The tool steps of one turn: each case's calls in turn (their texts
// "<tag><server>-<n>"), then "Done.".
Json turn_of(const std::vector<RoadCase>& cases, const std::string& tag) {
  Json step = "Done.";
  for (auto c = cases.rbegin(); c != cases.rend(); ++c)
    for (int i = c->calls; i > 0; --i)
      step = Json{{"tool", "mcp__" + c->server + "__echo"},
                  {"input", {{"text", tag + c->server + "-" + std::to_string(i)}}},
                  {"then", step}};
  return step;
}

TEST_F(ConnectionRoad, TheHookDecidesEachCallAndTheServerGetsTheTokens) {
  const std::vector<RoadCase> followed = {
      {"allowed", "allow"},
      {"denied", "deny", 1, false, "Team T's policy doesn't allow denied · echo: this call wasn't made."},
      // Allowed for the rest of the session: the second call goes at once.
      {"asked", "ask", 2},
      // The person's own: the host leaves it to claude's own permissions.
      {"tracker", ""},
  };
  const std::vector<RoadCase> unfollowed = {
      {"asked", "ask", 1, false,
       "Pelorcast couldn't check Team T's policy for this call (The person's Pelorcast did not answer: it may be "
       "closed, or not following this session right now.), so it wasn't made."},
      {"tracker", ""},
  };
  start(Json::array({Json{{"text", {"Hi."}}}, turn_of(followed, ""), turn_of(unfollowed, "again-")}));
  ASSERT_TRUE(h->host);
  const std::string personal = add_personal();
  for (const RoadCase& c : followed)
    if (!c.rule.empty()) add_team(c.server, c.rule);
  give_toolsets("allowed");

  auto made = h->call("POST", "/api/vq/sessions",
                      dump_compact(Json{{"folder", h->work.string()},
                                        {"text", "Look at the tracker"},
                                        {"device", "laptop-1"},
                                        {"space", {{"id", "T"}, {"name", "Team T"}}}}));
  ASSERT_EQ(made.status, 201) << made.body << h->host->err();
  const std::string id = made.body["session"].value("id", "");
  auto row = h->row(id);
  const std::string host_id = row && row->claude_session_id ? *row->claude_session_id : "";
  ASSERT_TRUE(h->wait_run_state(host_id, "idle")) << h->host->err();
  {
    test::SessionScreen screen(h->host->port(), h->token, host_id);
    screen.decide_approvals("laptop-1", {"always"});
    auto sent = h->call("POST", "/api/vq/sessions/" + id + "/messages",
                        dump_compact(Json{{"text", "Echo through every connection"}, {"device", "laptop-1"}}));
    ASSERT_EQ(sent.status, 200) << sent.body;
    // The last call's result went back to the model.
    ASSERT_TRUE(test::poll_until([&] { return tool_results().find("tracker-1") != std::string::npos; }, 240s))
        << h->host->err() << tool_results();

    for (const RoadCase& c : followed) {
      const std::vector<Json> calls = calls_at("/" + c.server);
      EXPECT_EQ(calls.size(), c.reaches ? std::size_t(c.calls) : 0u) << c.server << ": " << tool_results();
      const std::string bearer = c.rule.empty() ? std::string("Bearer ") + kTrackerSecret : "Bearer team-secret-" + c.server;
      for (const Json& headers : calls) EXPECT_EQ(headers.value("authorization", ""), bearer) << c.server;
      if (!c.sentence.empty()) {
        EXPECT_NE(tool_results().find(c.sentence), std::string::npos) << c.server;
      }
      if (c.reaches) {
        EXPECT_NE(tool_results().find("/" + c.server + " echo {\\\"text\\\":\\\"" + c.server + "-1\\\"}"),
                  std::string::npos)
            << c.server << ": " << tool_results();
      }
    }
    const std::vector<Json> github = calls_at("/allowed");
    ASSERT_FALSE(github.empty());
    EXPECT_EQ(github[0].value("x-mcp-toolsets", ""), "repos,issues");
    // The ask: one approval, answered "always".
    const std::vector<Json> approvals = screen.approvals();
    ASSERT_EQ(approvals.size(), 1u) << dump_compact(Json(approvals));
    const Json& asked = approvals[0];
    EXPECT_EQ(asked["tool"], "asked · echo");
    EXPECT_EQ(asked["toolName"], "mcp__asked__echo");
    EXPECT_EQ(asked["input"], Json::parse(R"({"text":"asked-1"})"));
    EXPECT_EQ(asked["alwaysLabel"], "Allow it for the rest of this session");
    EXPECT_EQ(asked["suggestions"], Json::parse(R"([{"type":"pelorcast","always":"tool"}])"));
    EXPECT_EQ(asked["connection"], (Json{{"id", team_ids["asked"]}, {"server", "asked"}, {"space", "Team T"}}));
    EXPECT_EQ(asked["description"],
              "Team T's policy asks each time for this tool (a write) of its asked connection. The agent uses the "
              "connection's credential through Pelorcast; it never sees it.");
    // Each team connection's call was asked over the session's stream; the
    // person's own was decided on this computer, with no ask, and noted in
    // the call log as the ask's answer notes it.
    std::set<std::string> checked;
    for (const Json& ask : screen.asks("connection_check")) checked.insert(ask["args"].value("server", ""));
    EXPECT_EQ(checked, (std::set<std::string>{"allowed", "asked", "denied"}));
    std::vector<std::string> noted;
    EXPECT_TRUE(test::poll_until([&] {
      noted.clear();
      const Json conns = relay.conns();
      for (const Json& c : conns["teams"]["T"]["calls"])
        if (c.value("connName", "") == "tracker") noted.push_back(c.value("tool", "") + " " + c.value("decision", ""));
      return !noted.empty();
    }));
    EXPECT_EQ(noted, std::vector<std::string>{"echo session"});
  }

  // A run of this computer that nobody follows, handed the same two
  // connections.
  const std::int64_t later = now_ms() + 3600000;
  auto entry = [&](const std::string& server, const std::string& connection, const std::string& secret) {
    return Json{{"server", server},   {"kind", "connection"}, {"resource", mcp.url() + "/" + server},
                {"headers", {{"Authorization", "Bearer " + secret}}}, {"expiresAt", later},
                {"space", "T"},        {"spaceName", "Team T"}, {"connection", connection}};
  };
  auto created = h->call(
      "POST", "/api/sessions",
      dump_compact(Json{{"cwd", h->work.string()}, {"prompt", "Echo once more"}, {"device", "laptop-2"},
                        {"connectors", Json::array({entry("asked", team_ids["asked"], "team-secret-asked"),
                                                    entry("tracker", personal, kTrackerSecret)})}}));
  ASSERT_EQ(created.status, 201) << created.body << h->host->err();
  ASSERT_TRUE(test::poll_until([&] { return tool_results().find("again-tracker-1") != std::string::npos; }, 240s))
      << h->host->err() << tool_results();
  EXPECT_EQ(calls_at("/asked").size(), 2u) << "no third call: " << tool_results();
  EXPECT_EQ(calls_at("/tracker").size(), 2u) << tool_results();
  EXPECT_NE(tool_results().find(unfollowed[0].sentence), std::string::npos) << tool_results();
  EXPECT_NE(tool_results().find("/tracker echo {\\\"text\\\":\\\"again-tracker-1\\\"}"), std::string::npos);

  const std::string log = h->host->err();
  for (const std::string& secret : {std::string(kTrackerSecret), std::string("team-secret-asked")})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace ax
