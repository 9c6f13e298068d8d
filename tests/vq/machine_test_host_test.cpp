// The machine test on the built host over HTTP, against Debian's sshd on
// loopback: a machine whose key is known, a new one trusted from the
// test, a changed and a revoked key, and the routes' refusals.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "common/text.hpp"
#include "store/machine_rows.hpp"
#include "support/loopback_sshd.hpp"
#include "support/test_models.hpp"
#include "vq/loopback_machine.hpp"
#include "vq/vq_host_fixture.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Bench {
  explicit Bench(test::LoopbackSshd::Sftp sftp = test::LoopbackSshd::Sftp::offered)
      : sshd({}, test::LoopbackSshd::Claude::give, sftp) {}
  test::LoopbackSshd sshd;
  test::VqHost h;
  fs::path known = h.dir / ".ssh" / "known_hosts";
  std::string host_line;  // the server's ed25519 key as known_hosts has it

  // `signed_in`: the machine's Claude Code is signed in.
  bool ready(bool signed_in = true) {
    if (!sshd.skip_reason().empty()) return false;
    // This host's config: the key in the host's home, known_hosts there.
    fs::create_directories(h.dir / ".ssh");
    fs::copy_file(sshd.client_key(), h.dir / ".ssh" / "id_ed25519");
    fs::permissions(h.dir / ".ssh" / "id_ed25519", fs::perms::owner_read | fs::perms::owner_write);
    // Never the default known_hosts: ssh finds that through the user
    // database, not HOME, so it would be the real one of this computer.
    test::write_text(h.dir / "ssh_config", "Host *\n  IdentitiesOnly yes\n  UserKnownHostsFile " + known.string() +
                                               "\n  GlobalKnownHostsFile /dev/null\n");
    host_line = sshd.known_hosts_line();
    // The machine's Claude Code: the real one, signed in through its home.
    EXPECT_EQ(sshd.claude_problem(), "");
    const fs::path home = sshd.home();
    if (!signed_in) {
      start_host();
      return true;
    }
    test::put_text(home / ".claude" / ".credentials.json",
                   R"({"claudeAiOauth":{"accessToken":"sk-ant-oat01-test","refreshToken":"sk-ant-ort01-test",)"
                   R"("expiresAt":4102444800000,"scopes":["user:inference","user:profile"],"subscriptionType":"max"}})");
    test::put_text(home / ".claude.json", R"({"oauthAccount":{"emailAddress":"ann@example.com"}})");
    test::run_program({"chown", "-R", std::to_string(sshd.uid()), (home / ".claude").string(), (home / ".claude.json").string()});
    start_host();
    return true;
  }

  // The whole-test limit lies far past the test (an hour): what these
  // tests check is each step's word, however long a loaded machine makes
  // the real ssh and claude take.
  void start_host() {
    h.start({{"PELORCAST_SSH_CONFIG", (h.dir / "ssh_config").string()},
             {"SSH_AUTH_SOCK", ""},
             {"PELORCAST_MACHINE_TEST_MS", "3600000"}});
  }

  Json body() const {
    return Json{{"target", sshd.target()}, {"port", sshd.port()}, {"identityFile", "~/.ssh/id_ed25519"}};
  }

  // Starts a test and polls it to its end.
  Json run(const Json& request) {
    auto started = h.call("POST", "/api/vq/machine-tests", dump_compact(request));
    EXPECT_EQ(started.status, 201) << started.body.dump();
    const std::string id = started.body["test"].value("id", "");
    Json last = started.body["test"];
    test::poll_until(
        [&] {
          auto got = h.call("GET", "/api/vq/machine-tests/" + id);
          if (got.status != 200) return false;
          last = got.body["test"];
          return last["state"] != "running";
        },
        120s);
    return last;
  }
};

std::string text_of(const Json& test, const char* key) {
  for (const auto& s : test["steps"])
    if (s["key"] == key) return s.value("text", "");
  return "";
}
Json step_of(const Json& test, const char* key) {
  for (const auto& s : test["steps"])
    if (s["key"] == key) return s;
  return nullptr;
}

TEST(MachineTestOnTheHost, AMachineWhoseKeyIsKnown) {
  Bench b;
  if (!b.ready()) GTEST_SKIP() << b.sshd.skip_reason();
  test::put_text(b.known, b.host_line + "\n");
  Json t = b.run(b.body());
  const std::string port = std::to_string(b.sshd.port());
  EXPECT_EQ(text_of(t, "settings"), "ssh connects to " + b.sshd.user() + "@127.0.0.1:" + port + ".") << t.dump(1);
  EXPECT_TRUE(text_of(t, "reach").starts_with("TCP ")) << text_of(t, "reach");
  EXPECT_NE(text_of(t, "reach").find(" ms to port " + port + " \u00b7 OpenSSH_9.2p1"), std::string::npos)
      << text_of(t, "reach");
  EXPECT_TRUE(text_of(t, "hostkey").starts_with("Known: ED25519 SHA256:")) << text_of(t, "hostkey");
  EXPECT_EQ(step_of(t, "hostkey")["details"], "Found in " + b.known.string() + ":1");
  EXPECT_EQ(text_of(t, "signin"), "Signed in as " + b.sshd.user() + " with ~/.ssh/id_ed25519.");
  EXPECT_EQ(text_of(t, "machine"), "Linux x86_64: supported (Linux x64).");
  const std::string claude = text_of(t, "claude");
  EXPECT_TRUE(claude.starts_with("Claude Code 2.")) << claude;
  EXPECT_TRUE(claude.ends_with(" at ~/.local/bin/claude \u00b7 signed in as ann@example.com (max).")) << claude;
  // What the install will copy: both programs, compressed into the cache
  // for it.
  std::uint64_t packed = 0;
  for (const char* name : {"ax-host-0.8.4-linux-x64-", "ax-host-helper-0.8.4-linux-x64-"}) {
    int found = 0;
    for (const auto& e : fs::directory_iterator(b.h.data / "cache")) {
      if (!e.path().filename().string().starts_with(name)) continue;
      packed += fs::file_size(e.path());
      ++found;
    }
    EXPECT_EQ(found, 1) << name;
  }
  EXPECT_EQ(text_of(t, "pelorcast"),
            "Not there yet: Pelorcast 0.8.4 will be installed when you add it (into ~/.ambrodyn/pelorcast: ax-host "
            "and ax-host-helper, about " + std::to_string((packed + 500'000) / 1'000'000) + " MB compressed).");
  const std::string service = text_of(t, "service");
  EXPECT_TRUE(service.starts_with("No systemd --user there (") && service.ends_with("): Pelorcast will run in the background."))
      << service;
  EXPECT_TRUE(t["state"] == "passed" || t["state"] == "warned") << t.dump(1);
  EXPECT_EQ(t["limitSeconds"], 3600);  // the limit the host was given
  EXPECT_EQ(t["trust"], nullptr);
}

// On a server without the SFTP subsystem that scp speaks, the test says
// the copy goes through the ssh connection; where that cannot write
// either, it fails and says both.
TEST(MachineTestOnTheHost, TheRoadOfTheCopyIsLookedAtOnAServerWithoutSftp) {
  Bench b(test::LoopbackSshd::Sftp::none);
  if (!b.ready()) GTEST_SKIP() << b.sshd.skip_reason();
  if (b.sshd.uid() == 0) GTEST_SKIP() << "the machine's user is root here, who writes anywhere";
  test::put_text(b.known, b.host_line + "\n");
  struct Row {
    const char* what;
    fs::perms home;
    const char* state;
    std::string text;
    Json details;
  };
  const Row rows[] = {
      {"its home can be written", fs::perms::owner_all, "ok",
       " Its ssh server has no SFTP subsystem for scp, so the copy goes through the ssh connection.", nullptr},
      {"its home is read-only", fs::perms::owner_read | fs::perms::owner_exec, "fail",
       "Pelorcast can't be copied there: its ssh server has no SFTP subsystem for scp, and through the ssh connection ~ "
       "can't be written (Permission denied).",
       "subsystem request failed on channel 0"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    fs::permissions(b.sshd.home(), r.home);
    Json t = b.run(b.body());
    fs::permissions(b.sshd.home(), fs::perms::owner_all);
    Json pelorcast = step_of(t, "pelorcast");
    EXPECT_EQ(pelorcast["state"], r.state) << t.dump(1);
    const std::string text = pelorcast.value("text", "");
    if (pelorcast["state"] == "ok") {
      EXPECT_TRUE(text.starts_with("Not there yet: Pelorcast 0.8.4 will be installed when you add it")) << text;
    }
    EXPECT_TRUE(text.ends_with(r.text)) << text;
    EXPECT_EQ(pelorcast["details"], r.details) << pelorcast.dump();
    if (pelorcast["state"] == "fail") {
      EXPECT_EQ(t["state"], "failed") << t.dump(1);
    }
    // Nothing was left there.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(b.sshd.home()))
      if (e.path().filename().string().starts_with(".vq-")) left.push_back(e.path().string());
    EXPECT_EQ(left, std::vector<std::string>{});
  }
}

// Claude Code signed out there is a warning only while the machine's
// sessions run on its own login: not while they run on a model profile
// with its own key, which goes with each session.
TEST(MachineTestOnTheHost, SignedOutThereWarnsOnlyWhenItsSessionsUseThatLogin) {
  Bench b;
  fs::create_directories(b.h.data);
  test::write_test_models(b.h.data, "http://127.0.0.1:9");
  if (!b.ready(false)) GTEST_SKIP() << b.sshd.skip_reason();
  test::put_text(b.known, b.host_line + "\n");
  struct Row {
    const char* what;
    std::function<void()> before;
    const char* step;
    std::string ends;
    const char* test;
  };
  const Row rows[] = {
      {"on a model profile with a key", [] {}, "ok",
       " \u00b7 not signed in, which its sessions don't need: they run on a model profile with its own key.", "passed"},
      // Without that profile the default is the machine's own login.
      {"on its own login",
       [&] { EXPECT_EQ(b.h.call("DELETE", "/api/models/profiles/local").status, 200); },
       "warn",
       " \u00b7 not signed in. Sign in there: run claude on the machine and type /login (or use Settings \u2192 "
       "Models \u2192 Claude accounts once it's added).",
       "warned"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    r.before();
    Json t = b.run(b.body());
    EXPECT_EQ(step_of(t, "claude")["state"], r.step) << t.dump(1);
    const std::string claude = text_of(t, "claude");
    EXPECT_TRUE(claude.starts_with("Claude Code 2.")) << claude;
    EXPECT_TRUE(claude.ends_with(" at ~/.local/bin/claude" + r.ends)) << claude;
    // The service there is looked at without systemd: no other step warns.
    for (const Json& step : t["steps"]) {
      if (step["key"] == "claude") continue;
      EXPECT_EQ(step["state"], "ok") << step.dump();
    }
    EXPECT_EQ(t["state"], r.test) << t.dump(1);
  }
}

TEST(MachineTestOnTheHost, ANewKeyIsShownUsedAndTrustedOnce) {
  Bench b;
  if (!b.ready()) GTEST_SKIP() << b.sshd.skip_reason();
  Json t = b.run(b.body());
  Json hostkey = step_of(t, "hostkey");
  EXPECT_EQ(hostkey["state"], "warn") << t.dump(1);
  EXPECT_TRUE(text_of(t, "hostkey").starts_with("New machine: its host key isn't in ~/.ssh/known_hosts yet."))
      << text_of(t, "hostkey");
  auto printed = test::run_program({"ssh-keygen", "-l", "-E", "sha256", "-f", "-"}, {}, b.host_line + "\n");
  ASSERT_EQ(printed.code, 0) << printed.err;
  const std::string fingerprint(split_unicode_white_space(printed.out).at(1));
  EXPECT_EQ(hostkey["facts"], Json::array({Json::array({"Fingerprint", "ED25519 " + fingerprint})}));
  // The probe signed in against the key it showed.
  EXPECT_EQ(step_of(t, "signin")["state"], "ok") << t.dump(1);
  EXPECT_EQ(step_of(t, "machine")["state"], "ok");
  EXPECT_EQ(t["trust"]["type"], "ssh-ed25519");
  EXPECT_EQ(t["trust"]["fingerprint"], fingerprint);
  EXPECT_EQ(t["trust"]["file"], "~/.ssh/known_hosts");
  EXPECT_FALSE(fs::exists(b.known));

  // A file of the person's without a final line feed.
  test::write_text(b.known, "# mine");
  const std::string id = t["id"];
  auto trusted = b.h.call("POST", "/api/vq/machine-tests/" + id + "/trust");
  ASSERT_EQ(trusted.status, 200) << trusted.body.dump();
  Json after = trusted.body["test"];
  EXPECT_EQ(after["trust"], nullptr);
  EXPECT_EQ(after["trusted"], true);
  EXPECT_EQ(step_of(after, "hostkey")["state"], "ok");
  EXPECT_EQ(text_of(after, "hostkey"), "Trusted: ssh-ed25519 " + fingerprint + " added to ~/.ssh/known_hosts.");
  const std::string written = test::read_text(b.known);
  EXPECT_TRUE(written.starts_with("# mine\n")) << written;
  EXPECT_NE(written.find(b.host_line.substr(b.host_line.find(' ') + 1)), std::string::npos) << written;
  EXPECT_TRUE(written.ends_with("\n"));
  EXPECT_EQ(test::file_mode(b.known), 0644u) << "an existing file keeps its mode";
  auto again = b.h.call("POST", "/api/vq/machine-tests/" + id + "/trust");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(test::read_text(b.known), written);
  // ssh now knows it.
  Json next = b.run(b.body());
  EXPECT_TRUE(text_of(next, "hostkey").starts_with("Known: ED25519 " + fingerprint)) << next.dump(1);
}

TEST(MachineTestOnTheHost, TrustsAtTheSameTimeAppendTheKeyOnce) {
  Bench b;
  if (!b.ready()) GTEST_SKIP() << b.sshd.skip_reason();
  Json t = b.run(b.body());
  ASSERT_EQ(t["trust"]["type"], "ssh-ed25519") << t.dump(1);
  const std::string id = t["id"];
  std::vector<std::thread> screens;
  std::vector<int> statuses(8, 0);
  for (std::size_t i = 0; i < statuses.size(); ++i)
    screens.emplace_back([&, i] { statuses[i] = b.h.call("POST", "/api/vq/machine-tests/" + id + "/trust").status; });
  for (auto& s : screens) s.join();
  EXPECT_EQ(statuses, std::vector<int>(statuses.size(), 200));
  const std::string key = b.host_line.substr(b.host_line.find(' ') + 1);
  const std::string written = test::read_text(b.known);
  std::size_t lines = 0;
  for (std::size_t at = written.find(key); at != std::string::npos; at = written.find(key, at + 1)) ++lines;
  EXPECT_EQ(lines, 1u) << written;
}

TEST(MachineTestOnTheHost, AChangedOrRevokedKeyStopsTheTest) {
  Bench b;
  if (!b.ready()) GTEST_SKIP() << b.sshd.skip_reason();
  test::TempDir keys;
  ASSERT_EQ(test::run_program({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (keys / "other").string()}).code, 0);
  const std::string other_pub = test::read_text(keys / "other.pub");
  auto other = split_unicode_white_space(other_pub);
  const std::string name = "[127.0.0.1]:" + std::to_string(b.sshd.port());
  test::put_text(b.known, name + " " + std::string(other[0]) + " " + std::string(other[1]) + "\n");
  Json changed = b.run(b.body());
  Json hostkey = step_of(changed, "hostkey");
  EXPECT_EQ(hostkey["state"], "fail") << changed.dump(1);
  EXPECT_TRUE(text_of(changed, "hostkey").starts_with("The machine's host key has CHANGED since you last connected."))
      << text_of(changed, "hostkey");
  EXPECT_TRUE(text_of(changed, "hostkey").ends_with(" If you know why it changed, remove the old key, then test again."));
  ASSERT_TRUE(hostkey["facts"].is_array()) << hostkey.dump();
  EXPECT_EQ(hostkey["facts"].back(), Json::array({"Remove the old key", "ssh-keygen -R \"" + name + "\""}));
  EXPECT_EQ(hostkey["details"], "Offending key in " + b.known.string() + ":1");
  EXPECT_EQ(text_of(changed, "signin"), "Skipped: the host key must be sorted out first.");
  EXPECT_EQ(changed["state"], "failed");

  test::put_text(b.known, "@revoked " + b.host_line + "\n");
  Json revoked = b.run(b.body());
  EXPECT_EQ(step_of(revoked, "hostkey")["state"], "fail") << revoked.dump(1);
  EXPECT_EQ(text_of(revoked, "hostkey"),
            "The machine showed a host key that is marked revoked in your known_hosts. Pelorcast won't connect.");
  EXPECT_EQ(text_of(revoked, "service"), "Skipped: the host key must be sorted out first.");
}

TEST(MachineTestOnTheHost, StoredMachinesAndUnknownTests) {
  Bench b;
  if (!b.ready()) GTEST_SKIP() << b.sshd.skip_reason();
  test::put_text(b.known, b.host_line + "\n");
  std::string local_id;
  for (const auto& row : list_machines(*b.h.store()))
    if (row.kind == "local") local_id = row.id;
  ASSERT_TRUE(local_id.starts_with("dev-")) << local_id;
  {
    auto store = b.h.store();
    Machine mine;
    mine.id = "ssh-mine";
    mine.name = "Mine";
    mine.kind = "ssh";
    mine.device_id = local_id.substr(4);
    mine.target = b.sshd.target();
    mine.port = b.sshd.port();
    mine.identity_file = "~/.ssh/id_ed25519";
    mine.created_at = 5;
    put_machine_row(*store, mine, false);
    Machine theirs = mine;
    theirs.id = "ssh-theirs";
    theirs.device_id = "dev-other";
    put_machine_row(*store, theirs, false);
  }
  auto elsewhere = b.h.call("POST", "/api/vq/machine-tests", R"({"machineId":"ssh-theirs"})");
  EXPECT_EQ(elsewhere.status, 409);
  EXPECT_EQ(elsewhere.body, Json::parse(R"({"error":"elsewhere","message":"That machine is tested on the computer that connects to it."})"));
  for (const std::string& id : {local_id, std::string("ssh-none")}) {
    auto none = b.h.call("POST", "/api/vq/machine-tests", dump_compact(Json{{"machineId", id}}));
    EXPECT_EQ(none.status, 404) << id;
    EXPECT_EQ(none.body, Json::parse(R"({"error":"not_found","message":"No such dev machine."})"));
  }
  auto gone = b.h.call("GET", "/api/vq/machine-tests/mt-0123456789abcdef");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, Json::parse(R"({"error":"not_found","message":"That test is gone: run it again."})"));
  EXPECT_EQ(b.h.call("POST", "/api/vq/machine-tests/mt-0123456789abcdef/trust").status, 404);
  auto bad = b.h.call("POST", "/api/vq/machine-tests", R"({"target":"box","port":"0"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["message"], "The port is a number from 1 to 65535.");

  // The host makes a tunnel for every ssh machine it keeps (its page pass
  // reaches them); the stored machine's test asks its host through it.
  auto seen = test::follow_machine(b.h, "ssh-mine", {"connected", "needs_claude"}, 240s);
  ASSERT_FALSE(seen.empty());
  ASSERT_TRUE(seen.back().starts_with("connected")) << seen.back();
  Json t = b.run(Json{{"machineId", "ssh-mine"}});
  EXPECT_EQ(t["machineId"], "ssh-mine");
  EXPECT_EQ(t["target"], b.sshd.target());
  EXPECT_EQ(step_of(t, "hostkey")["state"], "ok") << t.dump(1);
  EXPECT_EQ(text_of(t, "pelorcast"), "Pelorcast 0.8.4 is installed there.");
  EXPECT_EQ(step_of(t, "service")["state"], "ok") << t.dump(1);
  EXPECT_TRUE(text_of(t, "service").ends_with(" answers through the tunnel.")) << text_of(t, "service");
  auto trust = b.h.call("POST", "/api/vq/machine-tests/" + t["id"].get<std::string>() + "/trust");
  EXPECT_EQ(trust.status, 400);
  EXPECT_EQ(trust.body["message"], "There is no new host key to trust in this test.");
}

TEST(MachineTestOnTheHost, CancelledWhileTheHostKeyRuns) {
  Bench b;
  if (!b.ready()) GTEST_SKIP() << b.sshd.skip_reason();
  // A port that takes the connection and never speaks: the host key run waits.
  std::uint16_t port = 0;
  int fd = test::listen_on_loopback(port);
  auto started = b.h.call("POST", "/api/vq/machine-tests", dump_compact(Json{{"target", "ann@127.0.0.1"}, {"port", port}}));
  ASSERT_EQ(started.status, 201);
  const std::string id = started.body["test"]["id"];
  Json last;
  EXPECT_TRUE(test::poll_until(
      [&] {
        last = b.h.call("GET", "/api/vq/machine-tests/" + id).body["test"];
        return step_of(last, "hostkey")["state"] == "running";
      },
      60s))
      << last.dump(1);
  auto cancelled = b.h.call("POST", "/api/vq/machine-tests/" + id + "/cancel");
  ASSERT_EQ(cancelled.status, 200);
  Json t = cancelled.body["test"];
  EXPECT_EQ(t["state"], "cancelled");
  for (const char* key : {"hostkey", "signin", "machine", "claude", "pelorcast", "service"}) {
    EXPECT_EQ(step_of(t, key)["state"], "skip") << key;
    EXPECT_EQ(text_of(t, key), "Cancelled.") << key;
  }
  EXPECT_EQ(step_of(t, "reach")["state"], "warn");
  ::close(fd);
}

// What sshd will not print on demand comes from the fake ssh: a config
// error, a Windows shell, too many keys, and a host key run that never
// ends before the whole-test limit.
TEST(MachineTestOnTheHost, WhatOnlyTheFakeSshPrints) {
  test::VqHost h;
  std::uint16_t port = 0;
  int fd = test::listen_on_loopback(port);
  // The server greets like Windows' OpenSSH, then keeps the connection.
  std::vector<int> taken;
  std::thread greeter([fd, &taken] {
    for (int c; (c = ::accept(fd, nullptr, nullptr)) >= 0;) {
      (void)!::write(c, "SSH-2.0-OpenSSH_for_Windows_8.1\r\n", 33);
      taken.push_back(c);
    }
  });
  const fs::path script = h.dir / "ssh-rules.json";
  auto rules = [&](Json list) { test::write_text(script, dump_compact(Json{{"rules", std::move(list)}})); };
  const std::string dump = "hostname 127.0.0.1\nuser ann\nport " + std::to_string(port) + "\n";
  const Json known = {{"match", "true"},
                      {"stderr", "debug1: Server host key: ssh-ed25519 SHA256:AbCd\nann@127.0.0.1: Permission denied (publickey).\n"},
                      {"code", 255}};
  h.start({{"PELORCAST_SSH", (test::source_dir() / "tests/fakes/ssh/ssh").string()},
           {"FAKE_SSH_SCRIPT", script.string()},
           {"PELORCAST_MACHINE_TEST_MS", "12000"}});
  auto run = [&h](const std::string& target) {
    auto started = h.call("POST", "/api/vq/machine-tests", dump_compact(Json{{"target", target}}));
    EXPECT_EQ(started.status, 201) << started.body.dump();
    const std::string id = started.body["test"].value("id", "");
    Json last;
    test::poll_until(
        [&] {
          last = h.call("GET", "/api/vq/machine-tests/" + id).body["test"];
          return last.is_object() && last["state"] != "running";
        },
        120s);
    return last;
  };

  rules(Json::array({{{"match", "ann@box"},
                      {"stderr", "/home/ann/.ssh/config: line 3: Bad configuration option: identityfil\n"
                                 "/home/ann/.ssh/config: terminating, 1 bad configuration options\n"},
                      {"code", 255}}}));
  Json config = run("ann@box");
  EXPECT_EQ(text_of(config, "settings"),
            "Your ssh config has a problem: /home/ann/.ssh/config: terminating, 1 bad configuration options");
  EXPECT_EQ(text_of(config, "reach"), "Skipped: fix the ssh settings first.");

  rules(Json::array({{{"match", "__VQ_OK__"},
                      {"stdout", "'sh' is not recognized as an internal or external command,\r\noperable program or batch file.\r\n"},
                      {"code", 1}},
                     {{"match", "ann@windows"}, {"stdout", dump}},
                     known}));
  Json windows = run("ann@windows");
  EXPECT_TRUE(text_of(windows, "reach").ends_with(" \u00b7 OpenSSH_for_Windows_8.1.")) << windows.dump(1);
  EXPECT_EQ(text_of(windows, "hostkey"), "Known: ED25519 SHA256:AbCd.");
  EXPECT_EQ(text_of(windows, "signin"), "Signed in as ann.");
  EXPECT_EQ(text_of(windows, "machine"),
            "This machine has no POSIX shell or uname (Windows?). Pelorcast runs on Linux and macOS (x64, arm64).");
  EXPECT_EQ(text_of(windows, "claude"), "Skipped: not a machine Pelorcast runs on.");

  rules(Json::array({{{"match", "__VQ_OK__"},
                      {"stderr", "Received disconnect from 127.0.0.1 port 22:2: Too many authentication failures\n"},
                      {"code", 255}},
                     {{"match", "ann@many"}, {"stdout", dump}},
                     known}));
  Json many = run("ann@many");
  EXPECT_EQ(text_of(many, "signin"),
            "Too many keys were offered before the right one. Set the identity file: Pelorcast then offers only that key.");
  EXPECT_EQ(text_of(many, "service"), "Skipped: needs a sign-in.");

  Json hang = known;
  hang["delay"] = 120000;
  rules(Json::array({{{"match", "ann@slow"}, {"stdout", dump}}, hang}));
  Json slow = run("ann@slow");
  EXPECT_EQ(slow["state"], "timeout") << slow.dump(1);
  EXPECT_EQ(slow["limitSeconds"], 12);
  EXPECT_EQ(text_of(slow, "hostkey"), "Stopped: the whole test takes at most 12 s.");
  EXPECT_EQ(text_of(slow, "service"), "Stopped: the whole test takes at most 12 s.");
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  greeter.join();
  for (int c : taken) ::close(c);
}

}  // namespace
}  // namespace ax
