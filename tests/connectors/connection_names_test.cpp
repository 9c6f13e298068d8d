/*
 * Runs a table of names through is_valid_connection_name, covering the length limit, the
 * characters allowed and the names held back from users.
 */
#include "connectors/connection_names.hpp"

#include <string>

#include <gtest/gtest.h>

namespace ax {
namespace {

// The longest name that passes has 32 bytes. A reserved word is refused only as the whole name:
// with -2 after it, one passes.
TEST(ConnectionNames, PatternAndReservedNames) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"github", true},
      {"a", true},
      {"my-db-2", true},
      {"a" + std::string(31, 'b'), true},
      {"a" + std::string(32, 'b'), false},
      {"", false},
      {"2fa", false},
      {"-x", false},
      {"GitHub", false},
      {"my_db", false},
      {"a.b", false},
      {"linear\n", false},
      {"caf\xC3\xA9", false},
      {"pcst", false},
      {"pcst_browser", false},
      {"vlch", false},
      {"otrn", false},
      {"pelorcast", false},
      {"claude", false},
      {"claude-2", true},
      {"lumenpost", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_connection_name(c.name), c.ok) << c.name;
}

}  // namespace
}  // namespace ax
