/*
 * Holds text helpers in two families: the Unicode ones step through scalars with next_scalar or
 * convert through ICU, and the ASCII ones compare or map single bytes, whatever the locale.
 * Functions that return views cut them from the caller's storage, so the results last only as long
 * as that text; functions that rewrite text return new strings.
 */
#include "common/text.hpp"

#include <algorithm>

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace ax {

bool is_unicode_white_space(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0;
}

std::string_view trim_unicode_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // next_scalar moves pos past the character, so its start is kept for the cut.
    std::size_t at = pos;
    if (!is_unicode_white_space(next_scalar(text, pos))) return text.substr(at);
  }
  return text.substr(text.size());
}

std::string_view trim_unicode_end(std::string_view text) {
  // Walk forward remembering the end of the last non-space character.
  std::size_t pos = 0, keep = 0;
  while (pos < text.size()) {
    // For "a b" and two trailing spaces, keep becomes 1, then 3, and stays there. Text of white
    // space alone leaves it at 0 and gives an empty view.
    if (!is_unicode_white_space(next_scalar(text, pos))) keep = pos;
  }
  return text.substr(0, keep);
}

std::string_view trim_unicode(std::string_view text) { return trim_unicode_end(trim_unicode_start(text)); }

std::vector<std::string_view> split_keeping_empty(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto at = text.find(separator, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    // May equal text.size() after a trailing separator; find then gives npos and substr the empty
    // last piece.
    start = at + 1;
  }
}

std::vector<std::string_view> split_unicode_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  // start is npos between words and the word's first offset inside one. A word ends at `at`, where
  // the space begins, since pos is already past it.
  std::size_t pos = 0, start = std::string_view::npos;
  while (pos < text.size()) {
    std::size_t at = pos;
    bool space = is_unicode_white_space(next_scalar(text, pos));
    if (space && start != std::string_view::npos) {
      words.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = at;
    }
  }
  // A word that runs to the end of the text has no space to close it.
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

std::string collapse_unicode_white_space(std::string_view text) {
  std::string out;
  for (std::string_view word : split_unicode_white_space(text)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

std::string to_lower_unicode(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// The result can be longer than the input: ß becomes SS.
std::string to_upper_unicode(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toUpper(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

namespace {
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
}  // namespace

bool is_http_token(std::string_view text) {
  auto token_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  };
  // all_of is true for an empty range, so emptiness needs its own test.
  return !text.empty() && std::all_of(text.begin(), text.end(), token_char);
}

bool equals_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
  // equals_ascii_ci wants equal sizes, hence the cut. An empty prefix matches any text.
  return text.size() >= prefix.size() && equals_ascii_ci(text.substr(0, prefix.size()), prefix);
}

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::strong_ordering cmp_text_casefold_then_raw(std::string_view a, std::string_view b) {
  const std::string la = to_lower_unicode(a);
  const std::string lb = to_lower_unicode(b);
  if (auto c = std::string_view(la) <=> std::string_view(lb); c != 0) return c;
  // The swapped operands put the greater raw text first: 'a' is 97 and 'A' is 65, so "a" sorts
  // before "A". Only identical bytes compare equal here.
  return b <=> a;
}

std::string escape_markup(std::string_view text, bool apostrophe) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the ampersand of an entity just written is not escaped again;
  // input that was already escaped is escaped a second time.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'':
        if (apostrophe) {
          out += "&apos;";
          break;
        }
        [[fallthrough]];
      default: out += c;
    }
  }
  return out;
}

std::string shell_single_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // Nothing can be escaped inside single quotes, so the quotes are closed, an escaped apostrophe
    // is added and they are opened again: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += '\'';
  return out;
}

std::string without_full_stops(std::string_view text) {
  while (text.ends_with('.')) text.remove_suffix(1);
  return std::string(text);
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // An empty `from` would match without moving `at`, and the loop would not end.
  if (from.empty()) return text;
  std::string out;
  std::size_t at = 0;
  for (std::size_t hit = text.find(from); hit != std::string::npos; hit = text.find(from, at)) {
    out.append(text, at, hit - at);
    out.append(to);
    // Continues after the match in the source text: replacing aa by a in aaa gives aa, not a.
    at = hit + from.size();
  }
  // Still 0 only when nothing matched, since a hit moves it by at least one byte.
  if (at == 0) return text;
  out.append(text, at, std::string::npos);
  return out;
}

}  // namespace ax
