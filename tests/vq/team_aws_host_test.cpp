// A team's AWS connections through the built host and the real claude: the
// Admin adds them through the team routes (against the stand-in relay's
// team service), a session of the team runs with their AWS profiles, and
// the profile's credential process (`ax-host-helper aws-creds`, run as the
// AWS CLI runs it) gets short-lived credentials: the session's host asks
// the person's Pelorcast (here its own link to the session), which makes
// them with STS AssumeRole for a role connection (the stand-in checks the
// signature with botocore) or through the access portal with this
// computer's IAM Identity Center sign-in, and records each use in the
// team's call log. Read credentials are kept per person until 5 minutes
// before they end: a second person signed in on the same computer gets
// their own.
#include <gtest/gtest.h>

#include <set>

#include "common/command.hpp"
#include "common/query_string.hpp"
#include "support/fake_aws.hpp"
#include "support/fake_relay.hpp"
#include "support/fake_team_service.hpp"
#include "support/host_mcp_call.hpp"
#include "support/session_screen.hpp"
#include "vq/claude_host.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kKeyId = "AKIAIOSFODNN7EXAMPLE";
constexpr const char* kKeySecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
constexpr const char* kReadRole = "arn:aws:iam::123456789012:role/Reader";
constexpr const char* kWriteRole = "arn:aws:iam::123456789012:role/Writer";

Json team_list() { return Json::array({Json{{"id", "T"}, {"name", "Team T"}, {"slug", "t"}, {"role", "admin"}}}); }

class TeamAwsHost : public ::testing::Test {
 protected:
  test::FakeRelay relay;
  test::FakeTeamService site;
  test::FakeAws aws;
  std::optional<test::ClaudeHost> h;
  fs::path tmp;
  std::set<fs::path> folders_seen;

  void SetUp() override {
    if (!fs::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
    site.configure(Json{{"teams", team_list()}, {"user", {{"name", "Ann"}, {"email", "ann@example.com"}}}});
    relay.set_teams(Json{{"T", {{"members", Json::array({Json{{"user", "user-1"}, {"name", "Ann"}},
                                                         Json{{"user", "user-2"}, {"name", "Bo"}}})}}}});
    relay.set_conns(Json{{"T", {{"connections", Json::array()}, {"roles", {{"user-1", "admin"}}}}}});
    h.emplace(Json{{"turns", Json::parse(R"([{"text":["Hi."]}])")}, {"plain", Json::array({Json{{"reply", "Title"}}})}});
    h->profile_serves(Json::array({"personal", "T"}));
    h->sign_in("user-1", team_list());
    tmp = h->dir / "tmp";
    fs::create_directories(tmp);
    h->start({{"PELORCAST_RELAY", relay.url()},
              {"AMBRODYN_SITE", site.url()},
              {"PELORCAST_HOSTNAME", "test-computer"},
              {"AWS_ENDPOINT_URL", aws.url()},
              {"VQ_AWS_POLL_MS", "50"},
              {"TMPDIR", tmp.string()}});
  }

  test::VqAnswer ready(std::string_view method, std::string target, const Json& body = nullptr) {
    return h->ready_call(method, std::move(target), body);
  }
  // Adds a team connection through the route; its id.
  std::string add_team_connection(const Json& body) {
    auto added = ready("POST", "/api/connections/T/team", body);
    EXPECT_EQ(added.status, 201) << added.body;
    const Json puts = relay.conns()["teams"]["T"]["puts"];
    return puts.empty() ? std::string() : puts.back()["id"].get<std::string>();
  }

  // A new session of team T, once its first turn is over: the `config` of
  // its run's AWS folder (and the host's session id in `*host_id_out`).
  fs::path start_team_session(std::string* host_id_out = nullptr) {
    auto made = h->call("POST", "/api/vq/sessions",
                        dump_compact(Json{{"folder", h->work.string()},
                                          {"text", "Look at the account"},
                                          {"device", "laptop-1"},
                                          {"space", {{"id", "T"}, {"name", "Team T"}}}}));
    EXPECT_EQ(made.status, 201) << made.body << h->host->err();
    auto row = h->row(made.body["session"].value("id", ""));
    const std::string host_id = row && row->claude_session_id ? *row->claude_session_id : "";
    EXPECT_TRUE(h->wait_run_state(host_id, "idle")) << h->host->err();
    if (host_id_out != nullptr) *host_id_out = host_id;
    fs::path config;
    for (const auto& e : fs::directory_iterator(tmp))
      if (e.path().filename().string().starts_with("vq-aws-") && folders_seen.insert(e.path()).second)
        config = e.path() / "config";
    EXPECT_FALSE(config.empty()) << h->host->err();
    return config;
  }

  // The profile's credential process, run as the AWS CLI runs it.
  CommandOutput credential_process(const fs::path& config, const std::string& profile) {
    const std::string text = test::read_text(config);
    const std::string section = profile == "default" ? "[default]\n" : "[profile " + profile + "]\n";
    const auto at = text.find(section);
    const std::string key = "credential_process = ";
    const auto line = at == std::string::npos ? at : text.find(key, at);
    if (line == std::string::npos) {
      ADD_FAILURE() << "no credential process for " << profile << " in " << text;
      return CommandOutput{};
    }
    const std::string command = text.substr(line + key.size(), text.find('\n', line) - line - key.size());
    EXPECT_NE(command.find("ax-host-helper' aws-creds "), std::string::npos) << command;
    CommandOptions opts;
    opts.environment = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}};
    opts.time_limit = std::chrono::seconds(120);
    return test::run_task(run_command("/bin/sh", {"-c", command}, opts));
  }
  // Its answer in the process form, or null (the failure added).
  Json credentials_of(const fs::path& config, const std::string& profile) {
    CommandOutput out = credential_process(config, profile);
    if (out.code != 0) {
      ADD_FAILURE() << profile << ": " << out.code << " " << out.stderr << h->host->err();
      return nullptr;
    }
    Json creds = Json::parse(out.stdout);
    EXPECT_EQ(creds["Version"], 1) << out.stdout;
    return creds;
  }

  // The role connection "deploy" with a read and a write role, its
  // assumer credential kept on this computer; its id.
  std::string add_role_connection() {
    aws.add_sts_key(kKeyId, kKeySecret);
    const Json key{{"accessKeyId", kKeyId}, {"secretAccessKey", kKeySecret}};
    return add_team_connection(Json{{"service", "aws-role"},
                                    {"name", "deploy"},
                                    {"region", "eu-west-1"},
                                    {"roleArn", kReadRole},
                                    {"writeRoleArn", kWriteRole},
                                    {"externalId", "team-t-ext"},
                                    {"value", dump_compact(key)},
                                    {"everyone", true}});
  }

  std::vector<Json> assume_role_requests() {
    std::vector<Json> out;
    for (const Json& r : aws.requests("/"))
      if (r["form"].is_object() && r["form"].value("Action", "") == "AssumeRole") out.push_back(r);
    return out;
  }
  // The team calls delivered to the team service: "<conn> <tool> <decision>
  // <owner>" in arrival order, once there are `n`.
  std::vector<std::string> delivered_calls(std::size_t n) {
    std::vector<std::string> out;
    test::poll_until([&] {
      out.clear();
      const Json conns = relay.conns();
      for (const Json& c : conns["teams"]["T"]["calls"])
        out.push_back(c.value("conn", "") + " " + c.value("tool", "") + " " + c.value("decision", "") + " " +
                      c.value("owner", ""));
      return out.size() >= n;
    });
    return out;
  }

  // Signs the person out and signs `user` in through the site's browser
  // sign-in, as the person does it, the stand-in site now answering for
  // that user.
  void sign_in_as(const std::string& user, const std::string& name, const std::string& email) {
    auto out = h->call("POST", "/api/account/sign-out");
    ASSERT_EQ(out.status, 200) << out.body;
    site.configure(Json{{"sub", user}, {"user", {{"name", name}, {"email", email}}}, {"teams", team_list()}});
    auto started = h->call("POST", "/api/account/sign-in");
    ASSERT_EQ(started.status, 200) << started.body;
    const std::string url = started.body.value("url", "");
    QueryMap query = parse_query_string(url.substr(url.find('?') + 1));
    const std::string back = query["return"];
    ASSERT_TRUE(back.starts_with("http://127.0.0.1:")) << url;
    const auto port = static_cast<std::uint16_t>(std::stoi(back.substr(17)));
    auto browsed = test::http_request(port, "GET", "/auth?code=the-code&app_state=" + query["app_state"], {}, {}, 60s);
    ASSERT_TRUE(browsed && browsed->status == 200) << (browsed ? browsed->body : std::string("no answer"));
    ASSERT_TRUE(test::poll_until([&] {
      auto a = h->call("GET", "/api/account");
      return a.body.value("signedIn", false) && a.body["user"].value("id", "") == user &&
             a.body["teams"].is_array() && !a.body["teams"].empty();
    })) << h->call("GET", "/api/account").body;
  }
};

TEST_F(TeamAwsHost, ARoleConnectionAssumesItsRoleForEachPersonsRuns) {
  const std::string id = add_role_connection();
  ASSERT_FALSE(id.empty());
  const std::size_t proved = assume_role_requests().size();  // the add proved the roles

  // Credentials that end within 5 minutes are made again at every ask.
  aws.mode(Json{{"credentialSeconds", 240}});
  const fs::path first = start_team_session();
  ASSERT_FALSE(first.empty());
  EXPECT_NE(test::read_text(first).find("--connection 'deploy'\nregion = eu-west-1\n"), std::string::npos)
      << test::read_text(first);
  const Json a = credentials_of(first, "deploy");
  const Json b = credentials_of(first, "deploy");
  ASSERT_TRUE(a.is_object() && b.is_object());
  EXPECT_TRUE(a["AccessKeyId"].get<std::string>().starts_with("ASIAFAKESTS")) << a;
  EXPECT_NE(a["AccessKeyId"], b["AccessKeyId"]);
  std::vector<Json> assumed = assume_role_requests();
  ASSERT_EQ(assumed.size(), proved + 2);
  for (std::size_t i = proved; i < assumed.size(); ++i) {
    const Json& r = assumed[i];
    EXPECT_EQ(r["signature"]["valid"], true) << r["signature"];
    EXPECT_EQ(r["signature"]["region"], "eu-west-1");
    EXPECT_EQ(r["form"]["RoleArn"], kReadRole);
    EXPECT_EQ(r["form"]["RoleSessionName"], "pelorcast-ann@example.com");
    EXPECT_EQ(r["form"]["ExternalId"], "team-t-ext");
    EXPECT_EQ(r["form"]["DurationSeconds"], "900");
  }

  // Credentials of 15 minutes: made once, then a second run of the same
  // person gets them from the person's Pelorcast without a new request.
  aws.mode(Json{{"credentialSeconds", 0}});
  const Json c = credentials_of(first, "deploy");
  ASSERT_TRUE(c.is_object());
  const fs::path second = start_team_session();
  ASSERT_FALSE(second.empty());
  const Json d = credentials_of(second, "deploy");
  ASSERT_TRUE(d.is_object());
  EXPECT_EQ(d, c);
  EXPECT_EQ(assume_role_requests().size(), proved + 3);
  EXPECT_EQ(delivered_calls(4), std::vector<std::string>(4, id + " aws:credentials allowed user-1"));

  const std::string log = h->host->err();
  EXPECT_EQ(log.find(kKeySecret), std::string::npos);
  for (const Json& creds : {a, b, c}) EXPECT_EQ(log.find(creds["SecretAccessKey"].get<std::string>()), std::string::npos);
}

// aws_run through the host's own MCP endpoint, as the run's claude calls
// it: a command the person declines is only recorded, an approved one runs
// with the write role's credentials, made for it alone.
TEST_F(TeamAwsHost, AnAwsRunUsesTheWriteRoleOnlyWhenThePersonApproves) {
  const std::string id = add_role_connection();
  ASSERT_FALSE(id.empty());
  const std::size_t proved = assume_role_requests().size();
  std::string host_id;
  const fs::path config = start_team_session(&host_id);
  ASSERT_FALSE(config.empty());
  const std::string run = test::live_run_token(h->data);
  ASSERT_FALSE(run.empty());
  test::SessionScreen screen(h->host->port(), h->token, host_id);
  auto aws_run = [&](const Json& args) {
    Json result = test::host_mcp_tool_call(h->host->port(), run, "aws_run", args, 300s);
    const Json& content = result["content"];
    return content.is_array() && !content.empty() ? content[0].value("text", "") : std::string();
  };

  screen.decide_approvals("laptop-1", {"deny", "allow"});
  EXPECT_EQ(aws_run(Json{{"command", "env"}, {"connection", "deploy"}}),
            "The person declined this command: it did not run, and no credentials were issued.");
  EXPECT_EQ(delivered_calls(1), std::vector<std::string>{id + " aws_run asked-denied user-1"});
  EXPECT_EQ(assume_role_requests().size(), proved);

  const std::string out = aws_run(Json{{"command", "env"}, {"connection", "deploy"}});
  EXPECT_NE(out.find("exit code 0"), std::string::npos) << out;
  EXPECT_NE(out.find("AWS_ACCESS_KEY_ID=ASIAFAKESTS"), std::string::npos) << out;
  EXPECT_NE(out.find("AWS_SECRET_ACCESS_KEY=[secret AWS_SECRET_ACCESS_KEY]"), std::string::npos) << out;
  EXPECT_EQ(out.find("fake-sts-secret-"), std::string::npos) << out;
  EXPECT_EQ(out.find("fake-sts-token-"), std::string::npos) << out;
  const std::vector<Json> assumed = assume_role_requests();
  ASSERT_EQ(assumed.size(), proved + 1);
  EXPECT_EQ(assumed.back()["form"]["RoleArn"], kWriteRole);
  EXPECT_EQ(assumed.back()["signature"]["valid"], true);
  EXPECT_EQ(delivered_calls(2), (std::vector<std::string>{id + " aws_run asked-denied user-1",
                                                         id + " aws_run asked-allowed user-1"}));
  // The team's list shows what was issued last.
  auto last_issued = [&] {
    const Json listed = ready("GET", "/api/connections/T/team").body;
    for (const Json& c : listed.value("connections", Json::array()))
      if (c.value("id", "") == id) return c.value("lastIssued", Json::object());
    return Json::object();
  };
  Json issued = last_issued();
  EXPECT_EQ(issued.value("write", false), true) << issued;
  EXPECT_EQ(issued.value("role", ""), "write") << issued;
  EXPECT_TRUE(issued["expiresAt"].is_number()) << issued;
  // The write role's credentials serve no read: the profile's ask makes
  // the read role's.
  const Json read = credentials_of(config, "deploy");
  ASSERT_TRUE(read.is_object());
  EXPECT_EQ(assume_role_requests().size(), proved + 2);
  EXPECT_EQ(assume_role_requests().back()["form"]["RoleArn"], kReadRole);
  issued = last_issued();
  EXPECT_EQ(issued.value("write", true), false) << issued;
  EXPECT_EQ(issued.value("role", ""), "default") << issued;
}

TEST_F(TeamAwsHost, AnIamIdentityCenterConnectionGivesEachPersonTheirOwn) {
  auto ready_fn = [&](std::string_view method, std::string target, const Json& body) {
    return ready(method, std::move(target), body);
  };
  ASSERT_TRUE(test::sign_in_to_fake_aws(aws, ready_fn, "T"));
  const std::string id = add_team_connection(Json{{"service", "aws-sso"},
                                                  {"name", "audit"},
                                                  {"region", "eu-west-1"},
                                                  {"startUrl", test::kFakeAwsStartUrl},
                                                  {"ssoRegion", "eu-west-1"},
                                                  {"accountId", "123456789012"},
                                                  {"roleName", "ReadOnly"},
                                                  {"everyone", true}});
  ASSERT_FALSE(id.empty());
  auto portal = [&] {
    std::vector<std::string> out;  // the bearer of each role credentials request
    for (const Json& r : aws.requests("/federation/credentials")) {
      EXPECT_EQ(r["query"], "account_id=123456789012&role_name=ReadOnly");
      out.push_back(r["headers"].value("x-amz-sso_bearer_token", ""));
    }
    return out;
  };

  // Ann's run.
  const fs::path anns = start_team_session();
  ASSERT_FALSE(anns.empty());
  const Json ann = credentials_of(anns, "audit");
  ASSERT_TRUE(ann.is_object());
  ASSERT_EQ(portal().size(), 1u);
  const std::string ann_token = portal()[0];
  EXPECT_FALSE(ann_token.empty());

  const fs::path anns_later = start_team_session();
  ASSERT_FALSE(anns_later.empty());

  // Bo signs in on the same computer and to the team's IAM Identity Center:
  // his run never gets Ann's credentials, which are still fresh, and her
  // run gets none made with his sign-in.
  sign_in_as("user-2", "Bo", "bo@example.com");
  ASSERT_TRUE(test::sign_in_to_fake_aws(aws, ready_fn, "T"));
  CommandOutput refused = credential_process(anns_later, "audit");
  EXPECT_NE(refused.code, 0);
  EXPECT_EQ(refused.stdout, "");
  EXPECT_TRUE(refused.stderr.ends_with(": no credentials.\n")) << refused.stderr;
  EXPECT_EQ(portal().size(), 1u);
  const fs::path bos = start_team_session();
  ASSERT_FALSE(bos.empty());
  const Json bo = credentials_of(bos, "audit");
  ASSERT_TRUE(bo.is_object());
  EXPECT_NE(bo["AccessKeyId"], ann["AccessKeyId"]);
  ASSERT_EQ(portal().size(), 2u);
  EXPECT_NE(portal()[1], ann_token);
  // Bo's next run gets his own from his cache.
  const fs::path again = start_team_session();
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(credentials_of(again, "audit"), bo);
  EXPECT_EQ(portal().size(), 2u);
  EXPECT_EQ(delivered_calls(3), (std::vector<std::string>{id + " aws:credentials allowed user-1",
                                                         id + " aws:credentials allowed user-2",
                                                         id + " aws:credentials allowed user-2"}));
}

}  // namespace
}  // namespace ax
