// Markdown of pages to HTML: CommonMark with the GFM extensions (tables,
// strikethrough, task lists, autolinks) and footnotes, raw HTML passed
// through (pages are shown under PAGE_CSP, which is what confines them).
//
// On top of what the converter gives, the document tree is walked and a few
// nodes are written by us:
// - every heading gets an id: its own "{#id}" attribute when it ends with
//   one (".class" words there become its classes), else page_slug of its
//   text and inline code, made unique in the page with "-2", "-3", ...;
// - a block quote whose first line is exactly "[!NOTE]", "[!TIP]",
//   "[!IMPORTANT]", "[!WARNING]" or "[!CAUTION]" (any letter case) becomes
//   <blockquote class="markdown-alert-note"> (and so on) without that line;
// - footnotes become <div class="footnote-definition" id="fn-N"> with a
//   <sup class="footnote-definition-label">N</sup>, at the end of the page
//   in the order they are first referenced; references become
//   <sup class="footnote-reference"><a href="#fn-N">N</a></sup>.
//
// Thread safety: free functions without shared state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ax {

// The body HTML of a Markdown page (no document around it).
std::string markdown_to_html(std::string_view markdown);

// The short name of a text: ASCII letters lowered, letters and digits kept,
// one "-" for every run of other characters between kept ones, stopping as
// soon as 60 or more characters are held; "page" when nothing is kept.
std::string page_slug(std::string_view text);
// The trimmed text (text and inline code) of the first level-1 heading of
// plain CommonMark; none when there is none or its text is empty.
std::optional<std::string> markdown_first_h1_text(std::string_view markdown);

}  // namespace ax
