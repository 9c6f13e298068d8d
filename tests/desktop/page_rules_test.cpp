/*
 * Pins the rules for what pages may do: what the loading page and its content policy contain,
 * which addresses are handed to the system browser, and which page may use the microphone. The
 * functions are called directly on strings, with no window or host.
 */
#include "page_rules.hpp"

#include <gtest/gtest.h>

namespace ax::desktop {
namespace {

TEST(PageRules, LoadingPageIsSelfContained) {
  // The size is in bytes and the ellipsis takes three of them, so any edit to the page's text must
  // change this number too.
  EXPECT_EQ(loading_page().size(), 276u);
  EXPECT_NE(loading_page().find("<body>Starting Pelorcast\u2026</body>"), std::string_view::npos);
  EXPECT_EQ(loading_page().find("<script"), std::string_view::npos);
  EXPECT_NE(loading_page_csp().find("script-src 'self'"), std::string_view::npos);
  EXPECT_NE(loading_page_csp().find("frame-ancestors 'none'"), std::string_view::npos);
}

TEST(PageRules, OnlyWebAddressesGoToTheSystemBrowser) {
  EXPECT_TRUE(opens_in_system_browser("https://example.com/a?b"));
  EXPECT_TRUE(opens_in_system_browser("HTTP://example.com/"));
  for (auto no : {"mailto:a@example.com", "file:///etc/passwd", "javascript:alert(1)", "pelorcast://session/x",
                  "not a url", ""}) {
    EXPECT_FALSE(opens_in_system_browser(no)) << no;
  }
}

TEST(PageRules, MicrophoneOnlyForTheHostsOwnOrigin) {
  // Scheme, host name and port must all match, while path and query may differ; "localhost" is
  // refused although it usually names the same machine.
  const std::string host = "http://127.0.0.1:4630/?t=abc";
  EXPECT_TRUE(media_allowed("http://127.0.0.1:4630/sessions/1?window=main", host));
  const char* refused[] = {"http://127.0.0.1:4631/", "https://127.0.0.1:4630/", "http://localhost:4630/",
                           "http://evil.example/", "pelorcast-app://app/index.html", "about:blank", ""};
  for (auto page : refused) EXPECT_FALSE(media_allowed(page, host)) << page;
  // A host address that is not this computer's loopback grants nothing.
  EXPECT_FALSE(media_allowed("http://example.com:4630/", "http://example.com:4630/"));
}

}  // namespace
}  // namespace ax::desktop
