// The sweep of the listing caches: what goes and what stays.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/stale_entries.hpp"

namespace ax {
namespace {

struct Kept {
  std::int64_t at = 0;
};

TEST(ForgetStaleEntries, DropsOnlyOtherKeysOldEnough) {
  constexpr std::int64_t now = 10'000, forget = 1'000;
  std::map<std::string, Kept> entries{
      {"asked", Kept{0}},             // the key being stored: kept, however old
      {"old", Kept{now - forget}},    // exactly as old as the limit: goes
      {"older", Kept{0}},             // goes
      {"young", Kept{now - forget + 1}},  // stays
      {"later", Kept{now + 5}},       // stamped after `now` (another clock): stays
  };
  forget_stale_entries(entries, std::string("asked"), now, forget, &Kept::at);
  std::vector<std::string> left;
  for (const auto& [key, kept] : entries) left.push_back(key);
  EXPECT_EQ(left, (std::vector<std::string>{"asked", "later", "young"}));
}

}  // namespace
}  // namespace ax
