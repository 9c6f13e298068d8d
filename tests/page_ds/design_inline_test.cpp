/*
 * Checks the exact text of the design block, where it lands in a page, how older blocks are
 * replaced, and the page built around rendered Markdown. The block's own shape is compared with
 * literal text first; the placement and Markdown tests then build their expected strings from
 * design_system_block(), so an error in the block shows up in the first test. Whole strings are
 * compared in many cases, so one changed newline fails. The last tests cover the patterns that
 * find a page's wrapper classes and its use of built-in classes.
 */
#include "page_ds/design_inline.hpp"

#include <gtest/gtest.h>

#include "common/regex.hpp"
#include "page_ds/builtin_design.hpp"

namespace ax {
namespace {

// The search resumes one character after the last hit, so overlapping matches count: "aa" in "aaa"
// gives 2. It is case-sensitive.
std::size_t count(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (auto p = hay.find(needle); p != std::string_view::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// The id holds a < and a quote so the attribute's escaping is exercised. The default css has
// leading blanks and a final newline, which the block must trim.
DesignKit small_kit(std::string css = "  .x{color:red}\n") {
  DesignKit kit;
  kit.id = "k<1\"";
  kit.version = 2;
  kit.css = std::move(css);
  return kit;
}

TEST(DesignInline, BlockShapeAndEscapes) {
  // The comparison below uses these same constants, so it can't notice an edited marker; the
  // lengths can.
  EXPECT_EQ(kDesignBlockBegin.size(), 61u);
  EXPECT_EQ(kDesignBlockEnd.size(), 25u);
  EXPECT_EQ(design_system_block(small_kit()),
            std::string(kDesignBlockBegin) + "\n<style data-ds=\"k&lt;1&quot; v2\">\n.x{color:red}\n</style>\n" +
                std::string(kDesignBlockEnd));
  // A closing style tag in any letter case cannot end the element early.
  const std::string block = design_system_block(small_kit("a</style>b</STYLE>c</StYlE>d"));
  // A backslash goes in after the < and the letter case of the tag stays as written.
  EXPECT_NE(block.find("a<\\/style>b<\\/STYLE>c<\\/StYlE>d"), std::string::npos) << block;
  // The one left is the block's own end tag.
  EXPECT_EQ(count(block, "</style"), 1u);
}

TEST(DesignInline, WhereTheBlockGoes) {
  const DesignKit kit = small_kit();
  const std::string b = design_system_block(kit);
  struct Case {
    std::string in, out;
  } cases[] = {
      {"<html><head><meta name=\"pelorcast-ds\" content=\"auto\"><title>t</title></head>",
       "<html><head><meta name=\"pelorcast-ds\" content=\"auto\">\n" + b + "<title>t</title></head>"},
      // The opt-in element wins even in the body.
      {"<head></head><body><META NAME='Vellichord-DS' CONTENT='Light'>x",
       "<head></head><body><META NAME='Vellichord-DS' CONTENT='Light'>\n" + b + "x"},
      {"<!doctype html><HEAD lang=\"en\"><title>t</title>", "<!doctype html><HEAD lang=\"en\">\n" + b + "<title>t</title>"},
      {"<html lang=en><header>h</header>", "<html lang=en><head>\n" + b + "\n</head><header>h</header>"},
      {"<header>h</header>", "<!doctype html>\n<head>\n<meta charset=\"utf-8\">\n" + b + "\n</head>\n<header>h</header>"},
  };
  // The order of preference is the opt-in meta, then the end of the head tag, then a new head
  // after the html tag, then a whole document start. The header cases make sure that "<header>" is
  // not taken for "<head>".
  for (const auto& c : cases) EXPECT_EQ(inline_design_system(c.in, kit), c.out) << c.in;
}

TEST(DesignInline, OldBlocksAreReplacedAndInliningTwiceGivesOneBlock) {
  const DesignKit kit = builtin_page_design_system();
  // The example is read without a check, so the built-in kit must carry one.
  const std::string once = inline_design_system(*kit.example, kit);
  EXPECT_EQ(count(once, "pelorcast-ds:begin"), 1u);
  // The second run must remove the newlines it added along with the block, or the page would grow
  // each time.
  EXPECT_EQ(inline_design_system(once, kit), once);
  const std::string two_old =
      "<head>\n<!-- vellichord-ds:begin old -->\n<style>a{}</style>\n<!-- vellichord-ds:end -->"
      "<p>mid</p>\n<!-- wren-ds:begin x --><style>b{}</style><!-- wren-ds:end -->";
  // Blocks under the vellichord and wren names count too, whatever follows "begin", and the line
  // breaks around them go with them.
  EXPECT_EQ(strip_design_system_blocks(two_old), "<head><p>mid</p>");
  const std::string again = inline_design_system(two_old, kit);
  EXPECT_EQ(count(again, "-ds:begin"), 1u);
  EXPECT_EQ(count(again, "-ds:end"), 1u);
  // An unterminated begin marker is no block and stays.
  EXPECT_EQ(strip_design_system_blocks("<!-- pelorcast-ds:begin -->x"), "<!-- pelorcast-ds:begin -->x");
}

TEST(DesignInline, OptInContentValue) {
  struct Case {
    std::string_view html;
    std::optional<std::string> content;
  } cases[] = {
      {R"(<meta name="pelorcast-ds" content="auto">)", "auto"},
      {R"(<META Name='WREN-DS' Content='Light'>)", "Light"},
      {R"(<meta name=pelorcast-ds content=vlch:abc>)", "vlch:abc"},
      {R"(<meta name="pelorcast-ds">)", ""},
      {R"(<meta name="viewport" content="x">)", std::nullopt},
      {"no meta", std::nullopt},
  };
  // An empty string means the element is there without a content value; nullopt means there is no
  // opt-in element. The value keeps its letter case although tag and name match in any case.
  for (const auto& c : cases) EXPECT_EQ(design_opt_in_content(c.html), c.content) << c.html;
}

TEST(DesignInline, MarkdownPageDocument) {
  const DesignKit builtin = builtin_page_design_system();
  const std::string page = build_markdown_page(builtin, "<h1 id=\"a\">A &amp; B</h1>\n", "A & <B>");
  const std::string head =
      "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n"
      "<meta name=\"generator\" content=\"Pelorcast\">\n<meta name=\"pelorcast-ds\" content=\"auto\">\n";
  // The title is plain text and gets escaped; the body is finished HTML and goes in as it is, so
  // its &amp; isn't escaped twice.
  EXPECT_TRUE(page.starts_with(head + design_system_block(builtin) + "\n<title>A &amp; &lt;B&gt;</title>\n</head>\n"));
  EXPECT_TRUE(page.ends_with(
      "<body>\n<main class=\"pq-page pq-md\">\n<h1 id=\"a\">A &amp; B</h1>\n</main>\n</body>\n</html>\n"));
  EXPECT_EQ(page.find(":where(.pq-md)"), std::string::npos);

  DesignKit foreign;
  foreign.id = "d1";
  foreign.css = ".v{}";
  const std::string other = build_markdown_page(foreign, "<p>x</p>\n", "T");
  // A kit other than the built-in one gets the base Markdown rules in a style element of their
  // own, after the block.
  EXPECT_NE(other.find(std::string("\n<style>") + std::string(markdown_base_style()) + "</style>\n<title>T</title>\n"),
            std::string::npos);
  // This kit names no wrapper, so pq-md stands alone.
  EXPECT_NE(other.find("<main class=\"pq-md\">"), std::string::npos);
}

TEST(DesignInline, WrapperPatterns) {
  auto m = regex_find(design_main_class_re(), "<MAIN id=x\nclass='hb-page hb-wide'>");
  ASSERT_TRUE(m);
  // Group 1 is the whole class value, unsplit, and attributes may be spread over several lines.
  EXPECT_EQ((*m)[1], "hb-page hb-wide");
  auto p = regex_find(design_page_class_re(), R"(<div class="x"><section class="card ds-page">)");
  ASSERT_TRUE(p);
  // The div is passed over because its class list lacks a page class; the page class need not come
  // first in the list.
  EXPECT_EQ((*p)[1], "card ds-page");
}

}  // namespace
}  // namespace ax

namespace ax {
namespace {

TEST(DesignInline, BuiltinClassPattern) {
  for (const char* yes : {"<div class='x PQ-Cards y'>", R"(<main class="pq-page pq-page--wide">)", "<p CLASS = \"pq-pill--ok\">"}) {
    // Blanks around the equals sign, either kind of quote and any letter case are accepted, and so
    // is a "--" modifier after a known name.
    EXPECT_TRUE(regex_search(builtin_class_pattern(), yes)) << yes;
  }
  for (const char* no : {"<div class='pq-cardsx'>", "<p>pq-page</p>", "<div class='pq-card__title'>", "<div id='pq-page'>"}) {
    // A longer name, a "__" part, plain text and other attributes must not count as use of a
    // built-in class.
    EXPECT_FALSE(regex_search(builtin_class_pattern(), no)) << no;
  }
}

}  // namespace
}  // namespace ax
