// What every user of the computer can read of a session's run: the command
// lines of its processes (/proc/<pid>/cmdline). Through the built host and
// the real claude, a run with a connection (its headers helper and its
// PreToolUse hook), a server whose headers name a vault secret (its headers
// helper) and an AWS profile (its credential process): no process's command
// line holds a value /mcp takes as a run's bearer, while the helpers run and
// while a hook waits; what the command lines hold, the run's reference, gets
// nothing from /mcp, and from the helper routes only beside the access token.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/fake_aws.hpp"
#include "support/helper_binary.hpp"
#include "support/node_fake.hpp"
#include "vq/claude_host.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kTrackerSecret = "tracker-secret-0123456789";
constexpr const char* kDocsSecret = "docs-secret-0123456789";

// The command lines of every process there is, as the kernel shows them.
std::vector<std::string> all_command_lines() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string line = test::read_text(e.path() / "cmdline");
    std::replace(line.begin(), line.end(), '\0', ' ');
    if (!line.empty()) out.push_back(std::move(line));
  }
  return out;
}

// The bearers of the run's MCP files: what /mcp takes.
std::set<std::string> run_bearers(const fs::path& data) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(data / "mcp", ec)) {
    const std::string text = test::read_text(e.path());
    for (auto at = text.find("Bearer "); at != std::string::npos; at = text.find("Bearer ", at + 1)) {
      const auto end = text.find('"', at);
      out.insert(text.substr(at + 7, end - at - 7));
    }
  }
  return out;
}

// The helper command lines the run's files hold: the MCP servers' headers
// helpers, the hook of the settings, the AWS profiles' credential process.
std::vector<std::string> helper_commands(const fs::path& data, const fs::path& aws_config) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(data / "mcp", ec)) {
    Json config = parse_lenient(test::read_text(e.path())).value_or(Json::object());
    for (const auto& [name, entry] : config["mcpServers"].items())
      if (entry.is_object() && entry["headersHelper"].is_string()) out.push_back(entry["headersHelper"]);
  }
  for (const auto& run : fs::directory_iterator(data / "run-files", ec)) {
    Json settings = parse_lenient(test::read_text(run.path() / "settings.json")).value_or(Json::object());
    for (const Json& group : settings["hooks"]["PreToolUse"])
      for (const Json& hook : group["hooks"]) out.push_back(hook["command"]);
  }
  const std::string aws = test::read_text(aws_config);
  for (auto at = aws.find("credential_process = "); at != std::string::npos;
       at = aws.find("credential_process = ", at + 1)) {
    at += 21;
    out.push_back(aws.substr(at, aws.find('\n', at) - at));
  }
  return out;
}

// The single-quoted word after `flag` in a helper command line.
std::string word_after(const std::string& line, const std::string& flag) {
  auto at = line.find(flag + " '");
  if (at == std::string::npos) return "";
  at += flag.size() + 2;
  return line.substr(at, line.find('\'', at) - at);
}

TEST(RunReferences, NoCommandLineHoldsAValueMcpTakes) {
  if (!fs::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
  if (!fs::exists("/usr/bin/aws")) GTEST_SKIP() << "the AWS CLI is missing (scripts/install-deps)";
  test::FakeAws aws;
  test::NodeFake tracker{test::fakes_dir() / "mcp" / "server.js", {}};
  test::NodeFake docs{test::fakes_dir() / "mcp" / "server.js", {}};
  test::post_fake_control(
      tracker.port(), "/_fake/modes",
      Json{{"tools", Json::parse(R"([{"name":"echo","description":"Says it back.",
                                     "inputSchema":{"type":"object","properties":{"text":{"type":"string"}}}}])")}});
  test::ClaudeHost h(Json{{"turns", Json::parse(R"([{"text":["Hi."]},
        {"tool":"mcp__tracker__echo","input":{"text":"ping"},"then":"Echoed."}])")},
                          {"plain", Json::array({Json{{"reply", "Title"}}})}});
  const fs::path tmp = h.dir / "tmp";
  fs::create_directories(tmp);
  test::write_text(h.data / "mcp-secret-servers.json",
                   dump_compact(Json{{"servers", Json::array({Json{{"name", "docs"},
                                                                   {"account", "local"},
                                                                   {"scope", "user"},
                                                                   {"folder", nullptr},
                                                                   {"transport", "http"},
                                                                   {"url", docs.url() + "/mcp"},
                                                                   {"headers", Json::object()},
                                                                   {"secretHeaders", {{"Authorization", "Bearer {{secret:DOCS}}"}}},
                                                                   {"at", 1}}})}}));
  h.sign_in("user-1");
  h.start({{"AWS_ENDPOINT_URL", aws.url()}, {"VQ_AWS_POLL_MS", "50"}, {"TMPDIR", tmp.string()}});
  ASSERT_TRUE(h.host);
  auto ready = [&](std::string_view method, std::string target, const Json& body) {
    return h.ready_call(method, std::move(target), body);
  };
  ASSERT_TRUE(test::sign_in_to_fake_aws(aws, ready));
  auto made = ready("POST", "/api/connections/personal/aws/finish", test::fake_aws_connection("prod", "eu-west-1", Json::object()));
  ASSERT_EQ(made.status, 200) << made.body;
  auto [secret, added] = h.add_tracker_connection(tracker.url() + "/mcp", kTrackerSecret, "127.0.0.1");
  ASSERT_EQ(added.status, 200);
  EXPECT_LT(ready("POST", "/api/secrets", Json{{"name", "DOCS"}, {"value", kDocsSecret}, {"domains", "127.0.0.1"}}).status,
            300);

  // Every process's command line, looked at again and again from the
  // session's start to the end of its tool call.
  std::atomic<bool> looking{true};
  std::set<std::string> seen;
  std::mutex seen_mu;
  std::thread watcher([&] {
    while (looking) {
      for (std::string& line : all_command_lines()) {
        if (line.find(h.data.string()) == std::string::npos) continue;
        std::lock_guard lock(seen_mu);
        seen.insert(std::move(line));
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  auto [id, host_id] = h.start_session("Look at the tracker", "laptop-1");
  ASSERT_FALSE(host_id.empty()) << h.host->err();
  auto sent = h.call("POST", "/api/vq/sessions/" + id + "/messages",
                     dump_compact(Json{{"text", "echo it"}, {"device", "laptop-1"}}));
  ASSERT_EQ(sent.status, 200) << sent.body;
  ASSERT_TRUE(test::poll_until([&] { return h.api_got("Echoed.") || h.api_got(R"(echo {\"text\":\"ping\"})"); }, 180s))
      << h.host->err();

  const std::set<std::string> bearers = run_bearers(h.data);
  ASSERT_FALSE(bearers.empty());
  fs::path aws_config;
  for (const auto& e : fs::directory_iterator(tmp))
    if (e.path().filename().string().starts_with("vq-aws-")) aws_config = e.path() / "config";
  ASSERT_FALSE(aws_config.empty());
  const std::vector<std::string> commands = helper_commands(h.data, aws_config);
  for (const char* kind : {" mcp-headers ", " --connector ", " --secrets ", " conn-hook ", " aws-creds "}) {
    bool found = false;
    for (const std::string& c : commands) found = found || c.find(kind) != std::string::npos;
    EXPECT_TRUE(found) << kind << " " << dump_compact(Json(commands));
  }

  // A hook that waits for its input, as claude runs it: a process of its
  // own while the next command lines are read.
  std::string hook;
  for (const std::string& c : commands)
    if (c.find(" conn-hook ") != std::string::npos) hook = c;
  ASSERT_FALSE(hook.empty());
  test::TempDir pipe_dir;
  const fs::path fifo = pipe_dir / "hook-input";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto held = std::async(std::launch::async, [&] { return test::run_program({"sh", "-c", "cat '" + fifo.string() + "' | " + hook}); });
  const std::string helper = test::helper_binary().string();
  ASSERT_TRUE(test::poll_until([&] {
    for (const std::string& line : all_command_lines())
      if (line.starts_with(helper + " conn-hook ")) return true;
    return false;
  }, 30s));
  std::vector<std::string> now = all_command_lines();
  looking = false;
  watcher.join();
  { std::ofstream(fifo) << R"({"tool_name":"mcp__tracker__echo","tool_input":{"text":"ping"}})"; }

  std::vector<std::string> lines(now.begin(), now.end());
  lines.insert(lines.end(), seen.begin(), seen.end());
  lines.insert(lines.end(), commands.begin(), commands.end());
  for (const std::string& line : lines)
    for (const std::string& bearer : bearers) EXPECT_EQ(line.find(bearer), std::string::npos) << line;

  // What the command lines hold: one reference, for the run.
  std::set<std::string> references;
  for (const std::string& c : commands) {
    EXPECT_TRUE(c.starts_with("'" + test::helper_binary().string() + "' ")) << c;
    for (const char* flag : {"--connector", "--secrets", "--run"})
      if (auto w = word_after(c, flag); !w.empty()) references.insert(w);
    if (c.find(" conn-hook ") != std::string::npos) references.insert(c.substr(c.rfind(" '") + 2, c.size() - c.rfind(" '") - 3));
  }
  ASSERT_EQ(references.size(), 1u) << dump_compact(Json(commands));
  const std::string reference = *references.begin();
  auto mcp_ping = [&](const std::string& bearer) {
    auto r = test::http_request(h.host->port(), "POST", "/mcp", R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
                                "Content-Type: application/json\r\nAuthorization: Bearer " + bearer + "\r\n");
    return r ? r->status : 0;
  };
  EXPECT_EQ(mcp_ping(*bearers.begin()), 200);
  EXPECT_EQ(mcp_ping(reference), 401);
  // The helper routes resolve it only beside the access token.
  const std::string body = dump_compact(Json{{"run", reference}, {"server", "tracker"}});
  auto bare = test::http_request(h.host->port(), "POST", "/api/connector/headers", body, "Content-Type: application/json\r\n");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 401);
  auto as_bearer = test::http_request(h.host->port(), "POST", "/api/connector/headers", body,
                                      "Content-Type: application/json\r\nAuthorization: Bearer " + reference + "\r\n");
  ASSERT_TRUE(as_bearer);
  EXPECT_EQ(as_bearer->status, 401);
  auto given = h.call("POST", "/api/connector/headers", body);
  EXPECT_EQ(given.status, 200) << given.body;
  EXPECT_EQ(given.body["headers"]["Authorization"], std::string("Bearer ") + kTrackerSecret);
  // The held hook was answered by the host.
  test::ProcessResult verdict = held.get();
  EXPECT_EQ(verdict.code, 0) << verdict.err;
  EXPECT_TRUE(parse_lenient(verdict.out).value_or(Json()).is_object()) << verdict.out;
}

}  // namespace
}  // namespace ax
