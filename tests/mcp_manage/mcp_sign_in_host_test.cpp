// An MCP server's OAuth sign-in through the built ax-host: the real
// `claude mcp login --no-browser` in util-linux's script against the OAuth
// stand-in's MCP mode, followed, pasted, cancelled and run out of time;
// the scripted fake claude for one that outlives the end of its input,
// which the host's stop still ends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/fake_oauth_mcp.hpp"
#include "support/running_host.hpp"
#include "support/test_browser.hpp"
#include "support/test_models.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class McpSignInHost : public ::testing::Test {
 protected:
  // The stand-in's server in the user scope of the rig's Claude folder, as
  // the real claude adds it; models.json names the real claude.
  void SetUp() override {
    fs::create_directories(host.data);
    Json models = Json::object();
    models["claudePath"] = test::real_claude_program().string();
    models["claudeEnv"] = Json{{"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}, {"IS_SANDBOX", "1"}};
    test::write_text(host.data / "models.json", dump_compact(models));
    test::ProcessResult added =
        test::run_program({test::real_claude_program().string(), "mcp", "add", "--transport", "http", "-s", "user",
                           "docs", oauth.mcp_url()},
                          {{"HOME", host.dir.path().string()},
                           {"CLAUDE_CONFIG_DIR", (host.dir / "claude").string()},
                           {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}});
    ASSERT_EQ(added.code, 0) << added.out << added.err;
  }
  void TearDown() override {
    if (!host.host || stopped) return;
    host.host->signal(SIGTERM);
    EXPECT_EQ(host.host->wait_exit(std::chrono::seconds(30)), 0) << host.host->err();
  }

  Json login(const std::string& name = "docs") {
    test::HostAnswer started = host.call_json("POST", "/api/mcp/servers/" + name + "/login", Json::object());
    EXPECT_EQ(started.status, 200) << dump_compact(started.body);
    return started.body["login"];
  }
  Json follow(const std::string& id) { return host.call("GET", "/api/mcp/logins/" + id).body["login"]; }
  bool becomes(const std::string& id, std::string_view state, std::chrono::seconds limit = 60s) {
    return test::poll_until([&] { return follow(id)["state"] == state; }, limit);
  }
  // claude listens on the callback port for as long as it runs (a bare
  // connection, which its listener takes for no answer).
  static bool listening(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return open;
  }

  test::FakeOAuthMcp oauth;
  test::RunningHost host{test::RunningHost::Later{}};
  bool stopped = false;
};

TEST_F(McpSignInHost, SignsInThroughThePastedAddress) {
  ASSERT_TRUE(host.start_host());
  Json first = login();
  ASSERT_EQ(first["state"], "waiting") << dump_compact(first);
  const std::string url = first["url"];
  EXPECT_TRUE(url.starts_with(oauth.url() + "/oauth/authorize?")) << url;
  ASSERT_TRUE(first["callbackPort"].is_number()) << dump_compact(first);
  EXPECT_TRUE(first["message"].is_null());
  const std::string id = first["id"];
  EXPECT_EQ(follow(id), first);

  // The person allows access; the browser ends on claude's callback.
  std::optional<std::string> back = test::follow_authorization(url);
  ASSERT_TRUE(back) << url;
  EXPECT_TRUE(back->starts_with("http://localhost:" + std::to_string(first["callbackPort"].get<int>()) + "/"))
      << *back;

  test::HostAnswer no_code = host.call_json("POST", "/api/mcp/logins/" + id + "/paste",
                                            Json{{"address", back->substr(0, back->find('?')) + "?state=x"}});
  EXPECT_EQ(no_code.status, 400);
  EXPECT_EQ(no_code.body["error"], "bad_address");
  EXPECT_EQ(host.call("GET", "/api/mcp/logins/" + id + "/paste").status, 405);

  test::HostAnswer pasted = host.call_json("POST", "/api/mcp/logins/" + id + "/paste", Json{{"address", *back}});
  ASSERT_EQ(pasted.status, 200) << dump_compact(pasted.body);
  EXPECT_EQ(pasted.body["login"]["state"], "waiting");
  ASSERT_TRUE(becomes(id, "done")) << dump_compact(follow(id));
  EXPECT_FALSE(oauth.requests("/oauth/token").empty());

  // Nothing waits any more: a paste is refused.
  test::HostAnswer late = host.call_json("POST", "/api/mcp/logins/" + id + "/paste", Json{{"address", *back}});
  EXPECT_EQ(late.status, 400);
  EXPECT_EQ(late.body["message"], "This sign-in is not waiting any more.");

  test::HostAnswer unknown = host.call("GET", "/api/mcp/logins/nothing-here");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body["message"], "That sign-in is gone: start it again.");
  EXPECT_EQ(host.call("DELETE", "/api/mcp/logins/nothing-here").body, Json::parse(R"({"login":null})"));
  EXPECT_EQ(host.call_json("POST", "/api/mcp/servers/a%2Fb/login", Json::object()).body["error"], "bad_name");
}

TEST_F(McpSignInHost, Cancelled) {
  ASSERT_TRUE(host.start_host());
  Json first = login();
  ASSERT_EQ(first["state"], "waiting") << dump_compact(first);
  const std::uint16_t first_port = first["callbackPort"];
  EXPECT_TRUE(listening(first_port));
  test::HostAnswer cancelled = host.call("DELETE", "/api/mcp/logins/" + first["id"].get<std::string>());
  EXPECT_EQ(cancelled.body["login"]["state"], "cancelled") << dump_compact(cancelled.body);
  EXPECT_TRUE(test::poll_until([&] { return !listening(first_port); }, 30s));
  // Cancelled stays cancelled.
  EXPECT_EQ(follow(first["id"])["state"], "cancelled");
}

// A claude that lives on when its input ends (the real one ends then) is
// still ended by the host's stop.
TEST_F(McpSignInHost, EndedByTheStop) {
  const fs::path steps = host.dir / "steps.json", record = host.dir / "started.json";
  test::write_text(steps, R"([{"out":"Visit https://auth.test/a?redirect_uri=http%3A%2F%2Flocalhost%3A4%2Fcb"},)"
                          R"({"hang":true}])");
  Json models = Json::object();
  models["claudePath"] = (test::source_dir() / "tests" / "fakes" / "fake_claude.js").string();
  models["claudeEnv"] = Json{{"FAKE_CLAUDE_SCRIPT", steps.string()}, {"FAKE_CLAUDE_RECORD", record.string()}};
  test::write_text(host.data / "models.json", dump_compact(models));
  ASSERT_TRUE(host.start_host());
  Json first = login();
  ASSERT_EQ(first["state"], "waiting") << dump_compact(first);
  EXPECT_EQ(first["callbackPort"], 4);
  ASSERT_TRUE(test::poll_until([&] { return fs::exists(record); }));
  const pid_t pid = Json::parse(test::read_text(record))["pid"];
  host.host->signal(SIGTERM);
  EXPECT_EQ(host.host->wait_exit(std::chrono::seconds(30)), 0) << host.host->err();
  stopped = true;
  EXPECT_TRUE(test::poll_until([&] { return test::process_gone(pid); }, 30s));
}

TEST_F(McpSignInHost, RunsOutOfTime) {
  ASSERT_TRUE(host.start_host({{"PELORCAST_MCP_LOGIN_MS", "+4000"}}));
  Json first = login();
  EXPECT_EQ(first["expiresAt"].get<std::int64_t>() - first["startedAt"].get<std::int64_t>(), 4000);
  ASSERT_TRUE(becomes(first["id"], "timeout"));
  EXPECT_EQ(follow(first["id"])["message"],
            "The sign-in timed out after 10 minutes. Start it again when you are ready.");
  if (first["callbackPort"].is_number()) {
    const std::uint16_t port = first["callbackPort"];
    EXPECT_TRUE(test::poll_until([&] { return !listening(port); }, 30s));
  }
}

}  // namespace
}  // namespace ax
