/*
 * Reduces a URL to a host and a scheme in one spelling each, so that callers can compare them as
 * plain strings. The loopback test matches exact text, so it relies on the form the host reader
 * gives: "LOCALHOST" fails unless lowered first.
 */
#include "common/url_host.hpp"

#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "common/text.hpp"

namespace ax {

std::optional<std::string> url_host_text(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  const boost::urls::url_view url = *parsed;
  if (!url.encoded_path().empty() && !url.encoded_path().starts_with('/')) return std::nullopt;
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
      return url.host_ipv4_address().to_string();
    // Writing the parsed address out again gives one spelling: "[0:0:0:0:0:0:0:1]" becomes
    // "[::1]".
    case boost::urls::host_type::ipv6:
      return "[" + url.host_ipv6_address().to_string() + "]";
    case boost::urls::host_type::name: {
      std::string name = url.host_name();
      while (!name.empty() && name.back() == '.') name.pop_back();
      // A host of dots alone has nothing left here.
      if (name.empty()) return std::nullopt;
      return to_lower_unicode(name);
    }
    default:
      return std::nullopt;
  }
}

std::string url_scheme_text(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  return parsed ? to_lower_ascii(parsed->scheme()) : std::string();
}

bool is_loopback_host(std::string_view host) {
  return host == "[::1]" || host == "localhost" || host == "127.0.0.1" || host.ends_with(".localhost");
}

}  // namespace ax
