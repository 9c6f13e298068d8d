// Text work that every road of a page shares: the content security policy a
// page is shown under and its meta element, the decision whether a page
// text is HTML or Markdown, and the inlining of local images as data: URIs
// so that a published page carries its pictures inside.
//
// None of these fails: an image that cannot be inlined keeps its address.
// Thread safety: free functions; the patterns are compiled once, on first
// use, and then shared read-only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <re2/re2.h>

namespace ax {

// The one policy every page is shown under (one line, 214 characters).
inline constexpr std::string_view PAGE_CSP =
    "default-src 'none'; img-src data: blob:; media-src data: blob:; font-src data:; "
    "style-src 'unsafe-inline' data:; script-src 'unsafe-inline'; connect-src 'none'; "
    "frame-src 'none'; form-action 'none'; base-uri 'none'";

// The largest image file inline_image_source turns into a data: URI.
inline constexpr std::uintmax_t kMaxInlineImageBytes = 4 * 1024 * 1024;

// <meta http-equiv="Content-Security-Policy" content="PAGE_CSP">
std::string page_csp_meta();

// The page with the policy's meta element as its first element: right
// after a leading doctype (and any comments and white space before it),
// else at the very start. The element is never placed after a "<head" found
// further in, where a script, a comment or markup in front of it could run
// or hide it. A bare fragment (no doctype, no html or head tag anywhere)
// becomes "<!doctype html><head>META</head>" and the fragment. Nothing is
// removed and no line break is added.
std::string inject_page_csp_meta(std::string_view html);

// True for HTML, false for Markdown. A file name of at least 3 characters
// decides by its ending (.md .markdown .mdown .txt: Markdown; .html .htm
// .xhtml: HTML); otherwise the text decides: an HTML document start, else a
// Markdown heading, table rule or task item line, else any of the common
// HTML tags.
bool page_text_is_html(std::optional<std::string_view> file_name, std::string_view text);

// Replaces the addresses of <img src> (and, for Markdown, of ![..](..)
// images) that name local image files with data: URIs.
std::string inline_local_images(bool is_html, std::string_view text, const std::filesystem::path& base);

// The data: URI for one image address, or nullopt when the address stays:
// web, protocol-relative, fragment, data: and blob: addresses; files that
// are missing, not regular, larger than 4 MiB, not images by their name, or
// unreadable. A relative address is read against `base`; its query or
// fragment is dropped and percent escapes are decoded first.
std::optional<std::string> inline_image_source(const std::filesystem::path& base, std::string_view address);

// "&", "<", ">" and the double quote as entities, in that order; the
// apostrophe stays as it is.
std::string escape_html(std::string_view text);

// Patterns that publishing shares with this module.
const RE2& HTML_HINT_RE();
const RE2& H1_RE();
const RE2& MD_IMAGE_RE();
const RE2& TAG_RE();
const RE2& IMG_SRC_RE();
const RE2& MD_HINT_RE();
const RE2& TITLE_RE();
const RE2& HTML_DOC_RE();
const RE2& HEAD_OPEN_RE();
const RE2& HTML_OPEN_RE();

}  // namespace ax
