// AWS IAM Identity Center through the built ax-host against the stand-in
// AWS: the device sign-in and its flow routes, the accounts and roles of
// the access portal, and the finish that makes a personal AWS connection;
// no secret of the sign-in in an answer or in the host's log.
#include <signal.h>

#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "support/fake_aws.hpp"
#include "support/host_process.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;

// Written without the closing slash. The helpers below send it with one, so answers that equal
// this constant show that the host drops it.
constexpr const char* kStart = "https://d-123.awsapps.com/start";

class AwsHost : public ::testing::Test {
 protected:
  test::FakeAws aws;
  test::TempDir home;
  std::optional<test::HostProcess> host;
  std::string auth;
  // Collects the bodies call() received, so that a test can search them for secrets at its end.
  std::vector<std::string> answers;

  void SetUp() override {
    std::map<std::string, std::string> env{{"PORT", "0"},
                                           {"PELORCAST_DATA_DIR", (home / "data").string()},
                                           {"HOME", home.path().string()},
                                           {"XDG_CONFIG_HOME", (home / "config").string()},
                                           {"PELORCAST_NO_BROWSER", "1"},
                                           {"AWS_ENDPOINT_URL_SSO_OIDC", aws.url()},
                                           {"AWS_ENDPOINT_URL_SSO", aws.url() + "/"},
                                           {"AWS_ENDPOINT_URL_STS", aws.url()},
                                           {"VQ_AWS_POLL_MS", "50"}};
    host.emplace(env, std::vector<std::string>{}, std::vector<std::string>{"PORT", "PELORCAST_SHELL",
                                                                          "PELORCAST_EXIT_WITH_STDIN", "AWS_ENDPOINT_URL"});
    auto url = host->wait_ready(30s);
    ASSERT_TRUE(url) << host->err();
    // The ready URL carries the token after "?t="; the 3 skips those characters. The line ends in
    // CR LF because call() appends further headers directly to it.
    auth = "Authorization: Bearer " + url->substr(url->find("?t=") + 3) + "\r\n";
  }
  void TearDown() override {
    // If the setup failed before the process was made there is nothing to stop. Otherwise the host
    // must end by itself with status 0 after SIGTERM, which every test here checks in passing.
    if (!host) return;
    host->signal(SIGTERM);
    EXPECT_EQ(host->wait_exit(30s), 0) << host->err();
  }

  // The answer once the vault is open (503 "starting" before).
  test::PlainResponse call(const std::string& method, const std::string& path, const Json& body = nullptr) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    const std::string text = body.is_null() ? std::string() : dump_compact(body);
    for (;;) {
      auto r = test::http_request(host->port(), method, path, text,
                                  auth + (text.empty() ? "" : "Content-Type: application/json\r\n"), 60s);
      if (r && r->status != 503) {
        answers.push_back(r->body);
        return *r;
      }
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << method << " " << path << ": no answer";
        return {};
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  // An empty body becomes a JSON null, since parsing it would throw.
  Json json_of(const test::PlainResponse& r) { return r.body.empty() ? Json() : Json::parse(r.body); }
  // Without "fresh" an existing sign-in is reused and the answer holds no flow id, so a test that
  // needs a new flow passes true.
  Json start(const std::string& space = "personal", bool fresh = false) {
    Json body{{"startUrl", std::string(kStart) + "/"}, {"ssoRegion", "eu-west-1"}};
    if (fresh) body["fresh"] = "1";
    auto r = call("POST", "/api/connections/" + space + "/aws/start", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return json_of(r);
  }
  // Polls until the flow has left "waiting", whether it succeeded or not, and returns the last
  // view seen. The caller checks which of the two it was.
  Json settled(const std::string& flow, const std::string& space = "personal") {
    Json view;
    EXPECT_TRUE(test::poll_until([&] {
      auto r = call("GET", "/api/connections/" + space + "/aws/flow/" + flow);
      view = json_of(r);
      return r.status == 200 && view["state"] != "waiting";
    }));
    return view;
  }
  // Asks for a fresh flow, then approves it. A failed ASSERT only leaves this helper, not the test
  // that called it.
  void sign_in() {
    Json flow = start("personal", true);
    aws.device("approved");
    ASSERT_EQ(settled(flow["flow"])["state"], "signed-in");
  }
  std::string query() { return std::string("startUrl=") + "https%3A%2F%2Fd-123.awsapps.com%2Fstart%2F"; }
};

TEST_F(AwsHost, DeviceSignInAndItsFlowRoutes) {
  Json first = start();
  EXPECT_EQ(first["state"], "waiting");
  EXPECT_EQ(first["startUrl"], kStart);
  for (const char* key : {"flow", "userCode", "verificationUri", "verificationUriComplete", "expiresAt"})
    EXPECT_TRUE(first.contains(key)) << key;
  // The device code is what the host itself polls with, so it stays out of the view given to the
  // page.
  EXPECT_FALSE(first.contains("deviceCode"));
  const std::string old_id = first["flow"];

  // A second start drops the first flow.
  Json second = start();
  const std::string id = second["flow"];
  EXPECT_EQ(call("GET", "/api/connections/personal/aws/flow/" + old_id).status, 404);
  // A flow is found only under the space it was started in; from another space it looks the same
  // as one that doesn't exist.
  auto foreign = call("GET", "/api/connections/team-1/aws/flow/" + id);
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(json_of(foreign), Json::parse(R"({"error":"no_flow","message":"That sign-in isn't under way (start again)."})"));
  // Reading the cancel path is a wrong method and must not cancel: the same flow is listed and
  // approved below.
  EXPECT_EQ(json_of(call("GET", "/api/connections/personal/aws/flow/" + id + "/cancel")),
            Json::parse(R"({"error":"method"})"));
  EXPECT_EQ(call("GET", "/api/connections/personal/aws/start").status, 405);
  EXPECT_EQ(call("POST", "/api/connections/personal/aws/flow/" + id).status, 405);
  Json listed = json_of(call("GET", "/api/connections"));
  // Only the second flow is listed, which confirms that the first was dropped and not merely
  // hidden from its route.
  ASSERT_EQ(listed["awsFlows"].size(), 1u);
  EXPECT_EQ(listed["awsFlows"][0]["flow"], id);

  aws.device("approved");
  Json done = settled(id);
  EXPECT_EQ(done["state"], "signed-in");
  EXPECT_EQ(done["error"], nullptr);
  listed = json_of(call("GET", "/api/connections"));
  ASSERT_EQ(listed["awsSignIns"].size(), 1u);
  EXPECT_EQ(listed["awsSignIns"][0]["startUrl"], kStart);
  EXPECT_EQ(listed["awsSignIns"][0]["ssoRegion"], "eu-west-1");
  EXPECT_EQ(listed["awsSignIns"][0]["error"], nullptr);

  // Signed in: a start without "fresh" reuses it.
  EXPECT_EQ(start(), Json::parse(R"({"signedIn":true,"startUrl":"https://d-123.awsapps.com/start",
    "ssoRegion":"eu-west-1"})"));

  // Declined, in the service's own error form.
  aws.mode(Json{{"errorStyle", "aws"}});
  // Needs a fresh flow, because the sign-in just made would otherwise be reused and there would be
  // nothing to decline.
  Json declined = start("personal", true);
  aws.device("denied");
  EXPECT_EQ(settled(declined["flow"])["error"], "Not signed in: the sign-in was declined.");
  Json cancelled = start("personal", true);
  EXPECT_EQ(json_of(call("POST", "/api/connections/personal/aws/flow/" + cancelled["flow"].get<std::string>() +
                                     "/cancel")),
            Json::parse(R"({"ok":true})"));
  // A cancelled flow is removed, not kept with an ended state, unlike the declined one above.
  EXPECT_EQ(call("GET", "/api/connections/personal/aws/flow/" + cancelled["flow"].get<std::string>()).status, 404);

  auto bad = call("POST", "/api/connections/personal/aws/start", Json{{"startUrl", kStart}, {"ssoRegion", "mars"}});
  EXPECT_EQ(bad.status, 409);
  EXPECT_EQ(json_of(bad)["error"], "aws");
  EXPECT_EQ(json_of(bad)["message"], "The region your IAM Identity Center is in (us-east-1, eu-west-1, …).");
}

TEST_F(AwsHost, AccountsRolesAndTheFinish) {
  // Asked before sign_in(), so the portal can't be read yet and the answer has to say so.
  auto none = call("GET", "/api/connections/personal/aws/accounts?" + query());
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(json_of(none)["message"], "Not signed in to IAM Identity Center on this computer for this space.");
  sign_in();

  Json accounts = Json::array();
  for (int i = 0; i < 207; ++i) {
    // Twelve digits and the closing zero. The number is padded on the left, so i = 206 gives
    // 000000100206.
    char id[13];
    std::snprintf(id, sizeof id, "%012d", 100000 + i);
    accounts.push_back(Json{{"accountId", id}, {"accountName", "Account " + std::to_string(i)},
                            {"emailAddress", "a" + std::to_string(i) + "@example.com"}});
  }
  aws.seed(Json{{"accounts", accounts}, {"roles", Json{{"000000100000", Json::array({"ReadOnly", "Admin+Write"})}}}});
  auto listed = call("GET", "/api/connections/personal/aws/accounts?" + query());
  ASSERT_EQ(listed.status, 200) << listed.body;
  Json got = json_of(listed)["accounts"];
  ASSERT_EQ(got.size(), 207u);
  EXPECT_EQ(got[0], Json::parse(R"({"accountId":"000000100000","accountName":"Account 0",
    "emailAddress":"a0@example.com"})"));
  EXPECT_EQ(got[206]["accountId"], "000000100206");
  auto pages = aws.requests("/assignment/accounts");
  // 207 accounts at 100 a page take three requests, with 100, 100 and 7 accounts. The second
  // request carries the token that the first answer gave.
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0]["query"], "max_result=100");
  EXPECT_EQ(pages[1]["query"], "max_result=100&next_token=100");

  auto roles = call("GET", "/api/connections/personal/aws/roles?" + query() + "&account=000000100000");
  ASSERT_EQ(roles.status, 200) << roles.body;
  EXPECT_EQ(json_of(roles), Json::parse(R"({"roles":["ReadOnly","Admin+Write"]})"));
  auto bad_account = call("GET", "/api/connections/personal/aws/roles?" + query() + "&account=12345");
  EXPECT_EQ(json_of(bad_account)["message"], "An AWS account id is 12 digits.");

  // A portal that never stops paging is read for 20 pages.
  aws.seed(Json{{"endless", true}, {"accounts", Json::array({Json{{"accountId", "12345"}}})}});
  const std::size_t before = aws.requests("/assignment/accounts").size();
  auto endless = call("GET", "/api/connections/personal/aws/accounts?" + query());
  ASSERT_EQ(endless.status, 200);
  EXPECT_EQ(json_of(endless)["accounts"], Json::array());
  EXPECT_EQ(aws.requests("/assignment/accounts").size() - before, 20u);
  // Seeding changes only the members named: the roles seeded earlier are still there, and the
  // finish below depends on them.
  aws.seed(Json{{"endless", false}});

  // Holds values the host has to tidy: the name has spaces and capitals and the region is empty.
  Json finish{{"startUrl", kStart},   {"ssoRegion", "eu-west-1"}, {"accountId", "000000100000"},
              {"accountName", "Prod"}, {"roleName", "ReadOnly"},   {"writeRole", "Admin+Write"},
              {"region", ""},          {"name", "  Prod-Aws "},    {"mcp", true}};
  struct Refusal {
    Json change;
    const char* message;
  } refusals[] = {
      {Json{{"region", "mars-1"}}, "That isn't an AWS region (us-east-1, eu-west-1, …)."},
      {Json{{"accountId", "12345"}}, "Pick an account and a role."},
      {Json{{"writeRole", "ReadOnly"}},
       "The write role is another role than the default one (the default is the read-only one sessions use all the "
       "time)."},
      {Json{{"roleName", "Billing"}}, "IAM Identity Center doesn't give you Billing in account 000000100000."},
      {Json{{"name", "9lives"}},
       "A name for it in sessions (its AWS profile): lower-case letters, digits and -, starting with a letter."},
  };
  for (const Refusal& r : refusals) {
    Json body = finish;
    // Each round changes one member in a fresh copy of the valid body, so the refusal can only
    // come from that member. Since none of them makes a connection, the valid finish afterwards
    // still finds its name free.
    body.update(r.change);
    auto refused = call("POST", "/api/connections/personal/aws/finish", body);
    EXPECT_EQ(refused.status, 400) << r.change.dump();
    EXPECT_EQ(json_of(refused), Json({{"error", "bad_connection"}, {"message", r.message}}));
  }
  auto made = call("POST", "/api/connections/personal/aws/finish", finish);
  ASSERT_EQ(made.status, 200) << made.body;
  Json conn = json_of(made)["connection"];
  EXPECT_TRUE(conn["id"].get<std::string>().starts_with("cn_"));
  EXPECT_EQ(conn["service"], "aws-sso");
  // "  Prod-Aws " is trimmed and put in lower case before it is checked and stored.
  EXPECT_EQ(conn["name"], "prod-aws");
  EXPECT_EQ(conn["label"], "AWS Prod");
  EXPECT_EQ(conn["defaultOn"], true);
  EXPECT_EQ(conn["status"], "connected");
  // The empty region became us-east-1, not the eu-west-1 of the sign-in.
  EXPECT_EQ(conn["aws"]["region"], "us-east-1");
  EXPECT_EQ(conn["aws"]["writeRole"], "Admin+Write");
  EXPECT_EQ(conn["aws"]["mcp"], true);
  auto twice = call("POST", "/api/connections/personal/aws/finish", finish);
  // The clash is found on the tidied name, and the list below still has one connection.
  EXPECT_EQ(json_of(twice)["message"], "This space already has a connection called prod-aws: choose another name.");
  Json list = json_of(call("GET", "/api/connections"));
  ASSERT_EQ(list["connections"].size(), 1u);
  EXPECT_EQ(list["connections"][0]["id"], conn["id"]);
  EXPECT_EQ(list["connections"][0]["status"], "connected");

  // Not one of the sign-in's secrets in an answer or in the log.
  Json issued = aws.issued();
  std::vector<std::string> secrets;
  for (const Json& t : issued["accessTokens"]) secrets.push_back(t);
  for (const Json& t : issued["refreshTokens"]) secrets.push_back(t);
  for (const Json& d : issued["devices"]) secrets.push_back(d["deviceCode"]);
  for (const Json& r : aws.requests("/device_authorization")) secrets.push_back(r["body"]["clientSecret"]);
  // Without a minimum the loops below would pass on an empty list and prove nothing.
  ASSERT_GE(secrets.size(), 4u);
  // Takes the host's error output up to this point; what it writes while stopping isn't searched.
  const std::string log = host->err();
  for (const std::string& secret : secrets) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    for (const std::string& a : answers) EXPECT_EQ(a.find(secret), std::string::npos) << secret << " in " << a;
  }
}

// Each case must come back as a JSON error with the expected status, and none may bring the host
// down.
TEST_F(AwsHost, BodiesAndQueriesOfEveryShapeAreRefusedWithTheirSentence) {
  struct Case {
    const char* method;
    std::string path;
    const char* body;
    int status;
    const char* error;
  } cases[] = {
      {"POST", "/api/connections/personal/aws/start", "[1,2]", 409, "aws"},
      {"POST", "/api/connections/personal/aws/start", R"({"startUrl":7,"ssoRegion":["us-east-1"]})", 409, "aws"},
      {"POST", "/api/connections/personal/aws/start", R"x({"startUrl":"javascript:alert(1)","ssoRegion":"us-east-1"})x",
       409, "aws"},
      {"POST", "/api/connections/personal/aws/finish", "\"text\"", 400, "bad_connection"},
      {"POST", "/api/connections/personal/aws/finish", R"({"accountId":123456789012,"roleName":null})", 400,
       "bad_connection"},
      {"GET", "/api/connections/personal/aws/accounts?startUrl=%00%ff", "", 409, "aws"},
      {"GET", "/api/connections/personal/aws/roles?account=%27%20OR%201", "", 409, "aws"},
      {"GET", "/api/connections/personal/aws/flow/ffffffffffffffff", "", 404, "no_flow"},
  };
  for (const Case& c : cases) {
    // Sends the body as raw text instead of going through call(), which takes a JSON value and
    // expects to serialize it itself. The content type is sent only when there is a body.
    auto r = test::http_request(host->port(), c.method, c.path, c.body,
                                auth + (std::string(c.body).empty() ? "" : "Content-Type: application/json\r\n"),
                                60s);
    ASSERT_TRUE(r) << c.path;
    // The host may still be opening its vault at the first case, so a 503 is given one more try
    // after 200 ms.
    if (r->status == 503) {
      std::this_thread::sleep_for(200ms);
      r = test::http_request(host->port(), c.method, c.path, c.body,
                             auth + (std::string(c.body).empty() ? "" : "Content-Type: application/json\r\n"), 60s);
    }
    EXPECT_EQ(r->status, c.status) << c.path << " " << c.body << ": " << r->body;
    EXPECT_EQ(json_of(*r)["error"], c.error) << c.path << " " << c.body;
  }
  // The input was refused before any request went out to AWS, even for the start route, which
  // would otherwise open a device sign-in.
  EXPECT_TRUE(aws.requests().empty());
  // The host still answers a normal request after all of these.
  EXPECT_EQ(call("GET", "/api/connections").status, 200);
}

}  // namespace
}  // namespace ax
