// The answer page the browser sees after a sign-in or connect flow, and
// the hand-over of addresses to the desktop's opener.
#include "common/answer_page.hpp"

#include <sys/stat.h>

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "common/opener.hpp"
#include "common/platform.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;

// Counts matches that don't overlap, as the search goes on behind each match: "aa" is in "aaaa"
// twice. The part must not be empty, or the search would never move on.
std::size_t count_of(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST(AnswerPage, EscapesTitleAndMessageAsText) {
  EXPECT_EQ(escape_html_text(R"(<a href="x">Tom & Jerry's</a> é)"),
            "&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&apos;s&lt;/a&gt; é");
  const std::string page = answer_page_html("Fish & <Chips>", "<script>alert('x')</script> \"ünïcode\"");
  EXPECT_TRUE(page.starts_with("<!doctype html>\n<html lang=\"en\">"));
  EXPECT_NE(page.find("<title>Fish &amp; &lt;Chips&gt;</title>"), std::string::npos);
  EXPECT_NE(page.find("<h1>Fish &amp; &lt;Chips&gt;</h1>"), std::string::npos);
  EXPECT_NE(page.find("<p>&lt;script&gt;alert(&apos;x&apos;)&lt;/script&gt; &quot;ünïcode&quot;</p>"),
            std::string::npos);
  // Holds for the whole page, so the page can't have a script element of its own either.
  EXPECT_EQ(page.find("<script"), std::string::npos);
  // Once in the title and once in the heading, nowhere else.
  EXPECT_EQ(count_of(page, "Fish"), 2u);
  for (std::string_view part : {"<meta charset=\"utf-8\">", "width=device-width,initial-scale=1",
                                "color-scheme: light dark", "prefers-color-scheme: dark", "aria-hidden=\"true\"",
                                "#7AC869", "#048B56", "#029343", "</html>"})
    EXPECT_NE(page.find(part), std::string::npos) << part;
  // Empty texts leave their elements in place, just without content.
  const std::string empty = answer_page_html("", "");
  EXPECT_NE(empty.find("<title></title>"), std::string::npos);
  EXPECT_NE(empty.find("<h1></h1>\n<p></p>"), std::string::npos);
}

// A recording opener first on PATH.
class OpenInBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old PATH stays behind the fake's folder, so other programs are still found.
    path_.emplace("PATH", (test::source_dir() / "tests/fakes/opener").string() + ":" + std::getenv("PATH"));
    record_.emplace("FAKE_OPENER_RECORD", (dir / "opened").string());
  }
  // The addresses recorded once `expected` lines are there (or after 10 s),
  // sorted: the openers run side by side.
  std::multiset<std::string> opened(std::size_t expected) {
    for (int i = 0; i < 200; ++i) {
      std::error_code ec;
      // Whole lines are counted by their newlines, so an address still being written doesn't end
      // the wait. More lines than expected end it too and then show up in the comparison.
      if (std::filesystem::exists(dir / "opened", ec) && count_of(test::read_text(dir / "opened"), "\n") >= expected)
        break;
      std::this_thread::sleep_for(50ms);
    }
    std::error_code ec;
    std::multiset<std::string> out;
    if (!std::filesystem::exists(dir / "opened", ec)) return out;
    std::string all = test::read_text(dir / "opened");
    // Takes only text that ends in a newline: "a\nb" gives just "a".
    for (std::size_t start = 0, nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1)
      out.insert(all.substr(start, nl - start));
    return out;
  }
  test::TempDir dir;
  // Empty until SetUp, as the record's path needs dir. Declared after dir, they are destroyed
  // before it.
  std::optional<test::ScopedEnv> path_, record_;
};

TEST_F(OpenInBrowser, HandsOnlyWebAddressesToTheOpener) {
  test::ScopedEnv browser("PELORCAST_NO_BROWSER", std::nullopt);
  EXPECT_FALSE(open_in_browser("file:///etc/passwd"));
  EXPECT_FALSE(open_in_browser("javascript:alert(1)"));
  // Handed on, this would reach the opener as an option instead of an address.
  EXPECT_FALSE(open_in_browser("--help"));
  EXPECT_FALSE(open_in_browser("ostrinadb://approvals"));
  EXPECT_TRUE(open_in_browser("https://example.com/a?b=c d"));
  // The scheme counts in capitals too, and the address is passed on as written.
  EXPECT_TRUE(open_in_browser("HTTP://127.0.0.1:9/auth"));
  // A multiset, since two openers may record in either order, while an address opened twice still
  // shows as two.
  EXPECT_EQ(opened(2), (std::multiset<std::string>{"https://example.com/a?b=c d", "HTTP://127.0.0.1:9/auth"}));
}

TEST_F(OpenInBrowser, NoBrowserOnlyWhenTheSettingIsExactlyOne) {
  {
    // The inner scope ends this setting before the loop sets other values.
    test::ScopedEnv browser("PELORCAST_NO_BROWSER", "1");
    EXPECT_FALSE(open_in_browser("https://example.com/one"));
  }
  for (const char* value : {"true", "0", ""}) {
    test::ScopedEnv browser("PELORCAST_NO_BROWSER", value);
    EXPECT_TRUE(open_in_browser(std::string("https://example.com/") + value));
  }
  // The address ending in "one" would be an extra entry here if it had been opened.
  EXPECT_EQ(opened(3), (std::multiset<std::string>{"https://example.com/true", "https://example.com/0",
                                                    "https://example.com/"}));
}

// The macOS form: the same rules, with `open` as the opener.
TEST_F(OpenInBrowser, MacosOpensWithOpen) {
  test::ScopedEnv log("FAKE_OPENER_LOG", (dir / "log").string());
  {
    test::ScopedEnv browser("PELORCAST_NO_BROWSER", "1");
    // The opener is named explicitly, so the macOS program is tested whatever system runs the
    // test.
    EXPECT_FALSE(open_in_browser("https://example.com/none", desktop_programs(HostPlatform::macos).opener));
  }
  test::ScopedEnv browser("PELORCAST_NO_BROWSER", std::nullopt);
  EXPECT_TRUE(open_in_browser("https://example.com/mac", desktop_programs(HostPlatform::macos).opener));
  EXPECT_EQ(opened(1), (std::multiset<std::string>{"https://example.com/mac"}));
  // The log is a file apart from the record, so it gets a wait of its own. The whole text is
  // compared: a second run or another argument would fail it.
  EXPECT_TRUE(test::poll_until([&] { return test::read_text(dir / "log") == "open\narg: https://example.com/mac\n"; }))
      << test::read_text(dir / "log");
}

}  // namespace
}  // namespace ax
