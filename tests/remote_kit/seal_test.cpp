/*
 * Checks two ways of sealing bytes: to a recipient's public key, as a dotted text envelope, and
 * with a shared 32-byte key, as raw bytes. The tests make their own keys, seal, then open with the
 * right or one wrong input and compare the outcome as text. Context or additional data is not part
 * of what is opened, so both sides must supply the same bytes for opening to succeed.
 */
#include "remote_kit/seal.hpp"

#include <gtest/gtest.h>

namespace ax::remote_kit {
namespace {

// Turns success into "<ok>" and failure into its error text, so that one table can hold rows of
// both kinds.
std::string err(const auto& r) { return r ? std::string("<ok>") : r.error(); }
std::span<const std::uint8_t> b(std::string_view s) { return as_bytes(s); }

// Splits at every dot and keeps empty pieces: "a..b" gives "a", "" and "b". The pieces are views
// into the caller's text, which must outlive them.
std::vector<std::string_view> pieces(std::string_view s) {
  std::vector<std::string_view> out;
  for (std::size_t at; (at = s.find('.')) != std::string_view::npos; s.remove_prefix(at + 1)) out.push_back(s.substr(0, at));
  out.push_back(s);
  return out;
}

TEST(SealedMessages, RoundTripShapes) {
  KeyPair sender = generate_key_pair(), recipient = generate_key_pair();
  for (std::string plain : {std::string(), std::string("hello"), std::string(1000, 'x')}) {
    auto sealed = seal_to_device_key(sender, recipient.pub, b(plain), b("vault"));
    ASSERT_TRUE(sealed) << sealed.error();
    auto p = pieces(*sealed);
    ASSERT_EQ(p.size(), 4u);
    EXPECT_EQ(p[0], "vqs1");
    // 65 bytes of public key in base64url without padding take 87 characters; the 12 bytes of the
    // next piece take 16.
    EXPECT_EQ(p[1].size(), 87u);
    EXPECT_EQ(p[2].size(), 16u);
    // Unpadded base64url length, rounded up, of the plaintext plus 16 bytes that sealing adds.
    // Empty text gives (4 * 16 + 2) / 3 = 22, "hello" gives (4 * 21 + 2) / 3 = 28.
    EXPECT_EQ(p[3].size(), (4 * (plain.size() + 16) + 2) / 3);
    auto opened = open_sealed_message(recipient, sender.pub, *sealed, b("vault"));
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(as_text(*opened), plain);
  }
  auto one = seal_to_device_key(sender, recipient.pub, b("same"), b("c"));
  auto two = seal_to_device_key(sender, recipient.pub, b("same"), b("c"));
  EXPECT_NE(*one, *two);
}

TEST(SealedMessages, OpeningRefusals) {
  KeyPair sender = generate_key_pair(), recipient = generate_key_pair(), other = generate_key_pair();
  std::string sealed = *seal_to_device_key(sender, recipient.pub, b("secret"), b("ctx-a"));
  auto p = pieces(sealed);
  auto join = [](std::vector<std::string_view> v) {
    std::string s;
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? "." : "") + std::string(v[i]);
    return s;
  };
  // Each row departs from a good call in one thing, so its error belongs to that thing. "AAAA"
  // decodes to 3 bytes: as the third piece it has the wrong length, as the last piece it only
  // fails when opened. Pieces after the fourth are ignored, so the last row opens.
  struct Case {
    std::string text;
    std::string context;
    const KeyPair* sender;
    std::string want;
  } cases[] = {
      {sealed, "ctx-b", &sender, kOperationFailed},
      {sealed, "ctx-a", &other, kOperationFailed},
      {join({"vqs2", p[1], p[2], p[3]}), "ctx-a", &sender, "bad envelope"},
      {join({"vqs1", "", p[2], p[3]}), "ctx-a", &sender, "bad envelope"},
      {join({"vqs1", p[1], "", p[3]}), "ctx-a", &sender, "bad envelope"},
      {join({"vqs1", p[1], p[2], ""}), "ctx-a", &sender, "bad envelope"},
      {join({"vqs1", p[1], p[2]}), "ctx-a", &sender, "bad envelope"},
      {join({"vqs1", encode_base64url(Bytes(64, 4)), p[2], p[3]}), "ctx-a", &sender, "bad public key"},
      {join({"vqs1", p[1], "AA=", p[3]}), "ctx-a", &sender, "bad base64url"},
      {join({"vqs1", p[1], "AAAA", p[3]}), "ctx-a", &sender, "bad iv"},
      {join({"vqs1", p[1], p[2], "AAAA"}), "ctx-a", &sender, kOperationFailed},
      {sealed + ".extra", "ctx-a", &sender, "<ok>"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(err(open_sealed_message(recipient, c.sender->pub, c.text, b(c.context))), c.want) << c.text;
  EXPECT_EQ(err(seal_to_device_key(sender, std::span(recipient.pub).first(33), b("x"), b("c"))), "bad public key");
}

// A context OpenSSL's key derivation refuses is a failure of the call, not
// the end of the program; a long context it takes still works.
TEST(SealedMessages, RefusedKeyDerivationIsReported) {
  KeyPair sender = generate_key_pair(), recipient = generate_key_pair();
  const std::string huge(64 * 1024, 'c');
  EXPECT_EQ(err(seal_to_device_key(sender, recipient.pub, b("x"), b(huge))), "key derivation failed");
  std::string sealed = *seal_to_device_key(sender, recipient.pub, b("x"), b("c"));
  // This text was sealed under "c" and could not open under another context anyway; the error
  // shows that the key derivation fails first and is reported as such.
  EXPECT_EQ(err(open_sealed_message(recipient, sender.pub, sealed, b(huge))), "key derivation failed");
  const std::string long_context(1000, 'c');
  auto fine = seal_to_device_key(sender, recipient.pub, b("x"), b(long_context));
  ASSERT_TRUE(fine) << fine.error();
  EXPECT_EQ(err(open_sealed_message(recipient, sender.pub, *fine, b(long_context))), "<ok>");
  EXPECT_EQ(err(hkdf_sha256(b("salt"), b("ikm"), b("info"), 0)), "bad key length");
  EXPECT_EQ(err(hkdf_sha256(b("salt"), b("ikm"), b("info"), 255 * 32 + 1)), "bad key length");
  // HKDF yields at most 255 blocks of one SHA-256 hash, 255 * 32 = 8160 bytes. That length still
  // works, while 8161 and 0 are refused.
  EXPECT_EQ(err(hkdf_sha256(b("salt"), b("ikm"), b("info"), 255 * 32)), "<ok>");
}

TEST(KeySealed, RoundTripAndRefusals) {
  Bytes key(32, 3);
  auto empty = seal_with_key(key, {}, b("ad"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 28u);
  EXPECT_EQ(open_with_key(key, as_bytes(*empty), b("ad"))->size(), 0u);
  auto sealed = *seal_with_key(key, b("plain"), b("ad"));
  EXPECT_EQ(*open_with_key(key, as_bytes(sealed), b("ad")), "plain");
  EXPECT_NE(sealed, *seal_with_key(key, b("plain"), b("ad")));
  // The sealed form is 28 bytes longer than its plaintext, so 27 bytes can't be one. The second
  // row has a short text and a short key and pins the order of the checks: the text's length comes
  // before the key's.
  struct Case {
    Bytes key;
    std::string sealed, aad, want;
  } cases[] = {
      {key, empty->substr(0, 27), "ad", "short ciphertext"},
      {Bytes(16, 3), std::string(27, '\0'), "ad", "short ciphertext"},
      {Bytes(16, 3), *empty, "ad", "bad key length"},
      {key, sealed, "ae", kOperationFailed},
      {Bytes(32, 4), sealed, "ad", kOperationFailed},
  };
  for (const auto& c : cases) EXPECT_EQ(err(open_with_key(c.key, as_bytes(c.sealed), b(c.aad))), c.want);
  EXPECT_EQ(err(seal_with_key(Bytes(16, 3), b("x"), b("ad"))), "bad key length");
  // Longer than the pieces the cipher takes at a time: the same bytes back.
  Bytes large(1 << 20 | 3);
  // A period of 251 shares no factor with power-of-two piece sizes, so pieces swapped or repeated
  // would change the bytes.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i % 251);
  auto big = seal_with_key(key, large, b("ad"));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), large.size() + 28);
  auto back = open_with_key(key, as_bytes(*big), b("ad"));
  ASSERT_TRUE(back);
  EXPECT_TRUE(as_bytes(*back).size() == large.size() && std::ranges::equal(as_bytes(*back), large));
}

}  // namespace
}  // namespace ax::remote_kit
