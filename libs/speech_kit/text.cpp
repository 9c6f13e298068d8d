/*
 * Cleans the raw text of both kinds of recogniser and joins segment texts, with character tests
 * that the tidy-up uses too. Loops over characters share one pattern: next_scalar reads the
 * character at pos and moves pos past it, so they end when pos reaches the size. Lower-casing and
 * white space are left to the helpers of common/text.hpp.
 */
#include "speech_kit/text.hpp"

#include <algorithm>
#include <array>

#include <unicode/uchar.h>

#include "common/text.hpp"

namespace ax::speech {

namespace {

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_tag_char(char c) { return c == '_' || (c >= 'a' && c <= 'z'); }

// Marks a streaming text may begin with after a cut.
constexpr std::array<char32_t, 13> kLeadingMarks = {
    U'\uFF0C', U'\u3002', U'\u3001', U'\uFF1B', U'\uFF1A', U'\uFF1F', U'\uFF01',
    U',', U'.', U';', U':', U'?', U'!'};

}  // namespace

bool is_cjk_ideograph(char32_t c) {
  return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0x20000 && c <= 0x323AF);
}

bool contains_cjk(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size())
    if (is_cjk_ideograph(next_scalar(text, pos))) return true;
  return false;
}

bool is_letter_or_number(char32_t c) {
  // ICU does not count decimal digits as alphabetic, so the number categories are tested
  // separately.
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  auto category = u_charType(static_cast<UChar32>(c));
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0, pos = 0;
  while (pos < text.size()) {
    next_scalar(text, pos);
    ++count;
  }
  return count;
}

std::string clean_offline_text(std::string_view text) {
  std::string untagged;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t open = text.find('<', pos);
    if (open == std::string_view::npos) {
      untagged.append(text.substr(pos));
      break;
    }
    untagged.append(text.substr(pos, open - pos));
    std::size_t close = text.find('>', open + 1);
    if (close != std::string_view::npos && close > open + 1 &&
        std::all_of(text.begin() + open + 1, text.begin() + close, is_tag_char)) {
      // The space keeps the words on both sides apart: "a<unk>b" gives "a b". Doubled spaces go in
      // the collapse at the end.
      untagged += ' ';
      pos = close + 1;
    } else {
      // Only the bracket itself is passed over, so a tag starting right after it is still found:
      // in "<<unk>" the first bracket stays and the tag goes.
      untagged += '<';
      pos = open + 1;
    }
  }
  return to_lower_unicode(collapse_unicode_white_space(untagged));
}

std::string join_pieces(std::span<const std::string> pieces) {
  std::string out;
  for (const std::string& piece : pieces) {
    if (piece.empty()) continue;
    if (!out.empty()) {
      // Looking at single bytes is enough, because bytes of longer UTF-8 characters never match
      // ASCII: "use" and "git" give "use git", "用" and "git" give "用git".
      char last = out.back();
      bool ends_word = is_ascii_alnum(last) || std::string_view(".,!?;:").find(last) != std::string_view::npos;
      if (ends_word && is_ascii_alnum(piece.front())) out += ' ';
    }
    out += piece;
  }
  return out;
}

std::string clean_streaming_text(std::string_view text) {
  std::string collapsed = collapse_unicode_white_space(text);
  std::string_view rest = collapsed;
  std::size_t pos = 0;
  while (pos < rest.size()) {
    std::size_t at = pos;
    char32_t c = next_scalar(rest, pos);
    bool mark = std::find(kLeadingMarks.begin(), kLeadingMarks.end(), c) != kLeadingMarks.end();
    // Cuts at the start of the first character worth keeping; later marks stay, so ", . ok." gives
    // "ok.".
    if (!mark && !is_unicode_white_space(c)) return std::string(rest.substr(at));
  }
  return {};
}

}  // namespace ax::speech
