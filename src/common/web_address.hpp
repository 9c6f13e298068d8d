// Web addresses as browsers read them: the scheme and the host of an
// absolute URL, with the host put through the WHATWG host parser (percent
// decoding, IDNA mapping and lower case, and IPv4 addresses in every number
// form browsers accept: "127.1", "0x7f.0.0.1", "2130706433", "0177.0.0.1").
// The URL's structure is read by Boost.URL; text it cannot read is refused.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ax {

struct WebAddress {
  std::string scheme;  // lower case
  // A domain in ASCII lower case, an IPv4 address in dotted decimal, or an
  // IPv6 address in its compressed form within "[" and "]".
  std::string host;
  std::optional<std::uint16_t> port;
  // The path as written (query and fragment cut off), "/" when there is none.
  std::string path;
};

// An absolute URL with an authority and a host that parses; nullopt for
// anything else. Leading and trailing C0 controls and spaces, and tabs and
// line breaks anywhere, are dropped first as the URL standard says.
std::optional<WebAddress> parse_web_address(std::string_view text);

// The WHATWG host parser for a special scheme's host text (still
// percent-encoded): the serialised host, or nullopt when the host fails.
std::optional<std::string> parse_web_host(std::string_view encoded_host);

// At most `max_chars` characters (500 unless a caller sets its own limit),
// and either any https address or an http address whose host is exactly
// "127.0.0.1" or "localhost" after host parsing. The IPv6 loopback address
// is not accepted.
bool is_https_or_loopback_url(std::string_view text, std::size_t max_chars = 500);

// The address's origin: scheme://host[:port], the port left out when it is
// the scheme's own (443 for https, 80 for http).
std::string serialised_origin(const WebAddress& address);

}  // namespace ax
