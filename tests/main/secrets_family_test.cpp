// The secrets family through the front door: the routes of the MCP servers
// answer before the secrets service has started, every other route answers
// 503 starting until then, and the service's routes after.
#include "main/secrets_family.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "secrets/secrets_service.hpp"
#include "server/fake_host.hpp"
#include "sessions/session_family.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

struct Door {
  test::TempDir dir;
  test::FakeHost host;
  boost::asio::io_context io;
  std::shared_ptr<SecretsService> service;  // none until the test starts it
  Door() {
    test::put_text(dir / "data" / "mcp-secret-servers.json",
                   R"({"servers":[{"name":"svc","account":"claude","scope":"user","transport":"http",)"
                   R"("url":"https://mcp.example.com/","headers":{},"secretHeaders":{"A":"{{secret:TOKEN}}"}}]})");
    auto sessions = make_host_sessions_context(io.get_executor(), dir / "data", [] { return std::uint16_t{4777}; });
    install_secrets_routes(host, sessions, [this] { return service; });
  }
  std::string send(std::string method, std::string target, std::string body = {}, bool relayed = false,
                   std::string device = "phone-1") {
    HeaderList headers = {{"authorization", test::bearer()}};
    if (!body.empty()) headers.emplace_back("content-type", "application/json");
    if (relayed) headers.emplace_back("x-pelorcast-device", device);
    return test::brief(test::front(host, test::make_request(std::move(method), std::move(target), std::move(headers)),
                                   std::move(body)));
  }
  void start_service() {
    auto vault = test::run_task(load_secrets_vault(dir / "data", FileKeyStore{dir / "data" / "secrets-key.json"}));
    ASSERT_TRUE(vault);
    service = SecretsService::make(io.get_executor(), *vault, SecretsIdentity{"dev", remote_kit::generate_key_pair()}, {});
  }
};

TEST(SecretsFamily, TheServerRoutesAnswerBeforeTheVaultLoads) {
  Door d;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "before the service" : "after the service");
    EXPECT_EQ(d.send("POST", "/api/secrets/headers", R"({"run":"nope","server":"svc"})"),
              R"(404 {"error":"no_run","headers":{}})");
    EXPECT_EQ(d.send("POST", "/api/secrets/headers", R"({"run":"nope","server":"svc"})", true),
              R"(403 {"error":"local_only"})");
    EXPECT_EQ(d.send("GET", "/api/secrets/mcp-needs"),
              R"(200 {"servers":[{"name":"svc","url":"https://mcp.example.com/","secrets":["TOKEN"]}]})");
    if (round == 0) {
      EXPECT_EQ(d.send("GET", "/api/secrets"),
                R"(503 {"error":"starting","message":"Secrets are starting: try again in a moment."})");
      EXPECT_EQ(d.send("DELETE", "/api/secrets/abcdefgh-1234").substr(0, 3), "503");
      d.start_service();
    }
  }
  EXPECT_EQ(d.send("GET", "/api/secrets").substr(0, 17), R"(200 {"secrets":[])");
  EXPECT_EQ(d.send("POST", "/api/secrets", R"({"name":"K","value":"v"})", true),
            R"(400 {"error":"seal_it","message":"A value from another screen must be sealed to this computer's key."})");
  // A device header that names no screen still marks another screen.
  EXPECT_EQ(d.send("POST", "/api/secrets", R"({"name":"K","value":"v"})", true, "ph\x01one").substr(0, 22),
            R"(400 {"error":"seal_it")");
  EXPECT_EQ(d.send("POST", "/api/secrets", R"({"name":"K","value":"v"})").substr(0, 3), "201");
}

}  // namespace
}  // namespace ax
