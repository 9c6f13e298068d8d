#include "secrets/secret_masker.hpp"

#include <algorithm>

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

std::shared_ptr<const RE2> value_pattern(std::string_view v) {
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
  RE2::Options options;
  options.set_max_mem(4 << 20);
  options.set_log_errors(false);
  auto re = std::make_shared<const RE2>(pattern, options);
  if (!re->ok()) return nullptr;
  return re;
}

bool needs_pattern(std::string_view v) {
  if (v.size() > 512) return false;
  return std::any_of(v.begin(), v.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); });
}

bool is_char_boundary(std::string_view text, std::size_t at) {
  return at == 0 || at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

}  // namespace

SecretMasker build_secret_masker(const std::vector<std::pair<std::string, std::string>>& pairs) {
  SecretMasker m;
  for (const auto& [name, value] : pairs) {
    m.names.push_back(name);
    if (value.empty()) continue;
    for (std::string& form : value_forms(value)) {
      bool known = std::any_of(m.literals.begin(), m.literals.end(), [&](const auto& l) { return l.text == form; });
      if (!known) m.literals.push_back({std::move(form), name});
    }
  }
  std::stable_sort(m.literals.begin(), m.literals.end(),
                   [](const auto& a, const auto& b) { return a.text.size() > b.text.size(); });
  for (const auto& [name, value] : pairs) {
    if (value.empty() || !needs_pattern(value)) continue;
    if (auto re = value_pattern(value)) m.patterns.push_back({std::move(re), name});
  }
  if (!m.literals.empty() || !m.patterns.empty()) {
    std::string all;
    for (const auto& l : m.literals) all += (all.empty() ? "" : "|") + RE2::QuoteMeta(l.text);
    for (const auto& p : m.patterns) all += (all.empty() ? "" : "|") + p.re->pattern();
    RE2::Options options;
    options.set_longest_match(true);
    options.set_max_mem(64 << 20);
    options.set_log_errors(false);
    auto re = std::make_shared<const RE2>(all, options);
    if (re->ok()) m.combined = std::move(re);
  }
  return m;
}

namespace {

struct Match {
  std::size_t start, end;
  const std::string* name;
};

// The name a span is reported under: the literal that is exactly the span,
// else the first pattern that matches it whole.
const std::string* name_of_span(const SecretMasker& m, std::string_view span) {
  for (const auto& l : m.literals)
    if (l.text == span) return &l.name;
  for (const auto& p : m.patterns)
    if (RE2::FullMatch(span, *p.re)) return &p.name;
  return m.names.empty() ? nullptr : &m.names.front();
}

// One scan with the combined expression: at every start position that
// begins a match, its longest match. Restarting just after each start (not
// after its end) finds forms that begin inside another one and run past it.
std::vector<Match> combined_matches(const SecretMasker& m, std::string_view text) {
  std::vector<Match> matches;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece found;
  std::size_t from = 0;
  while (from < text.size() && m.combined->Match(input, from, text.size(), RE2::UNANCHORED, &found, 1)) {
    std::size_t s = static_cast<std::size_t>(found.data() - text.data());
    if (!found.empty()) matches.push_back({s, s + found.size(), name_of_span(m, text.substr(s, found.size()))});
    from = s + 1;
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
    re2::StringPiece input(text.data(), text.size());
    re2::StringPiece found;
    std::size_t from = 0;
    while (from <= text.size() && p.re->Match(input, from, text.size(), RE2::UNANCHORED, &found, 1)) {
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
  std::vector<Match> matches = m.combined ? combined_matches(m, text) : separate_matches(m, text);
  if (matches.empty()) return std::string(text);
  std::stable_sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) {
    return a.start != b.start ? a.start < b.start : a.end > b.end;
  });
  std::string out;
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

}  // namespace ax
