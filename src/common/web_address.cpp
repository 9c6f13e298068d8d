/*
 * Turns URL text into a scheme, host, port and path in the form browsers would use, then judges or
 * prints the result. The text is first stripped and made ASCII, Boost checks its structure, and
 * the authority is then cut by hand into host and port. A host outside brackets goes through
 * percent decoding, IDNA mapping and a check for forbidden characters, and only then is it decided
 * whether it is an IPv4 address, because mapping can produce digits and dots. A failure at any
 * step refuses the whole address.
 */
#include "common/web_address.hpp"

#include <unicode/uidna.h>

#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "common/encoding.hpp"
#include "common/text.hpp"

namespace ax {

namespace {

// What the URL standard strips before parsing; bytes outside ASCII are
// percent-encoded so the RFC 3986 reader takes them (the host parser
// decodes them again, as the standard's does).
std::string url_input(std::string_view text) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed and count as edges
  // to strip.
  auto edge = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && edge(text.front())) text.remove_prefix(1);
  while (!text.empty() && edge(text.back())) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (b >= 0x80) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
  return out;
}

bool is_forbidden_domain_char(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  switch (c) {
    case '#': case '/': case ':': case '<': case '>': case '?': case '@':
    case '[': case '\\': case ']': case '^': case '|': case '%':
      return true;
    default:
      return false;
  }
}

// One part of an IPv4 address: decimal, "0x" hexadecimal or "0" octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  // "0x" with no digits after it counts as 0, whereas an empty part was refused above.
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    const int digit = hex_digit_value(c);
    // The radix check also refuses "08", as 8 is no octal digit.
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = value * radix + digit;
    if (value > 0xFFFFFFFFull * 256) return value;  // already too large; stop growing
  }
  return value;
}

bool ends_in_number(std::string_view domain) {
  auto parts = split_keeping_empty(domain, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view domain) {
  auto parts = split_keeping_empty(domain, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The last part fills all the bytes the earlier ones leave, so its limit is 256 to the power of
  // 5 minus the count of parts. "127.1" has two parts: 1 is below 256^3, and 127 << 24 plus 1
  // gives 127.0.0.1.
  std::uint64_t limit = 1;
  for (std::size_t i = numbers.size(); i < 5; ++i) limit *= 256;
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 255) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// UTS #46 processing as the URL standard asks for it: non-transitional,
// hyphen and DNS length checks off, bidi and joiner checks on.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  UErrorCode status = U_ZERO_ERROR;
  // Opened once, on the first call, and shared by later ones; if that fails the pointer stays null
  // and every host that gets here is refused.
  static UIDNA* const idna = uidna_openUTS46(
      UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
      &status);
  if (idna == nullptr) return std::nullopt;
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                       static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow n is the length needed, so the second attempt has room for it and a
      // terminator.
      out.assign(static_cast<std::size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    if (out.empty()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> parse_web_host(std::string_view encoded_host) {
  if (encoded_host.starts_with('[')) {
    if (!encoded_host.ends_with(']')) return std::nullopt;
    auto v6 = boost::urls::parse_ipv6_address(encoded_host.substr(1, encoded_host.size() - 2));
    if (!v6) return std::nullopt;
    return "[" + v6->to_string() + "]";
  }
  auto decoded = percent_decode(encoded_host);
  if (!decoded) return std::nullopt;
  std::string domain = decode_utf8_lossy(*decoded);
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  // Checked after decoding, since "%2F" or "%40" in the host text has become "/" or "@" by now.
  for (unsigned char c : *ascii)
    if (is_forbidden_domain_char(c)) return std::nullopt;
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

std::optional<WebAddress> parse_web_address(std::string_view text) {
  // Must outlive url and authority, which are views into it.
  std::string input = url_input(text);
  auto url = boost::urls::parse_uri(input);
  if (!url || !url->has_authority()) return std::nullopt;
  WebAddress out;
  out.scheme = to_lower_ascii(url->scheme());
  // The authority is cut from the text here: Boost's host grammar stops
  // at a dotted IPv4 prefix and takes the rest as the path ("1.2.3.4" and
  // ".5/" of "http://1.2.3.4.5/").
  std::string_view authority = input;
  authority.remove_prefix(url->scheme().size() + 3);  // "<scheme>://"
  authority = authority.substr(0, authority.find_first_of("/?#"));
  {
    std::string_view rest = std::string_view(input).substr(url->scheme().size() + 3 + authority.size());
    rest = rest.substr(0, rest.find_first_of("?#"));
    out.path = rest.empty() ? "/" : std::string(rest);
  }
  // User information ends at the last "@": of "u@h:80" only "h:80" goes on.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host_text = authority, port_text;
  // Brackets come first because the colons inside an IPv6 address are no port separators.
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host_text = authority.substr(0, close + 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
    if (!rest.empty()) port_text = rest.substr(1);
  } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    host_text = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
  }
  auto host = parse_web_host(host_text);
  if (!host || host->empty()) return std::nullopt;
  out.host = std::move(*host);
  // "h:" with nothing after the colon leaves the port unset, like "h".
  if (!port_text.empty()) {
    std::uint32_t value = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      // Testing after each digit keeps value far from overflow however many digits follow.
      if (value > 65535) return std::nullopt;
    }
    out.port = static_cast<std::uint16_t>(value);
  }
  return out;
}

bool is_https_or_loopback_url(std::string_view text, std::size_t max_chars) {
  std::size_t scalars = 0;
  // Counts the raw text, characters stripped later included, and stops at the first one past the
  // limit, before any parsing.
  for (std::size_t pos = 0; pos < text.size();) {
    next_scalar(text, pos);
    if (++scalars > max_chars) return false;
  }
  auto address = parse_web_address(text);
  if (!address) return false;
  if (address->scheme == "https") return true;
  return address->scheme == "http" && (address->host == "127.0.0.1" || address->host == "localhost");
}

std::string serialised_origin(const WebAddress& a) {
  std::string out = a.scheme + "://" + a.host;
  // An unset port equals neither number and is left out by the test below; 443 on http is not the
  // default and stays.
  const bool default_port = (a.scheme == "https" && a.port == 443) || (a.scheme == "http" && a.port == 80);
  if (a.port && !default_port) out += ":" + std::to_string(*a.port);
  return out;
}

}  // namespace ax
