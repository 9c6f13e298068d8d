// The team routes of the connection family and the call log through the
// built ax-host, signed in against the stand-in site and relay.
#include <gtest/gtest.h>

#include <filesystem>

#include "connections/connection_routes.hpp"
#include "connections/connection_vault.hpp"
#include "common/time_text.hpp"
#include "server/call_log.hpp"
#include "store/session_rows.hpp"
#include "support/fake_aws.hpp"
#include "support/fake_relay.hpp"
#include "support/fake_team_service.hpp"
#include "team_world.hpp"
#include "vq/vq_host_fixture.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;
using test::team_record;

constexpr const char* kTc = "tc_00000000000000aa";

// With neither the vault nor the team state there, even a path that matches no route answers 503.
// Readiness is decided before routing, so a client that is early is told to try again and not that
// the route is missing.
TEST(TeamRoutesEntry, StartingBeforeTheVaultAndTheTeamState) {
  for (const char* path : {"/api/connections", "/api/connections/T/team", "/api/nothing/at/all"}) {
    ConnectionsRequest request;
    request.method = "GET";
    request.path = path;
    Answer a = test::run_task(handle_team_connection_routes(nullptr, nullptr, ConnectionsPerson{}, std::move(request)));
    EXPECT_EQ(a.status, 503) << path;
    EXPECT_EQ(a.body["error"], "starting");
  }
}

// The time lies one second back, so the call is already in the past when the host reads it.
Call queued_call(int n) { return test::test_call(n, now_ms() - 1000); }

// Each test gets its own relay, site and data directory, and starts the host itself, so it can
// write files, add environment entries or script failures first.
class TeamHost : public ::testing::Test {
 protected:
  // The relay and the site are declared before the host and so outlive it at the end of a test;
  // the host never has to shut down against servers already gone.
  test::FakeRelay relay;
  test::FakeTeamService site;
  test::VqHost h;
  // Handed over at the start of the host, so entries added afterwards have no effect on one
  // already running.
  std::map<std::string, std::string> env;

  void SetUp() override {
    // The person is an admin of T and a member of U. In T's directory user-2 has a device and an
    // email and user-3 has nothing but an id, which gives the people list both a ready person and
    // a bare one.
    site.configure(Json{{"teams", Json::array({Json{{"id", "T"}, {"name", "Team T"}, {"role", "admin"}},
                                               Json{{"id", "U"}, {"name", "Team U"}, {"role", "member"}}})},
                        {"directory", {{"T", Json::array({Json{{"user", "user-1"}, {"name", "Ann"}},
                                                        Json{{"user", "user-2"},
                                                             {"name", "Bo"},
                                                             {"email", "bo@example.com"},
                                                             {"devices", Json::array({Json{{"id", "d"}}})}},
                                                        Json{{"user", "user-3"}}})}}}});
    relay.set_conns(Json{{"T", {{"connections", Json::array({team_record(kTc, "linear")})}}}, {"U", Json::object()}});
    env = {{"PELORCAST_RELAY", relay.url()}, {"AMBRODYN_SITE", site.url()}, {"PELORCAST_HOSTNAME", "test-computer"}};
    h.sign_in_with_token("acct-1", "user-1");
    h.sign_in("user-1", Json::array({Json{{"id", "T"}, {"name", "Team T"}, {"role", "admin"}},
                                     Json{{"id", "U"}, {"name", "Team U"}}}));
  }
  // Meant for when no host is running: the tests call it before a start or after stopping the
  // host, so the file is not written from two sides.
  void write_calls(const Local& local) {
    fs::create_directories(h.data / "connections");
    test::put_text(call_log_path(h.data), call_log_text(local));
  }
  // Reads the file itself and not a route, so it shows what has reached the disk, which may lag
  // behind what the host has already answered or sent.
  Local calls_file() { return read_call_log(h.data).local; }
  // The answer once the vault and the team state are there.
  test::VqAnswer ready(std::string_view method, std::string_view target, std::string_view body = {},
                       std::string_view headers = {}) {
    test::VqAnswer a;
    // The whole request is sent again until the answer is something other than 503, and the last
    // answer is kept. A route that answers 503 for good would use up the wait and fail here.
    // EXPECT is used because ASSERT cannot stand in a function that returns a value.
    EXPECT_TRUE(test::poll_until([&] { return (a = h.call(method, target, body, headers)).status != 503; }));
    return a;
  }
};

TEST_F(TeamHost, ListingsForPersonalATeamAndALeftTeam) {
  h.start(env);
  auto personal = ready("GET", "/api/connections");
  EXPECT_EQ(personal.body["space"], Json::parse(R"({"id":"personal","name":"Personal"})"));
  EXPECT_EQ(personal.body["thisWindow"], true);
  EXPECT_FALSE(personal.body.contains("former"));
  // The same person asking from another device: naming one in the header turns thisWindow to
  // false.
  auto team = ready("GET", "/api/connections?space=T&spaceName=Team%20T", {}, "x-pelorcast-device: phone-1\r\n");
  EXPECT_EQ(team.body["space"]["name"], "Team T");
  EXPECT_EQ(team.body["thisWindow"], false);
  EXPECT_FALSE(team.body.contains("former"));
  // A space the person has no team for is still listed, with status 200, marked as former and with
  // empty lists. The catalogue comes along all the same.
  auto left = ready("GET", "/api/connections?space=Z");
  EXPECT_EQ(left.status, 200);
  EXPECT_EQ(left.body["former"], true);
  EXPECT_EQ(left.body["connections"], Json::array());
  EXPECT_EQ(left.body["flows"], Json::array());
  EXPECT_TRUE(left.body["catalog"].contains("services"));
  // Listing a left team works, but acting on it does not. Personal is no team either and gets the
  // same sentence on a team route.
  for (const char* path : {"/api/connections/Z/team/pause", "/api/connections/personal/people"}) {
    auto refused = ready(std::string_view(path).ends_with("pause") ? "PUT" : "GET", path, "{}");
    EXPECT_EQ(refused.status, 404) << path;
    EXPECT_EQ(refused.body["message"], "That isn't one of your teams with Pelorcast.") << path;
  }
  // A wrong method on a known team path gives 405, whereas one on the listing path below falls
  // through to no_route.
  EXPECT_EQ(ready("POST", std::string("/api/connections/T/team/") + kTc + "/policy", "{}").status, 405);
  EXPECT_EQ(ready("PUT", "/api/connections").body, Json::parse(R"({"error":"no_route"})"));
  // The person asking, user-1, is left out. Having a device is what makes user-2 ready, and a
  // missing name or email comes back as null.
  auto people = ready("GET", "/api/connections/T/people");
  EXPECT_EQ(people.body, Json::parse(R"({"people":[{"user":"user-2","name":"Bo","email":"bo@example.com","ready":true},
                                                   {"user":"user-3","name":null,"email":null,"ready":false}]})"));
}

TEST_F(TeamHost, PassThroughRoutes) {
  h.start(env);
  // The text "yes" is not true, so the relay receives false: the value is made a boolean on the
  // way and not passed on as it came.
  auto paused = ready("PUT", "/api/connections/T/team/pause", R"({"paused":"yes"})");
  EXPECT_EQ(paused.status, 200) << paused.body;
  EXPECT_EQ(relay.conns()["teams"]["T"]["pauses"], Json::parse(R"([{"paused":false}])"));
  auto policy = ready("PATCH", std::string("/api/connections/T/team/") + kTc + "/policy", R"({"reads":"allow"})");
  EXPECT_EQ(policy.status, 200) << policy.body;
  EXPECT_EQ(relay.conns()["teams"]["T"]["connections"][0]["policy"], Json::parse(R"({"reads":"allow"})"));
  EXPECT_EQ(ready("DELETE", "/api/connections/T/team/notes/12").status, 200);

  // The person's own copy of the shared credential goes only when the
  // team service removed the connection.
  auto added = ready("POST", "/api/secrets", R"({"name":"TC_00000000000000aa","value":"lin_api_1"})");
  ASSERT_EQ(added.status, 201) << added.body;
  // Asks the host for its list again on each call, so it can be used before and after a deletion.
  auto secret_there = [&] {
    for (const Json& s : h.call("GET", "/api/secrets").body.value("secrets", Json::array()))
      if (s.value("name", "") == "TC_00000000000000aa") return true;
    return false;
  };
  ASSERT_TRUE(secret_there());
  // The mode applies once, so the first removal is refused and the same request succeeds
  // afterwards without being set up again.
  relay.set_modes(Json::array({Json{{"method", "DELETE"}, {"path", "^/v1/conns/T/tc_"}, {"status", 409},
                                    {"body", {{"error", "busy"}}}, {"times", 1}}}));
  auto refused = ready("DELETE", std::string("/api/connections/T/team/") + kTc);
  // The team service's status and body reach the caller unchanged, and the credential has to
  // survive, since the connection still exists.
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, Json::parse(R"({"error":"busy"})"));
  EXPECT_TRUE(secret_there());
  auto removed = ready("DELETE", std::string("/api/connections/T/team/") + kTc);
  EXPECT_EQ(removed.status, 200) << removed.body;
  EXPECT_FALSE(secret_there());
  // Here the relay gives no answer at all, which must become the host's own 502 and not look like
  // an answer of the team service.
  relay.set_modes(Json::array({Json{{"method", "PUT"}, {"path", "pause$"}, {"drop", true}}}));
  auto unreachable = ready("PUT", "/api/connections/T/team/pause", R"({"paused":true})");
  EXPECT_EQ(unreachable.status, 502);
  EXPECT_EQ(unreachable.body["error"], "relay");
}

TEST_F(TeamHost, CallListsPersonalAndTeam) {
  Local local;
  // Odd numbers go to one connection and even ones to the other, 300 each. Inserting at the front
  // makes the newest call the first, so tool-599 leads the list.
  for (int i = 0; i < 600; ++i) {
    Call c = queued_call(i);
    c.conn = i % 2 ? "cn_00000000000000bb" : "cn_00000000000000cc";
    c.kind = "personal";
    local.personal.insert(local.personal.begin(), c);
  }
  for (int i = 0; i < 3; ++i) local.queue.emplace_back("T", queued_call(i));
  local.queue.emplace_back("U", queued_call(9));
  write_calls(local);
  // Calls of U can never be delivered in this test, which keeps its one queued call waiting while
  // T's three go through.
  relay.set_modes(Json::array({Json{{"method", "POST"}, {"path", "^/v1/conns/U/calls$"}, {"status", 503}}}));
  // Ten minutes between background deliveries: what leaves the queue during the test leaves
  // because a list was asked for.
  env["VQ_TEAM_CALLS_MS"] = "600000";
  h.start(env);

  auto mine = ready("GET", "/api/connections/personal/calls");
  ASSERT_EQ(mine.status, 200);
  // The list stops at 500 of the 600 calls. The filtered list has 300, so the filter is applied
  // before the limit; otherwise it would hold 250.
  ASSERT_EQ(mine.body["calls"].size(), 500u);
  EXPECT_EQ(mine.body["calls"][0]["tool"], "tool-599");
  EXPECT_EQ(mine.body["calls"][0]["name"], "You");
  auto filtered = ready("GET", "/api/connections/personal/calls?conn=cn_00000000000000bb");
  EXPECT_EQ(filtered.body["calls"].size(), 300u);
  // An id in capitals is not a valid one, so the filter is ignored and the full list comes back,
  // not an empty one.
  EXPECT_EQ(ready("GET", "/api/connections/personal/calls?conn=CN_00000000000000BB").body["calls"].size(), 500u);

  // None of the three values is acceptable: the id is malformed, all is not "1", and before
  // decodes to "12&all=1", which would slip a second parameter into the relay's query if it were
  // passed on.
  auto team = ready("GET", "/api/connections/T/calls?conn=bad&all=true&before=12%26all%3D1");
  ASSERT_EQ(team.status, 200) << team.body;
  // The queued calls went first; nothing of T waits.
  EXPECT_EQ(team.body["calls"].size(), 3u);
  EXPECT_EQ(team.body["queued"], 0);
  EXPECT_EQ(team.body["query"], Json::parse(R"({"limit":"200"})"));
  // The counterpart with valid values: all three are sent on, next to the fixed limit.
  auto again = ready("GET", std::string("/api/connections/T/calls?conn=") + kTc + "&all=1&before=1700");
  EXPECT_EQ(again.body["query"], Json::parse(std::string(R"({"limit":"200","all":"1","conn":")") + kTc +
                                             R"(","before":"1700"})"));
  auto waiting = ready("GET", "/api/connections/U/calls");
  // The failed delivery does not fail the listing; the answer says how many calls still wait. On
  // disk one entry is left as well, T's having been removed.
  EXPECT_EQ(waiting.body["queued"], 1);
  EXPECT_EQ(calls_file().queue.size(), 1u);
  EXPECT_EQ(ready("GET", "/api/connections/Q/calls").status, 404);
}

TEST_F(TeamHost, BackgroundDeliveryAndLeftTeams) {
  Local local;
  local.queue.emplace_back("T", queued_call(1));
  // The team list from an earlier run still has B, which the account no longer has. The difference
  // between the two lists is what must be forgotten.
  local.teams = std::vector<std::string>{"T", "B", "U"};
  write_calls(local);
  // A short interval, since this test sends no request and relies on the background work alone.
  env["VQ_TEAM_CALLS_MS"] = "300";
  h.start(env);
  ASSERT_TRUE(test::poll_until([&] { return relay.conns()["teams"]["T"]["calls"].size() == 1; }));
  ASSERT_TRUE(test::poll_until([&] { return !relay.conns()["forgets"].empty(); }));
  // B alone is named: T and U are still the person's teams.
  EXPECT_EQ(relay.conns()["forgets"][0]["body"], Json::parse(R"({"teams":["B"]})"));
  // The file is polled because it may be written after the relay has already recorded the request.
  EXPECT_TRUE(test::poll_until([&] { return calls_file().teams == std::vector<std::string>{"T", "U"}; }));
  EXPECT_TRUE(test::poll_until([&] { return calls_file().queue.empty(); }));
}

TEST_F(TeamHost, AFirstListOnlySavesAndAFailedFetchForgetsNothing) {
  // No team list has been saved, so there is nothing to compare with. The first fetch must record
  // T and U and must not take a team for lost.
  write_calls(Local{});
  h.start(env);
  ASSERT_TRUE(test::poll_until([&] { return calls_file().teams == std::vector<std::string>{"T", "U"}; }));
  EXPECT_TRUE(relay.conns()["forgets"].empty());
  // Stops the host before the file is replaced, so it cannot write its own state over the new one.
  h.host.reset();

  Local local;
  local.teams = std::vector<std::string>{"T", "B"};
  write_calls(local);
  // Without a ticket the person's teams stay unknown. That must not be read as having none, or B
  // and T would both be forgotten.
  site.script("/api/apps/ticket", Json::array({Json{{"status", 503}}, Json{{"status", 503}}, Json{{"status", 503}}}));
  h.start(env);
  (void)ready("GET", "/api/connections");
  // That something does not happen cannot be polled for, so the host gets a second in which it
  // could have gone wrong.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_TRUE(relay.conns()["forgets"].empty());
  // B must still be on the saved list; if it were dropped here, a later successful fetch could no
  // longer tell that it was lost.
  EXPECT_EQ(calls_file().teams, (std::vector<std::string>{"T", "B"}));
}

TEST_F(TeamHost, TheConnectionsAndSignInsOfALostSpaceGoOnlyOnASuccessfulFetch) {
  test::FakeAws aws;
  env["AWS_ENDPOINT_URL_SSO"] = aws.url();
  const std::string start = "https://d-1.awsapps.com/start";
  {
    // Fills the vault directly, with the key file in the host's data directory. The enclosing
    // block lets go of the vault before the host is started on the same files.
    auto opened = test::run_task(open_connection_vault(h.data, FileKeyStore{h.data / "connections-key.json"}));
    ASSERT_TRUE(opened);
    (*opened)->change([&](Vault& v) {
      // Each space gets a connection and a sign-in with the same start address, so a clean-up
      // going by address and not by space would also hit the ones to keep.
      for (const char* space : {"personal", "T", "Z"}) {
        Conn c;
        c.id = std::string("cn_00000000000000") + (space[0] == 'p' ? "01" : space[0] == 'T' ? "02" : "03");
        c.space = space;
        c.owner = "user-1";
        c.service = "aws-sso";
        c.auth = "aws-sso";
        c.name = "aws";
        c.aws = AwsDef{start, "us-east-1", "123456789012", "", "ReadOnly", std::nullopt, "us-east-1", false};
        v.connections.push_back(c);
        SsoSession s;
        s.owner = "user-1";
        s.space = space;
        s.startUrl = start;
        s.ssoRegion = "us-east-1";
        // The token is named after its space, which lets the sign-out request show whose sign-in
        // was ended, and it is good for another hour, so it has not run out by itself.
        s.token = SsoToken{std::string("token-of-") + space, now_ms() + 3'600'000, std::nullopt};
        v.sso.push_back(s);
      }
      return true;
    });
  }
  // Opens the vault afresh from disk, so it sees what was really stored. Connections come first
  // and sign-ins after them with a prefix, in one list that a single comparison can check.
  auto spaces_in_vault = [&] {
    auto opened = test::run_task(open_connection_vault(h.data, FileKeyStore{h.data / "connections-key.json"}));
    std::vector<std::string> out;
    for (const Conn& c : (*opened)->snapshot().connections) out.push_back(c.space);
    for (const SsoSession& s : (*opened)->snapshot().sso) out.push_back("sso:" + s.space);
    return out;
  };

  // The person's teams are not known: nothing goes.
  site.script("/api/apps/ticket", Json::array({Json{{"status", 503}}, Json{{"status", 503}}, Json{{"status", 503}}}));
  h.start(env);
  (void)ready("GET", "/api/connections");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_TRUE(aws.requests("/logout").empty());
  h.host.reset();
  // Three connections and three sign-ins: the failed fetch has removed nothing. The host is
  // stopped first so that the vault is read at rest.
  EXPECT_EQ(spaces_in_vault().size(), 6u);

  // Known to be T and U: Z's connection is forgotten and its sign-in
  // signed out.
  h.start(env);
  // This time the ticket is given out, so the teams are known and the lost space can be told from
  // the kept ones.
  ASSERT_TRUE(test::poll_until([&] { return !aws.requests("/logout").empty(); }));
  EXPECT_EQ(aws.requests("/logout")[0]["headers"]["x-amz-sso_bearer_token"], "token-of-Z");
  const std::vector<std::string> kept{"personal", "T", "sso:personal", "sso:T"};
  EXPECT_TRUE(test::poll_until([&] { return spaces_in_vault() == kept; })) << dump_compact(Json(spaces_in_vault()));
  // Counted after the vault has settled: the sign-ins of personal and T were not signed out along
  // the way.
  EXPECT_EQ(aws.requests("/logout").size(), 1u);
}

TEST_F(TeamHost, ASessionsConnectionListShowsItsTeamsConnections) {
  const char* id = "11111111-2222-4333-8444-0000000000aa";
  // The three records cover the cases of a session's list: on by default, off by the team's
  // policy, and not open to this person.
  relay.set_conns(Json{{"T", {{"connections", Json::array({team_record(kTc, "linear"),
                                                           team_record("tc_00000000000000bb", "later",
                                                                       Json{{"policy", {{"defaultOn", false}}}}),
                                                           team_record("tc_00000000000000cc", "hidden",
                                                                       Json{{"mayUse", false}})})}}}});
  {
    // The session is written before the host starts, and the block closes the store first.
    auto store = h.store();
    create_session_record(*store, Json{{"id", id},
                                       {"owner", "user-1"},
                                       {"space", {{"id", "T"}, {"name", "Team T"}, {"slug", "t"}}},
                                       {"lastActivityAt", now_ms()}});
  }
  h.start(env);
  const std::string base = std::string("/api/vq/sessions/") + id + "/connections";
  (void)ready("GET", "/api/connections");
  auto listed = ready("GET", base);
  ASSERT_EQ(listed.status, 200) << listed.body;
  // The record the person may not use is left out altogether and not shown as unavailable.
  ASSERT_EQ(listed.body["connections"].size(), 2u) << listed.body;
  EXPECT_EQ(listed.body["connections"][0]["name"], "linear");
  EXPECT_EQ(listed.body["connections"][0]["on"], true);
  EXPECT_EQ(listed.body["connections"][0]["scope"], "Team T's, added by Bo");
  EXPECT_EQ(listed.body["connections"][0]["available"], false);  // no credential here
  EXPECT_EQ(listed.body["connections"][1]["on"], false);
  // The session's own choice overrides the team's default of off, and the answer already carries
  // the new state.
  auto switched = ready("PUT", base, R"({"id":"tc_00000000000000bb","on":true})");
  ASSERT_EQ(switched.status, 200) << switched.body;
  EXPECT_EQ(switched.body["connections"][1]["on"], true);
}

TEST_F(TeamHost, ADamagedCallLogIsKeptAside) {
  fs::create_directories(h.data / "connections");
  // Valid JSON, but the queued entry is not a usable call, so this covers a log whose content is
  // wrong and not just one that cannot be parsed.
  test::put_text(call_log_path(h.data), R"({"queue":[["T",{"at":"later"}]]})");
  h.start(env);
  (void)ready("GET", "/api/connections/personal/calls");
  // The name of the moved file has a part that is not known beforehand, so it is searched for by
  // its prefix.
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(h.data / "connections"))
    if (e.path().filename().string().starts_with("calls.unreadable-")) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  // The text is kept exactly as it was, so nothing of the damaged log is lost when the host goes
  // on without it.
  EXPECT_EQ(test::read_text(aside[0]), R"({"queue":[["T",{"at":"later"}]]})");
  // Log lines leave through the log's writer thread: the line may follow the file's move.
  EXPECT_TRUE(test::poll_until([&] { return h.host->err().find("calls.json could not be read") != std::string::npos; }))
      << h.host->err();
}

}  // namespace
}  // namespace ax
