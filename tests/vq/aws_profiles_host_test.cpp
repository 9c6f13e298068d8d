// A session run's own AWS profiles through the built host and the real
// claude: the person signs in to IAM Identity Center and adds the AWS
// connections prod and dev (against the stand-in AWS); a session of this
// computer runs with their profiles, and Debian's AWS CLI gets the read
// role's short-lived credentials through `ax-host aws-creds` (the host asks
// the person's Pelorcast, here its own link to the session) and signs an
// STS call with them. The folder goes when the run ends.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "common/command.hpp"
#include "support/fake_aws.hpp"
#include "support/helper_binary.hpp"
#include "support/host_mcp_call.hpp"
#include "support/session_screen.hpp"
#include "vq/claude_host.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kAws = "/usr/bin/aws";

// The environment of the process whose environment names `config`.
std::map<std::string, std::string> environment_naming(const std::string& config) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string text = test::read_text(e.path() / "environ");
    if (text.find("AWS_CONFIG_FILE=" + config + '\0') == std::string::npos) continue;
    const std::string cmdline = test::read_text(e.path() / "cmdline");
    if (cmdline.find("claude") == std::string::npos) continue;
    std::map<std::string, std::string> out;
    std::size_t at = 0;
    for (std::size_t nul; (nul = text.find('\0', at)) != std::string::npos; at = nul + 1) {
      const std::string one = text.substr(at, nul - at);
      const auto eq = one.find('=');
      if (eq != std::string::npos) out[one.substr(0, eq)] = one.substr(eq + 1);
    }
    return out;
  }
  return {};
}

TEST(AwsProfilesOnTheHost, ARunsAwsCliGetsTheReadRoleThroughAwsCreds) {
  if (!fs::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
  if (!fs::exists(kAws)) GTEST_SKIP() << "the AWS CLI is missing (scripts/install-deps)";
  test::FakeAws aws;
  test::ClaudeHost h(Json{{"turns", Json::parse(R"([{"text":["Hi."]}])")},
                          {"plain", Json::array({Json{{"reply", "Title"}}})}});
  const fs::path tmp = h.dir / "tmp";
  fs::create_directories(tmp);
  h.sign_in("user-1");
  h.start({{"AWS_ENDPOINT_URL", aws.url()},
           {"VQ_AWS_POLL_MS", "50"},
           {"TMPDIR", tmp.string()},
           {"AWS_ACCESS_KEY_ID", "AKIAHOSTOWNKEY000000"},
           {"AWS_PROFILE", "the-hosts-own"}});
  ASSERT_TRUE(h.host);
  auto ready = [&](std::string_view method, std::string target, const Json& body) {
    return h.ready_call(method, std::move(target), body);
  };
  ASSERT_TRUE(test::sign_in_to_fake_aws(aws, ready));
  for (const char* name : {"prod", "dev"}) {
    const bool prod = std::string(name) == "prod";
    auto made = ready("POST", "/api/connections/personal/aws/finish",
                      test::fake_aws_connection(name, prod ? "eu-west-1" : "us-east-1", Json{{"mcp", prod}}));
    ASSERT_EQ(made.status, 200) << made.body;
  }

  auto [id, host_id] = h.start_session("Deploy the service", "laptop-1");
  ASSERT_FALSE(host_id.empty()) << h.host->err();
  fs::path folder;
  for (const auto& e : fs::directory_iterator(tmp))
    if (e.path().filename().string().starts_with("vq-aws-")) folder = e.path();
  ASSERT_FALSE(folder.empty()) << h.host->err();
  struct stat st {};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  const std::string config = (folder / "config").string();
  const std::string text = test::read_text(config);
  const std::string cmd = "credential_process = '" + test::helper_binary().string() + "' aws-creds '" + h.data.string() +
                          "' --run '";
  EXPECT_NE(text.find("\n[default]\n" + cmd), std::string::npos) << text;
  // The connections in their order (by name): the first is the default.
  EXPECT_NE(text.find("' --connection 'dev'\nregion = us-east-1\n\n[profile dev]\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n[profile prod]\n" + cmd), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("' --connection 'prod'\nregion = eu-west-1\n")) << text;
  EXPECT_EQ(test::read_text(folder / "credentials"), "");

  // The run's claude: the profiles in place of the host's own AWS settings,
  // and AWS's MCP server for prod.
  std::map<std::string, std::string> env = environment_naming(config);
  ASSERT_FALSE(env.empty());
  EXPECT_EQ(env["AWS_PROFILE"], "dev");
  EXPECT_EQ(env["AWS_REGION"], "us-east-1");
  EXPECT_EQ(env["AWS_DEFAULT_REGION"], "us-east-1");
  EXPECT_EQ(env["AWS_SDK_LOAD_CONFIG"], "1");
  EXPECT_EQ(env["AWS_SHARED_CREDENTIALS_FILE"], (folder / "credentials").string());
  EXPECT_FALSE(env.contains("AWS_ACCESS_KEY_ID"));
  bool server = false;
  for (const auto& e : fs::directory_iterator(h.data / "mcp")) {
    Json mcp = Json::parse(test::read_text(e.path()));
    const Json& entry = mcp["mcpServers"]["prod-mcp"];
    if (!entry.is_object()) continue;
    server = true;
    EXPECT_EQ(entry["command"], "uvx");
    EXPECT_EQ(entry["args"], Json::parse(R"(["awslabs.aws-api-mcp-server@latest"])"));
    EXPECT_EQ(entry["env"]["AWS_PROFILE"], "prod");
    EXPECT_EQ(entry["env"]["READ_OPERATIONS_ONLY"], "true");
  }
  EXPECT_TRUE(server);

  // The AWS CLI as the run would call it.
  auto aws_cli = [&](std::vector<std::string> args) {
    CommandOptions opts;
    opts.environment = std::map<std::string, std::string>{
        {"PATH", "/usr/bin:/bin"},      {"HOME", h.dir.path().string()}, {"AWS_CONFIG_FILE", config},
        {"AWS_SHARED_CREDENTIALS_FILE", (folder / "credentials").string()}, {"AWS_PAGER", ""}};
    opts.time_limit = std::chrono::seconds(120);
    return test::run_task(run_command(kAws, std::move(args), opts));
  };
  CommandOutput exported = aws_cli({"configure", "export-credentials", "--profile", "prod", "--format", "process"});
  ASSERT_EQ(exported.code, 0) << exported.stderr << h.host->err();
  Json creds = Json::parse(exported.stdout);
  EXPECT_EQ(creds["Version"], 1);
  EXPECT_TRUE(RE2::FullMatch(creds["Expiration"].get<std::string>(), R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\+00:00|Z))"))
      << creds.dump();
  auto portal = aws.requests("/federation/credentials");
  ASSERT_EQ(portal.size(), 1u);
  EXPECT_EQ(portal[0]["query"], "account_id=123456789012&role_name=ReadOnly");

  // Signed with them, the STS call passes the stand-in's signature check.
  aws.add_sts_key(creds["AccessKeyId"], creds["SecretAccessKey"], creds["SessionToken"],
                  "arn:aws:sts::123456789012:assumed-role/ReadOnly/user-1");
  CommandOutput caller = aws_cli({"sts", "get-caller-identity", "--profile", "prod", "--endpoint-url", aws.url(),
                                  "--output", "json"});
  ASSERT_EQ(caller.code, 0) << caller.stderr;
  EXPECT_EQ(Json::parse(caller.stdout)["Arn"], "arn:aws:sts::123456789012:assumed-role/ReadOnly/user-1");
  bool checked = false;
  for (const Json& r : aws.requests("/"))
    if (r["form"].value("Action", "") == "GetCallerIdentity") checked = r["signature"].value("valid", false);
  EXPECT_TRUE(checked);
  // The read role's credentials were reused.
  EXPECT_EQ(aws.requests("/federation/credentials").size(), 1u);
  const std::string log = h.host->err();
  EXPECT_EQ(log.find(creds["SecretAccessKey"].get<std::string>()), std::string::npos);

  // The run ends: its folder goes.
  auto released = h.call("POST", "/api/sessions/" + host_id + "/release", R"({"device":"laptop-1"})");
  EXPECT_EQ(released.status, 200) << released.body;
  EXPECT_TRUE(test::poll_until([&] { return !fs::exists(folder); }, 60s));
}

// aws_run through the host's own MCP endpoint, as the session run's claude
// calls it: with two write roles it asks which; the person's approval
// comes from the session's screen, a refusal is told to the person's
// Pelorcast and runs nothing, an approved command runs with the write
// role's credentials and its output never shows their secrets.
TEST(AwsProfilesOnTheHost, AwsRunAsksThePersonAndHidesTheWriteRolesSecrets) {
  if (!fs::exists(test::real_claude_program())) GTEST_SKIP() << "the real claude is missing";
  test::FakeAws aws;
  test::ClaudeHost h(Json{{"turns", Json::parse(R"([{"text":["Hi."]}])")},
                          {"plain", Json::array({Json{{"reply", "Title"}}})}});
  const fs::path tmp = h.dir / "tmp";
  fs::create_directories(tmp);
  h.sign_in("user-1");
  h.start({{"AWS_ENDPOINT_URL", aws.url()}, {"VQ_AWS_POLL_MS", "50"}, {"TMPDIR", tmp.string()}});
  ASSERT_TRUE(h.host);
  auto ready = [&](std::string_view method, std::string target, const Json& body) {
    return h.ready_call(method, std::move(target), body);
  };
  ASSERT_TRUE(test::sign_in_to_fake_aws(aws, ready));
  for (const char* name : {"prod", "dev"}) {
    auto made = ready("POST", "/api/connections/personal/aws/finish", test::fake_aws_connection(name, "eu-west-1"));
    ASSERT_EQ(made.status, 200) << made.body;
  }
  auto [id, host_id] = h.start_session("Deploy the service", "laptop-1");
  ASSERT_FALSE(host_id.empty()) << h.host->err();
  const std::string run = test::live_run_token(h.data);
  ASSERT_FALSE(run.empty());
  test::SessionScreen screen(h.host->port(), h.token, host_id);
  auto aws_run = [&](const Json& args) {
    return test::host_mcp_tool_call(h.host->port(), run, "aws_run", args, 300s);
  };
  auto text_of = [](const Json& result) {
    return result["content"].is_array() && !result["content"].empty() ? result["content"][0].value("text", "")
                                                                        : std::string();
  };

  Json unnamed = aws_run(Json{{"command", "env"}});
  EXPECT_EQ(unnamed.value("isError", false), true) << unnamed;
  EXPECT_EQ(text_of(unnamed), "Name the connection: dev, prod.");
  EXPECT_TRUE(screen.approvals().empty());

  screen.decide_approvals("laptop-1", {"deny", "allow"});
  Json declined = aws_run(Json{{"command", "env"}, {"connection", "prod"}});
  EXPECT_EQ(declined.value("isError", false), true) << declined;
  EXPECT_EQ(text_of(declined), "The person declined this command: it did not run, and no credentials were issued.");
  ASSERT_EQ(screen.approvals().size(), 1u);
  const Json approval = screen.approvals()[0];
  EXPECT_EQ(approval["tool"], "An AWS command with prod's write role") << approval;
  EXPECT_EQ(approval["toolName"], "mcp__pcst__aws_run");
  EXPECT_EQ(approval["input"], Json::parse(R"({"command":"env","connection":"prod","cwd":"."})"));
  ASSERT_TRUE(screen.wait_for([](const Json& m) {
    return m.value("t", "") == "ask" && m.value("op", "") == "aws_credentials" && m["args"].value("declined", false);
  })) << dump_compact(Json(screen.asks()));
  const Json notice = screen.asks("aws_credentials").back()["args"];
  EXPECT_EQ(notice["server"], "prod");
  EXPECT_EQ(notice["write"], true);
  EXPECT_TRUE(aws.requests("/federation/credentials").empty()) << "no credentials for a declined command";

  Json ran = aws_run(Json{{"command", "env"}, {"connection", "prod"}});
  const std::string out = text_of(ran);
  EXPECT_FALSE(ran.value("isError", false)) << ran;
  EXPECT_NE(out.find("exit code 0"), std::string::npos) << out;
  EXPECT_NE(out.find("AWS_SECRET_ACCESS_KEY=[secret AWS_SECRET_ACCESS_KEY]"), std::string::npos) << out;
  EXPECT_NE(out.find("AWS_SESSION_TOKEN=[secret AWS_SESSION_TOKEN]"), std::string::npos) << out;
  EXPECT_NE(out.find("AWS_REGION=eu-west-1"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("(ran with prod's write role; its credentials end within 15 minutes)")) << out;
  EXPECT_EQ(screen.approvals().size(), 2u);
  // The write role's credentials, fetched for this one command.
  auto portal = aws.requests("/federation/credentials");
  ASSERT_EQ(portal.size(), 1u);
  EXPECT_EQ(portal[0]["query"], "account_id=123456789012&role_name=Admin");
  // The stand-in's secrets are "secret-access-key-<n>" and "session-token-<n>".
  EXPECT_EQ(out.find("secret-access-key-"), std::string::npos) << out;
  EXPECT_EQ(out.find("session-token-"), std::string::npos) << out;
  EXPECT_NE(out.find("AWS_ACCESS_KEY_ID=ASIA"), std::string::npos) << out;

  // The host stops with the run still live: the run's profiles folder goes
  // with its process.
  auto profiles = [&tmp] {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(tmp))
      if (e.path().filename().string().starts_with("vq-aws-")) found.push_back(e.path().filename().string());
    return found;
  };
  ASSERT_EQ(profiles().size(), 1u);
  h.host->signal(SIGTERM);
  ASSERT_TRUE(h.host->wait_exit(30s)) << h.host->err();
  EXPECT_EQ(profiles(), std::vector<std::string>{}) << h.host->err();
}

}  // namespace
}  // namespace ax
