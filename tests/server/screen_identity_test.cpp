#include "server/screen_identity.hpp"

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

namespace fs = std::filesystem;

TEST(ScreenIdentity, MadeOnceKeptAndServedFromTheCache) {
  test::TempDir d;
  auto first = screen_identity(d.path());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id.size(), 17u);
  EXPECT_EQ(first->id[0], 'k');
  EXPECT_EQ(first->pub.size(), 87u);
  EXPECT_EQ(first->platform, "linux");
  EXPECT_EQ(test::file_mode(d / "device.json"), 0600u);
  auto stored = parse_lenient(test::read_text(d / "device.json"));
  ASSERT_TRUE(stored);
  std::vector<std::string> keys;
  for (auto& [k, v] : stored->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "jwk", "pub", "createdAt"}));

  // Served from the cache: the file is not read again.
  fs::remove(d / "device.json");
  EXPECT_EQ(screen_identity(d.path()), first);

  // Another folder takes the slot over; the first folder's file, when read
  // again, gives back the same identity.
  test::TempDir other;
  test::write_text(other / "device.json", stored->dump());
  auto again = screen_identity(other.path());
  EXPECT_NE(again, first);
  EXPECT_EQ(again->id, first->id);
  EXPECT_EQ(again->pub, first->pub);
  EXPECT_EQ(again->key, first->key);
}

TEST(ScreenIdentity, AnUnusableFileIsKeptAsideAndReplaced) {
  auto made = [](const test::TempDir& d) {
    screen_identity(d.path());
    return parse_lenient(test::read_text(d / "device.json"));
  };
  test::TempDir seed, seed2;
  auto theirs = made(seed);
  auto mine = made(seed2);
  ASSERT_TRUE(theirs && mine);
  Json mismatched = *mine;
  mismatched["pub"] = (*theirs)["pub"];  // a public key of another key pair

  for (const std::string& text : {std::string("{not json"), std::string(R"({"id":"","jwk":{},"pub":"x"})"),
                                  mismatched.dump()}) {
    test::TempDir d;
    test::write_text(d / "device.json", text);
    auto id = screen_identity(d.path());
    EXPECT_NE(id->id, (*mine)["id"].get<std::string>());
    int aside = 0;
    for (const auto& e : fs::directory_iterator(d.path())) {
      auto name = e.path().filename().string();
      if (name.starts_with("device.unreadable-")) {
        ++aside;
        EXPECT_EQ(test::read_text(e.path()), text);
      }
    }
    EXPECT_EQ(aside, 1) << text;
    auto now = parse_lenient(test::read_text(d / "device.json"));
    ASSERT_TRUE(now);
    EXPECT_EQ((*now)["id"], id->id);
  }
}

}  // namespace
}  // namespace ax
