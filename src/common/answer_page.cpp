/*
 * Puts together one HTML page from two fixed pieces of markup with the escaped title and message
 * set between and after them. The pieces are cut in the middle of elements, so their order in
 * answer_page_html matters.
 */
#include "common/answer_page.hpp"

#include "common/text.hpp"

namespace ax {

namespace {

// Ends inside the open title element; the next piece begins by closing it.
constexpr std::string_view kHead = R"page(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>)page";

// Ends inside the open heading, so the title must follow directly, and answer_page_html writes the
// closing tag.
constexpr std::string_view kStyle = R"page(</title>
<meta name="viewport" content="width=device-width,initial-scale=1">
<style>
:root { color-scheme: light dark; }
body { margin: 0; min-height: 100vh; display: grid; place-items: center;
  font: 15px/1.5 -apple-system, BlinkMacSystemFont, "Segoe UI", system-ui, sans-serif;
  background: #f6f5f4; color: #1d1d1f; }
main { max-width: 420px; padding: 32px; text-align: center; }
h1 { font-size: 20px; margin: 16px 0 6px; }
p { margin: 0; color: #6e6e73; }
@media (prefers-color-scheme: dark) {
  body { background: #161617; color: #f5f5f7; }
  p { color: #a1a1a6; }
}
</style>
</head>
<body>
<main>
<svg width="48" height="48" viewBox="0 0 24 24" aria-hidden="true">
<defs><linearGradient id="g" x1="0" y1="0" x2="0" y2="1">
<stop offset="0" stop-color="#7AC869"/><stop offset="1" stop-color="#048B56"/>
</linearGradient></defs>
<rect width="24" height="24" rx="5.5" fill="url(#g)"/>
<rect x="4" y="4" width="16" height="16" rx="3.5" fill="#fff"/>
<g fill="#029343"><circle cx="9" cy="9.5" r="1.6"/><circle cx="15" cy="9.5" r="1.6"/>
<rect x="11" y="11.5" width="2" height="3" rx="1"/></g>
<path d="M8.5 16.5h7" stroke="#029343" stroke-width="1.4" stroke-linecap="round"/>
</svg>
<h1>)page";

}  // namespace

std::string escape_html_text(std::string_view text) { return escape_markup(text, true); }

std::string answer_page_html(std::string_view title, std::string_view message) {
  const std::string t = escape_html_text(title);
  std::string out;
  // The title counts twice because it is written twice, and 64 covers the 38 bytes of closing
  // markup. Escapes can make the message longer than counted; the string then simply grows.
  out.reserve(kHead.size() + kStyle.size() + 2 * t.size() + message.size() + 64);
  out += kHead;
  out += t;
  out += kStyle;
  out += t;
  out += "</h1>\n<p>";
  out += escape_html_text(message);
  out += "</p>\n</main>\n</body>\n</html>\n";
  return out;
}

}  // namespace ax
