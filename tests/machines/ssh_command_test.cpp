/*
 * Pins down how ssh and scp command lines are built, how ssh's standard error is cut down to the
 * line worth showing, and what running a remote command gives back. The command-line tests compare
 * whole argument lists, so the order of options counts as much as their presence. The run tests go
 * through run(), first against a scripted program chosen by PELORCAST_SSH, then against a loopback
 * sshd. Programs, the client configuration and the home directory come from environment variables,
 * so a test that depends on one sets it before calling the code under test.
 */
#include "machines/ssh_command.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "common/json.hpp"
#include "common/text.hpp"
#include "support/loopback_sshd.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

using test::ScopedEnv;
using Args = std::vector<std::string>;

// The options expected at the head of ssh and scp argument lists alike, ahead of port, key and
// configuration. BatchMode=yes makes ssh fail instead of asking for a password, which nobody could
// answer in a child process.
const Args kFixed = {"-o", "BatchMode=yes",     "-o", "StrictHostKeyChecking=accept-new", "-o", "ConnectTimeout=12",
                     "-o", "ServerAliveInterval=15", "-o", "ServerAliveCountMax=3"};

Args fixed_then(const Args& more) {
  Args out = kFixed;
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

// A nullopt target leaves the field unset, while "" sets it to an empty text; TargetCheck needs
// both.
Machine machine_with(std::optional<std::string> target, std::optional<int> port = std::nullopt,
                     std::optional<std::string> identity = std::nullopt) {
  Machine m;
  m.id = "ssh-test";
  m.kind = "ssh";
  m.target = std::move(target);
  m.port = port;
  m.identity_file = std::move(identity);
  return m;
}

TEST(SshCommandLine, OptionsInTheirOrder) {
  // Tilde expansion follows HOME, so it is pinned: "~/.ssh/k" has to become "/home/ann/.ssh/k"
  // whichever account runs the test.
  ScopedEnv home("HOME", "/home/ann");
  struct Case {
    const char* what;
    std::optional<int> port;
    std::optional<std::string> identity;
    std::optional<std::string> config;
    bool scp;
    Args want;
  };
  // Port 0, an empty identity and an empty config count as not given, so those rows expect kFixed
  // alone. A key brings IdentitiesOnly=yes with it, and -F follows everything else. A tilde is
  // expanded when it stands alone or before a slash; "~bob/k" goes through unchanged.
  const std::vector<Case> cases = {
      {"port and key", 2222, "~/.ssh/k", std::nullopt, false,
       fixed_then({"-p", "2222", "-i", "/home/ann/.ssh/k", "-o", "IdentitiesOnly=yes"})},
      {"scp takes -P", 2222, "~/.ssh/k", std::nullopt, true,
       fixed_then({"-P", "2222", "-i", "/home/ann/.ssh/k", "-o", "IdentitiesOnly=yes"})},
      {"port 0", 0, std::nullopt, std::nullopt, false, kFixed},
      {"no port", std::nullopt, std::nullopt, std::nullopt, false, kFixed},
      {"empty identity", std::nullopt, "", std::nullopt, false, kFixed},
      {"bare tilde", std::nullopt, "~", std::nullopt, false, fixed_then({"-i", "/home/ann", "-o", "IdentitiesOnly=yes"})},
      {"another user's tilde stays", std::nullopt, "~bob/k", std::nullopt, false,
       fixed_then({"-i", "~bob/k", "-o", "IdentitiesOnly=yes"})},
      {"empty config", std::nullopt, std::nullopt, "", false, kFixed},
      {"config last", 22, "/k", "/etc/x config", false,
       fixed_then({"-p", "22", "-i", "/k", "-o", "IdentitiesOnly=yes", "-F", "/etc/x config"})},
  };
  for (const auto& c : cases) {
    // Lives for one turn of the loop, so a row's value does not carry over into the next row.
    ScopedEnv config("PELORCAST_SSH_CONFIG", c.config);
    EXPECT_EQ(ssh_base_args(machine_with("ann@host", c.port, c.identity), c.scp), c.want) << c.what;
  }
}

TEST(SshCommandLine, ProgramsAndWholeCommands) {
  ScopedEnv config("PELORCAST_SSH_CONFIG", "/cfg");
  {
    // An empty variable counts as unset and gives the plain program names. The inner block ends
    // these two overrides before the /opt paths are set.
    ScopedEnv ssh("PELORCAST_SSH", "");
    ScopedEnv scp("PELORCAST_SCP", "");
    EXPECT_EQ(ssh_program(), "ssh");
    EXPECT_EQ(scp_program(), "scp");
  }
  ScopedEnv ssh("PELORCAST_SSH", "/opt/ssh");
  ScopedEnv scp("PELORCAST_SCP", "/opt/scp");
  auto m = machine_with("ann@host", 2200);

  // The remote command stays one argument, quotes and semicolon included, because the remote shell
  // is what parses it. It stands after the target, where ssh takes the rest of its arguments as
  // the command.
  auto call = ssh_child_command(m, {}, "echo 'a b'; ls");
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(call->program, "/opt/ssh");
  EXPECT_EQ(call->args, fixed_then({"-p", "2200", "-F", "/cfg", "ann@host", "echo 'a b'; ls"}));

  // Without a command the target comes last: the extra options must stand before it for ssh to
  // read them as its own.
  auto tunnel = ssh_child_command(m, {"-N", "-L", "1:127.0.0.1:2"}, std::nullopt);
  ASSERT_TRUE(tunnel.has_value());
  EXPECT_EQ(tunnel->args, fixed_then({"-p", "2200", "-F", "/cfg", "-N", "-L", "1:127.0.0.1:2", "ann@host"}));

  // The port flag changes to -P, and the remote path is joined to the target by a colon:
  // "ann@host" and ".x/ax-host.gz.tmp" make one argument.
  auto copy = scp_child_command(m, "/tmp/a.gz", ".x/ax-host.gz.tmp");
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->program, "/opt/scp");
  EXPECT_EQ(copy->args, fixed_then({"-P", "2200", "-F", "/cfg", "-q", "/tmp/a.gz", "ann@host:.x/ax-host.gz.tmp"}));
}

// Brackets, colons and a percent sign pass because a scoped IPv6 address needs them; spaces,
// slashes, quotes, line ends and non-ASCII letters do not. A leading dash is refused since ssh
// would read the target as an option, and -oProxyCommand names a local command to run.
TEST(SshCommandLine, TargetCheck) {
  struct Case {
    std::string target;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"ann@host", true},          {"build-box", true},      {"ann@192.168.1.20", true},
      {"ann@[fe80::1%eth0]", true}, {"", false},             {"-oProxyCommand=touch_x", false},
      {"ann@host name", false},     {"ann@host/x", false},    {"j\xc3\xb6rg@host", false},
      {"ann@host\n", false},        {"a'b", false},
  };
  for (const auto& c : cases) {
    auto checked = check_ssh_target(c.target);
    EXPECT_EQ(checked.has_value(), c.ok) << c.target;
    if (!checked) {
      EXPECT_EQ(checked.error().message, kSshTargetMessage);
      // A row that came by sync with such a target never reaches ssh.
      auto m = machine_with(c.target);
      auto call = ssh_child_command(m, {}, "true");
      ASSERT_FALSE(call.has_value()) << c.target;
      EXPECT_EQ(call.error().message, kSshTargetMessage);
      EXPECT_FALSE(scp_child_command(m, "/a", "b").has_value());
    }
  }
  // A machine with no target at all fails in the same way as one whose target is refused.
  EXPECT_FALSE(ssh_child_command(machine_with(std::nullopt), {}, "true").has_value());
}

TEST(SshStandardError, TheTellingLine) {
  const std::string recorded =
      "debug1: Reading configuration data /etc/ssh/ssh_config\r\n"
      "  debug3: send packet: type 5\r\n"
      "Warning: Permanently added '[127.0.0.1]:2222' (ED25519) to the list of known hosts.\r\n"
      "Pseudo-terminal will not be allocated because stdin is not a terminal.\r\n"
      "ann@127.0.0.1: Permission denied (publickey,password).\r\n"
      "Warning: Permanently added 'x' (ED25519) to the list of known hosts.\r\n"
      "\r\n";
  // Read from the end, the sample has an empty line and a known-hosts warning; both are passed
  // over, and the carriage return is cut from the line that is returned.
  EXPECT_EQ(last_ssh_line(recorded), "ann@127.0.0.1: Permission denied (publickey,password).");
  // This filter drops more: debug lines, even indented ones, and the pseudo-terminal notice go
  // too, which leaves one line of the seven.
  EXPECT_EQ(ssh_lines_without_noise(recorded),
            (std::vector<std::string>{"ann@127.0.0.1: Permission denied (publickey,password)."}));

  // Upper and lower case count: "openssh_9" stays while "OpenSSH_9.2p1" goes. "debugx:" stays
  // because it has no digit where the level belongs.
  EXPECT_EQ(ssh_lines_without_noise("Debug1: kept\ndebugx: kept too\nopenssh_9 kept\nOpenSSH_9.2p1 dropped\n"
                                    "Transferred: dropped\nAuthenticated to x dropped\nBytes per second dropped\n"),
            (std::vector<std::string>{"Debug1: kept", "debugx: kept too", "openssh_9 kept"}));
  EXPECT_TRUE(ssh_lines_without_noise("").empty());
  // The bytes c2 a0 are a no-break space in UTF-8, so a blank line is not only one of ASCII white
  // space.
  EXPECT_TRUE(ssh_lines_without_noise(" \n\t\r\n\xc2\xa0\n").empty());
  EXPECT_EQ(last_ssh_line(""), "");
  // When every line is passed over the result is empty, not the last piece of noise.
  EXPECT_EQ(last_ssh_line("Warning: Permanently added x\n  \n"), "");
  // last_ssh_line keeps debug lines: its rule is its own.
  EXPECT_EQ(last_ssh_line("oops\ndebug1: last\n"), "debug1: last");
}

// The scripted ssh (tests/fakes/ssh) with the given rules.
struct FakeSsh {
  // Declared first and so destroyed last: the variables below point at files inside it.
  test::TempDir dir;
  // Optional because they are set in the constructor body, once the directory exists and the rules
  // are written. They last as long as the object, so it has to be made before the first run().
  std::optional<ScopedEnv> program, script, log;
  explicit FakeSsh(const Json& rules) {
    test::write_text(dir / "script.json", dump_compact(Json{{"rules", rules}}));
    program.emplace("PELORCAST_SSH", (test::source_dir() / "tests/fakes/ssh/ssh").string());
    script.emplace("FAKE_SSH_SCRIPT", (dir / "script.json").string());
    log.emplace("FAKE_SSH_LOG", (dir / "calls.jsonl").string());
  }
  // Reads the log afresh at each call, one JSON value to a line. A piece that parse_lenient gives
  // nothing for is skipped and does not end the reading.
  std::vector<Json> calls() const {
    std::vector<Json> out;
    const std::string text = test::read_text(dir / "calls.jsonl");
    for (auto line : split_keeping_empty(text, '\n')) {
      if (auto j = parse_lenient(line)) out.push_back(*j);
    }
    return out;
  }
};

// Blocks until the task has ended, so the tests read straight down. The default limit of 60 s is
// far above what a quick command needs.
Result<std::string> run(const Machine& m, std::string command, std::optional<std::string> input = std::nullopt,
                        std::uint64_t limit_ms = 60'000) {
  return test::run_task(run_ssh_command(m, std::move(command), std::move(input), limit_ms));
}

TEST(RunSshCommand, FailuresWithoutAWordFromSsh) {
  ScopedEnv config("PELORCAST_SSH_CONFIG", std::nullopt);
  FakeSsh fake(Json::array({
      Json{{"match", "exit-255"}, {"code", 255}},
      Json{{"match", "hang"}, {"delay", 120000}},
      Json{{"match", "said"}, {"stderr", "debug1: x\nssh: connect to host h port 22: Connection refused\n"}, {"code", 255}},
      Json{{"match", "ok"}, {"stdout", "  spaced  \n\n"}},
  }));
  auto m = machine_with("ann@host");

  // With nothing on standard error, the message falls back to the exit code.
  auto r255 = run(m, "exit-255");
  ASSERT_FALSE(r255.has_value());
  EXPECT_EQ(r255.error().message, "ssh exited 255");

  auto said = run(m, "said");
  ASSERT_FALSE(said.has_value());
  EXPECT_EQ(said.error().message, "ssh: connect to host h port 22: Connection refused");

  auto ok = run(m, "ok", "to the remote side");
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  // Output comes back byte for byte, with its leading spaces and both newlines.
  EXPECT_EQ(*ok, "  spaced  \n\n");

  // Killed at its 1.5 s limit: one left to its 120 s would exit 0.
  auto hung = run(m, "hang", std::nullopt, 1500);
  ASSERT_FALSE(hung.has_value());
  // A child ended by a signal has no exit code, hence "null" where the number would stand.
  EXPECT_EQ(hung.error().message, "ssh exited null");

  // Every child is gone; the input reached the remote side whole.
  bool input_seen = false;
  for (const auto& call : fake.calls()) {
    pid_t pid = call["pid"].get<pid_t>();
    // A killed process may take a moment to disappear, so each pid gets up to 30 s, looked at
    // every 20 ms.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!test::process_gone(pid) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(test::process_gone(pid)) << call.dump();
    // Only the "ok" run was given this input, so the flag is gathered over all calls and does not
    // depend on their order in the log.
    input_seen = input_seen || call["stdin"] == "to the remote side";
  }
  EXPECT_TRUE(input_seen);
}

TEST(RunSshCommand, ProgramThatDoesNotStart) {
  ScopedEnv ssh("PELORCAST_SSH", "/nonexistent/ssh");
  auto r = run(machine_with("ann@host"), "true");
  ASSERT_FALSE(r.has_value());
  // The message ends with the system's own text for a missing file, which tells a failed start
  // from an ssh that ran and failed.
  EXPECT_EQ(r.error().message, "ssh could not start: No such file or directory");
}

TEST(RunSshCommand, ThroughARealServer) {
  test::LoopbackSshd sshd;
  if (!sshd.skip_reason().empty()) GTEST_SKIP() << sshd.skip_reason();
  // Takes away an override from the surrounding environment, so the default program name is used
  // with the loopback server's client configuration.
  ScopedEnv ssh("PELORCAST_SSH", std::nullopt);
  ScopedEnv config("PELORCAST_SSH_CONFIG", sshd.client_config().string());
  auto m = machine_with(sshd.target());

  auto hi = run(m, "echo hi");
  ASSERT_TRUE(hi.has_value()) << hi.error().message;
  EXPECT_EQ(*hi, "hi\n");

  // cat ends when its input is closed, so this also shows that the input is closed once written.
  // The text has no final newline and must not gain one.
  auto echoed = run(m, "cat", "line one\nline two");
  ASSERT_TRUE(echoed.has_value()) << echoed.error().message;
  EXPECT_EQ(*echoed, "line one\nline two");

  // Standard error takes precedence over the exit code: "oops" is reported, not "ssh exited 3".
  auto failed = run(m, "echo oops >&2; exit 3");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "oops");

  auto stranger = machine_with("nobody-here@127.0.0.1");
  auto refused = run(stranger, "true");
  ASSERT_FALSE(refused.has_value());
  // ssh adds the authentication methods it tried after these words, and they depend on the server,
  // so only the fixed part is looked for.
  EXPECT_NE(refused.error().message.find("Permission denied"), std::string::npos) << refused.error().message;
}

}  // namespace
}  // namespace ax
