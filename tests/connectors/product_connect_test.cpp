// A product connection's OAuth life in process, against the stand-in site's
// OAuth side: the grant a browser return gives, the token binding checks,
// one refresh for concurrent asks and the invalid_grant rules, adopting a
// grant and replacing it, ending a LumenPost connection, and a grant handed
// over to another built host through a link stand-in.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>

#include <gtest/gtest.h>

#include "common/json_fields.hpp"
#include "common/query_string.hpp"
#include "connectors/connector_routes.hpp"
#include "connectors/connector_state.hpp"
#include "connectors/handed_connector.hpp"
#include "connectors/oauth_flow.hpp"
#include "connectors/product_connect.hpp"
#include "support/fake_team_service.hpp"
#include "support/host_process.hpp"
#include "support/io_threads.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Serves both as the configured base address and as the resource the test grants are made for; the
// two have to agree for a grant to be adopted.
constexpr const char* kDesign = "https://design.example/mcp";

// Gives an empty string when the file can't be opened, so a check that some text is absent also
// passes on a missing file.
std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The query of the address a 302 answer points at.
QueryMap redirect_query(const test::PlainResponse& answer) {
  const std::string& h = answer.headers;
  // Expects the header name in lower case with one space after the colon. The 10 below is the
  // length of this text, and the value runs to the end of its line.
  std::size_t at = h.find("location: ");
  const std::size_t end = h.find("\r\n", at);
  const std::string location = h.substr(at + 10, end - at - 10);
  return parse_query_string(location.substr(location.find('?') + 1));
}

class ProductConnect : public ::testing::Test {
 protected:
  // Loaded in the body and not in an initializer, so the variables below are already set and io
  // already exists.
  ProductConnect() { state = load_connector_oauth_settings(data, io.executor()); }

  std::shared_ptr<ConnectorClient> client(const std::string& space = "personal",
                                          const std::string& service = "vellichord",
                                          const std::string& resource = kDesign) {
    // The file name starts with t-, so this client doesn't share a file with the connection that
    // adopt stores under space.product.json.
    return make_connector_client(*state, space, service, resource, data / "connectors" / ("t-" + space + ".json"));
  }
  // The browser's part: the authorization URL asked, its redirect read.
  QueryMap authorize(ConnectorClient& c, std::string computer = "pc") {
    // Nothing has to listen on the callback's port: the redirect is read from the answer and not
    // followed.
    auto started = io.run(discover_and_register_oauth_client(c, "http://127.0.0.1:9/oauth/callback", computer));
    EXPECT_TRUE(started) << (started ? "" : started.error().message);
    // The failure is already recorded above; an empty map lets the calling test go on without
    // reading a missing result.
    if (!started) return {};
    last_url = started->url;
    // Cuts the site's own URL off the front, leaving the path and query that the request needs.
    auto answer = test::http_request(site.port(), "GET", started->url.substr(site.url().size()));
    EXPECT_TRUE(answer && answer->status == 302);
    return answer ? redirect_query(*answer) : QueryMap{};
  }
  // Runs the whole flow on a client of its own and returns the grant without storing it. A failure
  // is recorded and gives a null value.
  Json grant(const std::string& space = "personal", const std::string& service = "vellichord",
             const std::string& resource = kDesign) {
    auto c = client(space, service, resource);
    auto query = authorize(*c);
    auto out = io.run(exchange_oauth_code(*c, query));
    EXPECT_TRUE(out) << (out ? "" : out.error().message);
    return out ? *out : Json();
  }
  Result<Json> adopt(Json g, const std::string& space = "personal", const std::string& product = "vellichord") {
    return io.run(adopt_connection_grant(*state, space, product, std::move(g)));
  }
  // Counts refreshes as the site saw them. Code exchanges go to the same path, so the start of the
  // form body tells the two apart.
  int refreshes() {
    int n = 0;
    for (const Json& r : site.requests("/oauth/token"))
      if (r["body"].get<std::string>().starts_with("grant_type=refresh_token")) ++n;
    return n;
  }

  test::FakeTeamService site;
  test::ScopedEnv site_env{"AMBRODYN_SITE", site.url()};
  // Cleared together with the next one, so that values from the shell running the tests have no
  // say.
  test::ScopedEnv oauth_site{"PELORCAST_OAUTH_SITE", std::nullopt};
  test::ScopedEnv oauth_client{"PELORCAST_OAUTH_CLIENT", std::nullopt};
  test::ScopedEnv design{"PELORCAST_VELLICHORD_MCP", std::string(kDesign)};
  test::TempDir dir;
  fs::path data = dir.path();
  test::IoThreads io{4};
  // Declared after io, so a reference held here is dropped before the threads its executor belongs
  // to.
  std::shared_ptr<ConnectorState> state;
  // Kept by authorize for tests that look at the parameters, since its return value holds the
  // redirect's query instead.
  std::string last_url;
};

TEST_F(ProductConnect, TheAuthorizationUrlCarriesItsTenParametersAndRegistersOnce) {
  auto c = client("personal", "lumenpost", "https://events.example/mcp/personal");
  authorize(*c, std::string(70, 'n'));
  QueryMap q = parse_query_string(last_url.substr(last_url.find('?') + 1));
  // The computer name was 70 characters long; the site is sent the first 60.
  EXPECT_EQ(q["ax_install"], std::string(60, 'n'));
  EXPECT_EQ(q["scope"], "events:read events:subscribe");
  // The SHA-256 hash has 32 bytes, or 256 bits. At six bits a character base64url needs 43,
  // without padding.
  EXPECT_EQ(q["code_challenge"].size(), 43u);
  EXPECT_EQ(q["state"].size(), 24u);
  EXPECT_EQ(q["redirect_uri"], "http://127.0.0.1:9/oauth/callback");
  // Checked on the raw URL, because parsing decodes the colon and the plus sign and would hide how
  // they were written.
  EXPECT_NE(last_url.find("scope=events%3Aread+events%3Asubscribe"), std::string::npos);
  const Json clients = Json::parse(read_all(data / "connectors" / "clients.json"));
  // The key is the site, a space and the callback address without its port, while the request
  // above carried port 9. That is how one registration serves whichever port the callback listens
  // on.
  EXPECT_EQ(clients["clients"][site.url() + " http://127.0.0.1/oauth/callback"], q["client_id"]);
  auto registrations = site.requests("/oauth/register");
  ASSERT_EQ(registrations.size(), 1u);
  // A public client: it registers without a secret for the token endpoint.
  EXPECT_EQ(registrations[0]["body"]["token_endpoint_auth_method"], "none");
  EXPECT_EQ(registrations[0]["body"]["redirect_uris"][0], "http://127.0.0.1/oauth/callback");
  authorize(*c);  // the registration is kept for every port
  EXPECT_EQ(site.requests("/oauth/register").size(), 1u);
}

TEST_F(ProductConnect, TheClientDocumentIsUsedOnlyWhenTheProbeIsRedirected) {
  struct Case {
    Json probe;
    bool document;
  };
  for (const Case& c : {Case{302, true}, Case{200, false}, Case{"none", false}}) {
    SCOPED_TRACE(c.probe.dump());
    Json settings = Json::object();
    // The site announces support in all three cases, so the answer to the probe alone makes the
    // difference.
    settings["cimdSupported"] = true;
    settings["probe"] = c.probe;
    site.configure_oauth(settings);
    // A new client for each case, so no flow left pending by the case before plays a part.
    auto one = client();
    authorize(*one);
    QueryMap q = parse_query_string(last_url.substr(last_url.find('?') + 1));
    // Compares two truth values: in the other cases the id must be something else than the
    // document's address.
    EXPECT_EQ(q["client_id"] == std::string(kBuiltinClientMetadataDocument), c.document) << q["client_id"];
  }
}

TEST_F(ProductConnect, AWrongStateKeepsThePendingFlowAndADeniedOneUsesItUp) {
  auto c = client();
  QueryMap good = authorize(*c);
  QueryMap wrong = good;
  // Everything else stays valid, including the code, so only the state can be the reason for the
  // refusal.
  wrong["state"] = "not-the-state";
  auto refused = io.run(exchange_oauth_code(*c, wrong));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "This answer does not belong to a connection Pelorcast started. Start again.");
  // The same client accepts the right answer afterwards, which shows that the wrong state didn't
  // use up the flow.
  auto out = io.run(exchange_oauth_code(*c, good));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ((*out)["email"], "pat@example.com");
  // The one-time code is not carried along in the grant.
  EXPECT_FALSE(out->contains("code"));

  QueryMap denied = authorize(*c);
  // The state is right this time, so the refusal belongs to the pending flow and ends it.
  denied["error"] = "access_denied";
  auto no = io.run(exchange_oauth_code(*c, denied));
  ASSERT_FALSE(no);
  EXPECT_EQ(no.error().message, "You did not allow it.");
  // Without the error this would be a good answer with a good state; it fails because no flow is
  // waiting for it any more.
  denied.erase("error");
  EXPECT_FALSE(io.run(exchange_oauth_code(*c, denied)));
}

TEST_F(ProductConnect, TokenBindingChecks) {
  struct Case {
    const char* claims;
    const char* space;
    const char* ends;  // "" passes
  };
  // Used for the personal cases as well: their claims have no aud, and a missing aud is not
  // checked against the address.
  const std::string r = "https://design.example/mcp/t/team-a";
  for (const Case& c : {
           Case{R"({"aud":"https://design.example/mcp/t/team-a/","team":{"id":"team-a"}})", "team-a", ""},
           Case{R"({"aud":["x","https://design.example/mcp/t/team-a"],"team":"team-a"})", "team-a", ""},
           Case{R"({"aud":7,"team":"team-a"})", "team-a", " gave a token for another address."},
           Case{R"({"team":{"id":"team-a"}})", "personal", " bound this connection to a team, not to Personal."},
           Case{R"({"team":"personal"})", "team-a", " bound this connection to Personal, not to this team."},
           Case{R"({"team":"team-b"})", "team-a", " bound this connection to another team."},
           Case{R"({"teams":[]})", "personal", ""},
           Case{R"({"teams":[]})", "team-a", " binds connections to one team."},
       }) {
    SCOPED_TRACE(c.claims);
    // The audience may be text or a list that contains the address, and a trailing slash doesn't
    // count. The team may be an object with an id or plain text. A teams list passes for personal
    // but is refused for a team, because the token must name that one team.
    auto out = check_token_binding(Json::parse(c.claims), c.space, r);
    if (std::string(c.ends).empty()) {
      EXPECT_TRUE(out) << out.error().message;
    } else {
      ASSERT_FALSE(out);
      // Only the end is compared; the sentence opens with a name that the table leaves out.
      EXPECT_TRUE(out.error().message.ends_with(c.ends)) << out.error().message;
    }
  }
}

TEST_F(ProductConnect, TwoConcurrentAsksMakeOneRefresh) {
  // The first token lives 60 seconds, short enough that the next ask refreshes it instead of
  // reusing it.
  site.configure_oauth(Json::parse(R"({"expiresIn":60})"));
  ASSERT_TRUE(adopt(grant()));
  // The new token lives an hour, so it needs no refresh itself. The 700 ms delay keeps the first
  // refresh under way while the second ask arrives.
  site.configure_oauth(Json::parse(R"({"expiresIn":3600,"tokenDelayMs":700})"));
  // start returns at once, so both asks run together; waiting for the first before starting the
  // second would test nothing.
  auto a = io.start(product_access_token(*state, "personal", "vellichord"));
  auto b = io.start(product_access_token(*state, "personal", "vellichord"));
  AccessTokenOutcome first = a.get(), second = b.get();
  ASSERT_TRUE(std::holds_alternative<ConnectorToken>(first));
  ASSERT_TRUE(std::holds_alternative<ConnectorToken>(second));
  EXPECT_EQ(std::get<ConnectorToken>(first).access_token, std::get<ConnectorToken>(second).access_token);
  EXPECT_EQ(refreshes(), 1);
  // The rotated refresh token is the one on disk, sealed.
  const std::string file = read_all(data / "connectors" / "personal.vellichord.json");
  // The site's list holds the token now in force, and its plain text must not appear in the file.
  EXPECT_EQ(file.find(site.oauth()["refreshTokens"][0].get<std::string>()), std::string::npos);
  // The check above would also pass on an empty file, so the mark of a sealed value is looked for
  // as well.
  EXPECT_NE(file.find("vqs1:"), std::string::npos);
}

TEST_F(ProductConnect, InvalidGrantRetriesOnceWithANewerTokenOnDiskElseSignsOut) {
  site.configure_oauth(Json::parse(R"({"expiresIn":60})"));
  ASSERT_TRUE(adopt(grant()));
  const std::string first = site.oauth()["refreshTokens"][0];
  site.configure_oauth(Json::parse(R"({"expiresIn":3600})"));
  // One scripted answer for the next token request: the refresh is refused after 1.5 seconds,
  // which leaves time to change the file underneath it. The request made further down gets the
  // site's normal answer.
  site.script("/oauth/token", Json::parse(R"([{"delayMs":1500,"status":400,"json":{"error":"invalid_grant"}}])"));
  auto asked = io.start(product_access_token(*state, "personal", "vellichord"));
  // Waits until the refresh has reached the site. Otherwise the request below could take the
  // scripted refusal in its place.
  ASSERT_TRUE(test::poll_until([&] { return refreshes() == 1; }));
  // Another holder refreshed meanwhile and wrote its newer token.
  auto rotated = test::http_request(site.port(), "POST", "/oauth/token",
                                    "grant_type=refresh_token&refresh_token=" + first + "&client_id=x&resource=" + kDesign,
                                    "Content-Type: application/x-www-form-urlencoded\r\n");
  ASSERT_TRUE(rotated && rotated->status == 200);
  const std::string newer = Json::parse(rotated->body)["refresh_token"];
  // The connection's own file, which the refused refresh reads again to see whether the token
  // there has changed.
  const fs::path file = data / "connectors" / "personal.vellichord.json";
  Json doc = Json::parse(read_all(file));
  doc["state"]["refreshToken"] = newer;  // a plain token is read as it stands
  // The stream is a temporary, closed at the end of this statement, so the text is complete on
  // disk when the refusal arrives.
  std::ofstream(file) << doc.dump(2);
  AccessTokenOutcome out = asked.get();
  ASSERT_TRUE(std::holds_alternative<ConnectorToken>(out));
  auto sent = site.requests("/oauth/token");
  // The last token request is the retry, and it must carry the token from the file, not the one
  // refused before.
  EXPECT_NE(sent.back()["body"].get<std::string>().find(newer), std::string::npos);
  EXPECT_EQ(read_all(file).find(newer), std::string::npos);  // sealed again

  // No newer token: the connection ends with its sentence.
  auto c = io.run(connector_client_for(*state, "personal", "vellichord"));
  {
    auto lock = c->lock();
    // Drops the tokens held in memory. The retry left one that lasts an hour, and it would be
    // handed out without asking the site.
    c->state().tokens.reset();
  }
  site.configure_oauth(Json::parse(R"({"invalidGrant":true})"));
  EXPECT_TRUE(std::holds_alternative<NoGrant>(io.run(product_access_token(*state, "personal", "vellichord"))));
  // The refused grant is removed from disk too, so it won't be loaded again; the status keeps the
  // reason for the user.
  EXPECT_FALSE(fs::exists(file));
  Json status = io.run(connector_status(*state, "personal", "vellichord"));
  EXPECT_EQ(status["error"],
            "The Vellichord connection ended (disconnected on ambrodyn.com, or unused for 30 days). Connect again.");
}

TEST_F(ProductConnect, AdoptionChecksTheAddressAndRevokesOnlyAReplacedGrant) {
  // These claims bind the token to team-b, which the flow for that space requires.
  site.configure_oauth(Json::parse(R"({"claims":{"email":"pat@example.com","team":"team-b"}})"));
  Json other = grant("team-b", "lumenpost", "https://events.example/mcp/t/team-b");
  // Back to claims that suit a personal connection, for the grants made further down. The refusal
  // that follows is about the address: the grant was made for the team's path.
  site.configure_oauth(Json::parse(R"({"claims":{"email":"pat@example.com","teams":[]}})"));
  auto refused = adopt(other, "personal", "lumenpost");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "That connection is for another address than LumenPost's in Personal.");
  Json g = grant();
  ASSERT_TRUE(adopt(g));
  // Adopting the same grant again must not revoke it, since the connection in use would lose its
  // own token.
  ASSERT_TRUE(adopt(g));
  EXPECT_TRUE(site.oauth()["revoked"].empty());
  // A second run of the flow gives another refresh token, so adopting it replaces the first grant,
  // and that first one is revoked at the site.
  Json newer = grant();
  auto status = adopt(newer);
  ASSERT_TRUE(status);
  EXPECT_TRUE((*status)["connected"].get<bool>());
  ASSERT_EQ(site.oauth()["revoked"].size(), 1u);
  EXPECT_EQ(site.oauth()["revoked"][0], g["refreshToken"]);
  // Adoption must leave no file of its own behind, whether it was refused or went through.
  for (const auto& entry : fs::directory_iterator(data / "connectors"))
    EXPECT_FALSE(entry.path().filename().string().starts_with("adopt-")) << entry.path();
  // A grant that is too short to be one.
  Json bad = newer;
  bad["refreshToken"] = "abc";
  EXPECT_EQ(adopt(bad).error().message, "That connection can't be used.");
}

TEST_F(ProductConnect, ASessionIsHandedTheSpacesProductsItCanReach) {
  // This name turns up in the note that a session on another machine gets.
  test::ScopedEnv host_name("PELORCAST_HOSTNAME", std::string("studio"));
  test::ScopedEnv port("PELORCAST_OSTRINADB_PORT", std::string("47001"));
  test::ScopedEnv events("PELORCAST_LUMENPOST_URL", std::string("https://events.example"));
  // Has the port set above. The grant is bound to this address, which is what the last case of the
  // table relies on.
  const std::string database = "http://127.0.0.1:47001/mcp/personal";
  ASSERT_TRUE(adopt(grant()));
  ASSERT_TRUE(adopt(grant("personal", "ostrinadb", database), "personal", "ostrinadb"));
  // Connected like the other two, yet it appears in none of the lists below: its grant isn't
  // handed to sessions.
  ASSERT_TRUE(adopt(grant("personal", "lumenpost", "https://events.example/mcp/personal"), "personal", "lumenpost"));

  const Json design_only = Json::array({"vlch"});
  struct Case {
    const char* what;
    std::optional<std::string> port;  // OstrinaDB's port at the time of the session
    // Whether the session runs on this computer. The database listens on loopback, so elsewhere
    // its grant would be of no use and a note takes its place.
    bool local;
    Json servers;
    Json notes;
  } cases[] = {
      {"here", std::nullopt, true, Json::array({"vlch", "otrn"}), Json::array()},
      {"another machine", std::nullopt, false, design_only,
       Json::array({Json{{"name", "otrn"},
                         {"note", "OstrinaDB runs on studio: sessions on other machines can't reach it."}}})},
      {"OstrinaDB moved", "47002", true, design_only,
       Json::array({Json{{"name", "otrn"}, {"note", "OstrinaDB moved to another port: connect it again in Settings."}}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Lives for one round of the loop, so the port set at the top is back for the next case. With
    // 47002 the grant made for 47001 no longer fits the address.
    std::optional<test::ScopedEnv> moved;
    if (c.port) moved.emplace("PELORCAST_OSTRINADB_PORT", *c.port);
    SessionGrants handed = io.run(connector_session_grants(*state, "personal", "Personal", c.local));
    EXPECT_EQ(handed.notes, c.notes);
    Json servers = Json::array();
    for (const Json& g : handed.grants) {
      servers.push_back(g["server"]);
      EXPECT_EQ(g["space"], "personal");
      EXPECT_EQ(g["spaceName"], "Personal");
      EXPECT_TRUE(g["expiresAt"].is_number_integer()) << g;
      // The session's host reads it as a product connector.
      auto read = parse_handed_connector(g);
      ASSERT_TRUE(read) << g;
      EXPECT_EQ(read->resource, g["server"] == "otrn" ? database : std::string(kDesign));
      EXPECT_EQ(read->access_token, g["accessToken"].get<std::string>());
    }
    EXPECT_EQ(servers, c.servers);
  }

  // A team space without connections gets nothing and keeps its name.
  SessionGrants team = io.run(connector_session_grants(*state, "team-a", std::string(90, 'n'), true));
  EXPECT_TRUE(team.grants.empty());
  EXPECT_TRUE(team.notes.empty());
  EXPECT_EQ(space_display_name(*state, "team-a"), std::string(80, 'n'));
  // An ended grant is handed no more.
  io.run(disconnect_product(*state, "personal", "vellichord"));
  // The database's grant is still handed out: disconnecting one product leaves the others in the
  // space alone.
  SessionGrants after = io.run(connector_session_grants(*state, "personal", "", true));
  ASSERT_EQ(after.grants.size(), 1u);
  EXPECT_EQ(after.grants[0]["server"], "otrn");
}

TEST_F(ProductConnect, ATokenForAServerIsOnlyAProducts) {
  ASSERT_TRUE(adopt(grant()));
  Json token = *io.run(connector_token_for_server(*state, "vlch", "personal"));
  EXPECT_EQ(token["resource"], kDesign);
  EXPECT_TRUE(token["accessToken"].is_string());
  EXPECT_TRUE(token["expiresAt"].is_number_integer());
  // None of these gives a token: otrn is a known product without a connection here, and the other
  // three are no reserved product names.
  for (const char* server : {"lumenpost", "otrn", "github", ""}) {
    SCOPED_TRACE(server);
    EXPECT_FALSE(io.run(connector_token_for_server(*state, server, "personal")));
  }
  // The connection belongs to one space, so the same server name gives nothing in another.
  EXPECT_FALSE(io.run(connector_token_for_server(*state, "vlch", "team-a")));
  // The grant ended at the site: the session hears it ended.
  auto c = io.run(connector_client_for(*state, "personal", "vellichord"));
  {
    auto lock = c->lock();
    // Without a token in memory the next call has to refresh, and so meets the refusal set up
    // below.
    c->state().tokens.reset();
  }
  site.configure_oauth(Json::parse(R"({"invalidGrant":true,"invalidGrantDescription":"Revoked."})"));
  // An ended grant gives an answer of its own, unlike the empty results above, so the session can
  // tell it from a connection that never existed.
  EXPECT_EQ(*io.run(connector_token_for_server(*state, "vlch", "personal")), Json::parse(R"({"ended":true})"));
}

TEST_F(ProductConnect, EndingALumenpostConnectionDeletesItAndCallsTheHook) {
  const std::string resource = "https://events.example/mcp/personal";
  test::ScopedEnv events("PELORCAST_LUMENPOST_URL", std::string("https://events.example"));
  ASSERT_TRUE(adopt(grant("personal", "lumenpost", resource), "personal", "lumenpost"));
  std::vector<std::string> changes;
  // The hook may be called on a thread of io while the test runs on its own, so both sides lock
  // around the list.
  std::mutex mu;
  set_connection_change_hook(*state, [&](const std::string& space, const std::string& service) {
    std::lock_guard lock(mu);
    changes.push_back(space + "." + service);
  });
  // The sentence passed in becomes the error that the status shows from then on.
  io.run(end_lumenpost_connection(*state, "personal", "This team is gone: LumenPost ended this connection."));
  EXPECT_FALSE(fs::exists(data / "connectors" / "personal.lumenpost.json"));
  Json status = io.run(connector_status(*state, "personal", "lumenpost"));
  EXPECT_FALSE(status["connected"].get<bool>());
  EXPECT_EQ(status["error"], "This team is gone: LumenPost ended this connection.");
  std::lock_guard lock(mu);
  // Comparing the whole list also proves that the hook ran exactly once.
  EXPECT_EQ(changes, std::vector<std::string>{"personal.lumenpost"});
}

TEST_F(ProductConnect, TheOlderSingleFileLayoutIsCarriedOverOnce) {
  test::TempDir older;
  const fs::path old = older.path() / "client" / "connector.json";
  fs::create_directories(old.parent_path());
  // Holds the client registrations and one connection's state together, with the refresh token in
  // plain text. Loading splits them into clients.json and a file for the personal space.
  std::ofstream(old) << R"({"clients":{"k":"client-old"},"state":{"resource":"https://design.example/mcp","refreshToken":"plain-token","clientId":"client-old"}})";
  // A second state over its own folder, so the fixture's data stays out of it; it shares the
  // threads of io.
  auto carried = load_connector_oauth_settings(older.path(), io.executor());
  EXPECT_FALSE(fs::exists(old));
  EXPECT_EQ(Json::parse(read_all(older.path() / "connectors" / "clients.json"))["clients"]["k"], "client-old");
  Json status = io.run(connector_status(*carried, "personal", "vellichord"));
  EXPECT_TRUE(status["connected"].get<bool>());
  // Marks a connection that came from the older file and not from a new sign-in.
  EXPECT_EQ(status["legacy"], true);
  auto record = io.run(read_connection_record(older.path() / "connectors" / "personal.vellichord.json",
                                              carried->settings().token_keys));
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["refreshToken"], "plain-token");  // read as it stands, sealed at the next write

  // The old path is written again, this time with text that doesn't parse. Deleting it would lose
  // whatever a person could still recover from it.
  std::ofstream(old) << "{ not json";
  load_connector_oauth_settings(older.path(), io.executor());
  EXPECT_TRUE(fs::exists(old));  // nothing carried, nothing deleted
}

// A second built host takes the grant this one's browser got for it.
TEST_F(ProductConnect, AHandOverPutsTheGrantOnTheOtherComputer) {
  test::TempDir other_data;
  // Port 0 lets the system pick a free one, read back below once the host is ready. It uses the
  // same site and the same product address, since the grant is checked against both.
  test::HostProcess other({{"PORT", "0"},
                           {"PELORCAST_DATA_DIR", other_data.path().string()},
                           {"AMBRODYN_SITE", site.url()},
                           {"PELORCAST_VELLICHORD_MCP", kDesign},
                           {"PELORCAST_NO_BROWSER", "1"}});
  auto ready = other.wait_ready();
  ASSERT_TRUE(ready) << other.err();
  // The ready line holds the access token after ?t=, and 3 is the length of that mark.
  const std::string token = ready->substr(ready->find("?t=") + 3);
  const std::uint16_t port = other.port();
  // Written by the test and read by the link on a thread of io, hence atomic. It must outlive the
  // link, which keeps a reference to it.
  std::atomic<bool> refuse{false};
  // Stands in for the connection between computers. The first function carries a request to the
  // other host and brings back its answer; the second tells whether a computer can be reached.
  set_host_link(*state, [port, token, &refuse](std::string host, std::string method, std::string path,
                                               std::string body) -> Task<Result<LinkAnswer>> {
    if (host != "other") co_return std::unexpected(Error{"unreachable", "That computer can't be reached from here."});
    // A failure whose body isn't JSON, so the caller has to make its own sentence from it.
    if (refuse) co_return LinkAnswer{500, "<html>"};
    // Copies what it needs, because it runs apart from this coroutine. The HTTP call blocks, and
    // run_blocking keeps it off the threads that drive the coroutines.
    auto send = [port, token, method, path, body] {
      return test::http_request(port, method, path, body,
                                "Authorization: Bearer " + token + "\r\nContent-Type: application/json\r\n", 60s);
    };
    auto answer = co_await run_blocking(std::move(send));
    if (!answer) co_return std::unexpected(Error{"link", "No answer."});
    co_return LinkAnswer{answer->status, answer->body};
  }, [](std::string host) -> Task<bool> { co_return host == "other"; });
  // Calls the route handler directly, without a server in between. Status 0 means that no route
  // took the request.
  auto route = [&](std::string method, std::string path, std::string body) {
    ConnectorRequest request{std::move(method), std::move(path), false, Json::parse(body)};
    auto out = io.run(handle_connector_routes(request, SessionEndpointHooks{}, state));
    return out ? *out : Answer{0, Json()};
  };
  const std::string body = std::string(R"({"host":"other","space":"personal","product":"vellichord","resource":")") +
                           kDesign + R"(","install":"Their PC"})";
  Answer started = route("POST", "/api/agent/connectors/connect", body);
  ASSERT_EQ(started.status, 200) << started.body;
  // Read before the browser returns: the flow has to show as waiting first, or the change to done
  // below would prove little.
  Json flow = route("GET", "/api/agent/connectors/flow", "{}").body["flow"];
  EXPECT_TRUE(flow["waiting"].get<bool>());
  // Plays the user's browser from the authorization address to the final page, during which the
  // grant is fetched here and passed over the link.
  auto page = test::FakeTeamService::browse(started.body["url"]);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("That computer holds the connection now. You can close this tab."), std::string::npos)
      << page->body;
  flow = route("GET", "/api/agent/connectors/flow", "{}").body["flow"];
  EXPECT_TRUE(flow["done"].get<bool>()) << flow;
  EXPECT_FALSE(flow["waiting"].get<bool>());
  EXPECT_FALSE(fs::exists(data / "connectors" / "personal.vellichord.json"));  // nothing kept here
  // Asks the other host itself, so the result comes from its own store and not from what this side
  // believes.
  auto list = test::http_request(port, "GET", "/api/connectors?space=personal", {}, "Authorization: Bearer " + token + "\r\n");
  ASSERT_TRUE(list);
  Json there = Json::parse(list->body)["connectors"][0];
  EXPECT_TRUE(there["connected"].get<bool>()) << there;
  // The receiving host also records where the connection was made.
  EXPECT_FALSE(there["connectedFrom"].get<std::string>().empty());

  // From here on the other host is reachable but refuses, so the sign-in succeeds and the
  // hand-over fails.
  refuse = true;
  started = route("POST", "/api/agent/connectors/connect", body);
  ASSERT_EQ(started.status, 200) << started.body;
  page = test::FakeTeamService::browse(started.body["url"]);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 400);
  // The text searched for begins after the apostrophe, so it is found whether or not the page
  // writes that character as an entity.
  EXPECT_NE(page->body.find("t take the connection."), std::string::npos) << page->body;
  flow = route("GET", "/api/agent/connectors/flow", "{}").body["flow"];
  EXPECT_EQ(flow["error"], "That computer didn't take the connection.");
  EXPECT_FALSE(flow["done"].get<bool>());
  Answer unreachable = route("POST", "/api/agent/connectors/connect",
                             std::string(R"({"host":"","product":"vellichord","resource":")") + kDesign + "\"}");
  // An empty host name is refused as a bad request, before the question of reaching it comes up;
  // the unreachable one below gets 409 instead.
  EXPECT_EQ(unreachable.status, 400);
  // A computer the finder does not reach: nothing starts.
  Answer elsewhere = route("POST", "/api/agent/connectors/connect",
                           std::string(R"({"host":"elsewhere","product":"vellichord","resource":")") + kDesign + "\"}");
  EXPECT_EQ(elsewhere.status, 409);
  EXPECT_EQ(elsewhere.body, (Json{{"error", "connector"}, {"message", "That computer can't be reached from here."}}));
  // Still the error of the flow before, which shows that the refused start didn't replace it.
  EXPECT_EQ(route("GET", "/api/agent/connectors/flow", "{}").body["flow"]["error"],
            "That computer didn't take the connection.");
  other.signal(SIGTERM);
  // The host must end in an orderly way on SIGTERM: a crash or a kill would not give exit code 0.
  EXPECT_EQ(other.wait_exit(), 0) << other.err();
}

}  // namespace
}  // namespace ax
