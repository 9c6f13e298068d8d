// A session run's AWS profiles (the files, the environment, AWS's MCP
// server, the notes, the folder's checks) and its short-lived credentials
// asked of the person's Pelorcast, the read role's cached per run.
#include "connectors/run_aws.hpp"

#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "common/time_text.hpp"
#include "runner/live_mcp.hpp"
#include "runner/run_control.hpp"
#include "runner/runner_fixture.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The connection id is the same for each connection made here, so the tests tell them apart by
// name. The write flag sets write_role, not read_only, which keeps its default unless a test
// changes it.
RunAwsConnection aws(std::string name, std::string region, bool mcp = false, bool write = false) {
  RunAwsConnection c;
  c.name = std::move(name);
  c.connection = "cn_00000000000000a1";
  c.region = std::move(region);
  c.space_name = "Personal";
  c.mcp = mcp;
  c.write_role = write;
  return c;
}

// Holds the three values the writer changes in place: env, servers and notes. The tests look at
// them after write(), and a second write() in the same test starts from what the first one left
// unless the test resets them.
struct Profiles : ::testing::Test {
  test::TempDir tmp;
  RunAwsProfilesInput input;
  // A key, a session token and a profile are there beforehand to see them removed or replaced;
  // PATH has to come through untouched.
  std::map<std::string, std::string> env{{"AWS_ACCESS_KEY_ID", "AKIAOLD"}, {"AWS_PROFILE", "mine"},
                                         {"AWS_SESSION_TOKEN", "t"}, {"PATH", "/usr/bin"}};
  Json servers = Json::object();
  Json notes = Json::array();
  Profiles() {
    // The quote in the run id and the space in the data folder try the quoting of the credential
    // command.
    input.run_id = "run'1";
    input.data_dir = "/data dir";
    input.program = "/opt/ax-host";
    input.temp_dir = tmp.path();
  }
  RunAwsProfiles write(const std::vector<RunAwsConnection>& connections) {
    return write_run_aws_profiles(input, connections, env, servers, notes);
  }
};

TEST_F(Profiles, TwoConnectionsGiveTheirProfilesEnvironmentAndServer) {
  RunAwsConnection prod = aws("prod", "eu-west-1", true, true);
  // The label changes only the note's wording; the profile, its section in the file and the server
  // still go by the name.
  prod.label = "Production";
  RunAwsConnection dev = aws("dev", "us-east-1");
  dev.team = true;
  dev.space_name = "Acme";
  dev.read_only = false;
  RunAwsProfiles made = write({prod, dev});
  ASSERT_TRUE(made.folder);
  EXPECT_EQ(*made.folder, tmp.path() / run_aws_folder_name("run'1"));
  EXPECT_EQ(run_aws_folder_name("run'1").size(), 7u + 16u);
  // lstat and not stat, so a link in place of the folder would show its own mode and not its
  // target's. The mask 07777 brings the setuid, setgid and sticky bits into the comparison too.
  struct stat st {};
  ASSERT_EQ(::lstat(made.folder->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // Each value is put in single quotes. A quote inside one closes the string, adds an escaped
  // quote and opens it again, so run'1 becomes 'run'\''1'; left as it is, it would end the
  // argument early.
  const std::string cmd = "'/opt/ax-host' aws-creds '/data dir' --run 'run'\\''1' --connection ";
  const std::string header =
      "# Pelorcast: this session run's own AWS profiles. Credentials are short-lived and asked for when needed;\n"
      "# nothing here is a key. Deleted when the run ends.\n";
  EXPECT_EQ(header.size(), 157u);
  // The first connection is written twice, as [default] and as [profile prod], so a tool that
  // names no profile gets the same credentials as one that asks for prod. A later connection gets
  // only its own section.
  EXPECT_EQ(test::read_text(*made.folder / "config"),
            header + "\n[default]\ncredential_process = " + cmd + "'prod'\nregion = eu-west-1\n" +
                "\n[profile prod]\ncredential_process = " + cmd + "'prod'\nregion = eu-west-1\n" +
                "\n[profile dev]\ncredential_process = " + cmd + "'dev'\nregion = us-east-1\n");
  // AWS_SHARED_CREDENTIALS_FILE names this empty file, so AWS tools read it in place of the
  // credentials file in the home folder.
  EXPECT_EQ(test::read_text(*made.folder / "credentials"), "");

  const std::string config = (*made.folder / "config").string();
  const std::string credentials = (*made.folder / "credentials").string();
  // Comparing the whole map also proves what is gone: the key and session token from before, which
  // AWS tools could otherwise prefer to the profile. Region and profile are those of the first
  // connection, prod.
  EXPECT_EQ(env, (std::map<std::string, std::string>{{"AWS_CONFIG_FILE", config},
                                                     {"AWS_DEFAULT_REGION", "eu-west-1"},
                                                     {"AWS_PROFILE", "prod"},
                                                     {"AWS_REGION", "eu-west-1"},
                                                     {"AWS_SDK_LOAD_CONFIG", "1"},
                                                     {"AWS_SHARED_CREDENTIALS_FILE", credentials},
                                                     {"PATH", "/usr/bin"}}));
  // dev has mcp off, so there is one server. prod has write_role set, yet its server is still told
  // to do read operations only.
  EXPECT_EQ(servers, Json::parse(R"({"prod-mcp":{"type":"stdio","command":"uvx",
    "args":["awslabs.aws-api-mcp-server@latest"],"env":{"AWS_CONFIG_FILE":")" + config +
                                 R"(","AWS_SHARED_CREDENTIALS_FILE":")" + credentials +
                                 R"(","AWS_PROFILE":"prod","AWS_REGION":"eu-west-1","READ_OPERATIONS_ONLY":"true"}}})"));
  // Notes follow the order of the connections, with a server's note right after its profile's. The
  // text starts with the label if there is one (Production) and else with the name (dev); team
  // chooses between "your connection in Personal" and "Acme's team connection".
  EXPECT_EQ(notes, Json::parse(R"([
    {"name":"AWS · prod","status":null,"origin":"pelorcast","note":"Production (your connection in Personal): AWS profile prod — short-lived credentials when the AWS CLI or an SDK asks, never a key on this machine."},
    {"name":"prod-mcp","status":null,"origin":"pelorcast","note":"AWS's MCP server (awslabs.aws-api-mcp-server, run here with uvx) with profile prod, read operations only."},
    {"name":"AWS · dev","status":null,"origin":"pelorcast","note":"dev (Acme's team connection): AWS profile dev — short-lived credentials when the AWS CLI or an SDK asks, never a key on this machine."}])"));
  EXPECT_EQ(made.connections.size(), 2u);
}

TEST_F(Profiles, ServersThatAreTakenOrExcludedStayOut) {
  // An entry the run already has under the name wins: it must still be the http one after the
  // write.
  servers["prod-mcp"] = Json{{"type", "http"}, {"url", "https://own.example.com"}};
  input.excluded = {"dev-mcp"};
  RunAwsConnection quiet = aws("quiet", "eu-west-1", true);
  quiet.space_name = "";
  // The third name has 31 characters, 35 with -mcp added, and gets no server either. Only quiet
  // adds one to the prod-mcp entry that was there, which makes the 2 below.
  write({aws("prod", "eu-west-1", true), aws("dev", "eu-west-1", true), aws("a23456789012345678901234567890b", "eu-west-1", true), quiet});
  EXPECT_EQ(servers["prod-mcp"]["type"], "http");
  EXPECT_FALSE(servers.contains("dev-mcp"));
  EXPECT_TRUE(servers.contains("quiet-mcp"));
  EXPECT_EQ(servers.size(), 2u);
  EXPECT_EQ(notes.back()["name"], "quiet-mcp");
  // An empty space name reads as "this space" in the note, so the sentence has no gap.
  EXPECT_EQ(notes[notes.size() - 2]["note"],
            "quiet (your connection in this space): AWS profile quiet — short-lived credentials when the AWS CLI or an "
            "SDK asks, never a key on this machine.");
}

TEST_F(Profiles, ANameOrRegionThatCouldBreakTheFileGetsNoProfile) {
  // The first name and the second region hold a line break. Written as they are, the name would
  // close its section header and add a credential_process line, which AWS tools run as a command,
  // and the region would open a section [x].
  RunAwsProfiles made = write({aws("prod]\ncredential_process = /bin/evil", "eu-west-1"), aws("dev", "eu-west-1\n[x]"),
                               aws("ok", "eu-west-1")});
  ASSERT_TRUE(made.folder);
  const std::string config = test::read_text(*made.folder / "config");
  EXPECT_EQ(config.find("evil"), std::string::npos);
  EXPECT_EQ(config.find("[x]"), std::string::npos);
  EXPECT_EQ(config.find("[profile dev]"), std::string::npos);
  EXPECT_NE(config.find("[profile ok]"), std::string::npos);
  // Refused connections are missing from the result as well as from the file. The default profile
  // is the first usable connection, ok, although it was given third.
  ASSERT_EQ(made.connections.size(), 1u);
  EXPECT_EQ(env["AWS_PROFILE"], "ok");
  ASSERT_GE(notes.size(), 2u);
  EXPECT_EQ(notes[0]["status"], "unavailable");
  EXPECT_EQ(notes[1]["status"], "unavailable");

  // Nothing usable: no folder, no change.
  env = {{"PATH", "/usr/bin"}};
  // A new run id gives a folder that does not exist yet; the folder of the first write is still
  // there and would spoil the check below.
  input.run_id = "other";
  RunAwsProfiles none = write({aws("Bad Name", "eu-west-1")});
  EXPECT_FALSE(none.folder);
  EXPECT_FALSE(fs::exists(tmp.path() / run_aws_folder_name("other")));
  EXPECT_EQ(env, (std::map<std::string, std::string>{{"PATH", "/usr/bin"}}));
}

TEST_F(Profiles, AFolderPlantedBeforeTheRunIsNotUsed) {
  // The path follows from the run id, so each case can put something there before the write.
  const fs::path folder = tmp.path() / run_aws_folder_name(input.run_id);
  struct Case {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"a link", [&] { fs::create_directory_symlink(tmp.path(), folder); }},
      {"an open folder", [&] {
         // The umask cuts the mode of a newly created folder, so chmod is needed to get 0777 for
         // certain.
         fs::create_directory(folder);
         ::chmod(folder.c_str(), 0777);
       }},
      {"a file", [&] { test::write_text(folder, "x"); }},
  };
  for (const Case& c : cases) {
    // remove_all takes away a link itself and does not follow it, which matters because the first
    // case's link points at the temp folder. On the first pass there is nothing to remove.
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    c.plant();
    // env and notes start anew for each case. servers does not, so an entry added by one case
    // would still be seen in the next.
    env = {{"AWS_PROFILE", "mine"}};
    notes = Json::array();
    RunAwsProfiles made = write({aws("prod", "eu-west-1", true)});
    EXPECT_FALSE(made.folder) << c.name;
    EXPECT_EQ(env, (std::map<std::string, std::string>{{"AWS_PROFILE", "mine"}})) << c.name;
    EXPECT_TRUE(servers.empty()) << c.name;
    // The whole failure gives one note, not one for each connection. The reason in its parentheses
    // is left out of the comparison below.
    ASSERT_EQ(notes.size(), 1u) << c.name;
    EXPECT_EQ(notes[0]["name"], "AWS");
    EXPECT_EQ(notes[0]["status"], "unavailable");
    EXPECT_TRUE(notes[0]["note"].get<std::string>().starts_with("The run's AWS profiles couldn't be written (")) << c.name;
  }
  // The last case leaves a plain file at the path, and create_directory would fail on it.
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  // A private folder of this user, as a run prepared again leaves it, is used.
  fs::create_directory(folder);
  ::chmod(folder.c_str(), 0700);
  EXPECT_TRUE(write({aws("prod", "eu-west-1")}).folder);
}

// --- credentials --------------------------------------------------------------

SessionRunConfig run_config() {
  SessionRunConfig cfg;
  cfg.key = "0b7a6f1e-0000-4000-8000-000000000003";
  cfg.cwd = "/tmp";
  cfg.agent = {"claude", "default", "default", "default"};
  cfg.editor = {"dev-1", "Laptop", 5};
  return cfg;
}

// A run with one AWS connection, prod, and the test as its screen: a call is started, its ask is
// read from the run's log, and the answer goes back under the ask's id.
struct Credentials : test::QueueRun {
  Credentials() : QueueRun(run_config(), kRunIdle) {
    {
      std::lock_guard lock(run->mcp_mutex);
      // Cached credentials are forgotten by this token, so it has to be set before the first call.
      run->mcp.run_token = "run-token-1";
    }
    Json entries = Json::array({run_aws_connection_json(aws("prod", "eu-west-1", false, true))});
    set_session_aws_entries(*run, entries);
  }
  // Both tests use the same token, and credentials with an hour left would otherwise stay cached
  // and answer the other test's first call without an ask.
  ~Credentials() { forget_run_aws_credentials("run-token-1"); }
  // The log keeps answered asks too, so this count only grows during a test.
  std::vector<Json> asks() {
    std::vector<Json> out;
    for (const auto& e : log.of_kind("ask"))
      if (e.value("op", "") == "aws_credentials") out.push_back(e);
    return out;
  }
  // Asks for the credentials and answers the n-th ask with `result`.
  std::expected<AwsCredentials, std::string> give(std::string name, bool write, std::optional<Json> result,
                                                  std::size_t n) {
    // Without a result nothing is answered, so the call has to end by itself, from the cache or
    // with a refusal; n is not used then.
    auto f = spawn(give_run_aws_credentials(run, std::move(name), write));
    if (result) {
      // The ask appears some time after the call starts. n counts from the start of the fixture,
      // so a test passes the number of asks so far plus one.
      EXPECT_TRUE(test::poll_until([&] { return asks().size() >= n; }));
      Json m{{"t", "answer"}, {"id", asks()[n - 1]["id"]}, {"result", *result}};
      deliver_ask_answer(*run, m);
    }
    EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
    return f.get();
  }
  static Json creds(std::string key, std::int64_t expires_in_ms, bool token = true) {
    Json c{{"accessKeyId", std::move(key)}, {"secretAccessKey", "secret-value"}};
    if (token) c["sessionToken"] = "session-token-value";
    // The expiry is a point in time in milliseconds, not a duration.
    c["expiration"] = now_ms() + expires_in_ms;
    return Json{{"credentials", c}};
  }
};

TEST(RunAwsCredentials, TheReadRoleIsCachedWhileMoreThanFiveMinutesAreLeft) {
  Credentials f;
  auto asks = [&] { return f.asks(); };
  auto give = [&](std::string name, bool write, std::optional<Json> result, std::size_t n) {
    return f.give(std::move(name), write, std::move(result), n);
  };
  auto creds = [](std::string key, std::int64_t in, bool token = true) { return Credentials::creds(std::move(key), in, token); };
  // 6 * 60000 is 360000 ms, one minute over the limit, so the cached reads below have that minute
  // to run in.
  auto first = give("prod", false, creds("AKIAFIRST00000000", 6 * 60000), 1);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(asks()[0]["args"], Json::parse(R"({"server":"prod","connection":"cn_00000000000000a1","write":false})"));
  // No answer is given here, so a result can only come from the cache.
  auto again = give("prod", false, std::nullopt, 0);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->access_key_id, "AKIAFIRST00000000");
  EXPECT_EQ(asks().size(), 1u);

  // The write role is asked for each time and never cached.
  auto write = give("prod", true, creds("AKIAWRITE00000000", 3600000), 2);
  ASSERT_TRUE(write);
  EXPECT_EQ(asks()[1]["args"]["write"], true);
  // The write credentials must not have taken the place of the cached read ones, though they last
  // longer.
  EXPECT_EQ(give("prod", false, std::nullopt, 0)->access_key_id, "AKIAFIRST00000000");

  // Five minutes or less left: asked again; a run that ended keeps nothing.
  forget_run_aws_credentials("run-token-1");
  // At most 300000 ms are left, which is not more than five minutes: the caller still gets these
  // credentials, but the next call has to ask again, as ask 4.
  ASSERT_TRUE(give("prod", false, creds("AKIASHORT00000000", 5 * 60000), 3));
  ASSERT_TRUE(give("prod", false, creds("AKIANEXT000000000", 3600000), 4));
  EXPECT_EQ(give("prod", false, std::nullopt, 0)->access_key_id, "AKIANEXT000000000");
}

TEST(RunAwsCredentials, Refusals) {
  Credentials f;
  auto asks = [&] { return f.asks(); };
  auto give = [&](std::string name, bool write, std::optional<Json> result, std::size_t n) {
    return f.give(std::move(name), write, std::move(result), n);
  };
  auto creds = [](std::string key, std::int64_t in, bool token = true) { return Credentials::creds(std::move(key), in, token); };
  // Names are matched with their case, so Prod is not prod. The refusal comes before any ask,
  // which the final count confirms.
  EXPECT_EQ(give("Prod", false, std::nullopt, 0).error(), "This session run has no AWS connection called Prod.");
  // An answer with both keys but no session token or no expiration is refused as not short-lived.
  // An error text is passed on word for word, and an answer without usable keys gets the general
  // message.
  struct Case {
    Json answer;
    std::string error;
  } cases[] = {
      {creds("AKIANOTOKEN000000", 3600000, false), "Pelorcast only hands short-lived AWS credentials to a session."},
      {Json{{"credentials", {{"accessKeyId", "AKIANOEXPIRY00000"}, {"secretAccessKey", "s"}, {"sessionToken", "t"}}}},
       "Pelorcast only hands short-lived AWS credentials to a session."},
      {Json{{"error", "Production is turned off in this session."}}, "Production is turned off in this session."},
      {Json{{"credentials", {{"accessKeyId", "x"}}}}, "The person's Pelorcast sent no credentials."},
      {Json::array(), "The person's Pelorcast sent no credentials."},
      {Json{{"other", 1}}, "The person's Pelorcast sent no credentials."},
  };
  // Counts the asks. Each case must reach the screen again, so a refusal that was kept would leave
  // the next ask missing.
  std::size_t n = 0;
  for (const Case& c : cases) {
    auto got = give("prod", false, c.answer, ++n);
    ASSERT_FALSE(got) << c.answer.dump();
    EXPECT_EQ(got.error(), c.error);
  }
  // None of them was cached.
  EXPECT_TRUE(give("prod", false, creds("AKIALATER00000000", 3600000), ++n));
  // Six cases and the last good answer make seven asks; the refused name Prod added none.
  EXPECT_EQ(asks().size(), n);
}

}  // namespace
}  // namespace ax
