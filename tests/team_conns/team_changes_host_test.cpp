// Adding, changing and listing a team's connections and refreshing their
// tool lists through the built ax-host, signed in against the stand-in
// site and relay (its rooms take the shared credentials), with the
// scripted MCP server and the real server-everything as the connections'
// servers.
#include <gtest/gtest.h>

#include <filesystem>

#include "models/key_store.hpp"
#include "secrets/secret_vault.hpp"
#include "support/fake_aws.hpp"
#include "support/fake_relay.hpp"
#include "support/fake_team_service.hpp"
#include "support/node_fake.hpp"
#include "team_world.hpp"
#include "vq/vq_host_fixture.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;
using test::team_record;

// The person's live team connection credentials in the host's vault.
std::vector<SecretRow> tc_secrets(const fs::path& data) {
  auto vault = test::run_task(load_secrets_vault(data, FileKeyStore{data / "secrets-key.json"}));
  std::vector<SecretRow> out;
  if (!vault) return out;
  for (const SecretRow& row : (*vault)->snapshot().secrets)
    if (!row.deleted && row.kind == "connection" && row.name.starts_with("TC_")) out.push_back(row);
  return out;
}

class McpServer {
 public:
  explicit McpServer(const char* script) : node_(test::fakes_dir() / "mcp" / script, {}) {}
  std::string url() const { return node_.url() + "/mcp"; }
  void modes(const Json& m) { test::post_fake_control(node_.port(), "/_fake/modes", m); }
  std::vector<Json> requests() const { return test::recorded_requests(node_.port()); }
  std::size_t count(std::string_view method) const {
    std::size_t n = 0;
    for (const Json& r : requests())
      if (r["body"].is_object() && r["body"].value("method", "") == method) ++n;
    return n;
  }

 private:
  test::NodeFake node_;
};

Json tools_named(const std::string& prefix, int n) {
  Json out = Json::array();
  for (int i = 0; i < n; ++i) out.push_back(Json{{"name", prefix + std::to_string(i)}});
  return out;
}

class TeamChangesHost : public ::testing::Test {
 protected:
  test::FakeRelay relay;
  test::FakeTeamService site;
  McpServer mcp{"server.js"};
  test::VqHost h;
  std::map<std::string, std::string> env;

  void SetUp() override {
    const Json teams = Json::array({Json{{"id", "T"}, {"name", "Team T"}, {"role", "admin"}},
                                    Json{{"id", "U"}, {"name", "Team U"}, {"role", "member"}}});
    site.configure(Json{{"teams", teams}});
    relay.set_teams(Json{{"T", {{"members", Json::array({Json{{"user", "user-1"}, {"name", "Ann"}},
                                                         Json{{"user", "user-2"}, {"name", "Bo"}}})}}}});
    set_records(Json::array());
    env = {{"PELORCAST_RELAY", relay.url()}, {"AMBRODYN_SITE", site.url()}, {"PELORCAST_HOSTNAME", "test-computer"}};
    h.sign_in_with_token("acct-1", "user-1");
    h.sign_in("user-1", teams);
    mcp.modes(Json{{"tools", Json::array({Json{{"name", "search"}, {"annotations", {{"readOnlyHint", true}}}},
                                          Json{{"name", "create"}}})}});
  }
  void set_records(Json records) {
    relay.set_conns(Json{{"T", {{"connections", std::move(records)}, {"roles", {{"user-1", "admin"}}}}},
                         {"U", {{"connections", Json::array()}, {"roles", {{"user-1", "member"}}}}}});
  }
  test::VqAnswer ready(std::string_view method, std::string_view target, std::string_view body = {},
                       std::string_view headers = {}) {
    test::VqAnswer a;
    EXPECT_TRUE(test::poll_until([&] { return (a = h.call(method, target, body, headers)).status != 503; }));
    return a;
  }
  Json team_t() { return relay.conns()["teams"]["T"]; }
  Json mcp_body(const std::string& url) {
    return Json{{"name", "Fake"}, {"url", url}, {"value", "tok-1"},
                {"people", Json::array({Json{{"user", "user-2"}, {"name", "Bo"}}, Json{{"user", ""}}})},
                {"policy", {{"reads", "allow"}}}};
  }
  // Adds an MCP connection through the route; its id.
  std::string add(const std::string& url) {
    auto added = ready("POST", "/api/connections/T/team", dump_compact(mcp_body(url)));
    EXPECT_EQ(added.status, 201) << added.body;
    const Json puts = team_t()["puts"];
    return puts.empty() ? std::string() : puts.back()["id"].get<std::string>();
  }
  Json stored(const std::string& id) {
    const Json team = team_t();
    for (const Json& c : team["connections"])
      if (c["id"] == id) return c;
    return nullptr;
  }
};

TEST_F(TeamChangesHost, AddingAnMcpConnectionKeepsSharesAndStoresIt) {
  h.start(env);
  EXPECT_EQ(ready("POST", "/api/connections/U/team", dump_compact(mcp_body(mcp.url()))).body,
            Json::parse(R"({"error":"forbidden","message":"Only an Owner or Admin adds a team connection."})"));
  EXPECT_EQ(ready("POST", "/api/connections/Z/team", "{}").status, 404);
  struct Refused {
    Json change;
    std::string sentence;
  };
  const std::vector<Refused> refused = {
      {{{"url", "http://mcp.example.com/mcp"}}, "An MCP server's address: https://… (http only to this machine)."},
      {{{"url", "http://127.0.0.1:" + std::string(500, '1')}},
       "An MCP server's address: https://… (http only to this machine)."},
      {{{"name", "pcst"}}, "A name for it in sessions: lower-case letters, digits and -, starting with a letter "
                           "(not pcst, vlch or otrn)."},
      {{{"name", std::string(33, 'a')}}, "A name for it in sessions: lower-case letters, digits and -, starting "
                                         "with a letter (not pcst, vlch or otrn)."},
      {{{"header", "X Token"}}, "“X Token” isn't a header Pelorcast can send."},
      {{{"format", "Bearer token"}},
       "The header's value names {{credential}} where the token goes (Bearer {{credential}})."},
      {{{"service", "bitbucket"}}, "Bitbucket is used through its API: share a secret with the team instead "
                                   "(Settings → You → Your secrets → Share…)."},
  };
  for (const Refused& r : refused) {
    Json body = mcp_body(mcp.url());
    for (auto it = r.change.begin(); it != r.change.end(); ++it) body[it.key()] = it.value();
    auto a = ready("POST", "/api/connections/T/team", dump_compact(body));
    EXPECT_EQ(a.status, 400) << r.change;
    EXPECT_EQ(a.body, (Json{{"error", "bad_connection"}, {"message", r.sentence}})) << r.change;
  }
  Json nobody = mcp_body(mcp.url());
  nobody["people"] = Json::array({Json{{"user", ""}}});
  nobody["everyone"] = "true";
  EXPECT_EQ(ready("POST", "/api/connections/T/team", dump_compact(nobody)).body["error"], "nobody");
  EXPECT_TRUE(team_t()["puts"].empty());
  EXPECT_TRUE(tc_secrets(h.data).empty());

  const std::string id = add(mcp.url());
  ASSERT_TRUE(id.starts_with("tc_")) << id;
  const Json put = team_t()["puts"].back()["body"];
  EXPECT_FALSE(put.contains("id"));
  EXPECT_FALSE(put.contains("value"));
  EXPECT_EQ(put.dump().find("tok-1"), std::string::npos);
  EXPECT_EQ(put["name"], "fake");
  EXPECT_EQ(put["header"], "Authorization");
  EXPECT_EQ(put["format"], "Bearer {{credential}}");
  EXPECT_EQ(put["everyone"], false);
  EXPECT_EQ(put["people"], Json::parse(R"([{"user":"user-2","name":"Bo"}])"));
  EXPECT_EQ(put["policy"], Json::parse(R"({"reads":"allow"})"));
  ASSERT_TRUE(put["room"].is_string()) << put;
  auto secrets = tc_secrets(h.data);
  ASSERT_EQ(secrets.size(), 1u);
  EXPECT_EQ(secrets[0].name, "TC_" + id.substr(3));
  EXPECT_EQ(secrets[0].value, "tok-1");
  EXPECT_EQ(secrets[0].domains, std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(secrets[0].room, put["room"].get<std::string>());

  // The tool list follows in the background, with the credential.
  ASSERT_TRUE(test::poll_until([&] { return stored(id).contains("tools"); })) << team_t();
  EXPECT_EQ(stored(id)["tools"], Json::parse(R"([{"name":"search","title":null,"description":null,"read":true},
                                                 {"name":"create","title":null,"description":null,"read":false}])"));
  const Json first = mcp.requests().front();
  EXPECT_EQ(first["headers"]["authorization"], "Bearer tok-1");
}

TEST_F(TeamChangesHost, AnIamIdentityCenterConnectionKeepsNoCredential) {
  h.start(env);
  const Json body{{"service", "aws-sso"},      {"startUrl", "https://d-1234567890.awsapps.com/start/#/"},
                  {"ssoRegion", "eu-west-1"},  {"accountId", "123456789012"},
                  {"roleName", "ReadOnly"},    {"everyone", true}};
  auto added = ready("POST", "/api/connections/T/team", dump_compact(body));
  ASSERT_EQ(added.status, 201) << added.body;
  const Json put = team_t()["puts"].back()["body"];
  EXPECT_TRUE(put["room"].is_null());
  EXPECT_EQ(put["url"], "https://d-1234567890.awsapps.com/start");
  EXPECT_EQ(put["aws"]["mode"], "sso");
  EXPECT_EQ(put["aws"]["region"], "us-east-1");
  EXPECT_EQ(put["everyone"], true);
  EXPECT_TRUE(tc_secrets(h.data).empty());
}

TEST_F(TeamChangesHost, ARoleIsAssumedBeforeItsCredentialIsShared) {
  test::FakeAws aws;
  aws.add_sts_key("AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY");
  aws.sts(Json{{"roles", Json::array({"arn:aws:iam::123456789012:role/Deploy"})}});
  env["AWS_ENDPOINT_URL_STS"] = aws.url();
  h.start(env);
  const Json key{{"accessKeyId", "AKIAIOSFODNN7EXAMPLE"}, {"secretAccessKey", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"}};
  auto body = [&](const std::string& role, const Json& value) {
    return dump_compact(Json{{"service", "aws-role"}, {"roleArn", role}, {"externalId", "ext-1"},
                             {"value", value.is_string() ? value.get<std::string>() : dump_compact(value)},
                             {"everyone", true}});
  };
  auto refused = ready("POST", "/api/connections/T/team", body("arn:aws:iam::123456789012:role/Other", key));
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(refused.body["error"], "aws");
  EXPECT_TRUE(refused.body["message"].get<std::string>().starts_with(
      "AWS refused to let the assumer credential assume arn:aws:iam::123456789012:role/Other (AccessDenied"))
      << refused.body;
  EXPECT_EQ(ready("POST", "/api/connections/T/team", body("arn:aws:iam::123456789012:role/Deploy", Json("tok"))).body,
            Json::parse(R"({"error":"aws","message":"The assumer credential is an access key id and its secret."})"));
  EXPECT_TRUE(team_t()["puts"].empty());
  EXPECT_TRUE(tc_secrets(h.data).empty());

  auto added = ready("POST", "/api/connections/T/team", body("arn:aws:iam::123456789012:role/Deploy", key));
  ASSERT_EQ(added.status, 201) << added.body;
  const Json put = team_t()["puts"].back()["body"];
  EXPECT_EQ(put["url"], "https://sts.amazonaws.com");
  EXPECT_TRUE(put["room"].is_string());
  ASSERT_EQ(tc_secrets(h.data).size(), 1u);
  EXPECT_EQ(tc_secrets(h.data)[0].domains, std::vector<std::string>{"sts.amazonaws.com"});
  std::size_t assumed = 0;
  for (const Json& r : aws.requests("/"))
    if (r.value("method", "") == "POST") ++assumed;
  EXPECT_EQ(assumed, 2u);  // the credential that is no access key never reached STS
}

TEST_F(TeamChangesHost, AFailedAddLeavesNoCredential) {
  h.start(env);
  ASSERT_EQ(ready("GET", "/api/connections/T/team").status, 200);
  struct Case {
    Json modes;
    int status;
    Json body;  // null: only the status is compared
  };
  const std::vector<Case> cases = {
      {Json::array({Json{{"method", "POST"}, {"path", "^/v1/secrets/[^/]+/share$"}, {"status", 500}, {"times", 1}}}),
       500, nullptr},
      {Json::array({Json{{"method", "PUT"}, {"path", "^/v1/conns/T/tc_"}, {"status", 409},
                         {"body", {{"error", "taken"}}}, {"times", 1}}}),
       409, Json::parse(R"({"error":"taken","message":"The relay refused it (409)."})")},
      {Json::array({Json{{"method", "PUT"}, {"path", "^/v1/conns/T/tc_"}, {"status", 409},
                         {"body", {{"error", "taken"}, {"message", "Taken."}}}, {"times", 1}}}),
       409, Json::parse(R"({"error":"taken","message":"Taken."})")},
      {Json::array({Json{{"method", "PUT"}, {"path", "^/v1/conns/T/tc_"}, {"drop", true}}}), 502,
       Json::parse(R"({"error":"","message":"The relay can't be reached."})")},
  };
  for (const Case& c : cases) {
    relay.set_modes(c.modes);
    auto a = ready("POST", "/api/connections/T/team", dump_compact(mcp_body(mcp.url())));
    EXPECT_EQ(a.status, c.status) << c.modes << a.body;
    if (!c.body.is_null()) {
      EXPECT_EQ(a.body, c.body);
    }
    EXPECT_TRUE(tc_secrets(h.data).empty()) << c.modes;
  }
  relay.set_modes(Json::array());
  // A plain value from another screen is refused by the vault: nothing
  // kept, nothing sent.
  const std::size_t puts = team_t()["puts"].size();
  auto from_phone =
      ready("POST", "/api/connections/T/team", dump_compact(mcp_body(mcp.url())), "x-pelorcast-device: phone-1\r\n");
  EXPECT_EQ(from_phone.status, 400) << from_phone.body;
  EXPECT_EQ(team_t()["puts"].size(), puts);
  EXPECT_TRUE(tc_secrets(h.data).empty());
}

TEST_F(TeamChangesHost, ChangingAConnection) {
  h.start(env);
  const std::string mine = add(mcp.url());
  ASSERT_FALSE(mine.empty());
  Json records = team_t()["connections"];
  records.push_back(team_record("tc_00000000000000b1", "theirs"));
  records.push_back(team_record("tc_00000000000000b2", "elsewhere", Json{{"adder", {{"user", "user-1"}}}}));
  records.push_back(team_record("tc_00000000000000b3", "aws",
                                Json{{"service", "aws-sso"},
                                     {"adder", {{"user", "user-1"}}},
                                     {"url", "https://d-1234567890.awsapps.com/start"},
                                     {"aws", {{"mode", "sso"}, {"region", "us-east-1"}, {"startUrl",
                                      "https://d-1234567890.awsapps.com/start"}, {"ssoRegion", "us-east-1"},
                                      {"accountId", "123456789012"}, {"roleName", "ReadOnly"}}}}));
  set_records(records);
  const std::string base = "/api/connections/T/team/";

  EXPECT_EQ(ready("PATCH", base + "tc_00000000000000b1", R"({"label":"x"})").body,
            Json::parse(R"({"error":"not_adder","message":"Only the person who added it changes a team connection."})"));
  EXPECT_EQ(ready("PATCH", base + "tc_00000000000000b2", R"({"label":"x"})").body["error"], "not_here");
  EXPECT_EQ(ready("PATCH", base + "tc_00000000000000ff", R"({"label":"x"})").status, 404);
  auto sso = ready("PATCH", base + "tc_00000000000000b3", R"({"label":"Prod"})");
  EXPECT_EQ(sso.status, 200) << sso.body;
  EXPECT_EQ(stored("tc_00000000000000b3")["label"], "Prod");

  // A new label keeps every other field and who may use it.
  const Json before = stored(mine);
  auto relabelled = ready("PATCH", base + mine, R"({"label":"  Our fake server  "})");
  ASSERT_EQ(relabelled.status, 200) << relabelled.body;
  const Json put = team_t()["puts"].back()["body"];
  EXPECT_FALSE(put.contains("people"));
  EXPECT_FALSE(put.contains("everyone"));
  EXPECT_FALSE(put.contains("policy"));
  const Json after = stored(mine);
  EXPECT_EQ(after["label"], "Our fake server");
  for (const char* key : {"name", "url", "header", "format", "access", "room", "service"})
    EXPECT_EQ(after[key], before[key]) << key;
  EXPECT_EQ(relabelled.body["connection"]["label"], "Our fake server");

  // `everyone` false without `people` keeps the stored people.
  EXPECT_EQ(ready("PATCH", base + mine, R"({"everyone":false})").status, 200);
  EXPECT_EQ(ready("PATCH", base + mine, R"({"everyone":false,"people":[]})").body,
            Json::parse(R"({"error":"nobody","message":"Share it with everyone in the team, or pick the people who may use it — or delete it."})"));

  // A moved address moves the credential's domain.
  std::string moved = mcp.url();
  moved.replace(moved.find("127.0.0.1"), 9, "localhost");
  auto moved_answer = ready("PATCH", base + mine, dump_compact(Json{{"url", moved}, {"value", "tok-2"}}));
  ASSERT_EQ(moved_answer.status, 200) << moved_answer.body;
  auto secrets = tc_secrets(h.data);
  ASSERT_EQ(secrets.size(), 1u);
  EXPECT_EQ(secrets[0].domains, std::vector<std::string>{"localhost"});
  EXPECT_EQ(secrets[0].value, "tok-2");
  EXPECT_EQ(stored(mine)["url"], moved);

  // 201 from the team service is not a success.
  relay.set_modes(Json::array({Json{{"method", "PUT"}, {"path", "^/v1/conns/T/tc_"}, {"status", 201},
                                    {"body", {{"connection", nullptr}}}, {"times", 1}}}));
  EXPECT_EQ(ready("PATCH", base + mine, R"({"label":"y"})").body, Json::parse(R"({"error":"","message":null})"));
}

TEST_F(TeamChangesHost, ToolsFromServerEverything) {
  McpServer everything("everything.js");
  h.start(env);
  const std::string id = add(everything.url());
  ASSERT_FALSE(id.empty());
  auto refreshed = ready("POST", "/api/connections/T/team/" + id + "/tools");
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  std::map<std::string, bool> read;
  const Json tools = stored(id)["tools"];
  for (const Json& t : tools) read[t["name"].get<std::string>()] = t["read"].get<bool>();
  ASSERT_TRUE(read.contains("echo") && read.contains("get-sum") && read.contains("gzip-file-as-resource"))
      << stored(id) << refreshed.body;
  EXPECT_EQ(read.at("echo"), true);
  EXPECT_EQ(read.at("get-sum"), true);
  EXPECT_EQ(read.at("gzip-file-as-resource"), false);
  for (const Json& t : tools) {
    EXPECT_TRUE(t["description"].is_string()) << t;
    EXPECT_EQ(t["description"].get<std::string>().find('\n'), std::string::npos);
  }
}

TEST_F(TeamChangesHost, ToolsFromTheScriptedServer) {
  h.start(env);
  const std::string id = add(mcp.url());
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(test::poll_until([&] { return stored(id).contains("tools"); }));
  const std::string path = "/api/connections/T/team/" + id + "/tools";

  mcp.modes(Json{{"initStatus", 401}});
  EXPECT_EQ(ready("POST", path).body,
            Json::parse(R"({"error":"tools","message":"127.0.0.1 refused the credential (401)."})"));
  mcp.modes(Json{{"noResult", true}});
  EXPECT_EQ(ready("POST", path).body["message"], "127.0.0.1 didn't list its tools.");

  auto pages = [&](const Json& modes) {
    const std::size_t before = mcp.count("tools/list");
    mcp.modes(modes);
    auto a = ready("POST", path);
    EXPECT_EQ(a.status, 200) << a.body;
    return mcp.count("tools/list") - before;
  };
  EXPECT_EQ(pages(Json{{"tools", tools_named("t", 3)}, {"endless", true}, {"pageSize", 3}}), 5u);
  EXPECT_EQ(stored(id)["tools"].size(), 15u);

  Json many = tools_named("t", 400);
  many[7]["name"] = std::string(129, 'n');
  many[8] = Json{{"name", "hinted"}, {"title", 5}, {"description", "First line\nsecond"},
                 {"annotations", {{"readOnlyHint", true}, {"title", "Annotated"}}}};
  EXPECT_EQ(pages(Json{{"tools", many}, {"stream", true}}), 2u);
  const Json kept = stored(id)["tools"];
  EXPECT_EQ(kept.size(), 399u);
  EXPECT_EQ(kept[7], Json::parse(R"({"name":"hinted","title":null,"description":"First line","read":true})"));
  EXPECT_EQ(kept[8]["name"], "t9");

  // Each message carries the session the server gave.
  const Json last = mcp.requests().back();
  EXPECT_EQ(last["headers"]["mcp-session-id"], "fake-session-1");
  EXPECT_EQ(last["headers"]["accept"], "application/json, text/event-stream");
}

TEST_F(TeamChangesHost, ToolsThatAreNotAsked) {
  h.start(env);
  const std::string id = add(mcp.url());
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(test::poll_until([&] { return stored(id).contains("tools"); }));
  Json mine = stored(id);
  Json records = Json::array();
  Json bad_url = mine;
  bad_url["url"] = "http://mcp.example.com/mcp";
  records.push_back(bad_url);
  records.push_back(team_record("tc_00000000000000c1", "aws", Json{{"service", "aws-role"},
                                                                   {"aws", {{"mode", "role"}}}}));
  records.push_back(team_record("tc_00000000000000c2", "notmine"));
  records.push_back(team_record("tc_00000000000000c3", "nouse", Json{{"mayUse", false}}));
  set_records(records);
  const std::size_t asked = mcp.requests().size();
  const std::string base = "/api/connections/T/team/";
  EXPECT_EQ(ready("POST", base + id + "/tools").body,
            Json::parse(R"({"error":"tools","message":"An MCP server's address: https://… (http only to this machine)."})"));
  Json bad_header = mine;
  bad_header["header"] = "X-Token\r\nX-Other: 1";
  set_records(Json::array({bad_header}));
  EXPECT_EQ(ready("POST", base + id + "/tools").body["error"], "tools");
  EXPECT_EQ(mcp.requests().size(), asked);
  set_records(records);
  EXPECT_EQ(ready("POST", base + "tc_00000000000000c1/tools").body["error"], "no_tools");
  EXPECT_EQ(ready("POST", base + "tc_00000000000000c2/tools").body,
            Json::parse(R"({"error":"not_here","message":"Its credential isn't on this computer yet."})"));
  EXPECT_EQ(ready("POST", base + "tc_00000000000000c3/tools").status, 404);
}

TEST_F(TeamChangesHost, ListingATeamsConnections) {
  h.start(env);
  const std::string id = add(mcp.url());
  ASSERT_FALSE(id.empty());
  Json records = team_t()["connections"];
  records.push_back(team_record("tc_00000000000000d1", "theirs"));
  set_records(records);
  auto list = ready("GET", "/api/connections/T/team");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.body["role"], "admin");
  EXPECT_EQ(list.body["team"], Json::parse(R"({"id":"T","name":"Team T"})"));
  const Json& own = list.body["connections"][0];
  EXPECT_EQ(own["id"], id);
  EXPECT_EQ(own["here"], true);
  EXPECT_EQ(own["policyLine"], "reads allowed, writes ask each time");
  EXPECT_EQ(own["serviceName"], "Any MCP server");
  EXPECT_EQ(own["canReadOnlyMcp"], false);
  EXPECT_TRUE(own.contains("replaceHint"));
  EXPECT_EQ(own["sharedNow"], true);
  EXPECT_TRUE(own["waiting"].is_array()) << own;
  const Json& theirs = list.body["connections"][1];
  EXPECT_EQ(theirs["here"], false);
  for (const char* key : {"replaceHint", "sharedNow", "waiting", "signIn", "lastIssued"})
    EXPECT_FALSE(theirs.contains(key)) << key;

  EXPECT_EQ(ready("GET", "/api/connections/Z/team").status, 404);
  relay.set_modes(Json::array({Json{{"method", "GET"}, {"path", "^/v1/conns/T$"}, {"status", 503}}}));
  EXPECT_EQ(ready("GET", "/api/connections/T/team").body,
            Json::parse(R"({"error":"relay","message":"The relay answered 503."})"));
}

}  // namespace
}  // namespace ax
