/*
 * Writes a kit's style sheet into page HTML and takes it out again, with patterns and string
 * splicing instead of an HTML parser. Inlining first strips the blocks it recognizes and then adds
 * a fresh one at the first anchor found, so publishing a page again replaces the sheet and does
 * not stack copies. The Markdown builder wraps converted text in a whole document around the same
 * block and adds the opt-in element itself.
 */
#include "page_ds/design_inline.hpp"

#include <fmt/format.h>

#include "common/regex.hpp"
#include "common/text.hpp"
#include "page_render/page_render.hpp"

namespace ax {

namespace {

// One group for each way of writing the value: double-quoted, single-quoted or bare. A match fills
// just one of them, so the reader has to look for the one that took part.
const RE2& content_re() {
  static const RE2 re(R"re((?i)\bcontent\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s>"']+)))re");
  return re;
}
// The lazy middle stops at the first end marker, so text between two blocks survives. The optional
// leading line break takes away the one that inlining puts before a block.
const RE2& block_re() {
  static const RE2 re(
      R"((?s)\n?<!-- (?:pelorcast|vellichord|wren)-ds:begin[^>]*-->.*?<!-- (?:pelorcast|vellichord|wren)-ds:end -->)");
  return re;
}
const RE2& opt_in_re() {
  static const RE2 re(R"re((?i)<meta\s[^>]*\bname\s*=\s*["']?(?:pelorcast|vellichord|wren)-ds["']?[^>]*>)re");
  return re;
}
// Every "</style" in any letter case becomes "<\/style" with its letters as
// written, so the sheet cannot end its style element early.
std::string escape_style_end(std::string_view css) {
  std::string out;
  out.reserve(css.size());
  std::size_t i = 0;
  while (i < css.size()) {
    // "</style" is 7 characters long; the length test comes first so that neither css[i + 1] nor
    // the 5-letter slice runs past the end.
    if (css[i] == '<' && i + 7 <= css.size() && css[i + 1] == '/' &&
        equals_ascii_ci(css.substr(i + 2, 5), "style")) {
      out += "<\\/";
      out.append(css.substr(i + 2, 5));
      i += 7;
      continue;
    }
    out += css[i++];
  }
  return out;
}

// Works by pointer distance, so the match must view the same buffer as text: a match at offset 10
// with 6 characters gives 16.
std::size_t end_of(std::string_view text, const RegexGroups& m) {
  return static_cast<std::size_t>(m[0].data() - text.data()) + m[0].size();
}

}  // namespace

const RE2& design_main_class_re() {
  static const RE2 re(R"re((?is)<main\b[^>]*\bclass\s*=\s*["']([^"']+)["'])re");
  return re;
}
const RE2& design_page_class_re() {
  static const RE2 re(R"re((?is)<(?:div|article|section)\b[^>]*\bclass\s*=\s*["']([^"']*\b[a-z0-9]+-page\b[^"']*)["'])re");
  return re;
}

// The closing word boundary also falls before a hyphen, so "pq-card-wide" matches while
// "pq-cardinal" does not.
const RE2& builtin_class_pattern() {
  static const RE2 re(R"re((?i)\bclass\s*=\s*["'][^"']*\bpq-(page|head|kpis?|callout|cards?|steps|chart|bars?|columns|toc|pill)\b)re");
  return re;
}

std::string design_system_block(const DesignKit& kit) {
  const std::string css = escape_style_end(kit.css);
  // The sheet is passed as an argument and not as part of the format string, so its braces are
  // copied as they are.
  return fmt::format("{}\n<style data-ds=\"{} v{}\">\n{}\n</style>\n{}", kDesignBlockBegin, escape_html(kit.id),
                     kit.version, trim_unicode(css), kDesignBlockEnd);
}

std::string strip_design_system_blocks(std::string_view html) {
  return regex_replace_each(block_re(), html, [](const RegexGroups&) { return std::optional<std::string>(""); });
}

std::string inline_design_system(std::string_view html, const DesignKit& kit) {
  const std::string text = strip_design_system_blocks(html);
  const std::string block = design_system_block(kit);
  // Searches and cuts below use this view of the stripped text; offsets taken from html would be
  // wrong once a block has been removed.
  const std::string_view t = text;
  auto splice = [&](std::size_t at, std::string_view middle) {
    return fmt::format("{}{}{}", t.substr(0, at), middle, t.substr(at));
  };
  if (auto m = regex_find(opt_in_re(), t)) return splice(end_of(t, *m), "\n" + block);
  if (auto m = regex_find(HEAD_OPEN_RE(), t)) return splice(end_of(t, *m), "\n" + block);
  if (auto m = regex_find(HTML_OPEN_RE(), t)) return splice(end_of(t, *m), "<head>\n" + block + "\n</head>");
  return fmt::format("<!doctype html>\n<head>\n<meta charset=\"utf-8\">\n{}\n</head>\n{}", block, t);
}

std::optional<std::string> design_opt_in_content(std::string_view html) {
  auto m = regex_find(opt_in_re(), html);
  if (!m) return std::nullopt;
  // Searches within the matched element alone, so the content of another meta element is not
  // picked up.
  auto c = regex_find(content_re(), (*m)[0]);
  if (!c) return std::string();
  for (std::size_t g = 1; g <= 3; ++g) {
    // A group that took no part has a null data pointer, while content="" gives an empty view with
    // a real one.
    if ((*c)[g].data() != nullptr) return std::string((*c)[g]);
  }
  return std::string();
}

// The :where() part adds no specificity, so ":where(.pq-md) th" weighs the same as a plain "th",
// and a kit rule that names a class outweighs it.
std::string_view markdown_base_style() {
  return ":where(.pq-md){display:block;max-width:820px;margin:0 auto;padding:40px 28px 64px}"
         ":where(.pq-md) img{max-width:100%;height:auto}"
         ":where(.pq-md) table{border-collapse:collapse;width:100%;margin:16px 0 22px;font-variant-numeric:tabular-nums}"
         ":where(.pq-md) th,:where(.pq-md) td{padding:7px 12px;text-align:left;vertical-align:top;border-bottom:1px "
         "solid color-mix(in srgb,currentColor 14%,transparent)}"
         ":where(.pq-md) th{font-weight:600}"
         ":where(.pq-md) pre{padding:12px 14px;overflow:auto;border-radius:6px;background:color-mix(in "
         "srgb,currentColor 6%,transparent)}"
         ":where(.pq-md) code{font-family:ui-monospace,SFMono-Regular,Menlo,Consolas,monospace;font-size:.9em}"
         ":where(.pq-md) blockquote{margin:18px 0;padding:2px 0 2px 16px;border-left:3px solid color-mix(in "
         "srgb,currentColor 22%,transparent)}"
         ":where(.pq-md) [class^=markdown-alert-]{margin:18px 0;padding:12px 16px;border:1px solid color-mix(in "
         "srgb,currentColor 16%,transparent);border-left-width:3px}"
         ":where(.pq-md) ul:has(>li>input[type=checkbox]){list-style:none;padding-left:4px}"
         ":where(.pq-md) li>input[type=checkbox]{margin:0 .5em 0 0}";
}

// The title is escaped but body_html is copied as it stands, so it must already be HTML.
std::string build_markdown_page(const DesignKit& kit, std::string_view body_html, std::string_view title) {
  std::string out;
  out += "<!doctype html>\n";
  out += "<html lang=\"en\">\n";
  out += "<head>\n";
  out += "<meta charset=\"utf-8\">\n";
  out += "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n";
  out += "<meta name=\"generator\" content=\"Pelorcast\">\n";
  out += kDesignOptInMeta;
  out += '\n';
  out += design_system_block(kit);
  out += '\n';
  if (kit.source != "builtin") {
    out += "<style>";
    out += markdown_base_style();
    out += "</style>\n";
  }
  out += fmt::format("<title>{}</title>\n", escape_html(title));
  out += "</head>\n";
  out += "<body>\n";
  const std::string wrapper = kit.wrapper.value_or("");
  // Trimming covers a kit without a wrapper: " pq-md" becomes "pq-md", while the wrapper "doc"
  // gives "doc pq-md".
  out += fmt::format("<main class=\"{}\">\n", escape_html(trim_unicode(fmt::format("{} pq-md", wrapper))));
  out += body_html;
  out += "</main>\n";
  out += "</body>\n";
  out += "</html>\n";
  return out;
}

}  // namespace ax
