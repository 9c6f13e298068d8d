/*
 * Checks that a hook answer's reason, quotes and line breaks included, is the same after dumping
 * and parsing.
 */
#include "helper/hook_answer.hpp"

#include <gtest/gtest.h>

namespace ax {
namespace {

TEST(HookAnswer, ReasonSurvivesQuotesAndLineBreaks) {
  const std::string reason = "He said \"no\".\nThen 'left' \\ again.";
  const std::string text = dump_compact(hook_answer("deny", reason));
  auto back = parse_strict(text);
  ASSERT_TRUE(back) << text;
  // A match from position 0 must be a prefix, so this pins the key order too.
  EXPECT_EQ(text.rfind(R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny",)", 0), 0u)
      << text;
  EXPECT_EQ((*back)["hookSpecificOutput"]["permissionDecisionReason"], reason);
  EXPECT_EQ(hook_answer("allow", "ok").size(), 1u);
}

}  // namespace
}  // namespace ax
