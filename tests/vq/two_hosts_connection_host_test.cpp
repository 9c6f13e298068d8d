// Two built hosts: this one (A) keeps the person's connection and its
// secret; the loopback sshd signs in a test user, A readies a second
// ax-host there (B) and runs a session on it, with the real `claude`
// against the stand-in Messages API. B's run is handed the connection's
// headers when it starts; B is told to ask for fresh ones whenever
// Claude Code wants them. Between the turns the secret is replaced on A
// and the MCP server takes only the new one, so the tool call of the
// second turn gets through only when B's ask travelled to A over the
// session's link, A answered it from its vault, and B's run used the
// answer. A silent screen on B's own stream sees the asks go out.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/version.hpp"
#include "support/loopback_sshd.hpp"
#include "support/node_fake.hpp"
#include "support/screen_socket.hpp"
#include "support/session_screen.hpp"
#include "vq/claude_host.hpp"
#include "vq/loopback_machine.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kOldSecret = "tracker-old-0123456789";
constexpr const char* kNewSecret = "tracker-new-9876543210";

// The MCP server's requests of one JSON-RPC method, oldest first.
std::vector<Json> mcp_requests(const test::NodeFake& mcp, std::string_view method) {
  std::vector<Json> out;
  for (Json& r : test::recorded_requests(mcp.port()))
    if (r["body"].is_object() && r["body"].value("method", "") == method) out.push_back(std::move(r));
  return out;
}

std::string authorization_of(const Json& request) {
  const Json& a = request["headers"]["authorization"];
  return a.is_string() ? a.get<std::string>() : std::string();
}

TEST(TwoHostsOverSshd, AMachinesRunGetsItsConnectionFromThisHost) {
  if (!fs::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
  // B's claude is the user's own copy, as PELORCAST_CLAUDE.
  test::LoopbackSshd sshd({// Every headers call of B's runs asks the session's screen.
                           {"PELORCAST_RUN_FRESH_MS", "86400000"},
                           {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                           {"CLAUDE_CODE_MAX_RETRIES", "0"}},
                          test::LoopbackSshd::Claude::give);
  if (!sshd.skip_reason().empty()) GTEST_SKIP() << sshd.skip_reason();
  ASSERT_EQ(sshd.claude_problem(), "");
  test::NodeFake mcp{test::fakes_dir() / "mcp" / "server.js", {}};
  const Json tools = Json::parse(
      R"([{"name":"echo","description":"Says it back.","inputSchema":{"type":"object","properties":{"text":{"type":"string"}}}}])");
  test::post_fake_control(mcp.port(), "/_fake/modes", Json{{"tools", tools}});
  test::ClaudeHost h(Json{{"turns", Json::parse(R"([{"text":["Hi."]},
        {"tool":"mcp__tracker__echo","input":{"text":"ping"},"then":"Echoed."}])")},
                          {"plain", Json::array({Json{{"reply", "Title"}}})}});
  h.sign_in("user-1");
  h.start({{"PELORCAST_SSH_CONFIG", sshd.client_config().string()}, {"PELORCAST_CACHE_DIR", (h.dir / "cache").string()}});
  auto [secret, added] = h.add_tracker_connection(mcp.url() + "/mcp", kOldSecret, "127.0.0.1");
  const std::string secret_id = secret.body["secret"].value("id", "");
  ASSERT_FALSE(secret_id.empty()) << secret.body;
  ASSERT_EQ(added.status, 200);
  const std::string connection_id = added.body["connection"].value("id", "");

  const std::string machine_id = test::add_connected_machine(h, sshd.target());
  ASSERT_FALSE(machine_id.empty());
  const std::string id = test::start_loopback_session(h, sshd, machine_id, "Hi");
  ASSERT_FALSE(id.empty());
  // A screen keeps A following the session, so its link to B stays up.
  // (Its "reachable" message is sent once, when the link opens, which may
  // be before this screen joins: the steps below show the link instead.)
  test::ScreenSocket screen(h.host->port(), h.token, "/ws/vq/sessions/" + id);

  // B's claude connected with the headers the run was handed.
  ASSERT_TRUE(test::poll_until([&] { return !mcp_requests(mcp, "tools/list").empty(); }, 180s)) << h.host->err();
  for (const Json& r : mcp_requests(mcp, "initialize")) EXPECT_EQ(authorization_of(r), std::string("Bearer ") + kOldSecret);
  ASSERT_TRUE(test::poll_until([&] {
    auto row = h.row(id);
    return row && row->status != "running";
  }, 180s)) << h.host->err();

  // B's run calls the helper program A put beside B's host, with the run's
  // reference: no bearer of B's on a command line.
  const fs::path far_data = sshd.home() / ".ambrodyn" / "pelorcast";
  const std::string helper = (far_data / "host" / kVersion / "ax-host-helper").string();
  std::string headers_helper, bearer;
  for (const auto& e : fs::directory_iterator(far_data / "mcp")) {
    Json config = parse_lenient(test::read_text(e.path())).value_or(Json::object());
    const Json& tracker = config["mcpServers"]["tracker"];
    if (!tracker.is_object()) continue;
    headers_helper = tracker.value("headersHelper", "");
    bearer = config["mcpServers"]["pcst"]["headers"].value("Authorization", "");
  }
  EXPECT_TRUE(headers_helper.starts_with("'" + helper + "' mcp-headers ")) << headers_helper;
  ASSERT_TRUE(bearer.starts_with("Bearer ")) << bearer;
  EXPECT_EQ(headers_helper.find(bearer.substr(7)), std::string::npos) << headers_helper;

  // B's host on loopback, for a screen that only watches B's run.
  const Json far_runtime = parse_lenient(test::read_text(far_data / "runtime.json")).value_or(Json::object());
  const Json far_host = parse_lenient(test::read_text(far_data / "host.json")).value_or(Json::object());
  auto row = h.row(id);
  ASSERT_TRUE(row && row->claude_session_id);
  test::SessionScreen watcher(static_cast<std::uint16_t>(far_runtime.value("port", 0)), far_host.value("token", ""),
                              *row->claude_session_id);

  // The person replaces the secret; the server takes only the new one.
  auto replaced = h.call("PUT", "/api/secrets/" + secret_id + "/value", dump_compact(Json{{"value", kNewSecret}}));
  ASSERT_LT(replaced.status, 300) << replaced.body;
  test::post_fake_control(mcp.port(), "/_fake/modes",
                          Json{{"callBearer", std::string("Bearer ") + kNewSecret}, {"tools", tools}});

  auto sent = h.call("POST", "/api/vq/sessions/" + id + "/messages",
                     dump_compact(Json{{"text", "echo it"}, {"device", "laptop-1"}}));
  ASSERT_EQ(sent.status, 200) << sent.body << h.host->err();
  // Refused with the old bearer, claude asked B for headers again; B asked
  // A, and the call went through with the new secret.
  ASSERT_TRUE(test::poll_until([&] { return h.api_got(R"(echo {\"text\":\"ping\"})"); }, 180s))
      << h.host->err() << dump_compact(Json(test::recorded_requests(mcp.port())));
  std::vector<Json> calls = mcp_requests(mcp, "tools/call");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(authorization_of(calls.back()), std::string("Bearer ") + kNewSecret);
  // B asked its screens for the tracker's headers and for the call's
  // check; A's answers are what let the call through.
  std::vector<Json> tokens = watcher.asks("connector_token");
  ASSERT_FALSE(tokens.empty());
  EXPECT_EQ(tokens.back()["args"], Json::parse(R"({"server":"tracker"})"));
  std::vector<Json> checks = watcher.asks("connection_check");
  ASSERT_FALSE(checks.empty());
  EXPECT_EQ(checks.back()["args"], (Json{{"server", "tracker"}, {"tool", "echo"}, {"connection", connection_id}}));
  // Neither secret is in A's log, and neither reached the model.
  for (const char* value : {kOldSecret, kNewSecret}) {
    EXPECT_EQ(h.host->err().find(value), std::string::npos) << value;
    EXPECT_FALSE(h.api_got(value)) << value;
  }
}

}  // namespace
}  // namespace ax
