/*
 * Converts bytes to and from base64, hex and percent-encoded text. Both base64 writers share
 * encode, and the base64 readers share decode_symbols; they differ in what they strip or map
 * first, which alphabets they accept and whether leftover bits must be zero. Symbols are looked up
 * in tables built once from value_of, with -1 marking a byte outside the accepted set.
 * Percent-encoding is left to Boost.URL, given the set of characters to keep.
 */
#include "common/encoding.hpp"

#include <array>
#include <cstdint>

#include <boost/url/decode_view.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "common/text.hpp"

namespace ax {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Packs three bytes into 24 bits and writes them as four 6-bit symbols, highest first: "Man" is
// 0x4D616E and becomes "TWFu". A last group of one byte gives two symbols and of two bytes gives
// three, the missing low bits being zero: "M" becomes "TQ", or "TQ==" with padding.
std::string encode(std::span<const std::uint8_t> in, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters, enough with padding
  // and a little over without it.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = in.size() - i;
  if (rest == 1) {
    std::uint32_t v = in[i] << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Bit flags, so that a reader can accept both alphabets at once; they also index the tables in
// symbols_of.
enum Accept : unsigned { kStdChars = 1, kUrlChars = 2 };

// Letters and digits have the same value in both alphabets; only 62 and 63 depend on the flags.
// This runs just while the tables are built.
int value_of(char c, unsigned accept) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if ((accept & kStdChars) && c == '+') return 62;
  if ((accept & kStdChars) && c == '/') return 63;
  if ((accept & kUrlChars) && c == '-') return 62;
  if ((accept & kUrlChars) && c == '_') return 63;
  return -1;
}

// Each byte's symbol value for one `accept` set, -1 for a byte that is none.
using SymbolTable = std::array<std::int8_t, 256>;
const SymbolTable& symbols_of(unsigned accept) {
  // A function-local static is initialised once even when several threads arrive together, so the
  // tables need no lock and are only read afterwards.
  static const auto tables = [] {
    std::array<SymbolTable, 4> out{};
    for (unsigned a = 0; a < out.size(); ++a)
      for (int b = 0; b < 256; ++b) out[a][b] = static_cast<std::int8_t>(value_of(static_cast<char>(b), a));
    return out;
  }();
  // The mask keeps the index within the four tables, one for each combination of the two flags.
  return tables[accept & 3];
}

// Decodes unpadded symbols; rejects a length that leaves 1 symbol over and,
// when `canonical`, unused bits that are not zero.
std::optional<Bytes> decode_symbols(std::string_view s, unsigned accept, bool canonical) {
  // One symbol left over carries 6 bits, too few for a byte, so lengths such as 1 or 5 cannot be
  // decoded.
  if (s.size() % 4 == 1) return std::nullopt;
  const SymbolTable& table = symbols_of(accept);
  // The cast to unsigned char matters: where char is signed, a byte from 0x80 up would otherwise
  // be a negative index.
  auto at = [&](std::size_t i) -> std::int32_t { return table[static_cast<unsigned char>(s[i])]; };
  // Exact for the lengths let through, so the output is never trimmed: 2 symbols give 1 byte, 3
  // give 2, 4 give 3 and 7 give 5.
  Bytes out(s.size() * 3 / 4);
  std::size_t o = 0, i = 0;
  for (; i + 4 <= s.size(); i += 4) {
    const std::int32_t a = at(i), b = at(i + 1), c = at(i + 2), d = at(i + 3);
    // -1 has its sign bit set and valid values do not, so the OR is negative exactly when at least
    // one symbol is invalid. One test covers the group.
    if ((a | b | c | d) < 0) return std::nullopt;
    const std::uint32_t v = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6) | std::uint32_t(d);
    out[o++] = static_cast<std::uint8_t>(v >> 16);
    out[o++] = static_cast<std::uint8_t>(v >> 8);
    out[o++] = static_cast<std::uint8_t>(v);
  }
  const std::size_t rest = s.size() - i;
  if (rest >= 2) {
    // With two symbols left the third counts as 0, which keeps the check and the shifts below the
    // same for both cases.
    const std::int32_t a = at(i), b = at(i + 1), c = rest == 3 ? at(i + 2) : 0;
    if ((a | b | c) < 0) return std::nullopt;
    const std::uint32_t v = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6);
    out[o++] = static_cast<std::uint8_t>(v >> 16);
    if (rest == 3) out[o++] = static_cast<std::uint8_t>(v >> 8);
    // The bits past the last whole byte: 4 of the second symbol, or 2 of the third.
    const std::uint32_t unused = rest == 2 ? (std::uint32_t(b) & 0xF) : (std::uint32_t(c) & 0x3);
    // "TQ" and "TR" both hold the byte 0x4D, but R is 17 and leaves a low bit set. A canonical
    // reader refuses "TR", so a given byte string has one accepted spelling; the others ignore the
    // bit.
    if (canonical && unused != 0) return std::nullopt;
  }
  return out;
}

// Whether each ASCII byte is Unicode white space, as is_unicode_white_space
// says of it.
const std::array<bool, 128>& ascii_white_space() {
  // Built once, so that decode_base64_lenient can test ASCII bytes by lookup instead of a call for
  // each.
  static const auto table = [] {
    std::array<bool, 128> out{};
    for (char32_t c = 0; c < out.size(); ++c) out[c] = is_unicode_white_space(c);
    return out;
  }();
  return table;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) { return encode(bytes, kStd, true); }
std::string base64url_encode(std::span<const std::uint8_t> bytes) { return encode(bytes, kUrl, false); }

std::optional<Bytes> base64_decode_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // At most two "=" are taken off. A third stays in the text, where it is no symbol, so "A===" is
  // refused by decode_symbols.
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  return decode_symbols(text.substr(0, text.size() - pad), kStdChars, true);
}

// White space goes before the padding is stripped, so a line break after the last "=" does not
// hide it. The number of "=" is not checked.
std::optional<Bytes> base64_decode_lenient(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\f' && c != '\v') s += c;
  while (!s.empty() && s.back() == '=') s.pop_back();
  return decode_symbols(s, kStdChars | kUrlChars, false);
}

// Unlike base64_decode_lenient, this maps the URL-safe symbols to the standard ones first, so the
// standard table alone suffices, and it insists on zero leftover bits.
std::optional<Bytes> decode_base64_lenient(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  const auto& white = ascii_white_space();
  for (std::size_t pos = 0; pos < text.size();) {
    // ASCII bytes, the usual case, skip the scalar decoding below.
    if (const auto b = static_cast<unsigned char>(text[pos]); b < 0x80) {
      ++pos;
      if (!white[b]) s += b == '-' ? '+' : b == '_' ? '/' : static_cast<char>(b);
      continue;
    }
    char32_t c = next_scalar(text, pos);
    if (is_unicode_white_space(c)) continue;
    if (c == '-') c = '+';
    if (c == '_') c = '/';
    append_utf8(s, c);
  }
  while (!s.empty() && s.back() == '=') s.pop_back();
  return decode_symbols(s, kStdChars, true);
}

std::optional<Bytes> base64url_decode_strict(std::string_view text) {
  return decode_symbols(text, kUrlChars, true);
}

std::optional<Bytes> base64url_decode_unpadded(std::string_view text) {
  return decode_symbols(text, kUrlChars, false);
}

// Only the view is shortened, so nothing is copied. White space is not removed and makes the
// decoding fail.
std::optional<Bytes> base64url_decode_lenient(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  return decode_symbols(text, kStdChars | kUrlChars, false);
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Pairs are read high digit first: "3f" gives 3 << 4 | 15, which is 63. Empty text gives an empty
// result, not nullopt.
std::optional<Bytes> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hex_digit_value(text[2 * i]), lo = hex_digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

// Empty text passes, so a caller that needs digits or a certain length must check the size itself.
bool is_lower_hex(std::string_view text) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string percent_encode_component(std::string_view text) {
  return boost::urls::encode(text, boost::urls::unreserved_chars);
}

std::string percent_encode_uri_component(std::string_view text) {
  static constexpr auto kKept = boost::urls::unreserved_chars + boost::urls::grammar::lut_chars("!'()*");
  return boost::urls::encode(text, kKept);
}

std::string form_encode_component(std::string_view text) {
  static constexpr auto kKept =
      boost::urls::grammar::lut_chars("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789*-._");
  boost::urls::encoding_opts opts;
  // Only the space is written as "+". A literal "+" is not in kKept and becomes "%2B", so
  // percent_decode_form can tell the two apart.
  opts.space_as_plus = true;
  return boost::urls::encode(text, kKept, opts);
}

std::optional<std::string> percent_decode(std::string_view text) {
  // The escapes are validated here for the whole text, so the decoding that follows has no
  // malformed input to handle.
  auto pct = boost::urls::make_pct_string_view(text);
  if (!pct) return std::nullopt;
  return pct->decode();
}

std::optional<std::string> percent_decode_form(std::string_view text) {
  auto pct = boost::urls::make_pct_string_view(text);
  if (!pct) return std::nullopt;
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  std::string out;
  out.resize(pct->decoded_size());
  pct->decode(opts, boost::urls::string_token::assign_to(out));
  return out;
}

}  // namespace ax
