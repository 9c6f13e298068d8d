/*
 * Checks the HTML made from Markdown as fragments of the output, and the slugs that heading ids
 * are built from. Heading ids are unique within one document, so the order of headings decides
 * which one gets the plain slug and which a number. The other tests cover additions to plain
 * Markdown: heading attributes, alerts, footnotes, tables, task lists and raw HTML. A failing
 * check prints the whole output.
 */
#include "page_render/markdown.hpp"

#include <gtest/gtest.h>

namespace ax {
namespace {

bool has(const std::string& html, std::string_view part) { return html.find(part) != std::string::npos; }

TEST(PageSlug, Rules) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"Hello, World!", "hello-world"},
      {"  --Trim me--  ", "trim-me"},
      {"!!!", "page"},
      {"", "page"},
      {"Ünïcode café 2", "n-code-caf-2"},
      {"a__b", "a-b"},
      {"Q3 Review", "q3-review"},
  };
  // Anything but ASCII letters and digits separates words, so accented letters are lost. A run of
  // separators gives one hyphen, none is kept at either end, and an empty result becomes "page".
  for (const auto& c : cases) EXPECT_EQ(page_slug(c.in), c.out) << c.in;
  // The walk stops once 60 or more characters are held.
  EXPECT_EQ(page_slug(std::string(70, 'a')), std::string(60, 'a'));
  // The hyphen is added together with the character after it. With 59 held, " b" adds "-b", making
  // 61, and the walk stops before the c; a slug can thus be longer than 60.
  EXPECT_EQ(page_slug(std::string(59, 'a') + " bc"), std::string(59, 'a') + "-b");
}

TEST(Markdown, HeadingsGetUniqueIds) {
  const std::string html = markdown_to_html("# Plan `v2`\n\n## Plan v2\n\n## Plan v2\n\n### !!!\n");
  // The slug comes from the heading's text without its markup, so this heading and the next two
  // all start from "plan-v2" and get numbered in order.
  EXPECT_TRUE(has(html, "<h1 id=\"plan-v2\">Plan <code>v2</code></h1>")) << html;
  EXPECT_TRUE(has(html, "<h2 id=\"plan-v2-2\">Plan v2</h2>")) << html;
  EXPECT_TRUE(has(html, "<h2 id=\"plan-v2-3\">Plan v2</h2>")) << html;
  EXPECT_TRUE(has(html, "<h3 id=\"page\">!!!</h3>")) << html;
}

TEST(Markdown, HeadingAttributesKeepTheirId) {
  const std::string html = markdown_to_html("## Costs {#money .wide}\n\n## Money\n\n## Set {x}\n");
  EXPECT_TRUE(has(html, "<h2 id=\"money\" class=\"wide\">Costs</h2>")) << html;
  // An id given by hand is taken as well, so the later heading with the same slug has to move on
  // to a number.
  EXPECT_TRUE(has(html, "<h2 id=\"money-2\">Money</h2>")) << html;
  // Braces without a # or . entry are no attributes: they stay in the text and count for the slug.
  EXPECT_TRUE(has(html, "<h2 id=\"set-x\">Set {x}</h2>")) << html;
}

TEST(Markdown, AlertsBecomeClassedQuotes) {
  const std::string html =
      markdown_to_html("> [!WARNING]\n> Mind the *gap*.\n\n> [!tip]\n\n> [!NOTE] not alone\n\n> [!OTHER]\n> x\n");
  // The marker line is removed and its name, in any letter case, becomes the class.
  EXPECT_TRUE(has(html, "<blockquote class=\"markdown-alert-warning\">\n<p>Mind the <em>gap</em>.</p>\n</blockquote>"))
      << html;
  EXPECT_TRUE(has(html, "<blockquote class=\"markdown-alert-tip\">\n</blockquote>")) << html;
  // A marker with text after it on its line, or with an unknown name, leaves an ordinary quote
  // that still shows the marker.
  EXPECT_TRUE(has(html, "<blockquote>\n<p>[!NOTE] not alone</p>")) << html;
  EXPECT_TRUE(has(html, "<blockquote>\n<p>[!OTHER]")) << html;
}

TEST(Markdown, FootnotesUseDefinitionClasses) {
  const std::string html = markdown_to_html("A[^b] and B[^a] and A again[^b].\n\n[^a]: First.\n[^b]: Second.\n");
  EXPECT_TRUE(has(html, R"(<sup class="footnote-reference" id="fnref-1"><a href="#fn-1">1</a></sup>)")) << html;
  // A repeated reference keeps its number and target but needs an id of its own, hence the added
  // "-2".
  EXPECT_TRUE(has(html, R"(<sup class="footnote-reference" id="fnref-1-2"><a href="#fn-1">1</a></sup>)")) << html;
  EXPECT_TRUE(has(html, R"(<sup class="footnote-reference" id="fnref-2"><a href="#fn-2">2</a></sup>)")) << html;
  const auto one = html.find(R"(<div class="footnote-definition" id="fn-1"><sup class="footnote-definition-label">1</sup>)");
  const auto two = html.find(R"(<div class="footnote-definition" id="fn-2"><sup class="footnote-definition-label">2</sup>)");
  ASSERT_NE(one, std::string::npos) << html;
  ASSERT_NE(two, std::string::npos) << html;
  EXPECT_LT(one, two);
  EXPECT_LT(html.find("Second."), html.find("First."));  // numbered by first reference
  // The definitions stand as separate elements, with no enclosing "footnotes" section around them.
  EXPECT_FALSE(has(html, "footnotes")) << html;
}

TEST(Markdown, GfmExtensionsAndRawHtml) {
  const std::string html = markdown_to_html(
      "| a | n |\n|---|--:|\n| x | 3 |\n\n- [x] done\n- [ ] open\n\n~~old~~ www.example.com\n\n"
      "<div class=\"pq-callout\">raw</div>\n");
  EXPECT_TRUE(has(html, "<td align=\"right\">3</td>")) << html;
  EXPECT_TRUE(has(html, "<input type=\"checkbox\" checked=\"\" disabled=\"\" /> done")) << html;
  EXPECT_TRUE(has(html, "<del>old</del>")) << html;
  EXPECT_TRUE(has(html, "<a href=\"http://www.example.com\">")) << html;
  // Raw HTML goes through unescaped, so a page can use the design's classes inside Markdown.
  EXPECT_TRUE(has(html, "<div class=\"pq-callout\">raw</div>")) << html;
}

}  // namespace
}  // namespace ax
