/*
 * Checks the reader that turns the output of ssh -G into settings, first on written-out texts with
 * defaults, odd values and repeated keys, then on what the installed ssh prints. The reader leaves
 * paths as they were printed; expand_tilde_all is a separate step that resolves them through HOME.
 */
#include "machines/ssh_settings.hpp"

#include <gtest/gtest.h>

#include "support/loopback_sshd.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

TEST(SshSettingsReader, RecordedOutputs) {
  // An empty dump still gives a usable port, 22, while the other fields stay empty or unset.
  auto empty = read_ssh_config_dump("");
  EXPECT_EQ(empty.hostname, "");
  EXPECT_EQ(empty.user, "");
  EXPECT_EQ(empty.port, 22);
  EXPECT_TRUE(empty.identity_files.empty());
  EXPECT_FALSE(empty.identities_only);
  EXPECT_FALSE(empty.proxy_jump || empty.proxy_command || empty.host_key_alias);
  EXPECT_TRUE(empty.user_known_hosts_files.empty());

  struct PortCase {
    const char* line;
    int want;
  };
  // Zero, a number above 65535, trailing letters, a plus sign and a missing value all fall back to
  // 22. The key is matched without regard to case and blanks around the value are dropped, so
  // "Port  2200  " gives 2200.
  for (auto c : std::vector<PortCase>{{"port 0", 22}, {"port 70000", 22}, {"port 2222", 2222}, {"port +2222", 2222},
                                      {"port 22x", 22}, {"port", 22}, {"Port  2200  ", 2200}}) {
    EXPECT_EQ(read_ssh_config_dump(c.line).port, c.want) << c.line;
  }

  // Repeated identityfile lines add up in their order. One userknownhostsfile line is split at its
  // blanks, while proxycommand keeps them. "none" in any case means unset, and neither CRLF line
  // ends nor a key without a value disturb the lines around them.
  auto s = read_ssh_config_dump(
      "user ann\r\n"
      "hostname build.example.org\r\n"
      "\r\n"
      "identityfile ~/.ssh/id_ed25519\n"
      "identityfile /keys/two\n"
      "IdentityFile ~/.ssh/three\n"
      "identitiesonly YES\n"
      "proxyjump NoNe\n"
      "proxycommand ssh -W %h:%p Jump\n"
      "userknownhostsfile ~/.ssh/known_hosts /tmp/other_hosts\n"
      "hostkeyalias none\n"
      "novalueline\n");
  EXPECT_EQ(s.user, "ann");
  EXPECT_EQ(s.hostname, "build.example.org");
  EXPECT_EQ(s.identity_files, (std::vector<std::string>{"~/.ssh/id_ed25519", "/keys/two", "~/.ssh/three"}));
  EXPECT_TRUE(s.identities_only);
  EXPECT_FALSE(s.proxy_jump);
  EXPECT_EQ(s.proxy_command, "ssh -W %h:%p Jump");
  EXPECT_EQ(s.user_known_hosts_files, (std::vector<std::string>{"~/.ssh/known_hosts", "/tmp/other_hosts"}));
  EXPECT_FALSE(s.host_key_alias);
  // A key followed by nothing but a blank gives no alias, not an empty one.
  EXPECT_EQ(read_ssh_config_dump("hostkeyalias ").host_key_alias, std::nullopt);
  EXPECT_EQ(read_ssh_config_dump("hostkeyalias box").host_key_alias, "box");
  EXPECT_EQ(read_ssh_config_dump("proxyjump jump@gate").proxy_jump, "jump@gate");

  test::ScopedEnv home("HOME", "/home/ann");
  EXPECT_EQ(expand_tilde_all(s.identity_files),
            (std::vector<std::string>{"/home/ann/.ssh/id_ed25519", "/keys/two", "/home/ann/.ssh/three"}));
}

TEST(SshSettingsReader, WhatTheRealSshPrints) {
  test::TempDir dir;
  test::write_text(dir / "config",
                   "Host *\n"
                   "  Port 2299\n"
                   "  IdentityFile " + (dir / "id_ed25519").string() + "\n"
                   "  IdentitiesOnly yes\n"
                   "  UserKnownHostsFile " + (dir / "known_hosts").string() + " " + (dir / "more_hosts").string() + "\n"
                   "  ProxyJump none\n");
  // With -G ssh prints the settings it has worked out and exits without connecting, so no server
  // is needed. -F keeps the configuration of the account running the test out of the result.
  auto dumped = test::run_program({"ssh", "-G", "-F", (dir / "config").string(), "ann@127.0.0.1"});
  ASSERT_EQ(dumped.code, 0) << dumped.err;
  auto s = read_ssh_config_dump(dumped.out);
  EXPECT_EQ(s.hostname, "127.0.0.1");
  EXPECT_EQ(s.user, "ann");
  EXPECT_EQ(s.port, 2299);
  EXPECT_EQ(s.identity_files, (std::vector<std::string>{(dir / "id_ed25519").string()}));
  EXPECT_TRUE(s.identities_only);
  // An explicit "ProxyJump none" has to read as no jump host, not as a host named none.
  EXPECT_FALSE(s.proxy_jump);
  EXPECT_FALSE(s.proxy_command);
  EXPECT_EQ(s.user_known_hosts_files,
            (std::vector<std::string>{(dir / "known_hosts").string(), (dir / "more_hosts").string()}));
  EXPECT_FALSE(s.host_key_alias);
}

TEST(SshSettingsReader, TheLoopbackServersClientConfiguration) {
  test::LoopbackSshd sshd;
  if (!sshd.skip_reason().empty()) GTEST_SKIP() << sshd.skip_reason();
  auto dumped = test::run_program({"ssh", "-G", "-F", sshd.client_config().string(), sshd.target()});
  ASSERT_EQ(dumped.code, 0) << dumped.err;
  auto s = read_ssh_config_dump(dumped.out);
  // The expected values come from the server object, so the test holds for whichever port and
  // account the server uses.
  EXPECT_EQ(s.hostname, "127.0.0.1");
  EXPECT_EQ(s.user, sshd.user());
  EXPECT_EQ(s.port, sshd.port());
  EXPECT_EQ(s.identity_files, (std::vector<std::string>{sshd.client_key().string()}));
  EXPECT_TRUE(s.identities_only);
}

}  // namespace
}  // namespace ax
