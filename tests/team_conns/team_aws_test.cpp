// AWS credentials under a team connection, against the stand-in relay's
// team records and the stand-in STS, which checks every signature with
// botocore.
#include "team_conns/team_aws.hpp"

#include <gtest/gtest.h>

#include "common/json_fields.hpp"
#include "common/time_text.hpp"
#include "support/fake_aws.hpp"
#include "team_world.hpp"

namespace ax {
namespace {

using test::team_record;

// Team connection ids here start with "tc_", and the text after that prefix also names the
// person's stored credential, as assumer_row builds it.
constexpr const char* kRoleConn = "tc_00000000000000a1";
constexpr const char* kSsoConn = "tc_00000000000000a2";
constexpr const char* kAssumerId = "AKIAASSUMER000000001";
constexpr const char* kAssumerSecret = "assumer/secret+key";
constexpr const char* kReadRole = "arn:aws:iam::123456789012:role/Reader";
constexpr const char* kWriteRole = "arn:aws:iam::123456789012:role/Writer";

// The owner has to be the person signed in for an ask to reach the team's records: SetUp stores
// the credential for user-1, and a session owned by user-9 gets the sentence about a connection
// that couldn't be checked.
Session team_session(std::string owner = "user-1") {
  Session s;
  s.id = "00000000-0000-4000-8000-000000000002";
  s.title = "Deploy";
  s.owner = std::move(owner);
  s.space = SpaceRef{"T", "Team T", "t"};
  return s;
}

// Starts from the shared team record and turns it into an AWS one. Keys in more replace whole
// top-level values and are not merged, so a policy given there is the entire policy of the record.
Json aws_record(const std::string& id, const std::string& name, Json aws, Json more = Json::object()) {
  Json c = team_record(id, name, Json{{"service", "aws-account"}, {"aws", std::move(aws)}});
  c.erase("url");
  for (auto it = more.begin(); it != more.end(); ++it) c[it.key()] = it.value();
  return c;
}

// The read and write roles differ so that a test can tell from the RoleArn sent which of them was
// assumed.
Json role_aws() {
  return Json{{"mode", "role"},           {"region", "eu-west-1"},     {"roleArn", kReadRole},
              {"writeRoleArn", kWriteRole}, {"externalId", "team-t-ext"}};
}

// The null writeRole means the connection has none, so a write ask is answered with an error. A
// test that needs one sets the field on its own copy.
Json sso_aws() {
  return Json{{"mode", "sso"},         {"startUrl", "https://t.awsapps.example/start"},
              {"ssoRegion", "us-east-2"}, {"accountId", "123456789012"},
              {"roleName", "ReadOnly"},   {"writeRole", nullptr}};
}

// The row a person's computer holds for the role connection. Its name is "TC_" plus the id without
// its first three characters, so tc_00000000000000a1 gives TC_00000000000000a1. The value is JSON
// text with the two key fields, the form parse_assumer_credential accepts.
SecretRow assumer_row(const std::string& owner, const std::string& key_id, const std::string& secret) {
  SecretRow r;
  r.id = "s-" + owner;
  r.name = std::string("TC_") + (kRoleConn + 3);
  r.kind = "connection";
  r.mine = true;
  r.owner = owner;
  r.value = dump_compact(Json{{"accessKeyId", key_id}, {"secretAccessKey", secret}});
  return r;
}

// Member order matters: the fake AWS has to exist before its url can be put in the environment,
// and the variable is set before the team world is built. Destruction runs the other way, so the
// world goes first and the fake service last.
class TeamAws : public ::testing::Test {
 protected:
  test::FakeAws aws;
  test::ScopedEnv sts{"AWS_ENDPOINT_URL_STS", aws.url()};
  test::TeamWorld w;

  void SetUp() override {
    // Starting from the real time lets the expiry times of made credentials be compared with this
    // clock, which tests then move forward to age them.
    w.clock = now_ms();
    aws.add_sts_key(kAssumerId, kAssumerSecret);
    set_records(Json::array({aws_record(kRoleConn, "deploy", role_aws(), Json{{"label", "Deploy"}}),
                             aws_record(kSsoConn, "audit", sso_aws())}));
    // Deliveries fail, so every recorded call stays in the queue to be read.
    w.relay.set_modes(Json::array({Json{{"method", "POST"}, {"path", "/calls$"}, {"status", 503}}}));
    // The world's mu guards rows, person, user and issues, so tests take it for each change or
    // read of them.
    std::lock_guard lock(w.mu);
    w.rows = {assumer_row("user-1", kAssumerId, kAssumerSecret)};
  }
  // Replaces the whole of team T's entry. A null paused_all means the team is not paused. Without
  // dropping the cached list, the next ask could still be answered from the earlier records.
  void set_records(Json records, Json paused_all = nullptr) {
    w.relay.set_conns(Json{{"T", {{"connections", std::move(records)}, {"pausedAll", std::move(paused_all)}}}});
    w.teams->forget_cached("T");
  }
  // Three outcomes are told apart: an object with credentials, an object with an error sentence,
  // and no value when the ask gets no answer at all.
  std::optional<Json> ask(Json args, Session s = team_session()) {
    return w.run(team_aws_credentials(w.teams, std::move(s), std::move(args)));
  }
  Json read_ask(const std::string& server = "deploy", const std::string& connection = kRoleConn) {
    return Json{{"server", server}, {"connection", connection}, {"write", false}};
  }
  // Reads the undelivered queue, oldest first, as "team connection tool decision". This shows
  // every call of a test only because SetUp makes the deliveries fail with 503, which leaves them
  // queued.
  std::vector<std::string> recorded() {
    std::vector<std::string> out;
    w.teams->calls().with([&](Local& l) {
      for (const auto& [team, c] : l.queue) out.push_back(team + " " + c.conn + " " + c.tool + " " + c.decision);
    });
    return out;
  }
  // Returns a copy made under the lock, so the caller can compare it without holding mu.
  std::vector<std::string> issues() {
    std::lock_guard lock(w.mu);
    return w.issues;
  }
};

TEST_F(TeamAws, ARoleConnectionAssumesItsRoleWithASignedRequest) {
  auto got = ask(read_ask());
  ASSERT_TRUE(got);
  ASSERT_TRUE((*got)["credentials"].is_object()) << got->dump();
  const Json& c = (*got)["credentials"];
  EXPECT_TRUE(c["accessKeyId"].get<std::string>().starts_with("ASIAFAKESTS"));
  EXPECT_TRUE(c["sessionToken"].is_string());
  ASSERT_TRUE(c["expiration"].is_number());

  auto sent = aws.requests("/");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["signature"]["valid"], true) << sent[0]["signature"].dump();
  EXPECT_EQ(sent[0]["signature"]["region"], "eu-west-1");
  EXPECT_EQ(sent[0]["form"]["RoleArn"], kReadRole);
  // The session name carries the signed-in person's email.
  EXPECT_EQ(sent[0]["form"]["RoleSessionName"], "pelorcast-ann@example.com");
  EXPECT_EQ(sent[0]["form"]["DurationSeconds"], "900");
  EXPECT_EQ(sent[0]["form"]["ExternalId"], "team-t-ext");
  EXPECT_EQ(recorded(), (std::vector<std::string>{"T tc_00000000000000a1 aws:credentials allowed"}));
  // Making credentials notes one issue: connection id, expiry in milliseconds, then the use and
  // which role it was.
  EXPECT_EQ(issues(), (std::vector<std::string>{std::string(kRoleConn) + " " +
                                                std::to_string(c["expiration"].get<std::int64_t>()) +
                                                " read default"}));

  // Six minutes later the same credentials answer, still recorded.
  w.clock += 9 * 60000;
  EXPECT_EQ(ask(read_ask()).value()["credentials"], c);
  // Still one STS request after two asks, while the log below has two entries: the log counts
  // uses, not credentials made.
  EXPECT_EQ(aws.requests("/").size(), 1u);
  EXPECT_EQ(recorded().size(), 2u);
  // With less than five minutes left, new ones are made.
  w.clock += 2 * 60000;
  // Eleven minutes of the 900 seconds asked for have now passed, so about four are left, which is
  // under the five-minute limit for reuse.
  auto fresh = ask(read_ask());
  ASSERT_TRUE(fresh);
  EXPECT_NE((*fresh)["credentials"]["accessKeyId"], c["accessKeyId"]);
  EXPECT_EQ(aws.requests("/").size(), 2u);
}

TEST_F(TeamAws, AWriteUseIsMadeEveryTimeWithTheWriteRole) {
  (void)ask(read_ask());  // cached read credentials do not serve a write
  Json write{{"server", "deploy"}, {"connection", kRoleConn}, {"write", true}};
  auto first = ask(write);
  auto second = ask(write);
  ASSERT_TRUE(first && second);
  EXPECT_NE((*first)["credentials"]["accessKeyId"], (*second)["credentials"]["accessKeyId"]);
  auto sent = aws.requests("/");
  // One request for the read and one for each write. Index 1 is therefore the first write, and a
  // cached write would leave only two.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1]["form"]["RoleArn"], kWriteRole);
  EXPECT_EQ(sent[2]["signature"]["valid"], true);
  // A write is logged as aws_run with asked-allowed, while a read is logged as aws:credentials
  // with allowed.
  EXPECT_EQ(recorded(), (std::vector<std::string>{"T tc_00000000000000a1 aws:credentials allowed",
                                                  "T tc_00000000000000a1 aws_run asked-allowed",
                                                  "T tc_00000000000000a1 aws_run asked-allowed"}));
  ASSERT_EQ(issues().size(), 3u);
  EXPECT_TRUE(issues()[2].ends_with(" write write")) << issues()[2];
}

// Another person signed in on this computer never gets the first one's
// credentials from the cache.
TEST_F(TeamAws, EachPersonHasTheirOwnCachedCredentials) {
  const Json ann = ask(read_ask()).value()["credentials"];
  {
    // Person, user and rows change under one hold of the lock, so no reader sees the new person
    // with the old person's rows. Both people use the same assumer key, so a different accessKeyId
    // can only come from a new request.
    std::lock_guard lock(w.mu);
    w.person.user_id = "user-2";
    w.user = Json{{"id", "user-2"}, {"name", "Bo"}};
    w.rows = {assumer_row("user-2", kAssumerId, kAssumerSecret)};
  }
  auto bo = ask(read_ask(), team_session("user-2"));
  ASSERT_TRUE(bo);
  EXPECT_NE((*bo)["credentials"]["accessKeyId"], ann["accessKeyId"]);
  auto sent = aws.requests("/");
  ASSERT_EQ(sent.size(), 2u);
  // This user has no email, so the session name falls back to the name.
  EXPECT_EQ(sent[1]["form"]["RoleSessionName"], "pelorcast-Bo");
}

TEST_F(TeamAws, RefusalsAreRecordedWithTheirWords) {
  // Each record carries one reason to refuse. The order has to match the cases below, which find
  // their record by position.
  Json records = Json::array({
      aws_record("tc_00000000000000b1", "gone", role_aws(), Json{{"mayUse", false}}),
      aws_record("tc_00000000000000b2", "held", role_aws(), Json{{"paused", {{"by", "Cy"}}}}),
      aws_record("tc_00000000000000b3", "off", role_aws(), Json{{"policy", {{"defaultOn", false}}}}),
      aws_record("tc_00000000000000b4", "ro", role_aws(), Json{{"label", "Prod"}, {"policy", {{"readOnly", true}}}}),
      aws_record("tc_00000000000000b5", "nowrite", role_aws(), Json{{"policy", {{"writes", "deny"}}}}),
  });
  // Passed as a copy, because the loop below still reads the ids from records.
  set_records(records);
  struct Case {
    std::string server;
    bool write;
    std::string error;
    std::string recorded;
  } cases[] = {
      {"gone", false, "You no longer have access to Team T's gone connection: no credentials.", "no-access"},
      {"held", false, "Team T's held is paused by Cy: no AWS credentials.", "paused"},
      {"off", false, "off is turned off in this session.", "no-access"},
      {"ro", true, "Team T's Prod is read-only: its write role isn't used.", "denied"},
      {"nowrite", true, "Team T's policy doesn't allow nowrite's write role.", "denied"},
  };
  for (const auto& c : cases) {
    // The distance from the start of the array is the index of the case, which works only because
    // c is a reference into cases and not a copy. The third case, "off", has index 2 and so takes
    // the id ending in b3.
    const std::string id = json_string_field(records[&c - cases], "id");
    auto got = ask(Json{{"server", c.server}, {"connection", id}, {"write", c.write}});
    ASSERT_TRUE(got) << c.server;
    EXPECT_EQ(*got, (Json{{"error", c.error}})) << c.server;
    EXPECT_EQ(recorded().back(), "T " + id + " " + (c.write ? "aws_run " : "aws:credentials ") + c.recorded);
  }
  // Refusals are settled before any request goes to STS.
  EXPECT_TRUE(aws.requests("/").empty());
}

TEST_F(TeamAws, TheTeamsPauseAndTheSessionsSwitches) {
  // The connection is also off by default here, so the sentence about the team's pause shows that
  // the pause is checked first.
  set_records(Json::array({aws_record(kRoleConn, "deploy", role_aws(), Json{{"policy", {{"defaultOn", false}}}})}),
              Json{{"by", "Dee"}});
  EXPECT_EQ(ask(read_ask()).value(), (Json{{"error", "Connections in Team T are paused by Dee: no AWS credentials."}}));
  set_records(Json::array({aws_record(kRoleConn, "deploy", role_aws(), Json{{"policy", {{"defaultOn", false}}}})}));
  Session on = team_session();
  // The session's own on list overrides a policy with defaultOn false; the off list below turns
  // off a connection that would otherwise be on.
  on.connections = Json{{"on", Json::array({kRoleConn})}};
  EXPECT_TRUE(ask(read_ask(), on).value().contains("credentials"));
  Session off = team_session();
  set_records(Json::array({aws_record(kRoleConn, "deploy", role_aws(), Json{{"policy", {{"readOnly", true}}}})}));
  off.connections = Json{{"off", Json::array({kRoleConn})}};
  EXPECT_EQ(ask(read_ask(), off).value(), (Json{{"error", "deploy is turned off in this session."}}));
  // Read-only still gives read credentials.
  EXPECT_TRUE(ask(read_ask()).value().contains("credentials"));
}

// With declined set the answer is ok and nothing is made. The policy denies writes, yet the entry
// is asked-denied and not denied, so a declined ask is handled before the policy check.
TEST_F(TeamAws, DeclinedWritesAreOnlyRecorded) {
  set_records(Json::array({aws_record(kRoleConn, "deploy", role_aws(), Json{{"policy", {{"writes", "deny"}}}})}));
  auto got = ask(Json{{"server", "deploy"}, {"connection", kRoleConn}, {"write", true}, {"declined", true}});
  EXPECT_EQ(got, (Json{{"ok", true}}));
  EXPECT_EQ(recorded(), (std::vector<std::string>{"T tc_00000000000000a1 aws_run asked-denied"}));
  EXPECT_TRUE(aws.requests("/").empty());
}

// Every ask here passes the access checks and then fails while credentials are being made. Such a
// failure returns its sentence but leaves neither a log entry nor an issue, unlike a refusal.
TEST_F(TeamAws, FailuresToMakeCredentialsAreNotRecorded) {
  set_records(Json::array({aws_record(kRoleConn, "deploy", Json{{"mode", "role"}, {"region", "eu-west-1"},
                                                                {"roleArn", kReadRole}, {"writeRoleArn", nullptr}}),
                           aws_record(kSsoConn, "audit", sso_aws(), Json{{"label", "Audit"}})}));
  EXPECT_EQ(ask(Json{{"server", "deploy"}, {"connection", kRoleConn}, {"write", true}}).value(),
            (Json{{"error", "This connection has no write role."}}));
  EXPECT_EQ(ask(Json{{"server", "audit"}, {"connection", kSsoConn}, {"write", true}}).value(),
            (Json{{"error", "This connection has no write role."}}));
  EXPECT_EQ(ask(read_ask("audit", kSsoConn)).value(),
            (Json{{"error", "Sign in to Audit's IAM Identity Center on this computer first (Settings → This team → "
                            "Connections → Audit)."}}));
  // The key stays known to STS with the right secret and is only marked expired, so the error
  // comes from STS's answer and not from a bad signature.
  aws.sts(Json{{"keys", {{kAssumerId, {{"secret", kAssumerSecret}, {"expired", true}}}}}});
  EXPECT_EQ(ask(read_ask()).value(), (Json{{"error", "The assumer credential has expired: replace it."}}));
  {
    std::lock_guard lock(w.mu);
    // This row parses as JSON but its key id has the wrong form, so it fails before a request
    // could be signed.
    w.rows = {assumer_row("user-1", "not-a-key", "x")};
  }
  EXPECT_EQ(ask(read_ask()).value(),
            (Json{{"error", "The assumer credential isn't an access key: its adder replaces it."}}));
  EXPECT_TRUE(recorded().empty());
  EXPECT_TRUE(issues().empty());

  // The assumer credential is not on this computer: no answer at all.
  {
    std::lock_guard lock(w.mu);
    w.rows = {};
  }
  // With no row to assume the role with, the ask has no value rather than an error sentence.
  EXPECT_FALSE(ask(read_ask()));
}

TEST_F(TeamAws, AnIdentityCenterConnectionUsesThisComputersSignIn) {
  auto seen = std::make_shared<std::vector<std::string>>();
  w.sso_token = [seen](std::string uid, std::string space, std::string url) -> Task<std::expected<std::string, std::string>> {
    seen->push_back(uid + " " + space + " " + url);
    co_return std::string("access-token");
  };
  const std::int64_t ends = now_ms() + 3600000;
  w.sso_role = [seen, ends](std::string region, std::string token, std::string account,
                            std::string role) -> Task<std::expected<AwsCredentials, std::string>> {
    seen->push_back(region + " " + token + " " + account + " " + role);
    AwsCredentials made{"ASIAPORTAL0000000001", "portal-secret", std::string("portal-token"), ends};
    co_return made;
  };
  auto got = ask(read_ask("audit", kSsoConn));
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["credentials"], Json::parse(R"({"accessKeyId":"ASIAPORTAL0000000001","secretAccessKey":"portal-secret","sessionToken":"portal-token","expiration":)" + std::to_string(ends) + "}"));
  // The sign-in token is looked up by person, team and start url, and is then passed on to fetch
  // the role. The region is the connection's ssoRegion.
  EXPECT_EQ(*seen, (std::vector<std::string>{"user-1 T https://t.awsapps.example/start",
                                             "us-east-2 access-token 123456789012 ReadOnly"}));
  EXPECT_EQ(recorded(), (std::vector<std::string>{"T tc_00000000000000a2 aws:credentials allowed"}));
  // The portal's own error text reaches the caller unchanged.
  w.sso_role = [](std::string, std::string, std::string, std::string) -> Task<std::expected<AwsCredentials, std::string>> {
    co_return std::unexpected(std::string("IAM Identity Center ended the sign-in: sign in again."));
  };
  Json write{{"server", "audit"}, {"connection", kSsoConn}, {"write", true}};
  Json with_write = sso_aws();
  with_write["writeRole"] = "Admin";
  set_records(Json::array({aws_record(kSsoConn, "audit", with_write)}));
  EXPECT_EQ(ask(write).value(), (Json{{"error", "IAM Identity Center ended the sign-in: sign in again."}}));
}

// What decides between a sentence and no answer is the connection id in the ask. A "tc_" id marks
// it as a team's, so the person is told why there are no credentials; a "cn_" id or an empty one
// gives no value.
TEST_F(TeamAws, AsksThisComputerCannotPlace) {
  Session personal = team_session();
  personal.space.reset();
  EXPECT_FALSE(ask(read_ask(), personal));
  // Another person's session, or the team's list out of reach: a team id
  // gets its sentence.
  EXPECT_EQ(ask(read_ask(), team_session("user-9")).value(),
            (Json{{"error", "Pelorcast couldn't check Team T's connection (the relay can't be reached, or you're not "
                            "in Team T any more): no credentials."}}));
  EXPECT_FALSE(ask(read_ask("deploy", "cn_00000000000000a1"), team_session("user-9")));
  // The id is that of a real record, but the server name matches none, and the answer is the one
  // for lost access.
  EXPECT_EQ(ask(read_ask("nothing")).value(),
            (Json{{"error", "You no longer have access to Team T's nothing connection: no credentials."}}));
  EXPECT_FALSE(ask(read_ask("nothing", "")));
  // An MCP connection of that name is not an AWS one.
  set_records(Json::array({team_record("tc_00000000000000c1", "mcpish")}));
  EXPECT_FALSE(ask(read_ask("mcpish", "")));
}

// The credential has to be JSON with a well-formed key id; "id:secret" text is refused. The
// session name takes the first usable of email, name and id, where an empty string or a value that
// is not text is passed over: email 7 with id "u" gives pelorcast-u. With none of them the bare
// prefix is used.
TEST(TeamAwsNames, AssumerCredentialsAndSessionNames) {
  EXPECT_TRUE(parse_assumer_credential(R"({"accessKeyId":"AKIAASSUMER000000001","secretAccessKey":"s"})"));
  EXPECT_FALSE(parse_assumer_credential("AKIAASSUMER000000001:s"));
  EXPECT_FALSE(parse_assumer_credential(R"({"accessKeyId":"short","secretAccessKey":"s"})"));
  EXPECT_EQ(assumer_session_name(Json{{"email", "a@b.example"}, {"name", "A"}}), "pelorcast-a@b.example");
  EXPECT_EQ(assumer_session_name(Json{{"email", ""}, {"name", "A"}, {"id", "u"}}), "pelorcast-A");
  EXPECT_EQ(assumer_session_name(Json{{"email", 7}, {"id", "u"}}), "pelorcast-u");
  EXPECT_EQ(assumer_session_name(Json::object()), "pelorcast");
  EXPECT_EQ(assumer_session_name(std::nullopt), "pelorcast");
}

}  // namespace
}  // namespace ax
