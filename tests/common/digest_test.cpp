/*
 * Checks SHA-256 hex digests of strings and files against known values or against each other.
 */
#include "common/digest.hpp"

#include <string>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace ax {
namespace {

TEST(Sha256, KnownDigestsWholeAndInPiecesAndOfFiles) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 pieces;
  // Where the input is split must not change the digest.
  pieces.update(std::string_view("a"));
  pieces.update(std::string_view("bc"));
  EXPECT_EQ(pieces.hex_digest(), sha256_hex("abc"));

  test::TempDir dir;
  // Longer than one read chunk, so the file is hashed in several reads.
  std::string big(3 * 1048576 + 17, 'x');
  test::write_text(dir / "big", big);
  EXPECT_EQ(sha256_file(dir / "big").value(), sha256_hex(big));
  // A file that cannot be read gives an error result with a code; the assertion stops the test
  // before error() is read on a success.
  auto missing = sha256_file(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "read_failed");
}

}  // namespace
}  // namespace ax
