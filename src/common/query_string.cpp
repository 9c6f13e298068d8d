/*
 * Cuts the text at each "&" and each pair at its first "=", and decodes the halves only
 * afterwards, so an escaped separator stays data: "a=1%262" gives a the value "1&2".
 */
#include "common/query_string.hpp"

#include "common/encoding.hpp"
#include "common/text.hpp"

namespace ax {

std::string decode_query_part(std::string_view raw) {
  auto decoded = percent_decode_form(raw);
  return decode_utf8_lossy(decoded ? *decoded : std::string(raw));
}

QueryMap parse_query_string(std::string_view text, RepeatedName repeated) {
  QueryMap out;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    if (!pair.empty()) {
      std::size_t eq = pair.find('=');
      std::string key = decode_query_part(pair.substr(0, eq));
      std::string value = eq == std::string_view::npos ? std::string() : decode_query_part(pair.substr(eq + 1));
      // Names are compared in decoded form, so "a%62=1&ab=2" holds one name twice.
      if (repeated == RepeatedName::last_wins) {
        out.insert_or_assign(std::move(key), std::move(value));
      } else {
        out.try_emplace(std::move(key), std::move(value));
      }
    }
    if (amp == std::string_view::npos) break;
    // Reached only with a real position; npos + 1 would wrap to 0 and the loop would never end.
    rest.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace ax
