// A session's "aws_credentials" ask answered from the person's own AWS
// connection: the access portal of the stand-in AWS with this computer's
// IAM Identity Center sign-in, the read role's credentials reused, the
// write role fetched each time, the `issued` record kept.
#include "connections/aws_credentials_ask.hpp"

#include <gtest/gtest.h>

#include "common/time_text.hpp"
#include "connections/aws_sso.hpp"
#include "connections/connection_store.hpp"
#include "aws_vault_rig.hpp"

namespace ax {
namespace {

constexpr const char* kStart = "https://d-123.awsapps.com/start";
constexpr const char* kAccount = "123456789012";
constexpr const char* kConn = "cn_00000000000000a1";

// Each test starts signed in to the portal and with the connection "prod" stored, whose read role
// is ReadOnly and write role Admin. No credentials have been fetched at that point, so counts of
// portal calls begin at 0.
class AwsAsk : public test::AwsVaultTest {
 protected:
  void SetUp() override {
    AwsVaultTest::SetUp();
    aws.seed(Json{{"roles", {{kAccount, Json::array({"ReadOnly", "Admin"})}}}});
    Json body{{"startUrl", kStart}, {"ssoRegion", "eu-west-1"}, {"fresh", "1"}};
    auto view = io.run(sign_in_aws_identity_center(vault, "personal", "u1", body));
    ASSERT_TRUE(view) << view.error().message;
    // The approval comes after the start, because the start is what opens the device sign-in to
    // approve. The state then changes in the background, hence the polling before anything is
    // stored.
    aws.device("approved");
    ASSERT_TRUE(test::poll_until([&] {
      auto s = sso_flow_status(*vault, "personal", "u1", (*view)["flow"].get<std::string>());
      return s && (*s)["state"] == "signed-in";
    }));
    store(connection("prod", "Admin"));
  }
  // Passing no write role makes a connection that can only be read with. Tests that store more
  // than one give each its own id, or the later would replace the earlier.
  static Conn connection(const std::string& name, std::optional<std::string> write_role,
                         const std::string& id = kConn) {
    Conn c;
    c.id = id;
    c.space = "personal";
    c.spaceName = "Personal";
    c.owner = "u1";
    c.service = "aws-sso";
    c.name = name;
    c.auth = "aws-sso";
    c.defaultOn = true;
    AwsDef a;
    a.startUrl = kStart;
    a.ssoRegion = "eu-west-1";
    a.accountId = kAccount;
    a.roleName = "ReadOnly";
    a.writeRole = std::move(write_role);
    a.region = "eu-west-1";
    c.aws = a;
    return c;
  }
  void store(Conn c) {
    // The job owns its copy of the connection and is mutable so that it can move that copy on into
    // the vault.
    auto job = [this, c = std::move(c)]() mutable { store_connection(*vault, std::move(c)); };
    io.run(run_blocking(std::move(job)));
  }
  static Session session() {
    Session s;
    s.id = "00000000-0000-4000-8000-000000000003";
    s.owner = "u1";
    return s;
  }
  // No value means that this computer leaves the ask unanswered; a refusal is a value with an
  // "error" member.
  std::optional<Json> ask(Json args, Session s = session()) {
    return io.run(answer_aws_credentials_request(vault, nullptr, std::move(s), std::move(args)));
  }
  std::size_t portal_calls() { return aws.requests("/federation/credentials").size(); }
  // Stays a JSON null when no credentials have been issued for the connection. The record is
  // copied out while the vault is being read, so the result doesn't point into it.
  Json issued() {
    Json out;
    vault->read([&](const Vault& v) {
      if (auto it = v.issued.find(kConn); it != v.issued.end()) out = it->second;
    });
    return out;
  }
};

TEST_F(AwsAsk, TheReadRoleIsReusedAndTheWriteRoleFetchedEachTime) {
  const std::int64_t before = now_ms();
  auto first = ask(Json{{"server", "prod"}, {"connection", kConn}});
  ASSERT_TRUE(first && first->contains("credentials")) << (first ? first->dump() : "none");
  // The same ask without the connection id finds the connection by name and gets the very same
  // credentials, with the portal still called only once.
  EXPECT_EQ(ask(Json{{"server", "prod"}}), first);
  EXPECT_EQ(portal_calls(), 1u);
  EXPECT_EQ(aws.requests("/federation/credentials")[0]["query"], "account_id=123456789012&role_name=ReadOnly");
  Json record = issued();
  EXPECT_EQ(record["write"], false);
  EXPECT_EQ(record["role"], "ReadOnly");
  EXPECT_EQ(record["expiresAt"], (*first)["credentials"]["expiration"]);
  EXPECT_GE(record["at"].get<std::int64_t>(), before);
  // Compares the keys as a list, so their order in the record counts as well as their names.
  EXPECT_EQ(std::vector<std::string>({"at", "expiresAt", "write", "role"}), [&] {
    std::vector<std::string> keys;
    for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
    return keys;
  }());

  auto w1 = ask(Json{{"server", "prod"}, {"write", true}});
  auto w2 = ask(Json{{"server", "prod"}, {"write", true}});
  ASSERT_TRUE(w1 && w2);
  EXPECT_NE((*w1)["credentials"]["accessKeyId"], (*w2)["credentials"]["accessKeyId"]);
  // One call for the read role and one for each of the two write asks: 1 + 2 = 3.
  EXPECT_EQ(portal_calls(), 3u);
  EXPECT_EQ(aws.requests("/federation/credentials")[2]["query"], "account_id=123456789012&role_name=Admin");
  EXPECT_EQ(issued()["write"], true);
  EXPECT_EQ(issued()["role"], "Admin");
  // The write role's credentials did not replace the cached read ones.
  EXPECT_EQ(ask(Json{{"server", "prod"}}), first);
  EXPECT_EQ(portal_calls(), 3u);
}

// Five minutes left (300000 ms) is too little and leads to a fetch; six minutes (360000 ms) is
// served from the cache. Credentials without an expiration are served too.
TEST_F(AwsAsk, CachedCredentialsNearTheirEndAreFetchedAgain) {
  const std::int64_t now = now_ms();
  vault->cache_role_credentials(kConn, AwsCredentials{"ASIACACHED0000000001", "s", std::string("t"), now + 300000});
  auto near = ask(Json{{"server", "prod"}});
  ASSERT_TRUE(near);
  EXPECT_NE((*near)["credentials"]["accessKeyId"], "ASIACACHED0000000001");
  EXPECT_EQ(portal_calls(), 1u);
  // Replaces what the fetch above cached. The clock is read anew so that the time the fetch took
  // doesn't eat into the six minutes.
  vault->cache_role_credentials(kConn,
                                AwsCredentials{"ASIACACHED0000000002", "s", std::string("t"), now_ms() + 360000});
  EXPECT_EQ(ask(Json{{"server", "prod"}}).value()["credentials"]["accessKeyId"], "ASIACACHED0000000002");
  vault->cache_role_credentials(kConn, AwsCredentials{"ASIACACHED0000000003", "s", std::string("t"), std::nullopt});
  EXPECT_EQ(ask(Json{{"server", "prod"}}).value()["credentials"]["accessKeyId"], "ASIACACHED0000000003");
  EXPECT_EQ(portal_calls(), 1u);
}

TEST_F(AwsAsk, RefusalsAndAsksThatAreNotItsOwn) {
  store(connection("ro", std::nullopt, "cn_00000000000000a2"));
  Conn labelled = connection("lab", std::nullopt, "cn_00000000000000a3");
  labelled.label = "AWS Lab";
  store(labelled);
  // Without a label the sentence names the service; with one, as in the next check, it uses the
  // label.
  EXPECT_EQ(ask(Json{{"server", "ro"}, {"write", true}}), (Json{{"error", "AWS (IAM Identity Center) has no write role."}}));
  EXPECT_EQ(ask(Json{{"server", "lab"}, {"write", true}}), (Json{{"error", "AWS Lab has no write role."}}));
  Session off = session();
  off.connections = Json{{"off", Json::array({kConn})}};
  EXPECT_EQ(ask(Json{{"server", "prod"}}, off), (Json{{"error", "AWS (IAM Identity Center) is turned off in this session."}}));
  // These refusals are decided before the portal is asked, and they leave no issued record.
  EXPECT_EQ(portal_calls(), 0u);
  EXPECT_TRUE(issued().is_null());

  // Not this computer's to answer: no answer.
  EXPECT_FALSE(ask(Json{{"server", "nothing"}}));
  EXPECT_FALSE(ask(Json{{"server", "prod"}, {"declined", true}}));
  // The name matches a stored connection but the id doesn't, and the id is not ignored in favour
  // of the name.
  EXPECT_FALSE(ask(Json{{"server", "prod"}, {"connection", "tc_00000000000000a1"}}));
  Session teams = session();
  teams.space = SpaceRef{"T", "Team T", "t"};
  EXPECT_FALSE(ask(Json{{"server", "prod"}}, teams));
  Session other = session();
  other.owner = "u2";
  EXPECT_FALSE(ask(Json{{"server", "prod"}}, other));

  // A sign-in IAM Identity Center ended answers with its sentence.
  auto stored = find_sso_session(*vault, "u1", "personal", kStart);
  ASSERT_TRUE(stored);
  auto end = [&] { (void)end_sso_session(*vault, *stored, "the sign-in was declined"); };
  io.run(run_blocking(end));
  // No ask in this test has fetched credentials for prod, so nothing cached can answer and the
  // ended sign-in has to show.
  auto ended = ask(Json{{"server", "prod"}});
  ASSERT_TRUE(ended);
  EXPECT_TRUE((*ended)["error"].get<std::string>().starts_with("IAM Identity Center ended the sign-in"))
      << ended->dump();
}

}  // namespace
}  // namespace ax
