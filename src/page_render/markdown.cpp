/*
 * Converts Markdown to HTML by parsing it with cmark-gfm, rewriting parts of the tree and letting
 * the library render the result. `markdown_to_html` first collects headings, block quotes and
 * footnote nodes, then swaps them for custom nodes that carry ready-made tags around the original
 * children. Heading ids come from a trailing attribute group or from `page_slug`, with one set of
 * used ids per document. `markdown_first_h1_text` is independent of this: it parses the text again
 * with plain options and only reads the tree.
 */
#include "page_render/markdown.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "common/text.hpp"
#include "page_render/page_render.hpp"

namespace ax {

// Each run of other characters becomes one dash, written only when a further letter or digit
// follows, so "Hello, World!" gives "hello-world" with no dash at the end. Bytes outside ASCII
// count as separators too. Without a usable character the result is "page".
std::string page_slug(std::string_view text) {
  std::string slug;
  bool gap = false;
  for (char c : text) {
    // Tested before each character, and a step can add a dash and a letter together, so a slug of
    // 59 characters can still grow to 61.
    if (slug.size() >= 60) break;
    const unsigned char u = static_cast<unsigned char>(c);
    char k = 0;
    if (u >= 'A' && u <= 'Z') k = static_cast<char>(u - 'A' + 'a');
    else if ((u >= 'a' && u <= 'z') || (u >= '0' && u <= '9')) k = c;
    if (k == 0) {
      gap = true;
      continue;
    }
    if (gap && !slug.empty()) slug += '-';
    gap = false;
    slug += k;
  }
  return slug.empty() ? "page" : slug;
}

namespace {

// The parser and the renderer get the same options. The first lets raw HTML in the Markdown
// through to the output; the second makes the parser produce the footnote nodes that are rewritten
// below.
constexpr int kOptions = CMARK_OPT_UNSAFE | CMARK_OPT_FOOTNOTES;

struct NodeFree {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};
struct ParserFree {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};

std::string literal_of(cmark_node* n) {
  // cmark gives a null pointer for nodes that have no literal, which must not reach the string
  // constructor.
  const char* s = cmark_node_get_literal(n);
  return s ? std::string(s) : std::string();
}

// Text and inline code of a node's descendants, in order.
void collect_text(cmark_node* node, std::string& out) {
  for (cmark_node* c = cmark_node_first_child(node); c; c = cmark_node_next(c)) {
    const auto type = cmark_node_get_type(c);
    if (type == CMARK_NODE_TEXT || type == CMARK_NODE_CODE) out += literal_of(c);
    else collect_text(c, out);
  }
}

// Replaces `node` by a custom node of `type` that takes over its children
// and renders `enter` and `exit` around them.
cmark_node* replace_with_custom(cmark_node* node, cmark_node_type type, const std::string& enter,
                                const std::string& exit) {
  cmark_node* custom = cmark_node_new(type);
  cmark_node_set_on_enter(custom, enter.c_str());
  cmark_node_set_on_exit(custom, exit.c_str());
  // The children have to move out before the old node is freed, because freeing a node frees
  // everything below it. They are moved, not copied, so pointers to nested nodes collected earlier
  // stay valid.
  while (cmark_node* child = cmark_node_first_child(node)) {
    cmark_node_unlink(child);
    cmark_node_append_child(custom, child);
  }
  cmark_node_replace(node, custom);
  // The caller's `node` pointer is dead from here on; only the returned node may be used.
  cmark_node_free(node);
  return custom;
}

struct HeadingAttributes {
  std::optional<std::string> id;
  std::vector<std::string> classes;
};

// A trailing "{#id .class ...}" of a heading's last text node. Every word
// must be "#name" or ".name" with name free of spaces, braces and quotes;
// anything else is ordinary text.
std::optional<HeadingAttributes> take_heading_attributes(cmark_node* heading) {
  // Relies on text nodes having been merged beforehand, since otherwise the group could be spread
  // over several nodes. "Setup {#start .wide}" gives the id "start", the class "wide" and the
  // remaining text "Setup".
  cmark_node* last = cmark_node_last_child(heading);
  if (!last || cmark_node_get_type(last) != CMARK_NODE_TEXT) return std::nullopt;
  std::string text = literal_of(last);
  std::size_t end = text.find_last_not_of(" \t");
  if (end == std::string::npos || text[end] != '}') return std::nullopt;
  const std::size_t open = text.rfind('{', end);
  if (open == std::string::npos) return std::nullopt;
  HeadingAttributes attrs;
  std::string_view inner = std::string_view(text).substr(open + 1, end - open - 1);
  std::size_t pos = 0;
  bool any = false;
  while (pos < inner.size()) {
    if (inner[pos] == ' ' || inner[pos] == '\t') {
      ++pos;
      continue;
    }
    std::size_t stop = inner.find_first_of(" \t", pos);
    if (stop == std::string_view::npos) stop = inner.size();
    std::string_view word = inner.substr(pos, stop - pos);
    pos = stop;
    // Leaving here is harmless to the heading, as the tree is not touched until every word has
    // passed.
    if (word.size() < 2 || (word[0] != '#' && word[0] != '.')) return std::nullopt;
    std::string_view name = word.substr(1);
    if (name.find_first_of("{}\"'<>&#.") != std::string_view::npos) return std::nullopt;
    // With several ids the last one wins, while classes add up in order.
    if (word[0] == '#') attrs.id = std::string(name);
    else attrs.classes.emplace_back(name);
    any = true;
  }
  if (!any) return std::nullopt;
  std::string rest = text.substr(0, open);
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.pop_back();
  // Happens when the group follows other markup, as in "*Setup* {#start}", where the last text
  // node holds nothing else.
  if (rest.empty()) {
    cmark_node_unlink(last);
    cmark_node_free(last);
  } else {
    cmark_node_set_literal(last, rest.c_str());
  }
  return attrs;
}

// Tries the wanted id first and then numbers from 2: a second "setup" becomes "setup-2", a third
// "setup-3". Each result is recorded in `used`.
std::string unique_id(std::string wanted, std::set<std::string>& used) {
  if (used.insert(wanted).second) return wanted;
  for (int n = 2;; ++n) {
    std::string next = fmt::format("{}-{}", wanted, n);
    if (used.insert(next).second) return next;
  }
}

void write_heading(cmark_node* heading, std::set<std::string>& used) {
  const int level = cmark_node_get_heading_level(heading);
  // Has to run before the text is collected, or the attribute group would end up in the slug.
  auto attrs = take_heading_attributes(heading);
  std::string id;
  if (attrs && attrs->id) {
    id = *attrs->id;
    // A written id is kept exactly as given; recording it makes later generated slugs avoid it.
    used.insert(id);
  } else {
    std::string text;
    collect_text(heading, text);
    id = unique_id(page_slug(text), used);
  }
  // The renderer writes custom nodes' text as it is, so values from the document must be escaped
  // here. "## Setup {.wide}" opens with `<h2 id="setup" class="wide">`.
  std::string enter = fmt::format("<h{} id=\"{}\"", level, escape_html(id));
  if (attrs && !attrs->classes.empty()) {
    std::string classes;
    for (const auto& c : attrs->classes) {
      if (!classes.empty()) classes += ' ';
      classes += c;
    }
    enter += fmt::format(" class=\"{}\"", escape_html(classes));
  }
  enter += '>';
  // The tags go in as inline pieces, so the heading's text stays on the
  // tag's line (a custom block puts line breaks inside its own tags).
  cmark_node* block = replace_with_custom(heading, CMARK_NODE_CUSTOM_BLOCK, "", "");
  cmark_node* open = cmark_node_new(CMARK_NODE_CUSTOM_INLINE);
  cmark_node_set_on_enter(open, enter.c_str());
  cmark_node_set_on_exit(open, "");
  // Added after the heading's children have moved into the block, so the opening tag lands before
  // them and the closing tag after them.
  cmark_node_prepend_child(block, open);
  cmark_node* close = cmark_node_new(CMARK_NODE_CUSTOM_INLINE);
  cmark_node_set_on_enter(close, fmt::format("</h{}>", level).c_str());
  cmark_node_set_on_exit(close, "");
  cmark_node_append_child(block, close);
}

// The alert kind of a block quote whose first paragraph starts with a line
// holding only the marker; the marker line is removed.
std::optional<std::string> take_alert_kind(cmark_node* quote) {
  cmark_node* para = cmark_node_first_child(quote);
  if (!para || cmark_node_get_type(para) != CMARK_NODE_PARAGRAPH) return std::nullopt;
  cmark_node* first = cmark_node_first_child(para);
  if (!first || cmark_node_get_type(first) != CMARK_NODE_TEXT) return std::nullopt;
  // Fetched before `first` is freed. Anything but a line break after the marker means it shares
  // its line with other content, and the quote stays an ordinary one.
  cmark_node* after = cmark_node_next(first);
  if (after && cmark_node_get_type(after) != CMARK_NODE_SOFTBREAK &&
      cmark_node_get_type(after) != CMARK_NODE_LINEBREAK) {
    return std::nullopt;
  }
  std::string marker(trim_unicode(literal_of(first)));
  if (marker.size() < 4 || !marker.starts_with("[!") || !marker.ends_with("]")) return std::nullopt;
  // Drops the two leading characters and the closing bracket: "[!NOTE]" has 7 characters, so 4 are
  // taken from position 2, giving "note".
  const std::string kind = to_lower_ascii(std::string_view(marker).substr(2, marker.size() - 3));
  static const std::set<std::string> kKinds = {"note", "tip", "important", "warning", "caution"};
  // Up to this point nothing has been changed, so a quote with an unknown kind keeps its first
  // line.
  if (!kKinds.contains(kind)) return std::nullopt;
  cmark_node_unlink(first);
  cmark_node_free(first);
  if (after) {
    cmark_node_unlink(after);
    cmark_node_free(after);
  }
  // A marker that stood alone in its paragraph would otherwise leave an empty paragraph in the
  // output.
  if (!cmark_node_first_child(para)) {
    cmark_node_unlink(para);
    cmark_node_free(para);
  }
  return kind;
}

// Must come before extensions are looked up by name, since unregistered ones are not found.
// Threads arriving during the first registration wait for it to finish.
void register_extensions_once() {
  static std::once_flag once;
  std::call_once(once, [] { cmark_gfm_core_extensions_ensure_registered(); });
}

std::string render(cmark_node* doc, cmark_parser* parser) {
  char* html = cmark_render_html(doc, kOptions, cmark_parser_get_syntax_extensions(parser));
  std::string out = html ? html : "";
  // The library allocates the text with malloc under its default allocator, so it is released with
  // free, not delete.
  std::free(html);
  return out;
}

}  // namespace

std::string markdown_to_html(std::string_view markdown) {
  register_extensions_once();
  std::unique_ptr<cmark_parser, ParserFree> parser(cmark_parser_new(kOptions));
  for (const char* name : {"table", "strikethrough", "tasklist", "autolink"}) {
    // An extension that is not found is skipped, and its syntax then stays ordinary Markdown.
    if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name)) {
      cmark_parser_attach_syntax_extension(parser.get(), ext);
    }
  }
  cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
  std::unique_ptr<cmark_node, NodeFree> doc(cmark_parser_finish(parser.get()));
  if (!doc) return {};
  // The parser can split a run such as "[!NOTE]" into several text nodes; the marker and attribute
  // checks below look at a single node and need them merged.
  cmark_consolidate_text_nodes(doc.get());

  // Collect first; the tree is changed afterwards.
  std::vector<cmark_node*> headings, quotes, definitions, references;
  {
    cmark_iter* it = cmark_iter_new(doc.get());
    for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
      // Nodes with children are reported on entry and on exit; taking only the entry lists each
      // one once.
      if (ev != CMARK_EVENT_ENTER) continue;
      cmark_node* n = cmark_iter_get_node(it);
      switch (cmark_node_get_type(n)) {
        case CMARK_NODE_HEADING: headings.push_back(n); break;
        case CMARK_NODE_BLOCK_QUOTE: quotes.push_back(n); break;
        case CMARK_NODE_FOOTNOTE_DEFINITION: definitions.push_back(n); break;
        case CMARK_NODE_FOOTNOTE_REFERENCE: references.push_back(n); break;
        default: break;
      }
    }
    cmark_iter_free(it);
  }

  std::set<std::string> used;
  for (cmark_node* h : headings) write_heading(h, used);

  for (cmark_node* q : quotes) {
    if (auto kind = take_alert_kind(q)) {
      // The kind is one of the fixed words accepted by `take_alert_kind`, so it needs no escaping.
      replace_with_custom(q, CMARK_NODE_CUSTOM_BLOCK, fmt::format("<blockquote class=\"markdown-alert-{}\">\n", *kind),
                          "</blockquote>\n");
    }
  }

  // The converter numbers references by first use (their literal) and puts
  // the used definitions at the end of the document in that order.
  std::map<std::string, int> seen;
  for (cmark_node* r : references) {
    const std::string number = literal_of(r);
    const int count = ++seen[number];
    // Ids must differ when a note is cited repeatedly: the first two references to note 1 get
    // "fnref-1" and "fnref-1-2", and both link to "#fn-1".
    const std::string id = count == 1 ? fmt::format("fnref-{}", number) : fmt::format("fnref-{}-{}", number, count);
    cmark_node* custom = cmark_node_new(CMARK_NODE_CUSTOM_INLINE);
    const std::string enter = fmt::format(R"(<sup class="footnote-reference" id="{}"><a href="#fn-{}">{}</a></sup>)",
                                          escape_html(id), escape_html(number), escape_html(number));
    cmark_node_set_on_enter(custom, enter.c_str());
    cmark_node_set_on_exit(custom, "");
    cmark_node_replace(r, custom);
    cmark_node_free(r);
  }
  int number = 0;
  for (cmark_node* d : definitions) {
    // Counting works because the definitions were collected in document order, so the n-th one
    // gets the id that references numbered n link to.
    ++number;
    replace_with_custom(d, CMARK_NODE_CUSTOM_BLOCK,
                        fmt::format("<div class=\"footnote-definition\" id=\"fn-{0}\"><sup "
                                    "class=\"footnote-definition-label\">{0}</sup>\n",
                                    number),
                        "</div>\n");
  }

  return render(doc.get(), parser.get());
}

}  // namespace ax

namespace ax {

// Uses no extensions, so nothing has to be registered first.
std::optional<std::string> markdown_first_h1_text(std::string_view markdown) {
  std::unique_ptr<cmark_parser, ParserFree> parser(cmark_parser_new(CMARK_OPT_DEFAULT));
  cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
  std::unique_ptr<cmark_node, NodeFree> doc(cmark_parser_finish(parser.get()));
  if (!doc) return std::nullopt;
  // Walks only the document's direct children, so a level-1 heading inside a quote or list is not
  // considered.
  for (cmark_node* node = cmark_node_first_child(doc.get()); node; node = cmark_node_next(node)) {
    if (cmark_node_get_type(node) != CMARK_NODE_HEADING || cmark_node_get_heading_level(node) != 1) continue;
    std::string text;
    // Iterates over the heading's own subtree, which also reaches text inside emphasis and links.
    cmark_iter* it = cmark_iter_new(node);
    for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
      cmark_node* cur = cmark_iter_get_node(it);
      const auto type = cmark_node_get_type(cur);
      if (ev == CMARK_EVENT_ENTER && (type == CMARK_NODE_TEXT || type == CMARK_NODE_CODE)) {
        if (const char* literal = cmark_node_get_literal(cur)) text += literal;
      }
    }
    cmark_iter_free(it);
    std::string trimmed(trim_unicode(text));
    if (trimmed.empty()) return std::nullopt;  // only the first level-1 heading counts
    return trimmed;
  }
  return std::nullopt;
}

}  // namespace ax
