// Text helpers over UTF-8 bytes held in std::string.
//
// Lengths that screens see are counted in UTF-16 code units (what JavaScript's
// String.length counts), so cuts that must agree with a screen's count use the
// utf16 functions; every cut lands on a scalar boundary and never splits a
// character. White space is Unicode's White_Space property (ICU).
//
// Thread safety: free functions without state.
#pragma once

#include <compare>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ax {

bool is_valid_utf8(std::string_view bytes);
// Where UTF-8 first fails: the offset (from 0) of the first byte that
// begins no valid sequence, or nullopt when all of `bytes` is UTF-8.
std::optional<std::size_t> first_invalid_utf8(std::string_view bytes);

// Each maximal invalid subsequence becomes one U+FFFD (the WHATWG rule).
std::string decode_utf8_lossy(std::string_view bytes);
// The bytes at the end of `bytes` that begin a sequence cut short (0 to 3):
// what a reader with more to come keeps for its next piece, so that
// decoding the pieces one by one gives what decoding them whole does.
std::size_t incomplete_utf8_tail(std::string_view bytes);

// Number of UTF-16 code units of valid UTF-8 text (invalid bytes count one
// unit each, as their replacement character would).
std::size_t utf16_length(std::string_view text);

// The longest prefix of at most `max_units` UTF-16 units; a character that
// would need a surrogate pair straddling the limit is left out.
std::string_view cut_utf16(std::string_view text, std::size_t max_units);

// The longest prefix of at most `max_bytes` bytes that ends on a character
// boundary.
std::string_view cut_utf8_bytes(std::string_view text, std::size_t max_bytes);

// The longest prefix of at most `max_chars` characters (Unicode scalars;
// an invalid byte counts as one).
std::string_view cut_chars(std::string_view text, std::size_t max_chars);

bool is_unicode_white_space(char32_t c);
// Removes Unicode white space at both ends.
std::string_view trim_unicode(std::string_view text);
std::string_view trim_unicode_start(std::string_view text);
std::string_view trim_unicode_end(std::string_view text);
// The text without its trailing full stops, for a sentence that goes on.
std::string without_full_stops(std::string_view text);
// Every occurrence of `from` (not empty) replaced by `to`, left to right;
// what a replacement put in is not searched again.
std::string replace_all(std::string text, std::string_view from, std::string_view to);
// The runs of text between runs of Unicode white space (no empty ones).
std::vector<std::string_view> split_unicode_white_space(std::string_view text);
// Every piece between separators, empty ones included: "" gives one empty
// piece, "a." gives "a" and "".
std::vector<std::string_view> split_keeping_empty(std::string_view text, char separator);
// Those runs joined with single spaces: no white space at either end.
std::string collapse_unicode_white_space(std::string_view text);

// Lower- and upper-case by Unicode's full mappings (ICU, root locale).
std::string to_lower_unicode(std::string_view text);
std::string to_upper_unicode(std::string_view text);

// Reads one scalar from valid UTF-8 at `pos`, advancing it; returns U+FFFD
// and advances one byte on invalid input.
char32_t next_scalar(std::string_view text, std::size_t& pos);
void append_utf8(std::string& out, char32_t c);

// A token of HTTP's grammar, as a method or a header's name is written:
// one or more ASCII letters, digits and !#$%&'*+-.^_`|~.
bool is_http_token(std::string_view text);

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix);
bool equals_ascii_ci(std::string_view a, std::string_view b);
std::string to_lower_ascii(std::string_view text);

// Markup text with & < > " (and ' when `apostrophe`) as entity references,
// for HTML and XML written by hand.
std::string escape_markup(std::string_view text, bool apostrophe = false);

// One word for a POSIX shell: the text between single quotes, each ' in it
// written as '\'' ("" becomes '').
std::string shell_single_quote(std::string_view text);

// The order names are sorted in for people: by their full Unicode
// lower-case forms byte by byte; equal forms put the byte-wise greater raw
// text first ("apple" before "Apple", both before "banana").
std::strong_ordering cmp_text_casefold_then_raw(std::string_view a, std::string_view b);

}  // namespace ax
