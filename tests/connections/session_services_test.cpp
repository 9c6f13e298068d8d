// What a session gets of the person's own connections: a turn's entries
// and notes, one server's credentials, the session's connection list.
#include "connections/session_services.hpp"

#include <gtest/gtest.h>

#include "common/host_name.hpp"
#include "common/time_text.hpp"
#include "connections/access_tokens.hpp"
#include "connections/aws_sso.hpp"
#include "connections/connection_store.hpp"
#include "connectors/handed_connector.hpp"
#include "connections/vault_rig.hpp"

namespace ax {
namespace {

// One day in milliseconds: 24 × 60 × 60 × 1000.
constexpr std::int64_t kDay = 86400000;

// Stands in for the secret store. The resolver answers by the secret's name: REFUSED fails the
// whole ask, MISSING is left out of an answer that succeeds, and other names get value-of- plus
// the name. The asks it receives are kept for the tests to inspect.
class SessionServices : public test::VaultRig {
 protected:
  std::vector<ConnectionSecretsAsk> asks;
  // A coroutine lambda reads its captures from the closure object, so that object has to outlive
  // the task; the shared pointer holds it.
  std::shared_ptr<const ConnectionSecretsResolver> release = std::make_shared<ConnectionSecretsResolver>(
      [this](ConnectionSecretsAsk ask) -> Task<ConnectionSecretValues> {
        asks.push_back(ask);
        std::map<std::string, std::string> values;
        for (const std::string& n : ask.names) {
          if (n == "REFUSED") co_return std::unexpected(std::string("That secret isn't for this address."));
          if (n != "MISSING") values[n] = "value-of-" + n;
        }
        co_return values;
      });
  // Returns whatever release holds when it is called, so a test can set release to null later and
  // play a computer whose secrets aren't ready.
  SecretReleaseSlot secrets = [this] { return release; };

  // Makes a connection without a grant. With auth "oauth" that means one this computer knows of
  // but can't use.
  static Conn conn(std::string id, std::string name, std::string auth) {
    Conn c;
    c.id = std::move(id);
    c.space = "personal";
    c.spaceName = "Personal";
    c.owner = "u1";
    c.service = "custom-mcp";
    c.name = std::move(name);
    c.auth = std::move(auth);
    c.url = "https://mcp.example.com/mcp";
    c.defaultOn = true;
    return c;
  }
  // An empty expiry stands for a token whose service named no end.
  static Conn oauth(std::string id, std::string name, std::optional<std::int64_t> expires) {
    Conn c = conn(std::move(id), std::move(name), "oauth");
    Grant g;
    g.accessToken = "access-token-of-" + c.name + "-0123456789";
    g.expiresAt = expires;
    c.grant = g;
    return c;
  }
  void store(Conn c) { store_connection(*v, std::move(c)); }
  // The owner matches the one conn() sets, as these are the person's own connections. Without
  // switches, each connection's defaultOn decides.
  static Session session(std::optional<Json> switches = std::nullopt) {
    Session s;
    s.id = "00000000-0000-4000-8000-0000000000aa";
    s.title = "Fix it";
    s.owner = "u1";
    s.connections = std::move(switches);
    return s;
  }
  // The flag here says whether the session runs on this computer; false stands for another
  // machine.
  RunConnections collect(Session s, bool here) {
    return test::run_task(collect_personal_run_connections(v, secrets, std::move(s), here));
  }
  // The null argument leaves out team connections, so an answer can come from the vault alone.
  std::optional<Json> token_for(std::string server, Session s = session()) {
    return test::run_task(answer_connector_token(v, nullptr, secrets, std::move(s), std::move(server)));
  }
  static std::vector<std::string> servers(const Json& entries) {
    std::vector<std::string> out;
    for (const Json& e : entries) out.push_back(e["server"]);
    return out;
  }
};

TEST_F(SessionServices, SwitchesDecideWhichConnectionsATurnGets) {
  Conn off_by_default = oauth("cn_0000000000000001", "quiet", kTokenNeverExpires);
  off_by_default.defaultOn = false;
  store(off_by_default);
  store(oauth("cn_0000000000000002", "loud", kTokenNeverExpires));
  store(oauth("cn_0000000000000003", "both", kTokenNeverExpires));
  Conn api = conn("cn_0000000000000004", "api", "api");
  store(api);

  // Entries come by name, not by id: "both" has the higher id but stands before "loud". The API
  // connection is on by default and still gives no entry.
  EXPECT_EQ(servers(collect(session(), true).entries), (std::vector<std::string>{"both", "loud"}));
  // "both" is listed under on and off, and on wins. The switches also overrule the defaults both
  // ways: quiet comes in, loud goes out.
  Json switches{{"on", {"cn_0000000000000003", "cn_0000000000000001"}},
                {"off", {"cn_0000000000000002", "cn_0000000000000003"}}};
  RunConnections r = collect(session(switches), true);
  EXPECT_EQ(servers(r.entries), (std::vector<std::string>{"both", "quiet"}));
  EXPECT_TRUE(r.notes.empty());
}

TEST_F(SessionServices, OAuthEntriesAndTheTokensThatStayHere) {
  const std::int64_t now = now_ms();
  store(oauth("cn_0000000000000001", "forever", std::nullopt));
  // Two seconds short of a day: a long life, but one with an end, so this token may go to another
  // machine where "forever" may not.
  store(oauth("cn_0000000000000002", "day", now + kDay - 2000));
  Conn gh = oauth("cn_0000000000000003", "gh", now + 3600000);
  gh.service = "github";
  gh.toolsets = "  repos,issues ";
  store(gh);

  RunConnections here = collect(session(), true);
  ASSERT_EQ(here.entries.size(), 3u);
  // Sorted by name, the entries are day, forever, gh, hence index 1. Its missing expiry is sent as
  // the never-expires value, so the field is there in either case.
  const Json& forever = here.entries[1];
  EXPECT_EQ(forever["kind"], "connection");
  EXPECT_EQ(forever["server"], "forever");
  EXPECT_EQ(forever["connection"], "cn_0000000000000001");
  EXPECT_EQ(forever["resource"], "https://mcp.example.com/mcp");
  EXPECT_EQ(forever["expiresAt"], kTokenNeverExpires);
  EXPECT_EQ(forever["space"], "personal");
  EXPECT_EQ(forever["spaceName"], "Personal");
  // The session's host reads them as handed connectors.
  for (const Json& e : here.entries) EXPECT_TRUE(parse_handed_connector(e)) << e.dump();
  EXPECT_EQ(here.entries[0]["headers"], Json::object());
  const Json& github = here.entries[2];
  ASSERT_EQ(github["headers"].size(), 1u) << github.dump();
  // The spaces around the stored toolsets are trimmed before they are sent as a header. The plain
  // entry above gets an empty object, not a missing field.
  EXPECT_EQ(github["headers"].begin().value(), "repos,issues");

  RunConnections there = collect(session(), false);
  EXPECT_EQ(servers(there.entries), (std::vector<std::string>{"day", "gh"}));
  ASSERT_EQ(there.notes.size(), 1u);
  EXPECT_EQ(there.notes[0]["name"], "forever");
  EXPECT_EQ(there.notes[0]["note"], "forever's token doesn't expire, so it stays on " + device_host_name() +
                                        ": sessions on other machines don't get it.");
}

TEST_F(SessionServices, NotesForConnectionsThisComputerCannotUse) {
  Conn elsewhere = conn("cn_0000000000000001", "linear", "oauth");
  elsewhere.label = "Linear";
  // Holders are kept by device id, so dev-a's Laptop is named before dev-b's Studio although it is
  // written second here.
  elsewhere.holders = {{"dev-b", "Studio"}, {"dev-a", "Laptop"}};
  store(elsewhere);
  Conn ended = conn("cn_0000000000000002", "jira", "oauth");
  // A stored error is passed on word for word, in place of the general advice to connect here.
  ended.error = "Jira ended this connection. Connect again.";
  store(ended);
  Conn nowhere = conn("cn_0000000000000003", "none", "oauth");
  store(nowhere);
  Conn aws = conn("cn_0000000000000004", "prod", "aws-sso");
  aws.aws = AwsDef{"https://d-1.awsapps.com/start", "eu-west-1", "123456789012", "Prod", "ReadOnly", "Admin",
                   "eu-west-1", true};
  store(aws);

  RunConnections r = collect(session(), true);
  EXPECT_TRUE(r.entries.empty());
  // Notes are in name order too: jira, linear, none, prod. The text uses the label when there is
  // one ("Linear") and the name otherwise, so "none" below is a connection's name. Without known
  // holders it says "another computer".
  ASSERT_EQ(r.notes.size(), 4u);
  EXPECT_EQ(r.notes[0]["note"], "Jira ended this connection. Connect again.");
  EXPECT_EQ(r.notes[1]["note"],
            "Linear is connected on Laptop, Studio but not on this computer: connect it here too (Settings → "
            "Connections).");
  EXPECT_EQ(r.notes[2]["note"],
            "none is connected on another computer but not on this computer: connect it here too (Settings → "
            "Connections).");
  EXPECT_EQ(r.notes[3]["note"],
            "prod is set up on another computer but not signed in on this computer: sign in here too (Settings → "
            "Connections).");
}

TEST_F(SessionServices, HeaderConnectionsGetTheirSecretsFilledIn) {
  Conn h = conn("cn_0000000000000001", "tracker", "header");
  // Spaces inside the braces are allowed: {{ secret: TOKEN }} asks for TOKEN.
  h.headers = {{"X-Key", "{{secret:KEY}}"}, {"Authorization", "Bearer {{ secret: TOKEN }}"}};
  store(h);
  const std::int64_t before = now_ms();
  RunConnections r = collect(session(), false);
  ASSERT_EQ(r.entries.size(), 1u);
  const Json& e = r.entries[0];
  EXPECT_EQ(e["headers"], Json::parse(R"({"Authorization":"Bearer value-of-TOKEN","X-Key":"value-of-KEY"})"));
  // The clock is read before and after the call, so the expiry must lie between the two readings
  // plus kHeaderEntryMs, however long the call takes.
  EXPECT_GE(e["expiresAt"].get<std::int64_t>(), before + kHeaderEntryMs);
  EXPECT_LE(e["expiresAt"].get<std::int64_t>(), now_ms() + kHeaderEntryMs);
  EXPECT_TRUE(parse_handed_connector(e)) << e.dump();
  ASSERT_EQ(asks.size(), 1u);
  // One ask covers both headers. TOKEN comes first because Authorization sorts before X-Key,
  // whatever order they were written in.
  EXPECT_EQ(asks[0].names, (std::vector<std::string>{"TOKEN", "KEY"}));
  EXPECT_EQ(asks[0].connection, "tracker");
  EXPECT_EQ(asks[0].url, "https://mcp.example.com/mcp");
  EXPECT_EQ(asks[0].session.id, session().id);

  struct Case {
    const char* value;
    const char* note;
  } cases[] = {
      {"{{secret:REFUSED}}", "That secret isn't for this address."},
      {"{{secret:MISSING}}", "MISSING has no value here."},
  };
  // A refusal's own text becomes the note, while a secret left out of the answer is named in it.
  // Either way there is no entry, so a header is never sent with its placeholder unfilled.
  for (const Case& c : cases) {
    h.headers = {{"X-Key", c.value}};
    // Storing under the same id replaces the connection, so each round still has just one.
    store(h);
    RunConnections refused = collect(session(), true);
    EXPECT_TRUE(refused.entries.empty());
    ASSERT_EQ(refused.notes.size(), 1u);
    EXPECT_EQ(refused.notes[0]["note"], c.note);
  }
  release = nullptr;
  RunConnections starting = collect(session(), true);
  ASSERT_EQ(starting.notes.size(), 1u);
  EXPECT_EQ(starting.notes[0]["note"], "Secrets are starting: try again in a moment.");
}

TEST_F(SessionServices, AnAwsEntryOnceSignedInHere) {
  Conn aws = conn("cn_0000000000000004", "prod", "aws-sso");
  aws.service = "aws-sso";
  aws.label = "Production";
  // The two regions differ on purpose: the entry must carry eu-central-1, the connection's own,
  // and not the sign-in's eu-west-1. The empty optional shows up there as write false.
  aws.aws = AwsDef{"https://d-1.awsapps.com/start", "eu-west-1", "123456789012", "Prod", "ReadOnly", std::nullopt,
                   "eu-central-1", true};
  store(aws);
  // The sign-in names no connection. It is tied to one by owner, space, start URL and sign-in
  // region, so these have to equal the values above.
  SsoSession s;
  s.owner = "u1";
  s.space = "personal";
  s.startUrl = "https://d-1.awsapps.com/start";
  s.ssoRegion = "eu-west-1";
  s.token = SsoToken{"sso-token", now_ms() + 3600000, std::nullopt};
  save_sso_session(*v, s);
  RunConnections r = collect(session(), false);
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0], Json::parse(R"({"kind":"aws","server":"prod","connection":"cn_0000000000000004",
    "region":"eu-central-1","label":"Production","space":"personal","spaceName":"Personal","team":false,
    "mcp":true,"readOnly":true,"write":false})"));
  // The token is still there and unexpired; the error alone is enough to turn the entry into a
  // note.
  s.error = "IAM Identity Center ended the sign-in (invalid_grant): sign in again in Settings → Connections.";
  save_sso_session(*v, s);
  RunConnections ended = collect(session(), true);
  ASSERT_EQ(ended.notes.size(), 1u);
  EXPECT_EQ(ended.notes[0]["note"], *s.error);
}

TEST_F(SessionServices, OneServersCredentials) {
  const std::int64_t later = now_ms() + 3600000;
  store(oauth("cn_0000000000000001", "gh", later));
  Conn h = conn("cn_0000000000000002", "tracker", "header");
  h.headers = {{"X-Key", "{{secret:KEY}}"}};
  store(h);
  Conn off = oauth("cn_0000000000000003", "off", later);
  // Its token is good for another hour, so the "ended" answer below comes from the switch and not
  // from the expiry.
  off.defaultOn = false;
  store(off);
  store(conn("cn_0000000000000004", "elsewhere", "oauth"));
  Conn refused = conn("cn_0000000000000005", "refused", "header");
  refused.headers = {{"X-Key", "{{secret:REFUSED}}"}};
  store(refused);

  EXPECT_EQ(token_for("gh"), Json({{"resource", "https://mcp.example.com/mcp"},
                                   {"accessToken", "access-token-of-gh-0123456789"},
                                   {"expiresAt", later},
                                   {"headers", Json::object()}}));
  auto header = token_for("tracker");
  ASSERT_TRUE(header);
  EXPECT_EQ((*header)["headers"], Json({{"X-Key", "value-of-KEY"}}));
  // The expiry was set a moment before this clock reading, so it falls slightly short of now plus
  // kHeaderEntryMs; 60 s of slack covers that.
  EXPECT_GT((*header)["expiresAt"].get<std::int64_t>(), now_ms() + kHeaderEntryMs - 60000);
  // A connection that is switched off is told apart from one that can't answer: ended for the
  // first, an empty result for the others below.
  EXPECT_EQ(token_for("off"), Json({{"ended", true}}));
  // Without team connections nothing else can answer.
  EXPECT_EQ(token_for("elsewhere"), std::nullopt);
  EXPECT_EQ(token_for("refused"), std::nullopt);
  // Server names are matched by case, so GH doesn't find gh.
  EXPECT_EQ(token_for("GH"), std::nullopt);
}

TEST_F(SessionServices, TheSessionsConnectionList) {
  Conn api = conn("cn_0000000000000001", "github-api", "api");
  api.service = "github";
  api.secret = "GH_TOKEN";
  api.domains = {"api.github.com", "uploads.github.com"};
  store(api);
  Conn linear = conn("cn_0000000000000002", "linear", "oauth");
  linear.holders = {{"dev-b", "Studio"}};
  linear.account = "me@example.com";
  store(linear);
  Conn gone = conn("cn_0000000000000003", "lost", "oauth");
  gone.defaultOn = false;
  store(gone);
  Conn aws = conn("cn_0000000000000004", "prod", "aws-sso");
  aws.aws = AwsDef{"https://d-1.awsapps.com/start", "eu-west-1", "123456789012", "Prod", "ReadOnly", std::nullopt,
                   "eu-west-1", false};
  store(aws);

  // Unlike a turn's entries, the list also shows API connections and those that are off. It gets
  // no secret resolver, so an API connection counts as available without its secret being looked
  // up.
  Json listed = test::run_task(list_session_connections(v, nullptr, session(Json{{"off", {"cn_0000000000000002"}}})));
  EXPECT_EQ(listed["space"], "Personal");
  ASSERT_EQ(listed["connections"].size(), 4u);
  const Json& first = listed["connections"][0];
  EXPECT_EQ(first, Json::parse(R"({"id":"cn_0000000000000001","auth":"api","name":"github-api","service":"GitHub",
    "label":"","on":true,"defaultOn":true,"readOnly":false,"scope":"your own, in Personal","account":null,
    "use":"an API: secret_http with {{secret:GH_TOKEN}}, only to api.github.com, uploads.github.com",
    "available":true})"));
  const Json& l = listed["connections"][1];
  EXPECT_EQ(l["use"], "MCP server “linear” (its tools are mcp__linear__…)");
  EXPECT_EQ(l["on"], false);
  // Linear has no grant here, but Studio holds it, and that is enough to be available. "lost"
  // below has neither a grant nor a holder, and prod has no sign-in.
  EXPECT_EQ(l["available"], true);
  EXPECT_EQ(l["account"], "me@example.com");
  // The service "custom-mcp" has no display name to show, while "github" above became "GitHub".
  EXPECT_EQ(l["service"], "");
  EXPECT_EQ(listed["connections"][2]["available"], false);
  EXPECT_EQ(listed["connections"][3]["available"], false);
  EXPECT_NE(listed["connections"][3]["use"].get<std::string>().find("prod"), std::string::npos);
}

}  // namespace
}  // namespace ax
