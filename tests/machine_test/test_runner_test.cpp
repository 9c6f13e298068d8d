// The runner and the registry with stand-ins for ssh and the network
// where a real peer will not do on demand, and real loopback listeners for
// the reach step.
#include "machine_test/test_runner.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "machine_test/known_hosts.hpp"
#include "machine_test/net_steps.hpp"
#include "machine_test/test_registry.hpp"
#include "support/host_process.hpp"
#include "support/io_threads.hpp"
#include "support/port_server.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// Compares whole arguments: "-v" does not match "-vv" or an option that contains it.
bool has(const Args& a, std::string_view word) {
  for (const auto& x : a)
    if (x == word) return true;
  return false;
}
// ssh -G prints the settings it would use and does not connect, so this flag marks the settings
// step's call.
bool is_settings(const Args& a) { return has(a, "-G"); }
// The look at the host key: verbose so that ssh names the key, no public key sign-in, and strict
// so that an unknown key is refused and not stored.
bool is_host_key(const Args& a) { return has(a, "-v") && has(a, "PubkeyAuthentication=no") && has(a, "StrictHostKeyChecking=yes"); }
// With accept-new ssh stores an unknown key in the file named by UserKnownHostsFile. That file is
// how the runner gets the full key line.
bool is_capture(const Args& a) { return has(a, "StrictHostKeyChecking=accept-new"); }
// The value of a "-o Name=value" option, quotes taken off.
std::string option_value(const Args& a, std::string_view name) {
  // The name must be followed directly by "=", so a longer option with the same beginning does not
  // match. The first match is used, as ssh does with repeated options.
  for (const auto& x : a)
    if (x.starts_with(std::string(name) + "=")) {
      std::string v = x.substr(name.size() + 1);
      // The size check keeps a lone quote character from being taken as both ends.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return v;
    }
  return "";
}
// Tells the remote scripts apart. Each one is sent as the last argument, so a marker that the
// script prints also names it.
bool is_probe(const Args& a, std::string_view marker) {
  // The emptiness test comes first, because back() on an empty vector is undefined.
  return !a.empty() && a.back().starts_with("sh -c ") && a.back().find(marker) != std::string::npos;
}

TestSshRun exited(int code, std::string out, std::string err) {
  TestSshRun r;
  r.exit_code = code;
  r.out = std::move(out);
  r.err = std::move(err);
  return r;
}

// ssh as a table: the first rule whose test holds answers; a rule may
// hang until the test is cancelled, or throw.
struct Rule {
  // Looks at the arguments alone; the rules are tried in table order, so a narrow test belongs
  // before a wide one.
  std::function<bool(const Args&)> when;
  TestSshRun run;
  // The call waits for the cancel of the test and then reports itself as cancelled; run is not
  // used.
  bool hang = false;
  // Stands before the effect and the hang, so a throwing rule does neither.
  bool throws = false;
  std::function<void(const Args&)> effect;  // what the call does besides answering
};
struct Script {
  std::vector<Rule> rules;
  // Guards calls, which runs on io threads add to. The rules are read under it as well, but the
  // tests change them only while no run is going on.
  std::mutex mu;
  // The arguments of each call in the order they came, also of calls that no rule answers.
  std::vector<Args> calls;
};

// The parameters are taken by value: the coroutine can outlive the expression that started it, so
// its frame has to own them.
Task<TestSshRun> scripted_ssh(std::shared_ptr<Script> s, Args args, std::shared_ptr<MachineTest> test) {
  const Rule* rule = nullptr;
  {
    // The lock ends with this block. Held across the co_await below, it would block the other
    // calls and could be released on another thread.
    std::lock_guard lock(s->mu);
    s->calls.push_back(args);
    for (const auto& r : s->rules)
      if (r.when(args)) {
        // The pointer stays good after the lock is gone as long as the rules are not changed
        // during a run.
        rule = &r;
        break;
      }
  }
  // 255 is the status ssh uses for its own errors, so a call missing from the table looks like a
  // failed connection and the run goes on.
  if (!rule) co_return exited(255, "", "fake: no rule");
  if (rule->throws) throw std::runtime_error("the stand-in broke");
  if (rule->effect) rule->effect(args);
  if (rule->hang) {
    // Suspends without a time limit. Only a cancel, from a user or from the registry's limit, lets
    // this call end.
    co_await test->wait_for_cancel();
    TestSshRun r;
    r.cancelled = true;
    co_return r;
  }
  co_return rule->run;
}

// The identity file does not exist and identitiesonly rules out an agent, so the settings step
// warns on each computer, whatever the user's own keys are.
const char* kSettings = "hostname box.example\nuser ann\nport 22\nidentityfile /nonexistent/id_ed25519\nidentitiesonly yes\n";
// A known key in ssh's debug lines. The denial at the end is expected, since this call switches
// public key sign-in off; the step goes by the lines and not by the exit status.
const char* kKnown =
    "debug1: Server host key: ssh-ed25519 SHA256:AbCdEfGhIjKlMnOpQrStUvWxYz0123456789+/abcde\n"
    "debug1: Found key in /home/ann/.ssh/known_hosts:3\nann@10.0.0.5: Permission denied (publickey).\n";

// Tests change single entries by index: 0 is settings, 1 the host key, 2 the sign-in script, 3 the
// Claude script and 4 the service script. A new rule in front moves these numbers. The two looks
// at the copy's road have no rule, so they get the 255 answer and count as unanswered.
std::vector<Rule> happy_rules() {
  return {
      {is_settings, exited(0, kSettings, "")},
      {is_host_key, exited(255, "", kKnown)},
      {[](const Args& a) { return is_probe(a, "__VQ_OK__"); },
       exited(0, "Last login: yesterday\n__VQ_OK__\n__VQ_UNAME__Linux aarch64\n__VQ_HOME__/home/ann\n__VQ_HOST__0.8.1\n",
              "debug1: Server accepts key: /home/ann/.ssh/id_ed25519 ED25519 SHA256:AbCd explicit\n")},
      {[](const Args& a) { return is_probe(a, "__VQ_AUTH__"); },
       exited(0,
              "__VQ_PATH__/home/ann/.local/bin/claude\n__VQ_VERSION__2.1.3 (Claude Code)\n__VQ_AUTH__\n"
              "Warning: an old config\n{\n  \"loggedIn\": true,\n  \"email\": \"ann@example.com\",\n"
              "  \"subscriptionType\": \"max\"\n}\nbye\n\n__VQ_END__\n",
              "")},
      {[](const Args& a) { return is_probe(a, "__VQ_SVCEND__"); },
       exited(0, "__VQ_SYS__linux\n__VQ_NOSD__Failed to connect to bus\n__VQ_SVCEND__\n", "")},
  };
}

// Owns what a run needs: a work folder, the table for ssh and an optional network connect. The
// rules have to be set before run is called; the recorded calls can be read after it.
struct Harness {
  test::TempDir dir;
  std::shared_ptr<Script> script = std::make_shared<Script>();
  // Left empty, env uses a connect that reports 3 ms and an OpenSSH greeting at once.
  std::function<Task<std::expected<Connected, NetFailure>>(std::string, std::uint16_t, std::shared_ptr<MachineTest>)> connect;

  MachineTestEnv env() {
    MachineTestEnv e;
    // A copy of the shared pointer goes into the closure, so the table lives as long as an
    // environment that uses it.
    auto s = script;
    e.run_ssh = [s](Args args, std::chrono::milliseconds, std::shared_ptr<MachineTest> test) {
      return scripted_ssh(s, std::move(args), std::move(test));
    };
    // Answers at once with 4 ms and one address; slow.example is the name that fails, with the
    // code and message of a DNS timeout.
    e.look_up = [](std::string host, std::shared_ptr<MachineTest>) -> Task<std::expected<LookedUp, NetFailure>> {
      if (host == "slow.example") co_return std::unexpected(NetFailure{"ETIMEOUT", "DNS timed out"});
      co_return LookedUp{"10.0.0.5", 4};
    };
    e.connect = connect ? connect
                        : [](std::string, std::uint16_t, std::shared_ptr<MachineTest>) -> Task<std::expected<Connected, NetFailure>> {
      co_return Connected{3, "SSH-2.0-OpenSSH_9.2p1 Debian-2"};
    };
    e.work_folder = dir.path();
    e.own_version = "0.8.4";
    return e;
  }

  // Runs one test to its end in this thread.
  std::shared_ptr<MachineTest> run(MachineTestInput input) {
    // The clock stands still at 5000, so no sentence can depend on how long the run really took.
    auto test = std::make_shared<MachineTest>("mt-00000000000000aa", std::move(input), [] { return std::int64_t(5000); });
    auto e = std::make_shared<const MachineTestEnv>(env());
    // Blocks until the runner is done, so a rule with hang would never return here; tests that
    // need one go through the registry.
    test::run_task(run_machine_test(test, e));
    return test;
  }
};

// find_step ends the program on an unknown key, so a mistyped name can't pass unnoticed. The step
// is returned by value.
TestStep step(const std::shared_ptr<MachineTest>& t, std::string_view key) { return t->steps()[MachineTest::find_step(key)]; }

TEST(MachineTestRunner, AMachineThatWorksPassesEveryStep) {
  Harness h;
  h.script->rules = happy_rules();
  auto t = h.run({"ann@box", std::nullopt, std::nullopt, std::nullopt});
  Json j = t->to_json(30000);
  // A warning and not a failure, so the run goes on: ssh may still find a way to sign in.
  EXPECT_EQ(step(t, "settings").text, "ssh connects to ann@box \u2192 ann@box.example:22, but no key was found (no identity "
                                      "file, no ssh-agent). Make one with ssh-keygen, or set the identity file.");
  // 4 ms and 3 ms come from the look-up and the connect above, and "SSH-2.0-" is cut from the
  // greeting.
  EXPECT_EQ(step(t, "reach").text,
            "DNS 4 ms \u2192 10.0.0.5 \u00b7 TCP 3 ms to port 22 \u00b7 OpenSSH_9.2p1 Debian-2.");
  EXPECT_EQ(step(t, "hostkey").text, "Known: ED25519 SHA256:AbCdEfGhIjKlMnOpQrStUvWxYz0123456789+/abcde.");
  EXPECT_EQ(step(t, "hostkey").details, "Found in /home/ann/.ssh/known_hosts:3");
  // The path comes from the "Server accepts key" line on the error output of the sign-in script's
  // call.
  EXPECT_EQ(step(t, "signin").text, "Signed in as ann with /home/ann/.ssh/id_ed25519.");
  EXPECT_EQ(step(t, "machine").text, "Linux aarch64: supported (Linux arm64).");
  // The path is shortened with the home folder from the earlier sign-in script. The sign-in data
  // is read from JSON that has a warning before it and other text after it.
  EXPECT_EQ(step(t, "claude").text,
            "Claude Code 2.1.3 at ~/.local/bin/claude \u00b7 signed in as ann@example.com (max).");
  // 0.8.1 was found and this side is 0.8.4, so an install is announced.
  EXPECT_EQ(step(t, "pelorcast").text, "Pelorcast 0.8.1 is there; 0.8.4 will be installed when you add it.");
  EXPECT_EQ(step(t, "service").text,
            "No systemd --user there (Failed to connect to bus): Pelorcast will run in the background.");
  // The settings step warned and no step failed, so the whole test counts as warned.
  EXPECT_EQ(j["state"], "warned");
  EXPECT_NE(j["finishedAt"], nullptr);
  // Every call starts with the test's base options; the probe's carry the
  // script as one quoted word.
  for (const auto& call : h.script->calls) {
    // The word after -T is "-o" and the one after that is its value, hence the + 2. The assertion
    // before it keeps an end iterator from being moved.
    auto at = std::find(call.begin(), call.end(), "-T");
    ASSERT_NE(at, call.end());
    EXPECT_EQ(*(at + 2), "BatchMode=yes");
  }
}

TEST(MachineTestRunner, ANewKeyIsCapturedPinnedAndOfferedForTheFileSshNames) {
  test::TempDir home;
  // The runner resolves ~ through HOME, so the offered file lies in a temporary folder and the
  // user's own known_hosts stays out of the test.
  test::ScopedEnv home_env("HOME", home.path().string());
  Harness h;
  const std::string line = "[box.example]:22 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBT0g8hx7rVqTnC5uY9v3oUqH0a0J6vQ2lKb0dJfQXyz";
  std::string fingerprint;
  {
    std::size_t cursor = 0;
    std::vector<std::string> lines = {line};
    // The fingerprint is computed from the same line that the capture will write, so ssh's debug
    // output and the captured key agree. The line must decode, as the result is used without a
    // check.
    fingerprint = next_host_key_fingerprint(lines, cursor)->fingerprint;
  }
  h.script->rules = happy_rules();
  // Two files are named, as ssh does by default; the offer below must point to the first.
  h.script->rules[0].run.out = std::string(kSettings) + "userknownhostsfile ~/.ssh/known_hosts ~/.ssh/known_hosts2\n";
  h.script->rules[1].run = exited(255, "", "debug1: Server host key: ssh-ed25519 " + fingerprint +
                                               "\nNo ED25519 host key is known for box.example and you have requested "
                                               "strict checking.\nHost key verification failed.\n");
  // Takes index 1 and moves the host key rule to 2. The effect does what ssh would do with
  // accept-new: it writes the key line into the file that the runner named.
  h.script->rules.insert(h.script->rules.begin() + 1,
                         Rule{is_capture, exited(255, "", "ann@box.example: Permission denied (publickey)."), false, false,
                              [line](const Args& a) { test::write_text(option_value(a, "UserKnownHostsFile"), line + "\n"); }});
  auto t = h.run({"ann@box", std::nullopt, std::nullopt, std::nullopt});
  auto hostkey = step(t, "hostkey");
  EXPECT_EQ(hostkey.state, "warn");
  EXPECT_EQ(hostkey.text,
            "New machine: its host key isn't in ~/.ssh/known_hosts yet. Compare the fingerprint with the machine's own "
            "(ssh-keygen -lf /etc/ssh/ssh_host_ed25519_key.pub there), then trust it.");
  // The fingerprint shown to the user is the one of the captured line, with the key type's label
  // before it.
  EXPECT_EQ(hostkey.facts, (StepFacts{{"Fingerprint", "ED25519 " + fingerprint}}));
  auto offer = t->trust_offer();
  ASSERT_TRUE(offer);
  // The sentence shows the short path with ~, but the offer needs the full one to be written to.
  EXPECT_EQ(offer->known_hosts_file, (home / ".ssh" / "known_hosts").string());
  EXPECT_EQ(offer->lines, std::vector<std::string>{line});
  // The capture's folder is gone; the pinned file holds the line and every
  // probe call reads it.
  auto pinned = t->pinned_known_hosts();
  ASSERT_TRUE(pinned);
  // The pinned file holds exactly the line that the user is asked to trust, so the later calls
  // accept that key and no other.
  EXPECT_EQ(test::read_text(*pinned), line + "\n");
  std::size_t probes = 0;
  for (const auto& call : h.script->calls) {
    if (is_capture(call)) {
      // Only the capture's own parent folder is checked; the pinned file lies elsewhere and has to
      // last for the later calls.
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(option_value(call, "UserKnownHostsFile")).parent_path()));
    }
    // Covers the scripts and the SFTP look, which has -s and no script.
    if (call.back().starts_with("sh -c ") || has(call, "-s")) {
      ++probes;
      EXPECT_EQ(option_value(call, "UserKnownHostsFile"), *pinned);
    }
  }
  // The three scripts and the two looks at the copy's road.
  EXPECT_EQ(probes, 5u);
  // The sign-in goes ahead although the user has not trusted the key yet: the pinned file is
  // enough for it.
  EXPECT_EQ(step(t, "signin").state, "ok");
  // A second key in a row that differs: trusted neither.
  Harness twice;
  // The copied table already has the capture rule in it, so the host key rule is at 2 here and not
  // at 1.
  twice.script->rules = h.script->rules;
  // The first look now names SHA256:other while the capture still writes the old line, so the two
  // keys differ.
  twice.script->rules[2].run.err = "debug1: Server host key: ssh-ed25519 SHA256:other\nHost key verification failed.\n";
  auto u = twice.run({"ann@box", std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(step(u, "hostkey").text,
            "The machine showed two different host keys in a row. Something is wrong: Pelorcast trusts neither.");
  EXPECT_EQ(step(u, "signin").text, "Skipped: no host key.");
  // With no key to rely on there is nothing to offer, and the sign-in is skipped rather than
  // tried.
  EXPECT_FALSE(u->trust_offer());
}

TEST(MachineTestRunner, SettingsStepCases) {
  struct Case {
    const char* name;
    // What ssh -G prints; the pointer into dump_with_key is valid because that string outlives the
    // table.
    const char* dump;
    // The identity file given with the test, as opposed to one named in the ssh settings.
    std::optional<std::string> identity;
    std::optional<std::string> agent;
    const char* verdict;
    const char* text;
  };
  test::TempDir keys;
  // The content is not a real key and the verdict is still ok: the step checks that the file is
  // there, not what is in it.
  test::write_text(keys / "id", "key");
  const std::string key = (keys / "id").string();
  const std::string dump_with_key = "hostname box\nuser ann\nport 2222\nidentityfile " + key + "\n";
  const Case cases[] = {
      {"key found", dump_with_key.c_str(), std::nullopt, std::nullopt, "ok", "ssh connects to ann@box:2222."},
      {"agent counts", "hostname box\nuser ann\nport 22\n", std::nullopt, "/tmp/agent.sock", "ok",
       "ssh connects to ann@box:22."},
      {"agent off with IdentitiesOnly", "hostname box\nuser ann\nport 22\nidentitiesonly yes\n", std::nullopt,
       "/tmp/agent.sock", "warn",
       "ssh connects to ann@box:22, but no key was found (no identity file, no ssh-agent). Make one with ssh-keygen, or "
       "set the identity file."},
      {"given file missing", "hostname box\nuser ann\nport 22\nproxyjump jump@gate\n", "/nope/id", std::nullopt, "warn",
       "ssh connects to ann@box:22 through jump@gate, but the identity file /nope/id isn't on this computer."},
  };
  for (const auto& c : cases) {
    // Set or removed for each case, so an agent running on the developer's computer can't turn a
    // warning into an ok.
    test::ScopedEnv agent("SSH_AUTH_SOCK", c.agent);
    Harness h;
    // The other calls of the run get the 255 answer, which does not matter here: only the settings
    // step is looked at.
    h.script->rules = {{is_settings, exited(0, c.dump, "")}};
    auto t = h.run({"ann@box", std::nullopt, c.identity, std::nullopt});
    EXPECT_EQ(step(t, "settings").state, c.verdict) << c.name;
    EXPECT_EQ(step(t, "settings").text, c.text) << c.name;
  }
  // ssh itself refuses the settings: the sentence, and the rest skipped.
  Harness bad;
  bad.script->rules = {{is_settings, exited(255, "", "/home/ann/.ssh/config: line 2: Bad configuration option: hostnme\n")}};
  auto t = bad.run({"box", std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(step(t, "settings").text,
            "Your ssh config has a problem: /home/ann/.ssh/config: line 2: Bad configuration option: hostnme");
  // The last step shows that the skip reaches the end of the list and not just the next step.
  EXPECT_EQ(step(t, "service").text, "Skipped: fix the ssh settings first.");
  EXPECT_EQ(t->to_json(30000)["state"], "failed");
}

TEST(MachineTestRunner, AProxyJumpSkipsTheReachStepWithoutTime) {
  Harness h;
  // The proxyjump line alone makes the difference: the machine can't be reached directly, so a
  // connect from here would prove nothing.
  h.script->rules = {{is_settings, exited(0, "hostname box\nuser ann\nport 22\nproxyjump jump@gate\n", "")},
                     {is_host_key, exited(255, "", kKnown)},
                     {[](const Args& a) { return is_probe(a, "__VQ_OK__"); },
                      exited(255, "", "ann@box: Permission denied (publickey).\n")}};
  auto t = h.run({"ann@box", std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(step(t, "reach").state, "skip");
  EXPECT_EQ(step(t, "reach").text, "Reached through ProxyJump jump@gate: ssh checks it at sign-in.");
  // The step never started, so it has no duration, not even 0.
  EXPECT_EQ(step(t, "reach").ms, std::nullopt);
  EXPECT_EQ(step(t, "hostkey").state, "ok");
  EXPECT_EQ(step(t, "signin").state, "fail");
  // The sentences of the runner say "The machine" where the classifier was given the name box in
  // its own tests.
  EXPECT_TRUE(step(t, "signin").text.starts_with("The machine didn't accept your key")) << step(t, "signin").text;
  EXPECT_EQ(step(t, "machine").text, "Skipped: needs a sign-in.");
}

TEST(MachineTestRunner, APasswordOnlyServerIsNamedAtSignIn) {
  Harness h;
  // The methods in the expected sentence are those from the host key call. The sign-in script's
  // error lists publickey and would lead to the rejected-key sentence, so this checks that the
  // earlier finding wins.
  h.script->rules = {{is_settings, exited(0, "hostname box\nuser ann\nport 22\n", "")},
                     {is_host_key, exited(255, "", "debug1: x\nann@box: Permission denied (password,keyboard-interactive).\n")},
                     {[](const Args& a) { return is_probe(a, "__VQ_OK__"); },
                      exited(255, "", "ann@box: Permission denied (publickey).\n")}};
  auto t = h.run({"ann@box", std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(step(t, "signin").text,
            "The machine only allows password sign-in (password, keyboard-interactive). Passwords are not supported: set "
            "up a key there (ssh-copy-id), or use ssh-agent.");
}

TEST(MachineTestRunner, ProbeOutputsWithoutAPosixShellOrClaude) {
  Harness h;
  // The sign-in script ends with 1 and prints no marker. A status other than 255 comes from the
  // remote side, so the sign-in itself worked and the next step has to explain the output.
  h.script->rules = {{is_settings, exited(0, "hostname box\nuser ann\nport 22\n", "")},
                     {is_host_key, exited(0, "", kKnown)},
                     {[](const Args& a) { return is_probe(a, "__VQ_OK__"); },
                      exited(1, "'sh' is not recognized as an internal or external command,\r\n", "")}};
  auto t = h.run({"ann@box", std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(step(t, "signin").state, "ok");
  EXPECT_EQ(step(t, "machine").text,
            "This machine has no POSIX shell or uname (Windows?). Pelorcast runs on Linux and macOS (x64, arm64).");
  // The details carry the remote text without its carriage return and line feed.
  EXPECT_EQ(step(t, "machine").details, "'sh' is not recognized as an internal or external command,");
  EXPECT_EQ(step(t, "claude").text, "Skipped: not a machine Pelorcast runs on.");

  Harness none;
  none.script->rules = happy_rules();
  // Without a __VQ_HOST__ line, the 0.7.0 after __VQ_NODEHOST__ is the only version found, which
  // gives the sentence about Node.
  none.script->rules[2].run.out = "__VQ_OK__\n__VQ_UNAME__Darwin arm64\n__VQ_NODEHOST__0.7.0\n";
  none.script->rules[3].run.out = "__VQ_NOCLAUDE__\n";
  // The fourth input makes this a machine that is already known, so the sentence says "when
  // Pelorcast connects" and not "when you add it".
  auto u = none.run({"ann@box", std::nullopt, std::nullopt, "ssh-abc"});
  EXPECT_EQ(step(u, "machine").text, "Darwin arm64: supported (macOS arm64).");
  EXPECT_EQ(step(u, "claude").state, "warn");
  EXPECT_TRUE(step(u, "claude").text.starts_with("Claude Code isn't installed there"));
  EXPECT_EQ(step(u, "pelorcast").text,
            "An older Pelorcast (0.7.0, which ran on Node) is there; 0.8.4 replaces it when Pelorcast connects.");
}

// Where the install is to copy Pelorcast, the step looks at the road the
// copy takes: the SFTP subsystem scp speaks, and whether the folder can be
// written. A machine that has this version is not asked.
TEST(MachineTestRunner, ThePelorcastStepLooksAtTheRoadOfTheCopy) {
  // ssh -s asks for a subsystem, whose name is then the last word.
  auto is_sftp = [](const Args& a) { return !a.empty() && a.back() == "sftp" && has(a, "-s"); };
  auto is_copy = [](const Args& a) { return is_probe(a, "__VQ_WRITE__"); };
  const TestSshRun refused = exited(255, "", "subsystem request failed on channel 0\n");
  const TestSshRun offered = exited(0, "", "");
  const TestSshRun writable = exited(0, "__VQ_WRITE__ok\n", "");
  // In place of "ok" the marker carries the path that can't be written, and a second marker gives
  // the reason. The path appears as ~/.ambrodyn because the home folder is known from the sign-in
  // script.
  const TestSshRun full = exited(0, "__VQ_WRITE__/home/ann/.ambrodyn\n__VQ_WHY__No space left on device\n", "");
  const std::string install = "Pelorcast 0.8.1 is there; 0.8.4 will be installed when you add it.";
  struct Case {
    const char* what;
    // The answers to the two looks. They are independent: no SFTP alone still leaves the way
    // through the ssh connection, while a folder that can't be written fails both ways.
    TestSshRun sftp, copy;
    const char* state;
    std::string text;
    std::optional<std::string> details;
  };
  // The verdict fails only when the write look says no. The details hold ssh's own text just where
  // SFTP was refused and the copy is impossible.
  const Case cases[] = {
      {"SFTP offered", offered, writable, "ok", install, std::nullopt},
      {"no SFTP", refused, writable, "ok",
       install + " Its ssh server has no SFTP subsystem for scp, so the copy goes through the ssh connection.",
       std::nullopt},
      {"no SFTP and nothing can be written", refused, full, "fail",
       "Pelorcast can't be copied there: its ssh server has no SFTP subsystem for scp, and through the ssh connection "
       "~/.ambrodyn can't be written (No space left on device).",
       "subsystem request failed on channel 0"},
      {"SFTP offered, nothing can be written", offered, full, "fail",
       "Pelorcast can't be installed there: ~/.ambrodyn can't be written (No space left on device).", std::nullopt},
      // A look that did not get its answer claims nothing.
      {"neither look answered", exited(255, "", "Connection closed by 10.0.0.5\n"), exited(255, "", ""), "ok", install,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    h.script->rules = happy_rules();
    // Placed in front, so these two answer before the other rules; the numbers of the happy rules
    // move up by two and are not used after this.
    h.script->rules.insert(h.script->rules.begin(), {{is_sftp, c.sftp}, {is_copy, c.copy}});
    auto t = h.run({"ann@box", std::nullopt, std::nullopt, std::nullopt});
    EXPECT_EQ(step(t, "pelorcast").state, c.state);
    EXPECT_EQ(step(t, "pelorcast").text, c.text);
    EXPECT_EQ(step(t, "pelorcast").details, c.details);
    // The later steps run all the same.
    EXPECT_EQ(step(t, "service").text,
              "No systemd --user there (Failed to connect to bus): Pelorcast will run in the background.");
  }
  // This version there: no copy, nothing asked.
  Harness there;
  there.script->rules = happy_rules();
  // The version found equals own_version, 0.8.4, so there is nothing to copy.
  there.script->rules[2].run.out = "__VQ_OK__\n__VQ_UNAME__Linux x86_64\n__VQ_HOME__/home/ann\n__VQ_HOST__0.8.4\n";
  auto t = there.run({"ann@box", std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(step(t, "pelorcast").text, "Pelorcast 0.8.4 is installed there.");
  for (const auto& call : there.script->calls) {
    EXPECT_FALSE(is_sftp(call));
    EXPECT_FALSE(is_copy(call));
  }
}

// A loopback listener that answers each connection with `greeting` (or
// nothing) and keeps it open until the end.
class Listener {
 public:
  // The port is chosen by the system and written into port_. The thread starts in the
  // constructor's body, when the members it uses are already set up.
  explicit Listener(std::string greeting, bool accept = true) {
    fd_ = test::listen_on_loopback(port_);
    if (accept)
      thread_ = std::thread([this, greeting] {
        for (;;) {
          int c = ::accept(fd_, nullptr, nullptr);
          // accept fails once the destructor has shut the socket down, and that ends the loop.
          if (c < 0) return;
          // The result is dropped on purpose: a client that has already gone is no concern of the
          // listener.
          if (!greeting.empty()) (void)!::write(c, greeting.data(), greeting.size());
          // Only the thread touches open_ while it runs, so no lock is needed.
          open_.push_back(c);
        }
      });
  }
  // The shutdown wakes a blocked accept, without which the join would wait for ever. The accepted
  // connections are closed after the join, when the thread can't add another.
  ~Listener() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // With accept set to false no thread was started, and joining it would throw.
    if (thread_.joinable()) thread_.join();
    for (int c : open_) ::close(c);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::vector<int> open_;
};

TEST(MachineTestRunner, ReachOverRealLoopbackConnections) {
  // Holds a port on which nothing listens for as long as the test runs, so the refusal does not
  // depend on luck.
  const test::ReservedPort refusing;
  const std::uint16_t closed = refusing.port();
  Listener silent("");
  // 300 characters without an ssh greeting; the details below keep the first 120.
  Listener noisy(std::string(300, 'x'));
  // Only the beginning "SSH-2.0-" is cut for display, so this older greeting is shown whole.
  Listener old("SSH-1.99-x\r\n");
  Listener modern("SSH-2.0-OpenSSH_9.6\r\n");
  struct Case {
    std::uint16_t port;
    const char* state;
    // The text before it contains a measured time, so just the end can be compared.
    std::string text_end;
    std::optional<std::string> details;
  };
  const Case cases[] = {
      {closed, "fail",
       "127.0.0.1 answered, but nothing listens on port " + std::to_string(closed) +
           ". Is sshd running there, and is the port right?",
       "ECONNREFUSED Connection refused"},
      {silent.port(), "warn", "but port " + std::to_string(silent.port()) + " says nothing (an ssh server greets first).",
       std::nullopt},
      {noisy.port(), "warn", "doesn't answer like an ssh server.", std::string(120, 'x')},
      {old.port(), "ok", " \u00b7 SSH-1.99-x.", std::nullopt},
      {modern.port(), "ok", " \u00b7 OpenSSH_9.6.", std::nullopt},
  };
  for (const auto& c : cases) {
    Harness h;
    const std::string dump = "hostname 127.0.0.1\nuser ann\nport " + std::to_string(c.port) + "\n";
    h.script->rules = {{is_settings, exited(0, dump, "")}, {is_host_key, exited(255, "", "Connection closed by 127.0.0.1")}};
    // Puts the real connect in place of the canned one; ssh and the look-up stay scripted.
    h.connect = [](std::string address, std::uint16_t port, std::shared_ptr<MachineTest> test) {
      return connect_for_test(std::move(address), port, std::move(test));
    };
    const auto start = std::chrono::steady_clock::now();
    auto t = h.run({"ann@127.0.0.1", c.port, std::nullopt, std::nullopt});
    const auto took = std::chrono::steady_clock::now() - start;
    auto reach = step(t, "reach");
    EXPECT_EQ(reach.state, c.state) << c.text_end;
    EXPECT_TRUE(reach.text.ends_with(c.text_end)) << reach.text;
    EXPECT_FALSE(reach.text.starts_with("DNS")) << "an address is not looked up";
    EXPECT_EQ(reach.details, c.details) << reach.text;
    if (c.port == silent.port()) {
      // The bound lies a little under 3 s to leave room for timer rounding, but far above what a
      // step that doesn't wait would take.
      EXPECT_GE(took, 2900ms);  // the greeting's 3 s
      // This failure comes from the host key call's "Connection closed", which shows that the
      // silent port only warned and did not stop the run.
      EXPECT_EQ(step(t, "hostkey").state, "fail");  // and the test goes on
    }
    if (c.port == closed) {
      EXPECT_EQ(step(t, "hostkey").text, "Skipped: Pelorcast can't reach the machine.");
    }
  }
}

TEST(MachineTestRunner, NetworkFailuresInTheirWords) {
  Harness h;
  h.script->rules = {{is_settings, exited(0, "hostname slow.example\nuser ann\nport 22\n", "")}};
  auto t = h.run({"ann@slow.example", std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(step(t, "reach").text, "No answer from DNS for slow.example: check your network or VPN.");
  EXPECT_EQ(step(t, "reach").details, "ETIMEOUT DNS timed out");

  // Needed for the cancel below: the connect has to wait on another thread while this one calls
  // cancel.
  test::IoThreads io;
  auto probe = std::make_shared<MachineTest>("mt-00000000000000ab", MachineTestInput{"x"}, [] { return std::int64_t(1); });
  // connect_for_test takes an address and not a name, because names are resolved in the look-up
  // before it.
  auto bad = io.start(connect_for_test("not-an-ip", 22, probe)).get();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "EINVAL");
  EXPECT_EQ(bad.error().message, "not an address: not-an-ip");
  // A cancel ends a wait at once, without a code.
  Listener silent("");
  auto pending = io.start(connect_for_test("127.0.0.1", silent.port(), probe));
  // Gives the connect time to succeed, so that the cancel meets the wait for the greeting.
  std::this_thread::sleep_for(200ms);
  probe->cancel();
  // 0.2 s and 2 s are less than the 3 s allowed for a greeting, so a wait that simply ran out
  // can't pass for a cancel.
  ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
  auto cancelled = pending.get();
  ASSERT_FALSE(cancelled);
  // An empty code tells a cancel apart from a real network failure, which has a name such as
  // EINVAL.
  EXPECT_EQ(cancelled.error().code, "");
  EXPECT_EQ(cancelled.error().message, "cancelled");
}

// The ssh child sleeps and the run's limit runs far past the test (ten
// minutes each): a run that ends at all was ended by the cancel.
TEST(MachineTestRunner, ACancelEndsTheSshChildAtOnce) {
  test::TempDir dir;
  const auto program = dir / "ssh";
  const auto pid_file = dir / "pid";
  // exec replaces the shell with sleep under the same process number, so the number in the file
  // belongs to the process that has to end.
  test::write_text(program, "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nexec sleep 600\n");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  test::ScopedEnv ssh("PELORCAST_SSH", program.string());
  test::IoThreads io;
  auto t = std::make_shared<MachineTest>("mt-00000000000000ac", MachineTestInput{"x"}, [] { return std::int64_t(1); });
  auto run = io.start(run_ssh_for_test({"-T", "box", "true"}, 600s, t));
  // The shell creates the file before echo writes to it, so its existence alone is not enough: an
  // empty file would make stoi throw.
  ASSERT_TRUE(test::poll_until([&] { return std::filesystem::exists(pid_file) && !test::read_text(pid_file).empty(); }, 30s));
  const pid_t pid = std::stoi(test::read_text(pid_file));
  t->cancel();
  // A generous bound for a slow computer that is still far below the 600 s of both the sleep and
  // the limit.
  ASSERT_EQ(run.wait_for(120s), std::future_status::ready);
  EXPECT_TRUE(run.get().cancelled);
  // The result alone would not show that the child has ended, so its process number is checked
  // too.
  EXPECT_TRUE(test::poll_until([&] { return test::process_gone(pid); }, 10s));

  // A program that is not there: its error's name.
  test::ScopedEnv missing("PELORCAST_SSH", (dir / "nope").string());
  auto t2 = std::make_shared<MachineTest>("mt-00000000000000ad", MachineTestInput{"x"}, [] { return std::int64_t(1); });
  // A program that can't be started gives no exit status; start_failure carries the error's name,
  // which the settings step turns into "ssh isn't installed".
  EXPECT_EQ(io.start(run_ssh_for_test({"box"}, 5s, t2)).get().start_failure, "ENOENT");
}

// The registry with stand-in runs on a clock the test drives.
struct RegistryHarness {
  // Declared first and so destroyed last: the registry and its runs use this executor.
  test::IoThreads io;
  Harness h;
  // Drives the times the registry records and compares, so a quarter of an hour passes by an
  // assignment.
  std::shared_ptr<std::atomic<std::int64_t>> clock = std::make_shared<std::atomic<std::int64_t>>(1'000'000);
  std::unique_ptr<MachineTestRegistry> registry;

  // Without a limit the registry uses its own; a small one is passed to see a test time out.
  explicit RegistryHarness(std::optional<std::int64_t> limit = std::nullopt) {
    MachineTestRegistryDeps deps;
    deps.ex = io.executor();
    deps.work_folder = h.dir.path();
    deps.limit_ms = limit;
    auto c = clock;
    deps.now = [c] { return c->load(); };
    // A plain pointer into this object, so the registry must not outlive h. The environment is
    // built when the registry asks for it, which lets a test fill the rules after this constructor
    // but before start.
    Harness* harness = &h;
    deps.make_env = [harness](const std::filesystem::path&) { return harness->env(); };
    registry = std::make_unique<MachineTestRegistry>(std::move(deps));
  }
  // Ends the registry while the harness, its table and the io threads still exist.
  ~RegistryHarness() { registry.reset(); }

  // Gives the new test's id, or an empty string when the start was refused, with the refusal's
  // message in the test output.
  std::string start(const Json& body = Json{{"target", "ann@box"}}) {
    auto j = registry->start(body, std::nullopt);
    EXPECT_TRUE(j) << (j ? "" : j.error().message);
    return j ? (*j)["id"].get<std::string>() : "";
  }
  // Polls in real time for up to 60 s. If the condition is never met, the last state seen is
  // returned, so the caller's own expectations fail and show it.
  Json wait_for(const std::string& id, std::function<bool(const Json&)> done) {
    Json last;
    test::poll_until(
        [&] {
          auto j = registry->get(id);
          if (!j) return false;
          last = *j;
          return done(last);
        },
        60s);
    return last;
  }
};

// Index 2 is the host key step. Waiting for it makes sure that the run is inside the hanging call
// before the test acts.
bool host_key_running(const Json& j) { return j["steps"][2]["state"] == "running"; }

TEST(MachineTestRegistry, CancelDuringTheHostKeyRun) {
  RegistryHarness r;
  r.h.script->rules = happy_rules();
  // The host key call hangs until the cancel, so the state can't change while the test looks at
  // it.
  r.h.script->rules[1].hang = true;
  auto id = r.start();
  r.wait_for(id, host_key_running);
  auto j = r.registry->cancel(id);
  ASSERT_TRUE(j);
  // cancel returns the record as it is afterwards, already final, without waiting for the run to
  // end.
  EXPECT_EQ((*j)["state"], "cancelled");
  for (std::size_t i = 2; i < 8; ++i) {
    EXPECT_EQ((*j)["steps"][i]["state"], "skip");
    EXPECT_EQ((*j)["steps"][i]["text"], "Cancelled.");
  }
  // The settings verdict was given before the cancel and is kept.
  EXPECT_EQ((*j)["steps"][0]["state"], "warn");
  std::this_thread::sleep_for(300ms);  // nothing the run finds afterwards is written
  // The hanging call returns as soon as it is cancelled and its coroutine goes on; the record has
  // to stay the same after that.
  EXPECT_EQ(*r.registry->get(id), *j);
  EXPECT_EQ(r.registry->get("mt-ffffffffffffffff"), std::nullopt);
}

TEST(MachineTestRegistry, TheWholeTestLimitStopsIt) {
  // The limit runs on real time: the harness clock is never moved in this test and the run is
  // stopped all the same.
  RegistryHarness r(1000);
  r.h.script->rules = happy_rules();
  r.h.script->rules[1].hang = true;
  auto id = r.start();
  Json j = r.wait_for(id, [](const Json& t) { return t["state"] != "running"; });
  EXPECT_EQ(j["state"], "timeout");
  EXPECT_EQ(j["limitSeconds"], 1);
  EXPECT_EQ(j["steps"][2]["text"], "Stopped: the whole test takes at most 1 s.");
}

TEST(MachineTestRegistry, AFaultInTheRunFailsTheRunningStep) {
  RegistryHarness r;
  r.h.script->rules = happy_rules();
  r.h.script->rules[1].throws = true;
  auto id = r.start();
  Json j = r.wait_for(id, [](const Json& t) { return t["state"] != "running"; });
  EXPECT_EQ(j["state"], "failed");
  // The exception's own text is not shown. The step that was running fails with a fixed sentence
  // and those after it are skipped, so the record still finishes.
  EXPECT_EQ(j["steps"][2]["text"], "The test itself failed.");
  EXPECT_EQ(j["steps"][3]["text"], "Skipped.");
  EXPECT_EQ(j["steps"][7]["text"], "Skipped.");
}

TEST(MachineTestRegistry, BoundsAndExpiry) {
  RegistryHarness r;
  // Finished at once: ssh is missing.
  TestSshRun missing;
  missing.start_failure = "ENOENT";
  // The first rule answers each call that names done@box, also the settings call, and so has to
  // stand before the second. The others hang in their first step and stay running, which keeps
  // them from expiring.
  r.h.script->rules = {{[](const Args& a) { return has(a, "done@box"); }, missing}, {is_settings, {}, true}};
  auto done = r.start(Json{{"target", "done@box"}});
  // Waits for finishedAt and not for the state, because the expiry below is counted from that
  // time.
  Json finished = r.wait_for(done, [](const Json& t) { return t["finishedAt"].is_number(); });
  EXPECT_EQ(finished["steps"][0]["text"],
            "ssh isn't installed on this computer: Pelorcast uses the system ssh (OpenSSH).");
  EXPECT_EQ(finished["steps"][1]["text"], "Skipped: needs ssh.");
  const std::int64_t finished_at = finished["finishedAt"].get<std::int64_t>();
  // 14 minutes later it is still there.
  *r.clock = finished_at + 14 * 60'000;
  // This start also sweeps old records. It is the oldest running one from here on, which the last
  // part needs.
  auto first_running = r.start();
  EXPECT_TRUE(r.registry->get(done));
  // 15 minutes and 1 ms after it finished, the next start drops it.
  *r.clock = finished_at + kFinishedTestKeptMs + 1;
  std::vector<std::string> ids = {first_running};
  // The start is what sweeps: moving the clock alone removes nothing.
  ids.push_back(r.start());
  EXPECT_FALSE(r.registry->get(done));
  // 30 held: one more removes the one that started first, run stopped.
  auto oldest = r.registry->find(first_running);
  // The clock moves 1 ms before each start, so no two have the same start time and it is clear
  // which is the oldest.
  while (ids.size() < kMaxMachineTests) {
    *r.clock += 1;
    ids.push_back(r.start());
  }
  // At exactly kMaxMachineTests held records none has been dropped yet; the next start is the
  // first to need room.
  for (const auto& id : ids) EXPECT_TRUE(r.registry->get(id)) << id;
  *r.clock += 1;
  auto newest = r.start();
  EXPECT_FALSE(r.registry->get(first_running));
  EXPECT_TRUE(r.registry->get(newest));
  // The pointer taken earlier keeps the removed record alive, which is the only way to see that
  // its run was told to stop.
  EXPECT_TRUE(oldest->cancel_requested());
}

TEST(MachineTestRegistry, StartRefusesBadTargetsAndPorts) {
  RegistryHarness r;
  // The settings call hangs, so an accepted test is sure to be still running when its state is
  // checked.
  r.h.script->rules = {{is_settings, {}, true}};
  struct Case {
    Json body;
    // Empty means that the start is accepted.
    std::optional<std::string> refusal;
  };
  const std::string port_sentence = "The port is a number from 1 to 65535.";
  // A target that begins with a dash would reach ssh as an option, so it gets the same refusal as
  // a missing one. The port has to be a whole number: 0, 65536 and 22.5 are refused, while the
  // text "22" is accepted. A null port and a blank identity file count as not given, and spaces
  // around the target are removed.
  const Case cases[] = {
      {Json::object(), "Use user@host or a Host from ~/.ssh/config."},
      {Json{{"target", "-oProxyCommand=x"}}, "Use user@host or a Host from ~/.ssh/config."},
      {Json{{"target", "box"}, {"port", 0}}, port_sentence},
      {Json{{"target", "box"}, {"port", 65536}}, port_sentence},
      {Json{{"target", "box"}, {"port", 22.5}}, port_sentence},
      {Json{{"target", "box"}, {"port", "22"}}, std::nullopt},
      {Json{{"target", " box "}, {"port", nullptr}, {"identityFile", "  "}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto j = r.registry->start(c.body, std::nullopt);
    if (c.refusal) {
      ASSERT_FALSE(j) << c.body.dump();
      EXPECT_EQ(j.error().message, *c.refusal);
    } else {
      ASSERT_TRUE(j) << c.body.dump();
      EXPECT_EQ((*j)["target"], "box");
      // Holds for both accepted bodies: one has no identity file and the other has two spaces, and
      // both come out as null.
      EXPECT_EQ((*j)["identityFile"], nullptr);
      EXPECT_EQ((*j)["state"], "running");
    }
  }
}

TEST(MachineTestLimit, ReadsTheEnvironment) {
  // Zero, negative numbers, text and a number too large for 64 bits fall back to 30000 ms. A plus
  // sign is accepted, and there is no rounding: 1500 stays 1500.
  const std::pair<std::optional<std::string>, std::int64_t> cases[] = {
      {std::nullopt, 30000}, {"0", 30000}, {"-5", 30000}, {"abc", 30000}, {"99999999999999999999999", 30000},
      {"+45000", 45000},     {"1500", 1500}};
  for (const auto& [value, ms] : cases) {
    // An empty value removes the variable, so a limit set in the developer's shell can't leak into
    // the first case.
    test::ScopedEnv env("PELORCAST_MACHINE_TEST_MS", value);
    EXPECT_EQ(machine_test_limit_ms(), ms) << value.value_or("unset");
  }
}

TEST(KnownHostsTrust, AppendsAfterALineFeedAndCreatesPrivately) {
  test::TempDir dir;
  // Neither folder exists yet, so the append has to create the whole path.
  auto file = dir / "a" / "b" / "known_hosts";
  ASSERT_TRUE(append_known_hosts_lines(file, {"box ssh-ed25519 AAAA", "box ssh-rsa BBBB"}));
  EXPECT_EQ(test::read_text(file), "box ssh-ed25519 AAAA\nbox ssh-rsa BBBB\n");
  // The new file can be read and written by its owner only, and the new folder entered by its
  // owner only; ssh expects such modes around its files.
  EXPECT_EQ(test::file_mode(file), 0600u);
  EXPECT_EQ(test::file_mode(dir / "a"), 0700u);
  auto other = dir / "known_hosts";
  // The old content has no line feed at its end. Without one added first, the new entry would join
  // the old key as "CCCCbox" and both lines would be lost.
  test::write_text(other, "old ssh-ed25519 CCCC");
  ASSERT_TRUE(append_known_hosts_lines(other, {"box ssh-ed25519 AAAA"}));
  EXPECT_EQ(test::read_text(other), "old ssh-ed25519 CCCC\nbox ssh-ed25519 AAAA\n");
}

}  // namespace
}  // namespace ax
