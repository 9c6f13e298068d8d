// Connecting an MCP server by OAuth through the built ax-host against the
// OAuth stand-in's MCP mode: the start and its answer, discovery over the
// servers' path variants and its refusals, the browser's round trip to the
// flow's loopback listener, answers that belong to no flow, flows that are
// replaced or run out with their listeners, the finish route, the account,
// and a reconnect that keeps the connection and revokes its old grant.
#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "common/query_string.hpp"
#include "connections/connections_host.hpp"
#include "support/fake_oauth_mcp.hpp"
#include "support/test_browser.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;

QueryMap query_of(const std::string& url) {
  const std::size_t q = url.find('?');
  return parse_query_string(q == std::string::npos ? std::string_view() : std::string_view(url).substr(q + 1));
}

std::uint16_t port_of(const std::string& loopback_address) {
  auto target = test::loopback_target(loopback_address);
  return target ? target->first : 0;
}

// Nothing listens on the port any more.
bool listener_gone(std::uint16_t port) {
  // Success is a request that gets no response at all; an error status still means somebody is
  // listening. It polls because the listener may close a little after the answer that ended it.
  // The path isn't the callback's, so the probe carries no answer to a waiting flow.
  return test::poll_until([&] { return !test::http_request(port, "GET", "/favicon.ico", {}, {}, 5s); }, 30s);
}

class OAuthConnectHost : public ConnectionsHost {
 protected:
  test::FakeOAuthMcp mcp;

  // The extra text is spliced in before the closing brace, so it has to begin with its own comma,
  // as in ,"defaultOn":false. The name is fixed at "tracker": two starts with this body in one
  // test are therefore about the same connection, which the replacement and reconnect tests rely
  // on.
  std::string body_for(const std::string& extra = {}) {
    return R"({"service":"mcp","name":"tracker","url":")" + mcp.mcp_url() + "\"" + extra + "}";
  }
  // Headers are raw request lines, so each one passed here ends with \r\n.
  test::PlainResponse connect(const std::string& body, const std::string& headers = {}) {
    return post("/api/connections/personal/connect", body, headers);
  }
  // A started connect's {flow, url}.
  Json started(const std::string& body) {
    // A function that returns a value can't use ASSERT, so a refused start is recorded as a
    // failure and an empty object comes back. Reading "url" from that as a string then throws,
    // which ends the test there.
    auto r = connect(body);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? Json::parse(r.body) : Json::object();
  }
};

TEST_F(OAuthConnectHost, AnyMcpServerConnectsThroughTheBrowser) {
  start();
  (void)list();
  auto r = connect(R"({"service":"mcp","name":"tracker","url":")" + mcp.mcp_url() + "\"}");
  ASSERT_EQ(r.status, 200) << r.body;
  Json answer = Json::parse(r.body);
  EXPECT_EQ(answer.begin().key(), "flow");
  EXPECT_TRUE(RE2::FullMatch(answer["flow"].get<std::string>(), "[0-9a-f]{16}")) << answer;
  const std::string url = answer["url"];
  EXPECT_TRUE(url.starts_with(mcp.url() + "/oauth/authorize?response_type=code&client_id=")) << url;
  QueryMap q = query_of(url);
  EXPECT_EQ(q["state"].size(), 24u);
  // A SHA-256 digest has 32 bytes; 256 bits at 6 bits a character make 43 characters of base64url
  // without padding.
  EXPECT_EQ(q["code_challenge"].size(), 43u);
  EXPECT_EQ(q["code_challenge_method"], "S256");
  EXPECT_EQ(q["resource"], mcp.mcp_url());
  EXPECT_EQ(q["scope"], "mcp:read mcp:write");  // the resource's scopes_supported
  EXPECT_TRUE(RE2::FullMatch(q["redirect_uri"], R"(http://127\.0\.0\.1:\d+/oauth/callback)")) << q["redirect_uri"];
  Json registered = mcp.state()["registered"][q["client_id"]];
  EXPECT_EQ(registered["method"], "none") << registered;
  EXPECT_EQ(registered["asked"]["redirect_uris"], Json::array({q["redirect_uri"]}));
  Json flows = list()["flows"];
  ASSERT_EQ(flows.size(), 1u) << flows;
  EXPECT_EQ(flows[0]["waiting"], true);

  auto page = test::browse_to_callback(url);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200) << page->body;
  // No label was given, so the page names the connection by its server's host and not by the name
  // "tracker".
  EXPECT_NE(page->body.find("127.0.0.1 is connected"), std::string::npos) << page->body;
  EXPECT_NE(page->body.find("Sessions in Personal can use it now"), std::string::npos) << page->body;

  Json listed = list();
  ASSERT_EQ(listed["connections"].size(), 1u) << listed;
  Json view = listed["connections"][0];
  EXPECT_EQ(view["status"], "connected");
  EXPECT_EQ(view["auth"], "oauth");
  EXPECT_EQ(view["account"], "pat@example.com");  // the token's email claim
  EXPECT_TRUE(view["expiresAt"].is_number()) << view;  // the access token is in the cache
  // A finished flow stays in the list: it no longer waits, and it now carries the id of the
  // connection it made.
  EXPECT_EQ(listed["flows"][0]["waiting"], false);
  EXPECT_EQ(listed["flows"][0]["connection"], view["id"]);
  // The browser's return ended the listener.
  EXPECT_TRUE(listener_gone(port_of(q["redirect_uri"])));

  Vault vault = read_vault();
  ASSERT_EQ(vault.connections.size(), 1u);
  const Conn& stored = vault.connections[0];
  ASSERT_TRUE(stored.grant);
  EXPECT_TRUE(stored.grant->refreshToken);
  // The access token stays out of the vault, although the view above could tell its expiry. What
  // is stored is the refresh token and the endpoints that discovery found.
  EXPECT_FALSE(stored.grant->accessToken);
  EXPECT_EQ(stored.grant->tokenEndpoint, mcp.url() + "/oauth/token");
  EXPECT_EQ(stored.grant->revocationEndpoint, mcp.url() + "/oauth/revoke");
  EXPECT_EQ(stored.holders.size(), 1u);
  EXPECT_EQ(stored.holders.begin()->second, "test-computer");
}

TEST_F(OAuthConnectHost, WaysBackAndRequestsRefusedBeforeAnyRequest) {
  start();
  (void)list();
  auto relayed = connect(body_for(), "x-pelorcast-device: phone-1\r\n");
  EXPECT_EQ(relayed.status, 409);
  EXPECT_EQ(Json::parse(relayed.body),
            Json::parse(R"({"error":"use_screen","message":"Connect from the screen you're using: it opens the service's page there and hands the answer to this computer."})"));
  // With a way back given, the same device may start, and the address is passed on unchanged to
  // the authorization server.
  auto given = connect(body_for(R"(,"redirectUri":"http://127.0.0.1:12345/oauth/callback")"),
                       "x-pelorcast-device: phone-1\r\n");
  ASSERT_EQ(given.status, 200) << given.body;
  EXPECT_EQ(query_of(Json::parse(given.body)["url"])["redirect_uri"], "http://127.0.0.1:12345/oauth/callback");

  struct Case {
    std::string body;
    std::string message;
  };
  const std::vector<Case> cases = {
      {body_for(R"(,"redirectUri":"http://127.0.0.1:1/oauth/callback")"), "That way back isn't one Pelorcast uses."},
      {body_for(R"(,"redirectUri":"http://localhost:12345/oauth/callback")"), "That way back isn't one Pelorcast uses."},
      {R"({"service":"bitbucket"})", "Bitbucket is used through its API: add it with a secret."},
      {R"({"service":"nothing"})", "Choose a service."},
      {R"({"service":"mcp","name":"files","url":"ftp://files.example.com/mcp"})",
       "An MCP server's address: https://… (http only to this machine)."},
  };
  // Counted after the accepted start above, which may have asked the server already. An equal
  // count after the loop shows that these refusals were decided without a request to it.
  const std::size_t knocks = mcp.requests("/mcp").size();
  for (const Case& c : cases) {
    auto r = connect(c.body);
    EXPECT_EQ(r.status, 409) << c.body;
    EXPECT_EQ(Json::parse(r.body), (Json{{"error", "connection"}, {"message", c.message}})) << c.body;
  }
  EXPECT_EQ(mcp.requests("/mcp").size(), knocks);
  auto method = test::http_request(host->port(), "GET", "/api/connections/personal/connect", {}, auth, 60s);
  EXPECT_EQ(method->status, 405);
}

TEST_F(OAuthConnectHost, DiscoveryOverThePathVariantsAndItsRefusals) {
  start();
  (void)list();
  const std::string base = mcp.url();
  struct Case {
    Json settings;
    std::string expect;  // the scope sent, or the refusal
    bool starts = true;
  };
  // Rows that start: without a challenge the resource metadata is found under the path or at the
  // root, and with none at all the flow still starts, with an empty scope. A quoted scope in the
  // challenge ("read write") goes before the metadata's scopes, and a 403 counts as asking to sign
  // in just as well. An unquoted scope leaves the metadata's scopes in place. The tenant rows put
  // the issuer under a path, and offline_access is appended when the authorization server lists
  // it.
  const std::vector<Case> cases = {
      {Json::parse(R"({"challenge":null})"), "mcp:read mcp:write"},
      {Json::parse(R"({"challenge":null,"prmPaths":["/.well-known/oauth-protected-resource"]})"), "mcp:read mcp:write"},
      {Json::parse(R"({"challenge":null,"prmPaths":[]})"), ""},
      {Json::parse(R"({"challenge":"Bearer resource_metadata=\")" + base +
                   R"(/.well-known/oauth-protected-resource/mcp\", scope=\"read write\"","knockStatus":403})"),
       "read write"},
      {Json::parse(R"({"challenge":"Bearer scope=read"})"), "mcp:read mcp:write"},
      {Json::parse(R"({"issuerPath":"/tenant","asPaths":["oidc"]})"), "mcp:read mcp:write"},
      {Json::parse(R"({"issuerPath":"/tenant","asPaths":["oidc-after"]})"), "mcp:read mcp:write"},
      {Json::parse(R"({"metadata":{"scopes_supported":["offline_access"]}})"), "mcp:read mcp:write offline_access"},
      {Json::parse(R"({"issuerPath":"/tenant","asPaths":[]})"),
       base + "/tenant has no OAuth metadata Pelorcast can read.", false},
      {Json::parse(R"({"knockStatus":200})"),
       "That server doesn't ask to sign in: add it with a header instead (or on the machine, Settings → This "
       "computer → Claude Code).",
       false},
      {Json::parse(R"({"knockStatus":404})"), "That address answered 404: is it an MCP server's?", false},
      {Json::parse(R"({"prm":{"authorization_servers":"one"}})"), "That server's metadata names no authorization server.",
       false},
      {Json::parse(R"({"prm":{"authorization_servers":["http://auth.example.com"]}})"),
       "That server's authorization server isn't https.", false},
      {Json::parse(R"({"metadata":{"code_challenge_methods_supported":["plain"]}})"),
       "That server's sign-in doesn't support PKCE (S256), so Pelorcast doesn't use it.", false},
      {Json::parse(R"({"metadata":{"authorization_endpoint":"http://auth.example.com/authorize"}})"),
       "That server's authorization endpoint isn't https.", false},
      {Json::parse(R"({"metadata":{"token_endpoint":"ftp://auth.example.com/token"}})"),
       "That server's token endpoint isn't https.", false},
      {Json::parse(R"({"metadata":{"registration_endpoint":null}})"),
       "That server doesn't let apps register themselves (no dynamic client registration): add it with a header and "
       "a secret instead.",
       false},
      {Json::parse(R"({"metadata":{"registration_endpoint":"http://auth.example.com/register"}})"),
       "That server's registration endpoint isn't https.", false},
      {Json::parse(R"({"dcrStatus":400})"), "That server didn't register Pelorcast as an app ().", false},
      {Json::parse(R"({"dcrAnswer":{"client_id":")" + std::string(501, 'c') + "\"}}"),
       "That server didn't register Pelorcast as an app ().", false},
  };
  for (const Case& c : cases) {
    // The reset has to come before configure, so that each row builds on the defaults and not on
    // the settings of the row before it.
    mcp.reset();
    mcp.configure(c.settings);
    // Rows that started leave their flow behind, so the list needn't be empty here. A refused
    // start is compared with this snapshot: it may neither add a flow nor disturb the one already
    // there.
    const Json flows = list()["flows"];
    auto r = connect(body_for());
    if (c.starts) {
      ASSERT_EQ(r.status, 200) << c.settings << r.body;
      EXPECT_EQ(query_of(Json::parse(r.body)["url"])["scope"], c.expect) << c.settings;
      continue;
    }
    // The refusals follow the steps of a start: the knock, the resource's metadata, the
    // authorization server's metadata, then the registration. In the last row the registration is
    // answered, but with a client id of 501 characters, and that is refused with the same message
    // as a 400.
    EXPECT_EQ(r.status, 409) << c.settings;
    EXPECT_EQ(Json::parse(r.body)["message"], c.expect) << c.settings;
    // Nothing of a refused start survives: no flow, and the listener of a
    // start refused at its registration is gone.
    EXPECT_EQ(list()["flows"], flows) << c.settings;
    for (const Json& asked : mcp.requests("/oauth/register"))
      EXPECT_TRUE(listener_gone(port_of(asked["body"]["redirect_uris"][0]))) << c.settings;
  }
}

TEST_F(OAuthConnectHost, AnswersThatBelongToNoFlowAndReplacedFlows) {
  start();
  (void)list();
  Json first = started(body_for());
  const std::uint16_t first_port = port_of(query_of(first["url"])["redirect_uri"]);
  // A second connect of the same name replaces the first flow and stops its
  // listener.
  Json second = started(body_for());
  EXPECT_TRUE(listener_gone(first_port));
  Json flows = list()["flows"];
  ASSERT_EQ(flows.size(), 1u) << flows;
  // The list holds the second flow under its own id, so the first was dropped and not reused.
  EXPECT_EQ(flows[0]["id"], second["flow"]);

  // This goes through the service's page but stops short of the callback, so the test holds the
  // address and can alter it before anything reaches the listener.
  auto back = test::follow_authorization(second["url"]);
  ASSERT_TRUE(back);
  // Cuts everything from &state= on, which leaves the code in place because the state comes after
  // it. The second variant then adds a state of 24 characters, the length of a real one, so it is
  // refused for matching no flow and not for its shape.
  const std::string without_state = back->substr(0, back->find("&state="));
  for (const std::string& address : {without_state, without_state + "&state=AAAAAAAAAAAAAAAAAAAAAAAA"}) {
    auto page = test::call_back(address);
    ASSERT_TRUE(page) << address;
    // A stray answer gets its 400 but must not end the flow or close the listener; otherwise the
    // real answer sent below would find neither.
    EXPECT_EQ(page->status, 400);
    EXPECT_NE(page->body.find("belong to a connection Pelorcast started"), std::string::npos) << page->body;
  }
  // The flow's own answer still finishes it.
  auto page = test::call_back(*back);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200) << page->body;

  mcp.configure(Json::parse(R"({"authorizeError":"access_denied"})"));
  Json refused = started(body_for());
  page = test::browse_to_callback(refused["url"]);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 400);
  EXPECT_NE(page->body.find("You did not allow it."), std::string::npos) << page->body;
  flows = list()["flows"];
  // The new start took the place of the finished flow of the same name. A refusal by the person
  // stays listed with its reason, unlike a flow that is cancelled or runs out, which disappears.
  ASSERT_EQ(flows.size(), 1u) << flows;
  EXPECT_EQ(flows[0]["error"], "You did not allow it.");
  EXPECT_EQ(flows[0]["waiting"], false);
}

TEST_F(OAuthConnectHost, TheFinishRouteTakesAScreensAnswer) {
  start();
  (void)list();
  auto none = post("/api/connections/personal/finish", "{}");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(Json::parse(none.body),
            Json::parse(R"({"error":"not_connected","message":"This answer doesn't belong to a connection Pelorcast started (or it ended). Start again."})"));
  // The host opens no listener on the port named here for the test to call. The test plays the
  // screen: it reads the code and state out of the redirect address and posts them itself.
  auto r = connect(body_for(R"(,"label":"Tracker","redirectUri":"http://127.0.0.1:12345/oauth/callback")"),
                   "x-pelorcast-device: phone-1\r\n");
  ASSERT_EQ(r.status, 200) << r.body;
  auto back = test::follow_authorization(Json::parse(r.body)["url"]);
  ASSERT_TRUE(back);
  QueryMap answer = query_of(*back);
  Json params = Json::object();
  params["code"] = answer["code"];
  params["state"] = answer["state"];
  // A parameter that isn't a string must be passed over and must not make the whole answer fail.
  params["ignored"] = 7;
  Json body = Json::object();
  body["params"] = params;
  auto finished = post("/api/connections/personal/finish", dump_compact(body), "x-pelorcast-device: phone-1\r\n");
  ASSERT_EQ(finished.status, 200) << finished.body;
  Json view = Json::parse(finished.body)["connection"];
  // The finish carries just the answer's parameters, so the label has to be kept with the flow
  // from the start request.
  EXPECT_EQ(view["label"], "Tracker");
  EXPECT_EQ(view["status"], "connected");
  EXPECT_EQ(view["spaceName"], "Personal");
  // A flow takes one answer.
  auto again = post("/api/connections/personal/finish", dump_compact(body));
  EXPECT_EQ(again.status, 400) << again.body;
}

TEST_F(OAuthConnectHost, AFlowLeftAloneIsGoneWithItsListener) {
  // Set before start(), because the host gets its environment when it is launched. It shortens a
  // flow's life to 2000 ms.
  extra_env["VQ_CONNECT_FLOW_MS"] = "2000";
  start();
  (void)list();
  Json flow = started(body_for());
  const std::uint16_t port = port_of(query_of(flow["url"])["redirect_uri"]);
  // Polled for up to 60 s, far longer than the 2 s life, so a slow machine doesn't fail the test.
  EXPECT_TRUE(test::poll_until([&] { return list()["flows"].empty(); }, 60s));
  EXPECT_TRUE(listener_gone(port));
}

TEST_F(OAuthConnectHost, ACancelStopsOnlyTheNamedFlowOfItsSpace) {
  start();
  (void)list();
  Json flow = started(body_for());
  const std::uint16_t port = port_of(query_of(flow["url"])["redirect_uri"]);
  // The same body is sent first to another space and later to the flow's own, so the space in the
  // path is the one thing that differs between the cancel that does nothing and the one that
  // works.
  const std::string named = R"({"flow":")" + flow["flow"].get<std::string>() + "\"}";
  // Another space's cancel, an unknown flow and a body without one all
  // answer ok and leave the flow waiting with its listener.
  for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"/api/connections/other-space/cancel", named},
           {"/api/connections/personal/cancel", R"({"flow":"cf_unknown"})"},
           {"/api/connections/personal/cancel", "{}"},
           {"/api/connections/personal/cancel", "[1,2]"}}) {
    auto r = post(path, body);
    EXPECT_EQ(r.status, 200) << path << " " << body << " " << r.body;
    EXPECT_EQ(Json::parse(r.body), Json::parse(R"({"ok":true})")) << r.body;
  }
  ASSERT_EQ(list()["flows"].size(), 1u);
  // The reverse of listener_gone: any response at all shows that the listener survived the four
  // cancels.
  EXPECT_TRUE(test::http_request(port, "GET", "/favicon.ico", {}, {}, 5s));

  auto r = post("/api/connections/personal/cancel", named);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(list()["flows"].empty());
  EXPECT_TRUE(listener_gone(port));
  // The service's answer for it, brought by a screen, finds no flow.
  auto back = test::follow_authorization(flow["url"]);
  ASSERT_TRUE(back);
  QueryMap answer = query_of(*back);
  Json params = Json::object();
  params["code"] = answer["code"];
  params["state"] = answer["state"];
  Json body = Json::object();
  body["params"] = params;
  // The service knows nothing of the cancel and still issues a code; the finish is refused because
  // the flow that held its state is gone.
  EXPECT_EQ(post("/api/connections/personal/finish", dump_compact(body)).status, 400);
  EXPECT_TRUE(list()["connections"].empty());
}

TEST_F(OAuthConnectHost, AReconnectKeepsTheConnectionAndRevokesItsOldGrant) {
  start();
  (void)list();
  ASSERT_EQ(test::browse_to_callback(started(body_for(R"(,"defaultOn":false)"))["url"])->status, 200);
  Json first = list()["connections"][0];
  // Read before the reconnect, which replaces the stored grant; afterwards the old token could no
  // longer be looked up in the vault.
  const std::string old_refresh = *read_vault().connections[0].grant->refreshToken;
  // Another computer holds it too.
  stop();
  // The vault is edited between stop() and start(), so the running host can't write over the
  // change, and it reads the new holder when it starts again.
  Vault vault = read_vault();
  vault.connections[0].holders["dev-other"] = "Studio";
  write_vault(vault);
  start();
  (void)list();

  auto page = test::browse_to_callback(started(body_for(R"(,"defaultOn":true)"))["url"]);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200) << page->body;
  Json listed = list()["connections"];
  ASSERT_EQ(listed.size(), 1u) << listed;
  EXPECT_EQ(listed[0]["id"], first["id"]);
  // The reconnect asked for true, but the existing connection's setting stays: a reconnect renews
  // the grant, not the choices made before.
  EXPECT_EQ(listed[0]["defaultOn"], false);
  // Lists the other computers that hold it; this one, though a holder, isn't named.
  EXPECT_EQ(listed[0]["heldBy"], Json::array({"Studio"}));
  Json revoked = mcp.state()["revoked"];
  EXPECT_NE(std::find(revoked.begin(), revoked.end(), Json(old_refresh)), revoked.end()) << revoked;
  EXPECT_NE(*read_vault().connections[0].grant->refreshToken, old_refresh);
}

// The order is the point: the flow starts first, the label changes second, the answer comes last.
// A finish that wrote back a copy taken at the start would lose the new label.
TEST_F(OAuthConnectHost, ALabelChangedWhileTheBrowserIsAwayIsKeptByTheFinish) {
  start();
  (void)list();
  ASSERT_EQ(test::browse_to_callback(started(body_for())["url"])->status, 200);
  const std::string id = list()["connections"][0]["id"];
  const std::string old_refresh = *read_vault().connections[0].grant->refreshToken;
  // A reconnect begins; while the browser is at the service, the person
  // renames the connection on another screen.
  Json flow = started(body_for());
  auto renamed = test::http_request(host->port(), "PATCH", "/api/connections/personal/" + id,
                                    R"({"label":"Work tracker"})", auth + "Content-Type: application/json\r\n", 60s);
  ASSERT_TRUE(renamed);
  ASSERT_EQ(renamed->status, 200) << renamed->body;
  auto page = test::browse_to_callback(flow["url"]);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200) << page->body;
  Json listed = list()["connections"];
  ASSERT_EQ(listed.size(), 1u) << listed;
  EXPECT_EQ(listed[0]["id"], id);
  EXPECT_EQ(listed[0]["label"], "Work tracker");
  EXPECT_EQ(listed[0]["status"], "connected");
  EXPECT_NE(*read_vault().connections[0].grant->refreshToken, old_refresh);
}

TEST_F(OAuthConnectHost, TheServicesOwnLookUpNamesTheAccount) {
  // No challenge and no resource metadata: the discovery test shows that this alone gives an empty
  // scope, so the "mcp" expected below must come from the service's own entry.
  mcp.configure(Json::parse(
      R"({"mcpPath":"/api/v4/mcp","prmPaths":[],"challenge":null,"expiresIn":null,"whoami":"pat-gl"})"));
  start();
  (void)list();
  Json flow = started(R"({"service":"gitlab","origin":")" + mcp.url() + "\"}");
  EXPECT_EQ(query_of(flow["url"])["scope"], "mcp");  // the catalogue's
  auto page = test::browse_to_callback(flow["url"]);
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("GitLab is connected"), std::string::npos) << page->body;
  Json view = list()["connections"][0];
  // This is the name from the service's look-up, not the email claim that names the account in the
  // first test.
  EXPECT_EQ(view["account"], "pat-gl");
  // No expires_in: the cached token never runs out, and none is stored.
  EXPECT_EQ(view["expiresAt"], std::numeric_limits<std::int64_t>::max());
  EXPECT_FALSE(read_vault().connections[0].grant->expiresAt);
}

}  // namespace
}  // namespace ax
