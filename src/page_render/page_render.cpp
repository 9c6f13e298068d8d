/*
 * Decides whether a page text is HTML or Markdown, turns the local images it names into data:
 * URIs, and puts the policy's meta element at the front of finished HTML. The inliners find image
 * addresses by pattern and hand each one to inline_image_source, whose nullopt leaves the matched
 * text as it was. The meta element is placed by a small hand-written scan of what comes before the
 * doctype, with the tag patterns as the fallback. The functions keep no state beyond the compiled
 * patterns, so they can be called in whatever order a caller needs.
 */
#include "page_render/page_render.hpp"

#include <sys/stat.h>

#include <array>
#include <system_error>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/files.hpp"
#include "common/mime.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"

namespace ax {

// Without the m flag "^" is the start of the text, so a comment counts as a hint only there, while
// the listed tags count anywhere. The character after the tag name must be white space, "/" or
// ">", so "<p>" and "<br/>" match but "<pre>" does not.
const RE2& HTML_HINT_RE() {
  static const RE2 re(
      R"((?is)^\s*(<!doctype\s+html|<html[\s>]|<head[\s>]|<body[\s>]|<!--)|<(html|body|div|p|h[1-6]|table|section|article|main|style|ul|ol|span|br|img|svg)[\s/>])");
  return re;
}
const RE2& H1_RE() {
  static const RE2 re(R"((?is)<h1[^>]*>(.*?)</h1>)");
  return re;
}
// Three groups so that the address can be swapped alone: ![a](b.png "t") splits into "![a](",
// "b.png" and the rest with its title and bracket. An address with white space or ")" in it is not
// matched.
const RE2& MD_IMAGE_RE() {
  static const RE2 re(R"((!\[[^\]]*\]\()([^)\s]+)((?:\s+"[^"]*")?\)))");
  return re;
}
const RE2& TAG_RE() {
  static const RE2 re(R"((?s)<[^>]*>)");
  return re;
}
// RE2 has no backreferences, so the closing quote is a group of its own and either quote character
// ends the address. The white space required before "src" keeps "data-src" from matching.
const RE2& IMG_SRC_RE() {
  static const RE2 re(R"((?i)(<img\b[^>]*?\ssrc\s*=\s*)(["'])([^"']+)(["']))");
  return re;
}
// The m flag lets "^" match at every line. A table rule needs a pipe after its dashes: "|---|" and
// "--- | ---" count, a bare "---" does not.
const RE2& MD_HINT_RE() {
  static const RE2 re(R"((?m)^(#{1,6} \S|\|?\s*:?-{3,}:?\s*\||\s*[-*] \[[ xX]\] ))");
  return re;
}
const RE2& TITLE_RE() {
  static const RE2 re(R"((?is)<title[^>]*>(.*?)</title>)");
  return re;
}
const RE2& HTML_DOC_RE() {
  static const RE2 re(R"((?is)^\s*(<!doctype\s+html|<html[\s>]|<head[\s>]|<body[\s>]))");
  return re;
}
// Attributes must be set off by white space, which keeps "<header>" from being taken for a head.
const RE2& HEAD_OPEN_RE() {
  static const RE2 re(R"((?i)<head(\s[^>]*)?>)");
  return re;
}
const RE2& HTML_OPEN_RE() {
  static const RE2 re(R"((?i)<html(\s[^>]*)?>)");
  return re;
}

namespace {

// The end of a leading doctype: after an optional byte-order mark, white
// space and complete comments. Comments end where a browser ends them
// ("-->", "--!>", and the abrupt "<!-->" and "<!--->"), so nothing a
// browser would treat as markup can sit in front of the policy.
std::optional<std::size_t> leading_doctype_end(std::string_view html) {
  std::size_t i = 0;
  if (html.starts_with("\xEF\xBB\xBF")) i = 3;
  while (i < html.size()) {
    const char c = html[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
      ++i;
      continue;
    }
    if (html.substr(i).starts_with("<!--")) {
      std::size_t body = i + 4;
      if (html.substr(body).starts_with(">")) {
        i = body + 1;
        continue;
      }
      if (html.substr(body).starts_with("->")) {
        i = body + 2;
        continue;
      }
      // npos is the largest value, so the comparison also works when one of the two endings is
      // absent. For "<!-- a -->" a is 7 and b is npos, so the scan goes on at 10.
      const std::size_t a = html.find("-->", body);
      const std::size_t b = html.find("--!>", body);
      // A comment that never closes swallows the rest of the page, so there is no doctype to
      // insert after.
      if (a == std::string_view::npos && b == std::string_view::npos) return std::nullopt;
      i = a < b ? a + 3 : b + 4;
      continue;
    }
    break;
  }
  if (!starts_with_ascii_ci(html.substr(i), "<!doctype")) return std::nullopt;
  // The result is an offset into the whole text, byte-order mark included: "<!doctype html><p>"
  // gives 15, the index of "<p>".
  const std::size_t close = html.find('>', i);
  if (close == std::string_view::npos) return std::nullopt;
  return close + 1;
}

}  // namespace

std::string escape_html(std::string_view text) { return escape_markup(text); }

std::string page_csp_meta() {
  return fmt::format(R"(<meta http-equiv="Content-Security-Policy" content="{}">)", PAGE_CSP);
}

std::string inject_page_csp_meta(std::string_view html) {
  const std::string meta = page_csp_meta();
  if (auto end = leading_doctype_end(html)) {
    std::string out(html.substr(0, *end));
    out += meta;
    out.append(html.substr(*end));
    return out;
  }
  if (regex_search(HEAD_OPEN_RE(), html) || regex_search(HTML_OPEN_RE(), html)) {
    return meta + std::string(html);
  }
  return fmt::format("<!doctype html><head>{}</head>{}", meta, html);
}

bool page_text_is_html(std::optional<std::string_view> file_name, std::string_view text) {
  if (file_name && utf16_length(*file_name) >= 3) {
    const std::string name = to_lower_unicode(*file_name);
    for (std::string_view ext : {".md", ".markdown", ".mdown", ".txt"}) {
      if (name.ends_with(ext)) return false;
    }
    for (std::string_view ext : {".html", ".htm", ".xhtml"}) {
      if (name.ends_with(ext)) return true;
    }
  }
  // The order matters: an HTML document with a "# " line in a script is still HTML, and Markdown
  // with a heading and a stray "<br>" is still Markdown.
  if (regex_search(HTML_DOC_RE(), text)) return true;
  if (regex_search(MD_HINT_RE(), text)) return false;
  return regex_search(HTML_HINT_RE(), text);
}

std::optional<std::string> inline_image_source(const std::filesystem::path& base, std::string_view address) {
  const std::string_view a = trim_unicode(address);
  if (a.empty()) return std::nullopt;
  if (a.starts_with("data:") || a.starts_with("blob:") || a.find("://") != std::string_view::npos ||
      a.starts_with("//") || a.starts_with("#")) {
    return std::nullopt;
  }
  // The query is cut before decoding, so an escaped "#" or "?" stays part of the name:
  // "a%23b.png?v=2" becomes "a#b.png". When the decoded form is not valid UTF-8 the name is used
  // with its escapes.
  std::string p(a.substr(0, a.find_first_of("?#")));
  if (auto decoded = percent_decode(p); decoded && is_valid_utf8(*decoded)) p = std::move(*decoded);
  // A NUL (as %00) would cut the name the system reads before the
  // extension that made it an image.
  if (p.empty() || !can_name_a_file(p)) return std::nullopt;
  const std::filesystem::path file = p.starts_with('/') ? std::filesystem::path(p) : base / p;

  struct stat st {};
  // Directories, pipes and devices are turned away here, before anything is opened for reading.
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxInlineImageBytes) return std::nullopt;
  const std::string mime = guess_mime_by_extension(file);
  if (!mime.starts_with("image/")) return std::nullopt;
  // The limit again on the read itself: the file may have grown since.
  auto bytes = read_file_limited(file, kMaxInlineImageBytes);
  if (!bytes) return std::nullopt;
  return fmt::format("data:{};base64,{}", mime, base64_encode(as_bytes(*bytes)));
}

std::string inline_local_images(bool is_html, std::string_view text, const std::filesystem::path& base) {
  // Runs for Markdown too, since raw <img> tags may stand in it. The Markdown pass then works on
  // this output; a data: URI already put in is refused by inline_image_source and so stays as it
  // is.
  std::string out = regex_replace_each(IMG_SRC_RE(), text, [&](const RegexGroups& g) -> std::optional<std::string> {
    auto uri = inline_image_source(base, g[3]);
    if (!uri) return std::nullopt;
    return fmt::format("{}{}{}{}", g[1], g[2], *uri, g[4]);
  });
  if (is_html) return out;
  return regex_replace_each(MD_IMAGE_RE(), out, [&](const RegexGroups& g) -> std::optional<std::string> {
    auto uri = inline_image_source(base, g[2]);
    if (!uri) return std::nullopt;
    return fmt::format("{}{}{}", g[1], *uri, g[3]);
  });
}

}  // namespace ax
