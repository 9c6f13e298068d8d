/*
 * Makes real key pairs with ssh-keygen, builds known_hosts lines from them and compares the
 * fingerprints read back with the ones ssh-keygen prints. The reader is called with a cursor that
 * it moves itself, so both tests also check that the cursor ends at the number of lines. Lines
 * without a usable key are mixed in between good ones, and the expected indexes depend on which
 * lines yield a result.
 */
#include "machine_test/known_hosts.hpp"

#include <gtest/gtest.h>

#include "common/text.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

// The key type and base64 text of a public key file.
std::pair<std::string, std::string> public_key(const std::filesystem::path& pub) {
  const std::string text = test::read_text(pub);
  // Both results are copied into strings of their own, so they do not depend on the local text. A
  // file with fewer than two words makes at() throw, which fails the test.
  auto words = split_unicode_white_space(text);
  return {std::string(words.at(0)), std::string(words.at(1))};
}

TEST(HostKeyFingerprints, MatchWhatSshKeygenPrints) {
  test::TempDir dir;
  struct Kind {
    const char* type;
    const char* label;
  };
  const Kind kinds[] = {{"ed25519", "ED25519"}, {"ecdsa", "ECDSA"}, {"rsa", "RSA"}};
  std::vector<std::string> lines = {"# a comment", ""};
  std::vector<std::pair<std::string, std::string>> expected;
  for (const auto& kind : kinds) {
    auto key = dir / (std::string("key_") + kind.type);
    auto made = test::run_program({"ssh-keygen", "-q", "-t", kind.type, "-N", "", "-f", key.string()});
    ASSERT_EQ(made.code, 0) << made.err;
    auto printed = test::run_program({"ssh-keygen", "-l", "-E", "sha256", "-f", key.string() + ".pub"});
    ASSERT_EQ(printed.code, 0) << printed.err;
    // ssh-keygen -l prints the key size first, so the fingerprint is the second word.
    std::string fingerprint(split_unicode_white_space(printed.out).at(1));
    auto [type, text] = public_key(key.string() + ".pub");
    lines.push_back("[box]:2222," + std::string(kind.type) + ".example " + type + " " + text + " a comment");
    lines.push_back(type + " " + text.substr(0, 10) + "!" + text.substr(11));  // outside the alphabet
    lines.push_back("host " + type + " QUFB");  // not standard base64 of a key: still decodes
    expected.emplace_back(kind.label, fingerprint);
  }
  auto [type, text] = public_key(dir / "key_ed25519.pub");
  lines.push_back("@revoked * " + type + " " + text);
  lines.push_back("@cert-authority *.example " + type);  // no key column

  std::vector<HostKeyFingerprint> got;
  std::size_t cursor = 0;
  while (auto fp = next_host_key_fingerprint(lines, cursor)) got.push_back(*fp);
  EXPECT_EQ(cursor, lines.size());
  // Each kind adds three lines, of which the first and the third yield a fingerprint: 3 * 2 = 6,
  // and the @revoked line makes 7. The real keys therefore sit at 0, 2 and 4.
  ASSERT_EQ(got.size(), 7u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i * 2].label, expected[i].first);
    EXPECT_EQ(got[i * 2].fingerprint, expected[i].second);
  }
  // "SHA256:" is 7 characters and a 32-byte hash takes 43 base64 characters without padding: 7 +
  // 43 = 50.
  EXPECT_EQ(got[0].fingerprint.size(), 50u);
  EXPECT_EQ(got[6].fingerprint, expected[0].second);  // the marker line's columns 3 and 4

  auto keys = parse_known_hosts_keys(lines);
  ASSERT_EQ(keys.size(), 7u);
  EXPECT_EQ(keys[6].marker, "@revoked");
  EXPECT_EQ(keys[6].hosts, "*");
  EXPECT_EQ(keys[0].hosts, "[box]:2222,ed25519.example");
  EXPECT_EQ(keys[0].key_type, "ssh-ed25519");
}

TEST(HostKeyFingerprints, BadKeysAreSkipped) {
  // An equals sign before the end, a single base64 character (6 bits, less than one byte) and a
  // missing key column.
  const std::vector<std::string> lines = {"host ssh-ed25519 AAAA=A", "host ssh-ed25519 A", "host ssh-ed25519"};
  std::size_t cursor = 0;
  EXPECT_FALSE(next_host_key_fingerprint(lines, cursor).has_value());
  EXPECT_EQ(cursor, lines.size());
}

}  // namespace
}  // namespace ax
