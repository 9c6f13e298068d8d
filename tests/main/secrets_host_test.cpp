// The person's secrets through the built ax-host: the secrets service
// loaded at start-up, the vault kept across restarts, a damaged vault file
// kept aside with its notice, and values from other screens taken only
// sealed to this computer's key (sealed here by Node's WebCrypto, as a
// screen seals them).
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/sync_command.hpp"
#include "models/key_store.hpp"
#include "models/vault_file.hpp"
#include "secrets/secret_vault.hpp"
#include "support/host_process.hpp"
#include "support/port_server.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class SecretsHost : public ::testing::Test {
 protected:
  void start() {
    // The team service at a loopback port where nothing listens: a signed-in
    // person's teams come from teams.json.
    host.emplace(std::map<std::string, std::string>{{"PORT", "0"},
                                                    {"PELORCAST_DATA_DIR", data.string()},
                                                    {"AMBRODYN_SITE", closed.url() + "/"}});
    auto url = host->wait_ready(60s);
    ASSERT_TRUE(url) << host->err();
    auth = "Authorization: Bearer " + url->substr(url->find("?t=") + 3) + "\r\n";
  }
  void stop() {
    if (!host) return;
    host->signal(SIGTERM);
    EXPECT_EQ(host->wait_exit(60s), 0) << host->err();
    host.reset();
  }
  void TearDown() override { stop(); }

  test::PlainResponse call(const std::string& method, const std::string& path, const std::string& body = {},
                           const std::string& extra = {}) {
    std::string headers = auth + extra;
    if (!body.empty()) headers += "Content-Type: application/json\r\n";
    auto r = test::http_request(host->port(), method, path, body, headers, 60s);
    if (!r) {
      ADD_FAILURE() << method << " " << path << ": no answer";
      return {};
    }
    return *r;
  }
  // The list once the vault has loaded; until then every answer must be
  // 503 starting.
  Json list_when_loaded() {
    Json list;
    bool loaded = test::poll_until(
        [&] {
          auto r = call("GET", "/api/secrets");
          Json body = Json::parse(r.body);
          if (r.status == 503) {
            EXPECT_EQ(body["error"], "starting");
            return false;
          }
          EXPECT_EQ(r.status, 200) << r.body;
          list = std::move(body);
          return true;
        },
        60s);
    EXPECT_TRUE(loaded);
    return list;
  }

  test::TempDir dir;
  fs::path data = dir / "data";
  test::ReservedPort closed;  // the team service
  std::optional<test::HostProcess> host;
  std::string auth;
};

TEST_F(SecretsHost, TheVaultLoadsAtStartAndKeepsItsSecrets) {
  start();
  Json list = list_when_loaded();
  EXPECT_TRUE(list["secrets"].empty());
  EXPECT_TRUE(list["problem"].is_null());
  auto added = call("POST", "/api/secrets", R"({"name":"STRIPE_KEY","value":"sk_live_123","domains":"api.stripe.com"})");
  ASSERT_EQ(added.status, 201) << added.body;
  EXPECT_EQ(added.body.find("sk_live_123"), std::string::npos) << "no answer shows a value";
  stop();
  EXPECT_EQ(test::read_text(data / "secrets.json").find("sk_live_123"), std::string::npos) << "sealed at rest";

  start();
  Json again = list_when_loaded();
  ASSERT_EQ(again["secrets"].size(), 1u) << again;
  EXPECT_EQ(again["secrets"][0]["name"], "STRIPE_KEY");
  EXPECT_EQ(again["secrets"][0]["domains"][0], "api.stripe.com");
}

TEST_F(SecretsHost, ADamagedVaultFileIsKeptAsideWithItsNotice) {
  test::put_text(data / "secrets.json", "this is not a vault");
  start();
  Json list = list_when_loaded();
  const std::string problem = list["problem"].is_string() ? list["problem"].get<std::string>() : "";
  EXPECT_TRUE(problem.starts_with("Your secrets on this computer could not be read (not a secrets file); the file "
                                  "was kept as "))
      << list;
  fs::path aside = problem.substr(problem.find(" kept as ") + 9);
  aside = aside.string().substr(0, aside.string().size() - 1);
  EXPECT_EQ(test::read_text(aside), "this is not a vault");
  EXPECT_FALSE(fs::exists(data / "secrets.json"));
}

// A stored secret's team may be kept as the list ["id", "name"]: the
// vault reads it, and the list shows the secret shared with that team.
TEST_F(SecretsHost, ATeamKeptAsAListIsRead) {
  start();
  list_when_loaded();
  stop();
  auto kept = test::run_task(read_key(FileKeyStore{data / "secrets-key.json"}, kVaultKeyName));
  ASSERT_TRUE(kept && *kept) << "no vault key";
  auto key = base64url_decode_unpadded(**kept);
  ASSERT_TRUE(key);
  const std::string payload = R"({"secrets":[{"id":"s-1","name":"ACME_KEY","mine":true,"value":"v",)"
                              R"("room":"r-1","team":["t-1","Acme"],"shared":{"everyone":{"team":"t-1"}}}],)"
                              R"("uses":[],"meta":{}})";
  auto sealed = seal_vault_data(*key, payload);
  ASSERT_TRUE(sealed);
  test::put_text(data / "secrets.json", sealed_vault_file_text(compute_vault_key_id(*key), *sealed));

  start();
  Json list = list_when_loaded();
  EXPECT_TRUE(list["problem"].is_null()) << list;
  ASSERT_EQ(list["secrets"].size(), 1u) << list;
  EXPECT_EQ(list["secrets"][0]["scope"]["kind"], "team") << list;
  EXPECT_EQ(list["secrets"][0]["scope"]["team"], (Json{{"id", "t-1"}, {"name", "Acme"}}));
}

TEST_F(SecretsHost, ValuesFromOtherScreensComeSealed) {
  start();
  Json list = list_when_loaded();
  const std::string phone = "X-Pelorcast-Device: phone-1\r\n";
  auto plain = call("POST", "/api/secrets", R"({"name":"K","value":"v"})", phone);
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(Json::parse(plain.body)["error"], "seal_it");

  SyncCommand seal{"node",
                   {(test::source_dir() / "tests" / "interop" / "seal_secret_value.js").string(),
                    list["sealTo"].get<std::string>(), list["sealContext"].get<std::string>(), "sealed-by-node"}};
  auto sealed = run_command_sync(seal);
  ASSERT_TRUE(sealed.ok()) << sealed.stderr << sealed.spawn_error;
  Json body = Json::parse(sealed.stdout);
  body["name"] = "SEALED";
  auto taken = call("POST", "/api/secrets", dump_compact(body), phone);
  ASSERT_EQ(taken.status, 201) << taken.body;
  const std::string id = Json::parse(taken.body)["secret"]["id"];

  // A broken seal is never replaced by a plain value beside it.
  Json broken = body;
  broken["sealed"] = "vqs1.AAAA.AAAA.AAAA";
  broken["value"] = "plain";
  auto refused = call("PUT", "/api/secrets/" + id + "/value", dump_compact(broken));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(Json::parse(refused.body)["message"], "The value could not be opened here: seal it to this computer's key.");
  auto relayed_headers = call("POST", "/api/secrets/headers", R"({"run":"x","server":"y"})", phone);
  EXPECT_EQ(relayed_headers.status, 403);
  EXPECT_EQ(call("GET", "/api/secrets/mcp-needs").status, 200);
  EXPECT_EQ(call("GET", "/api/secrets/" + id + "/log").status, 200);
}

TEST_F(SecretsHost, TheSignedInPersonOwnsNewSecretsAndNamesTheirTeams) {
  test::put_text(data / "account.json",
                 R"({"token":"acct-token","user":{"id":"u-1","name":"Ann","email":"ann@example.org"}})");
  test::put_text(data / "teams.json",
                 R"({"sub":"u-1","teams":[{"id":"t-1","name":"Acme"},{"id":"t-2","name":"Beta"},{"id":"t-3","name":"Core"}]})");
  start();
  Json list = list_when_loaded();
  EXPECT_EQ(list["signedIn"], true);
  auto added = call("POST", "/api/secrets", R"({"name":"STRIPE_KEY","value":"sk","spaces":["personal","t-1","t-2"]})");
  ASSERT_EQ(added.status, 201) << added.body;
  Json secret = Json::parse(added.body)["secret"];
  EXPECT_EQ(dump_compact(secret["owner"]), R"({"id":"u-1","name":"Ann"})");
  EXPECT_EQ(secret["scope"]["kind"], "personal");
  auto clash = call("POST", "/api/secrets", R"({"name":"stripe_key","value":"sk","spaces":["t-3"]})");
  EXPECT_EQ(clash.status, 409);
  EXPECT_EQ(Json::parse(clash.body)["message"],
            "You already have a secret called STRIPE_KEY, usable in Personal, Acme and Beta. Each of your secrets "
            "needs its own name, even in different teams: call this one something else. If it's the same one, don't "
            "add it again: add Core to STRIPE_KEY's Usable in… (Settings → You → Your secrets).");
  auto renamed = call("PATCH", "/api/secrets/" + secret["id"].get<std::string>(), R"({"name":"stripe_key"})");
  EXPECT_EQ(renamed.status, 200) << renamed.body;
}

}  // namespace
}  // namespace ax
