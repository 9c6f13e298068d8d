/*
 * Checks how text printed by ssh becomes a short code and a sentence for the user. The rules are
 * tried in a fixed order, and many samples hold lines that would fit more than one rule, so the
 * table also guards that order. The second test covers the helpers for the same text: dropping
 * noise lines, reading the offered sign-in methods and making the first letter a capital.
 */
#include "machine_test/ssh_failure.hpp"

#include <gtest/gtest.h>

namespace ax {
namespace {

// What ssh printed in each case (OpenSSH 9.2 wording), the code and the
// start of the sentence for the machine "box".
struct Case {
  // The whole text from ssh, with its own line ends; one sample uses carriage returns as well.
  const char* err;
  const char* code;
  // Only the beginning is compared, so the advice after it can change freely. The machine is
  // passed as "box" and appears as "Box" where it opens the sentence.
  const char* message_start;
};

TEST(SshFailure, RulesInTheirOrder) {
  // The order shows where a sample fits twice. The changed, revoked and unknown keys each also
  // print "Host key verification failed.", so the special line has to win over the general one.
  // The open key file ends in "Permission denied (publickey)" but must be reported as an identity
  // problem, because the refused sign-in only follows from it. A denial that lists publickey means
  // a rejected key; one without it means password_only. Text that fits no rule is quoted by its
  // last meaningful line.
  const Case cases[] = {
      {"@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\n"
       "@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @\n"
       "Offending ED25519 key in /home/ann/.ssh/known_hosts:3\nHost key verification failed.\n",
       "hostkey_changed", "Box's host key has CHANGED since you last connected."},
      {"@@@@@@@\n@       WARNING: REVOKED HOST KEY DETECTED!               @\nHost key verification failed.\n",
       "hostkey_revoked", "Box showed a host key that is marked revoked in your known_hosts."},
      {"No ED25519 host key is known for [127.0.0.1]:2222 and you have requested strict checking.\r\n"
       "Host key verification failed.\r\n",
       "hostkey_unknown", "Box's host key isn't in your known_hosts yet."},
      {"ssh: Could not resolve hostname nowhere.invalid: Name or service not known\n", "dns",
       "Can't find box: no such name."},
      {"ssh: connect to host 127.0.0.1 port 1: Connection refused\n", "refused", "Box answered, but nothing listens"},
      {"ssh: connect to host 10.1.2.3 port 22: Connection timed out\n", "timeout", "No answer from box in time"},
      {"ssh: connect to host 10.1.2.3 port 22: No route to host\n", "no_route", "No route to box:"},
      {"Received disconnect from 10.0.0.1 port 22:2: Too many authentication failures\n", "too_many_keys",
       "Too many keys were offered"},
      {"@         WARNING: UNPROTECTED PRIVATE KEY FILE!          @\nPermissions 0644 for '/k' are too open.\n"
       "This private key will be ignored.\nLoad key \"/k\": bad permissions\nann@box: Permission denied (publickey).\n",
       "identity", "The identity file can be read by others"},
      {"Warning: Identity file /nope not accessible: No such file or directory.\n", "identity",
       "ssh can't use the identity file"},
      {"/home/ann/.ssh/config: line 4: Bad configuration option: identityfil\n"
       "/home/ann/.ssh/config: terminating, 1 bad configuration options\n",
       "config", "Your ssh config has a problem: /home/ann/.ssh/config: terminating, 1 bad configuration options"},
      {"ann@box: Permission denied (publickey,password).\n", "key_rejected", "Box didn't accept your key"},
      {"ann@box: Permission denied (password,keyboard-interactive).\n", "password_only",
       "Box only allows password sign-in (password, keyboard-interactive). Passwords are not supported"},
      {"kex_exchange_identification: Connection closed by remote host\nConnection closed by 127.0.0.1 port 2222\n",
       "closed", "Box closed the connection before sign-in"},
      {"debug1: Reading configuration data /etc/ssh/ssh_config\n\nsomething odd happened\n", "other",
       "something odd happened"},
      {"debug1: x\n\n   \nOpenSSH_9.2p1 Debian\n", "other", "ssh failed without saying why."},
      // Rule 9 needs the word "key": without it the later rules decide.
      {"chmod: bad permissions on the folder\n", "other", "chmod: bad permissions on the folder"},
  };
  for (const auto& c : cases) {
    // The exit status isn't passed, so the text alone decides.
    auto f = classify_ssh_failure(c.err, "box");
    EXPECT_EQ(f.code, c.code) << c.err;
    EXPECT_TRUE(f.message.starts_with(c.message_start)) << f.message;
  }
}

TEST(SshFailure, MeaningfulLinesAndMethods) {
  // Three of the lines are noise: the version, a debug line and the notice about an added host.
  // The fourth has spaces around it and inside the brackets.
  const std::string err =
      "OpenSSH_9.2p1\ndebug1: Reading\nWarning: Permanently added '[127.0.0.1]:2' (ED25519) to the list of known hosts.\n"
      "  ann@box: Permission denied ( publickey , password ).  \n\n";
  // The outer spaces are removed and the inner ones stay, as the line may be shown to the user.
  EXPECT_EQ(ssh_error_lines(err), (std::vector<std::string>{"ann@box: Permission denied ( publickey , password )."}));
  EXPECT_EQ(last_ssh_error_line(err), "ann@box: Permission denied ( publickey , password ).");
  auto methods = offered_auth_methods(err);
  ASSERT_TRUE(methods);
  // The methods are trimmed one by one, so " publickey " still counts as publickey in the check
  // below.
  EXPECT_EQ(*methods, (std::vector<std::string>{"publickey", "password"}));
  EXPECT_TRUE(offers_publickey(*methods));
  EXPECT_FALSE(offers_publickey({"password"}));
  // No list in brackets gives no value, which is not the same as an empty list of methods.
  EXPECT_EQ(offered_auth_methods("Connection refused"), std::nullopt);
  // When each line is noise there is no last line, and the caller needs a sentence of its own.
  EXPECT_EQ(last_ssh_error_line("debug1: a\n"), std::nullopt);
  // The first letter may take more than one byte in UTF-8.
  EXPECT_EQ(capitalised("élan"), "Élan");
  // One letter can become two, so the result may hold more letters than the input.
  EXPECT_EQ(capitalised("ßox"), "SSox");
}

}  // namespace
}  // namespace ax
