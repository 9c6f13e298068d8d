#include "connections/forget_connection.hpp"

#include <gtest/gtest.h>

#include "common/time_text.hpp"
#include "connections/aws_sso.hpp"
#include "connections/aws_vault_rig.hpp"
#include "connections/connection_store.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

constexpr const char* kStart = "https://d-9.awsapps.com/start";

class Forget : public test::AwsVaultTest {
 protected:
  // A real sign-in of the space through the stand-in; its access token.
  std::string sign_in(const std::string& space) {
    // The body a screen would send; its start address is the one the session is looked up by
    // afterwards.
    Json body{{"startUrl", kStart}, {"ssoRegion", "us-east-1"}, {"fresh", "1"}};
    auto view = io.run(sign_in_aws_identity_center(vault, space, "u1", body));
    EXPECT_TRUE(view) << view.error().message;
    aws.device("approved");
    EXPECT_TRUE(test::poll_until([&] { return find_sso_session(*vault, "u1", space, kStart).has_value(); }));
    return find_sso_session(*vault, "u1", space, kStart)->token.accessToken;
  }
  // Stores a connection with all its side data, so a test can see each part go. The name takes the
  // id's last two characters: cn_00000000000000a1 becomes aws-a1, which keeps names apart.
  Conn aws_conn(const std::string& id, const std::string& space) {
    Conn c;
    c.id = id;
    c.space = space;
    c.owner = "u1";
    c.service = "aws-sso";
    c.auth = "aws-sso";
    c.name = "aws-" + id.substr(id.size() - 2);
    c.aws = AwsDef{kStart, "us-east-1", "123456789012", "Prod", "ReadOnly", std::nullopt, "us-east-1", false};
    auto put = [&] {
      store_connection(*vault, c);
      vault->change([&](Vault& v) {
        v.issued[c.id] = Json{{"at", 1}, {"expiresAt", nullptr}, {"write", false}, {"role", "ReadOnly"}};
        return true;
      });
    };
    put();
    vault->cache_role_credentials(c.id, AwsCredentials{"AK", "SK", std::nullopt, std::nullopt});
    return c;
  }
  std::vector<Json> logouts() { return aws.requests("/logout"); }
};

// Two connections share one sign-in. Forgetting the first must leave the session and the other's
// data alone; forgetting the second sends one logout with the session's access token.
TEST_F(Forget, TheLastConnectionOfASignInSignsOut) {
  const std::string access = sign_in("personal");
  Conn a = aws_conn("cn_00000000000000a1", "personal");
  Conn b = aws_conn("cn_00000000000000b2", "personal");

  io.run(forget_connection(vault, a));
  EXPECT_FALSE(find_connection(*vault, a.id));
  EXPECT_FALSE(vault->cached_role_credentials(a.id));
  EXPECT_TRUE(vault->cached_role_credentials(b.id));
  EXPECT_TRUE(find_sso_session(*vault, "u1", "personal", kStart));
  EXPECT_TRUE(logouts().empty());
  EXPECT_EQ(vault->snapshot().issued.count(a.id), 0u);
  EXPECT_EQ(vault->snapshot().issued.count(b.id), 1u);

  io.run(forget_connection(vault, b));
  ASSERT_EQ(logouts().size(), 1u);
  EXPECT_EQ(logouts()[0]["method"], "POST");
  EXPECT_EQ(logouts()[0]["headers"]["x-amz-sso_bearer_token"], access);
  EXPECT_FALSE(find_sso_session(*vault, "u1", "personal", kStart));
  EXPECT_FALSE(vault->cached_role_credentials(b.id));
  EXPECT_TRUE(vault->snapshot().connections.empty());
  EXPECT_TRUE(vault->snapshot().issued.empty());

  // Saved: once the vault's writer has written, a vault opened anew holds
  // none of it.
  vault->wait_saved();
  auto reopened = io.run(open_connection_vault(t.path(), FileKeyStore{t / "connections-key.json"}));
  ASSERT_TRUE(reopened);
  // Equal to an empty vault as a whole, so a leftover in any compared field fails, not just a
  // connection.
  EXPECT_EQ((*reopened)->snapshot(), Vault{});
}

TEST_F(Forget, LostSpacesAreForgottenOnlyWithAKnownList) {
  sign_in("s1");
  sign_in("s2");
  aws_conn("cn_0000000000000001", "personal");
  aws_conn("cn_0000000000000011", "s1");
  aws_conn("cn_0000000000000021", "s2");
  // Another person's connection on this computer: their spaces are not
  // known here.
  Conn other = aws_conn("cn_0000000000000031", "s3");
  // Stored again under the same id, which replaces the record: the count below is 4, not 5.
  other.owner = "u2";
  auto put = [&] { store_connection(*vault, other); };
  put();

  // Not known (a failed fetch): nothing goes.
  io.run(prune_connections_of_lost_spaces(vault, "u1", std::nullopt));
  EXPECT_EQ(vault->snapshot().connections.size(), 4u);
  EXPECT_FALSE(vault->known_spaces());

  // s2 is missing from the list, so its connection and sign-in go, with one logout. s3 is missing
  // too but belongs to u2, so it stays.
  io.run(prune_connections_of_lost_spaces(vault, "u1", std::vector<std::string>{"personal", "s1"}));
  std::vector<std::string> spaces;
  for (const Conn& c : vault->snapshot().connections) spaces.push_back(c.space);
  std::sort(spaces.begin(), spaces.end());
  EXPECT_EQ(spaces, (std::vector<std::string>{"personal", "s1", "s3"}));
  EXPECT_TRUE(find_sso_session(*vault, "u1", "s1", kStart));
  EXPECT_FALSE(find_sso_session(*vault, "u1", "s2", kStart));
  EXPECT_EQ(logouts().size(), 1u);
  EXPECT_EQ(vault->known_spaces(), (std::vector<std::string>{"personal", "s1"}));
}

}  // namespace
}  // namespace ax
