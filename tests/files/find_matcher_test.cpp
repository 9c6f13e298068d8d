/*
 * Builds line matchers from JSON arguments and checks which lines they accept, which arguments are
 * refused and how class escapes are rewritten. The builder gives a variant that holds either a
 * matcher or an error text, so accepting cases go through a helper that unwraps it, and refusing
 * cases read the text.
 */
#include "files/find_matcher.hpp"

#include <gtest/gtest.h>

namespace ax::files {
namespace {

FindMatcher build(Json args) {
  auto m = build_find_matcher(args);
  // The streamed text is evaluated only when the check fails, so reading the string alternative
  // here can't throw. After such a failure the next line throws and ends the test.
  EXPECT_TRUE(std::holds_alternative<FindMatcher>(m)) << std::get<std::string>(m);
  return std::get<FindMatcher>(m);
}

TEST(FindMatcher, TextAndPatterns) {
  // A non-empty regex wins over text, and an empty one leaves the match to text. Plain text
  // ignores case; a regex does so only with a closing /i.
  struct Case {
    Json args;
    const char* line;
    bool match;
  } cases[] = {
      {{{"text", "ERROR"}}, "an error occurred", true},
      {{{"text", "ERROR"}}, "Error", true},
      {{{"text", "strasse"}}, "Straße", false},
      {{{"text", "ΣΑΣ"}}, "σας", true},  // final sigma when lower-cased
      {{{"regex", "Error"}}, "error", false},
      {{{"regex", "/Error/i"}}, "error", true},
      {{{"regex", "/Error/I"}}, "/Error/I", true},
      {{{"regex", "/Error/I"}}, "error", false},
      {{{"regex", "/a/b/i"}}, "A/B", true},
      {{{"regex", "/path/to"}}, "path", true},
      {{{"regex", "/path/to"}}, "PATH", false},
      {{{"regex", "/x/gm"}}, "X", false},
      {{{"regex", "//"}}, "anything", true},
      {{{"regex", "/foo/"}, {"text", "bar"}}, "foo", true},
      {{{"regex", "/foo/"}, {"text", "bar"}}, "bar", false},
      {{{"regex", ""}, {"text", "Foo"}}, "a foo", true},
      {{{"regex", "^- button"}}, "- button \"OK\"", true},
      {{{"regex", "^- button"}}, "  - button \"OK\"", false},
      {{{"regex", "^\\w+$"}}, "größe", true},
      {{{"regex", "^\\d$"}}, "٣", true},
      {{{"regex", "[\\w-]+z"}}, "é-z", true},
  };
  for (const auto& c : cases) EXPECT_EQ(build(c.args).matches(c.line), c.match) << c.args.dump() << " on " << c.line;
}

TEST(FindMatcher, Errors) {
  auto bad = build_find_matcher(Json{{"regex", "("}});
  ASSERT_TRUE(std::holds_alternative<std::string>(bad));
  EXPECT_TRUE(std::get<std::string>(bad).starts_with("That regular expression isn't valid: "));
  auto backref = build_find_matcher(Json{{"regex", "(a)\\1"}});
  EXPECT_TRUE(std::holds_alternative<std::string>(backref));
  // The nested repeats multiply to 100 * 100 * 100 * 100 = 100,000,000 copies of a, so a
  // well-formed pattern is refused for its size.
  auto huge = build_find_matcher(Json{{"regex", "((((a{100}){100}){100}){100})"}});
  EXPECT_TRUE(std::holds_alternative<std::string>(huge));
  for (Json args : {Json::object(), Json{{"text", ""}, {"regex", ""}}, Json{{"text", 5}, {"regex", 7}}, Json("x")}) {
    auto r = build_find_matcher(args);
    ASSERT_TRUE(std::holds_alternative<std::string>(r));
    EXPECT_EQ(std::get<std::string>(r), "Give text or regex.");
  }
  // Inside brackets \s is spliced in without brackets of its own, while a bare \d gets them.
  EXPECT_EQ(widen_unicode_classes("a\\d[\\s]\\W"), "a[\\p{Nd}][\\t\\n\\v\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}][^\\p{L}\\p{M}\\p{Nd}\\p{Pc}]");
}

}  // namespace
}  // namespace ax::files
