/*
 * Checks how JSON records are sealed under a 32-byte key and opened again. A sealed record is a
 * kind prefix, a key generation in decimal and a dot, followed by the encrypted body. Opening
 * reads the prefix, asks a lookup for that generation's key, then decrypts with the associated
 * data the caller gives and parses the result. The tests cover a failure at each of these stages,
 * using a key, a lookup and a record shared through one test class.
 */
#include "sealed/sealed_record.hpp"

#include <gtest/gtest.h>

#include "common/random.hpp"
#include "remote_kit/seal.hpp"

namespace ax {
namespace {

std::string message(const Result<Json>& r) { return r ? "<opened>" : r.error().message; }

class SealedRecord : public ::testing::Test {
 protected:
  Bytes key_ = make_random_bytes(32);
  // Generation 3 is the one with a key; another number gives no value, which leads to the "no key
  // for generation" errors. The lambda reads key_ when it is called, so it must not outlive the
  // test object.
  RecordKeyLookup keys_ = [this](std::int64_t gen) -> std::optional<Bytes> {
    if (gen == 3) return key_;
    return std::nullopt;
  };
  std::string aad_a_ = record_associated_data(kPageVersionLabel, "page-a", 4);
  Json record_ = Json::parse(R"({"v":1,"page":"page-a","title":"Plan","n":4})");

  Bytes seal(std::string_view kind = kPageVersionRecord) {
    auto s = seal_record(kind, key_, 3, aad_a_, record_);
    EXPECT_TRUE(s);
    return *s;
  }
  static Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
};

TEST_F(SealedRecord, SealsFreshAndOpens) {
  // Label, id and number are joined by line breaks, in that order.
  EXPECT_EQ(aad_a_, "vq-page-v1\npage-a\n4");
  const Bytes one = seal(), two = seal();
  EXPECT_EQ(std::string(as_text(one).substr(0, 8)), "vqpg1.3.");
  // The prefix "vqpg1.3." is 8 bytes, and encryption adds 12 + 16 = 28 bytes to the JSON text.
  EXPECT_EQ(one.size(), 8 + 12 + record_.dump().size() + 16);
  EXPECT_NE(one, two);  // a fresh nonce each time
  for (const Bytes& b : {one, two}) {
    auto opened = open_sealed_record(kPageVersionRecord, keys_, aad_a_, b);
    ASSERT_TRUE(opened) << message(opened);
    EXPECT_EQ(*opened, record_);
  }
}

TEST_F(SealedRecord, EveryKindOpensOnlyAsItself) {
  const std::pair<std::string_view, std::string_view> kinds[] = {{kPageHeadRecord, kPageHeadLabel},
                                                                 {kPageVersionRecord, kPageVersionLabel},
                                                                 {kSecretHeadRecord, kSecretHeadLabel},
                                                                 {kSecretVersionRecord, kSecretVersionLabel}};
  for (const auto& [kind, label] : kinds) {
    // Sealing and opening use the same associated data, so the refusal of another kind comes from
    // the kind prefix and not from a failed decryption.
    const std::string aad = record_associated_data(label, "id-1", 3);
    auto sealed = seal_record(kind, key_, 3, aad, record_);
    ASSERT_TRUE(sealed) << kind;
    for (const auto& [other, other_label] : kinds) {
      auto opened = open_sealed_record(other, keys_, aad, *sealed);
      if (other == kind) {
        ASSERT_TRUE(opened) << kind << ": " << message(opened);
        EXPECT_EQ(*opened, record_);
      } else {
        EXPECT_EQ(message(opened), "not a page record") << kind << " as " << other;
      }
    }
  }
}

TEST_F(SealedRecord, ErrorTexts) {
  const Bytes good = seal();
  // Dropping the 8-byte prefix "vqpg1.3." leaves the encrypted body, to which the cases attach
  // other generations.
  const std::string body(as_text(good).substr(8));
  // The generation is read as a signed 64-bit integer: -2 parses and then has no key, +3 is 3 and
  // opens, and 9223372036854775808 is one past the largest value, so it is refused as malformed.
  // The 27-byte body is one short of the 28 bytes that sealing adds even to an empty text.
  struct Case {
    std::string name;
    Bytes sealed;
    std::string aad;
    std::string error;
  } cases[] = {
      {"other kind", seal(kSecretVersionRecord), aad_a_, "not a page record"},
      {"letters for generation", bytes("vqpg1.x." + body), aad_a_, "not a page record"},
      {"empty generation", bytes("vqpg1.." + body), aad_a_, "not a page record"},
      {"no second dot", bytes("vqpg1.7"), aad_a_, "not a page record"},
      {"too short", bytes("vqpg1.3"), aad_a_, "not a page record"},
      {"sign only", bytes("vqpg1.+." + body), aad_a_, "not a page record"},
      {"out of range", bytes("vqpg1.9223372036854775808." + body), aad_a_, "not a page record"},
      {"no key", bytes("vqpg1.7." + body), aad_a_, "no key for generation 7"},
      {"signed generation", bytes("vqpg1.-2." + body), aad_a_, "no key for generation -2"},
      {"plus sign is read", bytes("vqpg1.+3." + body), aad_a_, "<opened>"},
      {"short", bytes("vqpg1.3." + std::string(27, 'x')), aad_a_, "short ciphertext"},
      {"other page", good, record_associated_data(kPageVersionLabel, "page-b", 4),
       "The operation failed for an operation-specific reason"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message(open_sealed_record(kPageVersionRecord, keys_, c.aad, c.sealed)), c.error) << c.name;
  }
}

TEST_F(SealedRecord, KeyLengthAndPlainTextThatIsNotJson) {
  auto bad = seal_record(kPageHeadRecord, Bytes(31, 1), 1, "x", record_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "bad key length");
  // Gives a 16-byte key for whatever generation is asked, which shows that the length is checked
  // on opening as well as on sealing.
  RecordKeyLookup short_key = [](std::int64_t) { return std::optional<Bytes>(Bytes(16, 1)); };
  EXPECT_EQ(message(open_sealed_record(kPageVersionRecord, short_key, aad_a_, seal())), "bad key length");

  // Plain text that is not one JSON value, or one nested past the readers'
  // limit, is refused as such.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  for (std::string_view plain : {std::string_view("{\"a\":"), std::string_view("1 2"), std::string_view(deep)}) {
    // seal_record takes parsed JSON and could not produce these bodies, so the text is encrypted
    // directly and the prefix put on by hand. Both steps use the associated data "h": decryption
    // succeeds, and it is the JSON reader that refuses.
    auto inner = remote_kit::seal_with_key(key_, as_bytes(plain), as_bytes("h"));
    ASSERT_TRUE(inner);
    const Bytes sealed = bytes("vqph1.3." + *inner);
    auto opened = open_sealed_record(kPageHeadRecord, keys_, "h", sealed);
    ASSERT_FALSE(opened) << plain.substr(0, 20);
    EXPECT_EQ(opened.error().code, "bad_json");
    EXPECT_EQ(opened.error().message, "the sealed record is not valid JSON");
  }
}

}  // namespace
}  // namespace ax
