// The sessions key's text form and id, and sealed sync records.
#include <gtest/gtest.h>

#include "common/digest.hpp"
#include "sync/sync_key.hpp"

namespace ax {
namespace {

Bytes key_of(std::uint8_t fill) { return Bytes(32, fill); }

TEST(SessionsKey, TextFormAndIdFollowTheirDefinitions) {
  Bytes key = key_of(7);
  std::string text = encode_sessions_key(key);
  EXPECT_EQ(text.size(), 43u);
  EXPECT_EQ(decode_sessions_key(text), key);
  // The id: SHA-256 over the label and the key, first four bytes.
  std::string plain = "vq-sessions-key" + std::string(32, '\x07');
  EXPECT_EQ(sessions_key_id(key), sha256_hex(plain).substr(0, 8));
  // Only the unpadded URL-safe alphabet, exactly 32 bytes.
  EXPECT_FALSE(decode_sessions_key(text + "="));
  EXPECT_FALSE(decode_sessions_key(encode_sessions_key(Bytes(31, 1))));
  std::string standard = text;
  standard[0] = '+';
  EXPECT_FALSE(decode_sessions_key(standard));
  EXPECT_FALSE(decode_sessions_key(""));
}

TEST(SealedSyncRecords, OpenOnlyUnderTheirKeyNameAndUser) {
  Bytes key = key_of(1);
  Json record = Json::parse(R"({"type":"session","session":{"id":"s"}})");
  auto body = seal_sync_record(key, "u-1", "s.x.dev-a", record);
  ASSERT_TRUE(body);
  EXPECT_TRUE(body->starts_with("vql1." + sessions_key_id(key) + "."));
  EXPECT_EQ(body->size(), 14 + 12 + dump_compact(record).size() + 16);
  EXPECT_EQ(open_sync_record(key, "u-1", "s.x.dev-a", *body), record);

  // Another name or another user: the tag does not verify.
  EXPECT_FALSE(open_sync_record(key, "u-1", "s.y.dev-a", *body));
  EXPECT_FALSE(open_sync_record(key, "u-2", "s.x.dev-a", *body));
  // Another key: its id differs, so nothing is even tried.
  EXPECT_FALSE(open_sync_record(key_of(2), "u-1", "s.x.dev-a", *body));
  // A body that claims the other key's id is passed over, even though the
  // bytes after it were sealed with the right key.
  std::string relabelled = *body;
  relabelled.replace(5, 8, sessions_key_id(key_of(2)));
  EXPECT_FALSE(open_sync_record(key, "u-1", "s.x.dev-a", relabelled));

  // Too short (27 bytes after the prefix), and an empty plaintext (28).
  const std::string prefix = body->substr(0, 14);
  EXPECT_FALSE(open_sync_record(key, "u-1", "n", prefix + std::string(27, 'x')));
  auto empty = seal_sync_record(key, "u-1", "n", Json("x"));
  ASSERT_TRUE(empty);
  EXPECT_FALSE(open_sync_record(key, "u-1", "n", prefix + std::string(28, '\0')));

  // A key that is not 32 bytes seals nothing.
  auto bad = seal_sync_record(Bytes(16, 1), "u-1", "n", record);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "bad key length");
}

}  // namespace
}  // namespace ax
