#include "secrets/secret_masker.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace ax {

namespace {

std::string marker(std::string_view name) { return "[secret " + std::string(name) + "]"; }

std::string lower_hex_escapes(std::string s) {
  for (std::size_t i = 0; i + 2 < s.size(); ++i) {
    if (s[i] != '%') continue;
    for (std::size_t k = i + 1; k <= i + 2; ++k)
      if (s[k] >= 'A' && s[k] <= 'F') s[k] = static_cast<char>(s[k] + 32);
  }
  return s;
}

std::string plus_for_space(std::string s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s.compare(i, 3, "%20") == 0) {
      out += '+';
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string to_url_alphabet(std::string s) {
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return s;
}

// The forms of one value, in the order they are searched for.
std::vector<std::string> value_forms(std::string_view v) {
  std::vector<std::string> forms;
  auto add = [&](std::string f, std::size_t min) {
    if (f.size() < min) return;
    if (std::find(forms.begin(), forms.end(), f) == forms.end()) forms.push_back(std::move(f));
  };
  add(std::string(v), 0);
  std::string json = dump_compact(Json(std::string(v)));
  add(json.substr(1, json.size() - 2), 0);
  for (auto encode : {&percent_encode_uri_component, &percent_encode_component}) {
    std::string enc = encode(v);
    add(enc, 4);
    add(lower_hex_escapes(enc), 4);
    add(plus_for_space(enc), 4);
  }
  std::string hex = hex_encode(as_bytes(v));
  add(hex, 6);
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  add(upper, 6);
  for (bool url : {false, true}) {
    std::string padded = base64_encode(as_bytes(v));
    if (url) padded = to_url_alphabet(padded);
    add(padded, 6);
    std::string bare = padded;
    while (!bare.empty() && bare.back() == '=') bare.pop_back();
    add(bare, 6);
    for (std::size_t i = 0; i < 3; ++i) {
      std::string shifted(i, '\0');
      shifted.append(v);
      std::string enc = base64_encode(as_bytes(shifted));
      if (url) enc = to_url_alphabet(enc);
      std::size_t from = i == 0 ? 0 : 4;
      std::size_t to = 4 * ((i + v.size()) / 3);
      if (to > from) add(enc.substr(from, to - from), 8);
    }
  }
  return forms;
}

// The expression of a pattern: each character as itself or its bytes
// percent-encoded (either case of hex), a space also as '+'.
std::string value_pattern_source(std::string_view v) {
  std::string pattern;
  std::size_t pos = 0;
  while (pos < v.size()) {
    std::size_t at = pos;
    next_scalar(v, pos);
    std::string_view ch = v.substr(at, pos - at);
    std::string pct;
    for (unsigned char b : ch) pct += fmt::format("%(?i:{:02X})", b);
    if (ch == " ")
      pattern += "(?: |\\+|" + pct + ")";
    else
      pattern += "(?:" + RE2::QuoteMeta(ch) + "|" + pct + ")";
  }
  return pattern;
}

// A value of valid UTF-8 whose characters are not all letters and digits;
// the expression of any other value would not compile or would match only
// the value itself (a literal already).
bool needs_pattern(std::string_view v) {
  if (v.size() > 512) return false;
  return std::any_of(v.begin(), v.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }) &&
         is_valid_utf8(v);
}

bool is_char_boundary(std::string_view text, std::size_t at) {
  return at == 0 || at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

// Forms this long or longer are found through their 4-byte pieces.
constexpr std::size_t kGram = 4;
constexpr std::size_t kLongForm = 8;

std::uint32_t load_gram(const char* at) {
  std::uint32_t g;
  std::memcpy(&g, at, sizeof g);
  return g;
}

std::shared_ptr<const RE2> longest_expression(const std::string& source, int max_mem) {
  RE2::Options options;
  options.set_longest_match(true);
  options.set_max_mem(max_mem);
  options.set_log_errors(false);
  auto re = std::make_shared<const RE2>(source, options);
  if (!re->ok()) return nullptr;
  return re;
}

// The bytes of a UTF-8 character that starts with `lead` (valid UTF-8).
std::size_t scalar_length(unsigned char lead) { return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The byte of "%XX" at `at` (either case of hex), or -1.
int percent_byte(std::string_view text, std::size_t at, std::size_t end) {
  if (at + 3 > end || text[at] != '%') return -1;
  int hi = hex_digit(text[at + 1]), lo = hex_digit(text[at + 2]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

}  // namespace

struct MaskerPatternExpression {
  std::once_flag once;
  std::unique_ptr<const RE2> re;
};

const RE2* SecretMasker::Pattern::expression() const {
  if (!compiled) return nullptr;
  std::call_once(compiled->once, [this] {
    RE2::Options options;
    options.set_max_mem(4 << 20);
    options.set_log_errors(false);
    auto re = std::make_unique<const RE2>(value_pattern_source(value), options);
    if (re->ok()) compiled->re = std::move(re);
  });
  return compiled->re.get();
}

// The patterns' values as a tree of their bytes: a walk from a position of
// the text follows each byte of a value as itself or as "%XX" (every byte
// of one character alike), a space also as '+', and finds every value the
// text there can be read as.
struct PatternTree {
  struct Node {
    std::uint32_t first = 0;  // its children: edges[first, first + count)
    std::uint32_t count = 0;
    std::int32_t pattern = -1;  // the first pattern whose value ends here
  };
  struct Edge {
    std::uint8_t byte;
    std::uint32_t node;
  };
  std::vector<Node> nodes;  // the root first
  std::vector<Edge> edges;  // each node's sorted by byte
  std::array<bool, 256> starts{};  // bytes a match can begin with

  void build(const std::vector<std::string_view>& values) {
    // Children kept per node while the values go in, then laid out flat.
    std::vector<std::vector<std::pair<std::uint8_t, std::uint32_t>>> children(1);
    std::vector<std::int32_t> ends(1, -1);
    for (std::size_t i = 0; i < values.size(); ++i) {
      std::uint32_t at = 0;
      for (unsigned char b : values[i]) {
        auto& list = children[at];
        auto it = std::find_if(list.begin(), list.end(), [b](const auto& c) { return c.first == b; });
        if (it != list.end()) {
          at = it->second;
          continue;
        }
        auto next = static_cast<std::uint32_t>(children.size());
        list.emplace_back(b, next);
        children.emplace_back();
        ends.push_back(-1);
        at = next;
      }
      if (ends[at] < 0) ends[at] = static_cast<std::int32_t>(i);
    }
    nodes.assign(children.size(), Node{});
    for (std::size_t n = 0; n < children.size(); ++n) {
      auto& list = children[n];
      std::sort(list.begin(), list.end());
      nodes[n].first = static_cast<std::uint32_t>(edges.size());
      nodes[n].count = static_cast<std::uint32_t>(list.size());
      nodes[n].pattern = ends[n];
      for (const auto& [b, child] : list) edges.push_back({b, child});
    }
    for (const auto& [b, child] : children[0]) {
      starts[b] = true;
      if (b == ' ') starts['+'] = true;
    }
    if (!children[0].empty()) starts['%'] = true;
  }

  std::int64_t child(std::uint32_t node, int byte) const {
    const Node& n = nodes[node];
    auto begin = edges.begin() + n.first, end = begin + n.count;
    auto it = std::lower_bound(begin, end, byte, [](const Edge& e, int b) { return e.byte < b; });
    return it != end && it->byte == byte ? static_cast<std::int64_t>(it->node) : -1;
  }

  // The longest reading at `start` (ending by `end`) and the first pattern
  // read there, when there is one.
  struct Reading {
    std::size_t end = 0;
    std::int32_t pattern = -1;
  };
  Reading longest(std::string_view text, std::size_t start, std::size_t end) const {
    Reading best;
    walk(text, 0, start, end, false, 0, best);
    return best;
  }

 private:
  // At `node`, text position `at`; `left` more bytes of the character under
  // way, read as "%XX" when `percent`.
  void walk(std::string_view text, std::uint32_t node, std::size_t at, std::size_t end, bool percent,
            std::size_t left, Reading& best) const {
    const Node& n = nodes[node];
    if (left == 0 && n.pattern >= 0) {
      if (at > best.end || best.pattern < 0) best = {at, n.pattern};
      else if (at == best.end) best.pattern = std::min(best.pattern, n.pattern);
    }
    if (n.count == 0 || at >= end) return;
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (left == 0 || !percent) {
      if (std::int64_t next = child(node, c); next >= 0)
        walk(text, static_cast<std::uint32_t>(next), at + 1, end, false, left == 0 ? scalar_length(c) - 1 : left - 1,
             best);
    }
    if (left == 0 || percent) {
      if (int b = percent_byte(text, at, end); b >= 0) {
        if (std::int64_t next = child(node, b); next >= 0)
          walk(text, static_cast<std::uint32_t>(next), at + 3, end, true,
               left == 0 ? scalar_length(static_cast<unsigned char>(b)) - 1 : left - 1, best);
      }
    }
    if (left == 0 && c == '+') {
      if (std::int64_t next = child(node, ' '); next >= 0) walk(text, static_cast<std::uint32_t>(next), at + 1, end,
                                                              false, 0, best);
    }
  }
};

struct MaskerSearch {
  struct Piece {
    std::uint32_t gram;
    std::uint32_t form;    // index into long_forms
    std::uint32_t offset;  // where the piece sits in the form
  };
  struct Form {
    std::string text;
    std::string name;
  };

  std::vector<Form> long_forms;
  std::vector<Piece> pieces;        // sorted by gram
  std::vector<std::uint64_t> seen;  // bit per hashed gram of `pieces`
  int seen_shift = 0;
  std::size_t stride = 1;  // every occurrence holds a piece at a multiple of it

  std::shared_ptr<const RE2> short_forms;  // null when there are none
  PatternTree tree;                        // of every pattern's value
  std::vector<std::string> pattern_names;  // by the patterns' order
  std::size_t pattern_reach = 0;  // the longest text a pattern can match
  bool plus_is_special = false;   // some pattern takes '+' for a space

  std::unordered_map<std::string_view, const std::string*> name_by_text;  // every literal
  std::string first_name;  // of a span no literal is exactly
  std::vector<Form> short_list;

  std::size_t seen_bit(std::uint32_t gram) const { return (gram * 0x9E3779B1u) >> seen_shift; }
  bool maybe_piece(std::uint32_t gram) const {
    std::size_t b = seen_bit(gram);
    return (seen[b >> 6] >> (b & 63)) & 1;
  }
};

namespace {

// The pieces in order of gram, those of one gram in the order they came
// (by form, then offset, as they are made): a stable radix sort, a byte of
// the gram at a time.
void sort_pieces_by_gram(std::vector<MaskerSearch::Piece>& pieces) {
  std::vector<MaskerSearch::Piece> other(pieces.size());
  for (int shift = 0; shift < 32; shift += 8) {
    std::array<std::size_t, 257> start{};
    for (const auto& p : pieces) ++start[((p.gram >> shift) & 0xFF) + 1];
    for (std::size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
    for (const auto& p : pieces) other[start[(p.gram >> shift) & 0xFF]++] = p;
    pieces.swap(other);
  }
}

std::shared_ptr<const MaskerSearch> build_masker_search(const SecretMasker& m,
                                                        const std::vector<std::pair<std::string, std::string>>& pairs) {
  auto search = std::make_shared<MaskerSearch>();
  MaskerSearch& ms = *search;
  std::string short_source;
  std::size_t shortest = std::string::npos;
  for (const auto& l : m.literals) {
    if (l.text.size() >= kLongForm) {
      ms.long_forms.push_back({l.text, l.name});
      shortest = std::min(shortest, l.text.size());
    } else {
      ms.short_list.push_back({l.text, l.name});
      short_source += (short_source.empty() ? "" : "|") + RE2::QuoteMeta(l.text);
    }
  }
  if (!short_source.empty()) {
    ms.short_forms = longest_expression(short_source, 64 << 20);
    if (!ms.short_forms) return nullptr;
  }
  if (!ms.long_forms.empty()) {
    // An occurrence of at least `shortest` bytes holds `shortest - 3` whole
    // pieces in a row, so sampling every `stride` bytes meets one of them
    // at an offset below `stride`: only those offsets are kept.
    ms.stride = shortest - kGram + 1;
    for (std::size_t f = 0; f < ms.long_forms.size(); ++f)
      for (std::size_t off = 0; off < ms.stride; ++off)
        ms.pieces.push_back({load_gram(ms.long_forms[f].text.data() + off), static_cast<std::uint32_t>(f),
                             static_cast<std::uint32_t>(off)});
    sort_pieces_by_gram(ms.pieces);
    int bits = 12;
    while (bits < 26 && (std::size_t{1} << bits) < ms.pieces.size() * 16) ++bits;
    ms.seen_shift = 32 - bits;
    ms.seen.assign((std::size_t{1} << bits) / 64, 0);
    for (const auto& p : ms.pieces) {
      std::size_t b = ms.seen_bit(p.gram);
      ms.seen[b >> 6] |= std::uint64_t{1} << (b & 63);
    }
  }
  for (const auto& [name, value] : pairs) {
    if (value.empty() || !needs_pattern(value)) continue;
    ms.pattern_reach = std::max(ms.pattern_reach, 3 * value.size());
    if (value.find(' ') != std::string::npos) ms.plus_is_special = true;
  }
  std::vector<std::string_view> values;
  for (const auto& p : m.patterns) {
    values.push_back(p.value);
    ms.pattern_names.push_back(p.name);
  }
  ms.tree.build(values);
  ms.first_name = m.names.front();
  for (const auto* list : {&ms.long_forms, &ms.short_list})
    for (const auto& f : *list) ms.name_by_text.emplace(f.text, &f.name);
  return search;
}

}  // namespace

SecretMasker build_secret_masker(const std::vector<std::pair<std::string, std::string>>& pairs) {
  SecretMasker m;
  std::unordered_set<std::string> known;
  for (const auto& [name, value] : pairs) {
    m.names.push_back(name);
    if (value.empty()) continue;
    for (std::string& form : value_forms(value))
      if (known.insert(form).second) m.literals.push_back({std::move(form), name});
  }
  std::stable_sort(m.literals.begin(), m.literals.end(),
                   [](const auto& a, const auto& b) { return a.text.size() > b.text.size(); });
  for (const auto& [name, value] : pairs) {
    if (value.empty() || !needs_pattern(value)) continue;
    m.patterns.push_back({value, name, std::make_shared<MaskerPatternExpression>()});
  }
  if (!m.literals.empty() || !m.patterns.empty()) m.combined = build_masker_search(m, pairs);
  return m;
}

namespace {

struct Match {
  std::size_t start, end;
  const std::string* name;
};

// The name a span is reported under: the literal that is exactly the span,
// else the first pattern that reads it whole (`pattern`, found with it).
const std::string* name_of_span(const MaskerSearch& ms, std::string_view span, const std::string* pattern) {
  if (auto it = ms.name_by_text.find(span); it != ms.name_by_text.end()) return it->second;
  return pattern != nullptr ? pattern : &ms.first_name;
}

// Every start at or after `from` and before `before` where the expression
// matches, each with its longest match (ending by `end`). Restarting just
// after each start (not after its end) finds forms that begin inside
// another one and run past it.
void starts_of(const RE2& re, std::string_view text, std::size_t from, std::size_t before, std::size_t end,
               std::vector<Match>& out) {
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece found;
  while (from < before && re.Match(input, from, end, RE2::UNANCHORED, &found, 1)) {
    std::size_t s = static_cast<std::size_t>(found.data() - text.data());
    if (s >= before) break;
    if (!found.empty()) out.push_back({s, s + found.size(), nullptr});
    from = s + 1;
  }
}

// At every start position that begins a form, its longest form: the same
// spans one leftmost-longest expression of every form would give when
// restarted after each start.
std::vector<Match> combined_matches(const MaskerSearch& ms, std::string_view text) {
  std::vector<Match> found;
  const std::size_t n = text.size();
  if (!ms.long_forms.empty() && n >= kGram) {
    const char* base = text.data();
    for (std::size_t t = 0; t + kGram <= n; t += ms.stride) {
      std::uint32_t gram = load_gram(base + t);
      if (!ms.maybe_piece(gram)) continue;
      auto range = std::equal_range(ms.pieces.begin(), ms.pieces.end(), MaskerSearch::Piece{gram, 0, 0},
                                    [](const auto& a, const auto& b) { return a.gram < b.gram; });
      for (auto it = range.first; it != range.second; ++it) {
        if (it->offset > t) continue;
        std::size_t start = t - it->offset;
        const std::string& form = ms.long_forms[it->form].text;
        if (form.size() <= n - start && std::memcmp(base + start, form.data(), form.size()) == 0)
          found.push_back({start, start + form.size(), nullptr});
      }
    }
  }
  if (ms.short_forms) starts_of(*ms.short_forms, text, 0, n, n, found);
  if (!ms.pattern_names.empty()) {
    // Beyond the plain value (a literal already), a pattern's match holds a
    // '%' escape or a '+' for a space, so it starts within reach of one.
    // The next '%' (and '+') at or after a position, each found once by memchr.
    struct Next {
      char c;
      bool known = false;
      std::size_t at = 0;
    } percent{'%'}, plus{'+'};
    auto find = [&](Next& next, std::size_t from) {
      if (!next.known || next.at < from) {
        const void* hit = from < n ? std::memchr(text.data() + from, next.c, n - from) : nullptr;
        next.at = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data()) : n;
        next.known = true;
      }
      return next.at;
    };
    auto next_special = [&](std::size_t from) {
      std::size_t at = find(percent, from);
      return ms.plus_is_special ? std::min(at, find(plus, from)) : at;
    };
    for (std::size_t at = next_special(0); at < n;) {
      std::size_t from = at + 1 >= ms.pattern_reach ? at + 1 - ms.pattern_reach : 0;
      std::size_t before = at + 1;
      // Specials within reach of each other share one stretch of starts.
      for (std::size_t q = next_special(before); q < n && q < before + ms.pattern_reach; q = next_special(before))
        before = q + 1;
      std::size_t end = std::min(n, before + ms.pattern_reach);
      for (std::size_t s = from; s < before; ++s) {
        if (!ms.tree.starts[static_cast<unsigned char>(text[s])]) continue;
        auto read = ms.tree.longest(text, s, end);
        if (read.pattern >= 0)
          found.push_back({s, read.end, &ms.pattern_names[static_cast<std::size_t>(read.pattern)]});
      }
      at = next_special(before);
    }
  }
  // The longest form at each start.
  std::sort(found.begin(), found.end(), [](const Match& a, const Match& b) {
    return a.start != b.start ? a.start < b.start : a.end > b.end;
  });
  std::vector<Match> matches;
  for (const Match& f : found) {
    if (!matches.empty() && matches.back().start == f.start) continue;
    matches.push_back({f.start, f.end, name_of_span(ms, text.substr(f.start, f.end - f.start), f.name)});
  }
  return matches;
}

}  // namespace

// Each form searched on its own: the way when the combined expression
// would not compile.
static std::vector<Match> separate_matches(const SecretMasker& m, std::string_view text) {
  std::vector<Match> matches;
  for (const auto& l : m.literals) {
    for (std::size_t at = text.find(l.text); at != std::string_view::npos; at = text.find(l.text, at + l.text.size()))
      matches.push_back({at, at + l.text.size(), &l.name});
  }
  for (const auto& p : m.patterns) {
    const RE2* re = p.expression();
    if (re == nullptr) continue;
    re2::StringPiece input(text.data(), text.size());
    re2::StringPiece found;
    std::size_t from = 0;
    while (from <= text.size() && re->Match(input, from, text.size(), RE2::UNANCHORED, &found, 1)) {
      std::size_t s = static_cast<std::size_t>(found.data() - text.data());
      std::size_t e = s + found.size();
      if (e > s) matches.push_back({s, e, &p.name});
      from = e > s ? e : s + 1;
    }
  }
  return matches;
}

std::string mask_secret_values(const SecretMasker& m, std::string_view text) {
  if (text.empty() || (m.literals.empty() && m.patterns.empty())) return std::string(text);
  std::vector<Match> matches = m.combined ? combined_matches(*m.combined, text) : separate_matches(m, text);
  if (matches.empty()) return std::string(text);
  std::stable_sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) {
    return a.start != b.start ? a.start < b.start : a.end > b.end;
  });
  std::string out;
  out.reserve(text.size() + 16 * matches.size());
  std::size_t t = 0, i = 0;
  while (i < matches.size()) {
    const Match& first = matches[i];
    std::size_t end = first.end;
    std::size_t j = i + 1;
    while (j < matches.size() && matches[j].start < end) end = std::max(end, matches[j++].end);
    if (first.start >= t) {
      out.append(text.substr(t, first.start - t));
      out += marker(*first.name);
      t = end;
    } else {
      // Starts inside a span already replaced: only widens it.
      t = std::max(t, end);
    }
    i = j;
  }
  out.append(text.substr(std::min(t, text.size())));
  return out;
}

std::string cover_cut_secret_tail(const SecretMasker& m, std::string_view text) {
  std::size_t best_start = std::string_view::npos;
  const std::string* best_name = nullptr;
  for (const auto& l : m.literals) {
    std::size_t n = l.text.size();
    if (n < 5) continue;
    for (std::size_t k = std::min(n - 1, text.size()); k >= 4; --k) {
      std::size_t start = text.size() - k;
      if (is_char_boundary(text, start) && text.compare(start, k, l.text, 0, k) == 0) {
        if (start < best_start) {
          best_start = start;
          best_name = &l.name;
        }
        break;
      }
    }
  }
  if (best_name == nullptr) return std::string(text);
  return std::string(text.substr(0, best_start)) + marker(*best_name);
}

std::pair<std::string, bool> mask_and_cap(const SecretMasker& m, std::string_view text) {
  std::string masked = mask_secret_values(m, text);
  if (masked.size() <= kMaskedTextLimit) return {std::move(masked), false};
  std::string_view cut = cut_utf8_bytes(masked, kMaskedTextLimit);
  std::size_t bracket = cut.rfind('[');
  if (bracket != std::string_view::npos) {
    std::string_view tail = cut.substr(bracket);
    for (const auto& name : m.names) {
      std::string mk = marker(name);
      if (tail.size() < mk.size() && std::string_view(mk).starts_with(tail))
        return {std::string(cut.substr(0, bracket)) + mk, true};
    }
  }
  return {cover_cut_secret_tail(m, cut), true};
}

std::pair<std::string, bool> mask_read_output(const SecretMasker& m, std::string_view text, bool read_cut) {
  // The cut value is only a beginning at the very end: covered first, then
  // every whole form masked once.
  if (!read_cut) return mask_and_cap(m, text);
  return mask_and_cap(m, cover_cut_secret_tail(m, text));
}

}  // namespace ax
