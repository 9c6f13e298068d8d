// A design system's style sheet written into a page's HTML so that the
// page, its HTML download and its PDF carry their styles inside: one block
// between two marker comments, replacing whatever an earlier publish put
// there; and the document a Markdown page is built into.
//
// Thread safety: pure text work; the patterns are compiled once and shared.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "page_ds/design_kit.hpp"

namespace ax {

inline constexpr std::string_view kDesignBlockBegin = "<!-- pelorcast-ds:begin (inlined at publish; do not edit) -->";
inline constexpr std::string_view kDesignBlockEnd = "<!-- pelorcast-ds:end -->";
inline constexpr std::string_view kDesignOptInMeta = R"(<meta name="pelorcast-ds" content="auto">)";

// Begin marker, <style data-ds="<id> v<version>">, the kit's css (every
// "</style" in any letter case written "<\/style", trimmed), </style>, end
// marker.
std::string design_system_block(const DesignKit& kit);

// The HTML without any inlined block (with the line break before each).
std::string strip_design_system_blocks(std::string_view html);

// The HTML with exactly one block of the kit: after the opt-in element,
// else after the opening head tag, else in a new head after the opening
// html tag, else in a new document start in front of the whole text.
std::string inline_design_system(std::string_view html, const DesignKit& kit);

// The opt-in element of a page: nullopt when the page has none, else its
// content value ("" when it has no content attribute).
std::optional<std::string> design_opt_in_content(std::string_view html);

// The complete document of a Markdown page: its head with the kit's block
// (and the Markdown base style for a kit that is not the built-in one), and
// the converted body inside <main class="<wrapper> pq-md">.
std::string build_markdown_page(const DesignKit& kit, std::string_view body_html, std::string_view title);

// The defaults a foreign design system gets for Markdown output.
std::string_view markdown_base_style();

// The kit fetch finds a kit's wrapper class with these (group 1): the class
// of the example's <main>, else a div/article/section class holding a word
// that ends in "-page".
const RE2& design_main_class_re();
const RE2& design_page_class_re();

// A class attribute naming one of the built-in design system's block
// classes (pq-page, pq-head, pq-kpi(s), pq-callout, pq-card(s), pq-steps,
// pq-chart, pq-bar(s), pq-columns, pq-toc, pq-pill), in any letter case:
// publishing takes an HTML page that has one for a built-in page.
const RE2& builtin_class_pattern();

}  // namespace ax
