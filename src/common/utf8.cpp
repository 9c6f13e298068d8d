/*
 * Checks, decodes, encodes and cuts UTF-8 text. One helper judges the sequence at a position and,
 * when it is malformed, says how many bytes to skip; the strict check, the lossy decoder and the
 * scalar reader rest on it, so they agree on what is malformed. The UTF-16 count and the cuts by
 * units or characters walk the text through the scalar reader.
 */
#include "common/text.hpp"

#include <cstdint>
#include <cstring>

namespace ax {

namespace {

// Length of the valid sequence starting at text[pos], or 0 when the bytes
// there do not begin a valid sequence. On failure `bad` is the length of the
// maximal invalid subpart (at least 1).
std::size_t valid_sequence(std::string_view text, std::size_t pos, std::size_t& bad) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const std::size_t n = text.size();
  unsigned char c = b(pos);
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t need;
  // Only the second byte can have a narrower range: it shuts out overlong forms (after E0 and F0),
  // surrogates (after ED) and values above U+10FFFF (after F4). ED A0 80, which would be U+D800,
  // fails at its second byte.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (pos + k >= n) {
      bad = k;
      return 0;
    }
    unsigned char d = b(pos + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (d < l || d > h) {
      // For E2 82 41 the third byte fails with k = 2, so a caller skips two bytes and reads 41
      // afresh.
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

// Needs eight readable bytes. The copy avoids a misaligned read, and byte order does not matter as
// the mask tests the top bit of each byte.
bool has_high_byte(const char* eight) {
  std::uint64_t word;
  std::memcpy(&word, eight, sizeof word);
  return (word & 0x8080808080808080ull) != 0;
}

}  // namespace

std::optional<std::size_t> first_invalid_utf8(std::string_view bytes) {
  std::size_t pos = 0, bad = 0;
  while (pos < bytes.size()) {
    // Runs of ASCII, eight bytes at a time.
    while (bytes.size() - pos >= 8 && !has_high_byte(bytes.data() + pos)) pos += 8;
    if (pos == bytes.size()) break;
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    std::size_t len = valid_sequence(bytes, pos, bad);
    if (len == 0) return pos;
    pos += len;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view bytes) { return !first_invalid_utf8(bytes); }

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0, bad = 0;
  while (pos < bytes.size()) {
    std::size_t len = valid_sequence(bytes, pos, bad);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      pos += bad;
    } else {
      out.append(bytes.substr(pos, len));
      pos += len;
    }
  }
  return out;
}

std::size_t incomplete_utf8_tail(std::string_view bytes) {
  const std::size_t n = bytes.size();
  // A sequence has at most four bytes, so one cut short has at most three. With 61 E2 82 the scan
  // skips 61, finds E2 unfinished and returns 2.
  for (std::size_t p = n > 3 ? n - 3 : 0; p < n; ++p) {
    if (static_cast<unsigned char>(bytes[p]) < 0xC0) continue;
    std::size_t bad = 0;
    // Cut short: the sequence failed only for want of bytes.
    if (valid_sequence(bytes, p, bad) == 0 && p + bad == n) return n - p;
  }
  return 0;
}

// Needs pos < text.size(). It moves pos on by at least one byte even on malformed input, so loops
// over it end.
char32_t next_scalar(std::string_view text, std::size_t& pos) {
  std::size_t bad = 0;
  std::size_t len = valid_sequence(text, pos, bad);
  if (len == 0) {
    pos += bad;
    return 0xFFFD;
  }
  auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[pos + i])); };
  char32_t c;
  switch (len) {
    case 1: c = b(0); break;
    case 2: c = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F); break;
    case 3: c = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F); break;
    default: c = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
  pos += len;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0, pos = 0;
  while (pos < text.size()) units += next_scalar(text, pos) >= 0x10000 ? 2 : 1;
  return units;
}

std::string_view cut_utf16(std::string_view text, std::size_t max_units) {
  std::size_t units = 0, pos = 0;
  while (pos < text.size()) {
    std::size_t at = pos;
    std::size_t w = next_scalar(text, pos) >= 0x10000 ? 2 : 1;
    // A surrogate pair is never split: "a" and U+1F600 with a limit of 2 give "a", as 1 + 2 units
    // is too many.
    if (units + w > max_units) return text.substr(0, at);
    units += w;
  }
  return text;
}

std::string_view cut_utf8_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[end] is the first byte left out; while it is a continuation byte the cut would split a
  // character. C3 A9 cut to one byte steps back to 0 and gives an empty view.
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string_view cut_chars(std::string_view text, std::size_t max_chars) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < max_chars && pos < text.size(); ++n) next_scalar(text, pos);
  return text.substr(0, pos);
}

}  // namespace ax
