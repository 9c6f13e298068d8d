/*
 * Checks without starting a program how claude's listing turns into JSON: one entry is mapped, the
 * output is searched for the answer to one request id, and a failed run becomes one sentence. The
 * last test then keeps lists and problems under a key. Times are passed in as plain numbers, so
 * the limits are tested to the millisecond without waiting. Expected lists are compared as compact
 * text, so the order of members counts too.
 */
#include "commands/slash_commands.hpp"

#include <gtest/gtest.h>

#include "common/text.hpp"

namespace ax {
namespace {

TEST(MapCommandEntry, KeepsNamedEntriesInTheScreensShape) {
  struct Case {
    const char* element;
    const char* item;  // nullptr: left out
  };
  // A member of the wrong type becomes its empty value and doesn't cost the entry: description 5
  // gives "", aliases "a" gives [], and only a JSON true makes builtin true. Inside an alias array
  // just the 3 is dropped. Without a non-empty string as name the entry goes.
  const Case cases[] = {
      {R"({"name":"review","description":"Review a change","argumentHint":"[file]","aliases":["r",3,"rv"],)"
       R"("builtin":true,"extra":1})",
       R"({"name":"review","description":"Review a change","argumentHint":"[file]","aliases":["r","rv"],)"
       R"("builtin":true})"},
      {R"({"name":"mine","builtin":"true"})",
       R"({"name":"mine","description":"","argumentHint":"","aliases":[],"builtin":false})"},
      {R"({"name":"x","description":5,"argumentHint":null,"aliases":"a","builtin":1})",
       R"({"name":"x","description":"","argumentHint":"","aliases":[],"builtin":false})"},
      {R"({"name":""})", nullptr},
      {R"({"description":"no name"})", nullptr},
      {R"({"name":7})", nullptr},
      {R"("review")", nullptr},
  };
  for (const Case& c : cases) {
    auto got = map_command_entry(Json::parse(c.element));
    if (!c.item) {
      EXPECT_FALSE(got) << c.element;
      continue;
    }
    ASSERT_TRUE(got) << c.element;
    EXPECT_EQ(dump_compact(*got), c.item);
  }
}

// The response is pasted in as raw JSON and the id isn't escaped, so ids must be free of quotes.
// No newline is added; cases with several lines join them themselves.
std::string control_line(std::string_view id, std::string_view response) {
  return R"({"type":"control_response","response":{"subtype":"success","request_id":")" + std::string(id) +
         R"(","response":)" + std::string(response) + "}}";
}

TEST(ReadCommandListing, TheFirstAnswerToTheRequestDecides) {
  const std::string id = "commands_1";
  const std::string good = R"({"commands":[{"name":"a"},{"name":""},{"name":"b","builtin":true}]})";
  struct Case {
    std::string out;
    std::optional<std::string> names;  // the mapped list, compact
  };
  const std::vector<Case> cases = {
      {"not json\n{\"type\":\"system\"}\n" + control_line("commands_other", R"({"commands":[{"name":"z"}]})") + "\n" +
           control_line(id, good) + "\n",
       R"([{"name":"a","description":"","argumentHint":"","aliases":[],"builtin":false},)"
       R"({"name":"b","description":"","argumentHint":"","aliases":[],"builtin":true}])"},
      {control_line(id, R"({"commands":[]})"), "[]"},
      // A matching answer without a list is a failure, even when a good one follows.
      {control_line(id, R"({"other":1})") + "\n" + control_line(id, good), std::nullopt},
      {control_line(id, R"({"commands":{}})"), std::nullopt},
      {control_line("commands_other", good), std::nullopt},
      {R"({"type":"control_response","response":{"request_id":7}})", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = read_command_listing(c.out, id);
    // Comparing optionals keeps an empty list, "[]", apart from no list at all, nullopt: the first
    // is a success.
    EXPECT_EQ(got ? std::optional<std::string>(dump_compact(*got)) : std::nullopt, c.names) << c.out;
  }
}

// The time-out case also has text on standard error, which shows that the time-out is reported
// first.
TEST(CommandProblemText, StartTimeOutStandardErrorThenExit) {
  auto with = [](std::string err, int code, bool timed_out = false, std::optional<std::string> error = {}) {
    CommandOutput out;
    out.stderr = std::move(err);
    out.code = code;
    out.timed_out = timed_out;
    out.error = std::move(error);
    return out;
  };
  std::string wide;
  // 200 rounds make 400 characters in 1000 bytes, so a limit of 300 counted in bytes would cut far
  // too early.
  for (int i = 0; i < 200; ++i) wide += "é–";  // two characters, five bytes
  struct Case {
    CommandOutput out;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {with("", -1, false, "No such file or directory"), "Claude Code could not start: No such file or directory"},
      {with("partial\n", -1, true), "Claude Code did not answer in time."},
      {with("first line\r\n  second line  \r\n\n   \n", 1), "second line"},
      {with("only", 1), "only"},
      {with(wide, 1), std::string(cut_chars(wide, 300))},
      {with("", 2), "Claude Code did not list its commands (exit 2)."},
      {with(" \n\t\n", -1), "Claude Code did not list its commands (exit -1)."},
  };
  for (const Case& c : cases) EXPECT_EQ(command_problem_text(c.out), c.problem) << c.out.stderr;
  // The case above gets its expected text from cut_chars itself; this pins the length
  // independently.
  EXPECT_EQ(utf16_length(command_problem_text(with(wide, 1))), 300u);
}

TEST(CommandListCache, FreshForFiveMinutesKeepsTheLastGoodListAndForgetsOldFolders) {
  CommandListCache cache;
  const std::int64_t t0 = 1'000'000'000;
  Json list = Json::array({Json{{"name", "a"}}});
  EXPECT_FALSE(cache.fresh_entry("k|/a", t0));
  CommandsCacheEntry stored = cache.store("k|/a", list, std::nullopt, t0);
  EXPECT_EQ(stored.commands, list);
  EXPECT_FALSE(stored.problem);
  // An entry is fresh up to one millisecond before the limit and stale at exactly the limit.
  ASSERT_TRUE(cache.fresh_entry("k|/a", t0 + kCommandsFreshMs - 1));
  EXPECT_EQ(cache.fresh_entry("k|/a", t0 + kCommandsFreshMs - 1)->checked_at, t0);
  EXPECT_FALSE(cache.fresh_entry("k|/a", t0 + kCommandsFreshMs));

  // A failure keeps the list, with its problem and its own time.
  CommandsCacheEntry failed = cache.store("k|/a", std::nullopt, "broken", t0 + kCommandsFreshMs);
  EXPECT_EQ(failed.commands, list);
  EXPECT_EQ(failed.problem, "broken");
  EXPECT_EQ(failed.checked_at, t0 + kCommandsFreshMs);
  // A failure of a key without a list has none; a success clears the problem.
  EXPECT_EQ(cache.store("k|/b", std::nullopt, "no", t0 + kCommandsFreshMs).commands, Json::array());
  // This also moves the time of k|/a to one millisecond after that of k|/b, which the ages below
  // build on.
  EXPECT_FALSE(cache.store("k|/a", list, std::nullopt, t0 + kCommandsFreshMs + 1).problem);

  // Another key's run drops entries 30 minutes older than itself, not younger ones.
  cache.store("k|/c", list, std::nullopt, t0 + kCommandsFreshMs + kCommandsForgetMs - 1);
  // At that store k|/b was one millisecond short of the limit and k|/a two, so both stay.
  EXPECT_TRUE(cache.fresh_entry("k|/a", t0 + kCommandsFreshMs + 2));
  // Now k|/a is exactly at the limit, which is enough to be dropped.
  cache.store("k|/c", list, std::nullopt, t0 + kCommandsFreshMs + 1 + kCommandsForgetMs);
  // Asked at a time when k|/a would be one millisecond old, so a miss can only mean it was
  // dropped, not that it went stale.
  EXPECT_FALSE(cache.fresh_entry("k|/a", t0 + kCommandsFreshMs + 2));
  EXPECT_FALSE(cache.fresh_entry("k|/b", t0 + kCommandsFreshMs + 2));
  EXPECT_TRUE(cache.fresh_entry("k|/c", t0 + kCommandsFreshMs + 1 + kCommandsForgetMs));
}

}  // namespace
}  // namespace ax
