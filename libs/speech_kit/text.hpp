// Clean-up of the recognisers' raw text. Pure functions of their input.
//
// Case-insensitive comparisons in the speech library use full Unicode
// lower-case forms, and collapsing white space means splitting on Unicode
// white space and joining with single spaces (common/text.hpp).
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace ax::speech {

// U+3400–U+4DBF, U+4E00–U+9FFF, U+F900–U+FAFF or U+20000–U+323AF.
bool is_cjk_ideograph(char32_t c);
bool contains_cjk(std::string_view text);
// Unicode alphabetic characters and numbers (decimal, letter and other).
bool is_letter_or_number(char32_t c);
// The number of Unicode scalar values.
std::size_t scalar_count(std::string_view text);

// Offline recogniser output: each tag of lower-case letters and "_" in angle
// brackets ("<unk>", "<sil>") becomes a space, white space is collapsed and
// the whole text is lower-cased.
std::string clean_offline_text(std::string_view text);

// Joins segment texts in order, skipping empty ones; a space goes between
// two only where the text so far ends in an ASCII letter, digit or one of
// . , ! ? ; : and the next begins with an ASCII letter or digit.
std::string join_pieces(std::span<const std::string> pieces);

// Streaming text: white space collapsed, then white space and the marks
// "，。、；：？！,.;:?!" removed from the start.
std::string clean_streaming_text(std::string_view text);

}  // namespace ax::speech
