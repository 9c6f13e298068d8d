#include "account/secret_page_check.hpp"

#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>

#include "common/text.hpp"

namespace ax {

namespace {

// What the URL rules strip before parsing: C0 controls and spaces at both
// ends, and tabs and line breaks anywhere.
std::string url_input(std::string_view address) {
  auto edge = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!address.empty() && edge(address.front())) address.remove_prefix(1);
  while (!address.empty() && edge(address.back())) address.remove_suffix(1);
  std::string out;
  for (char c : address)
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

struct PageAddress {
  std::string scheme;  // lower case
  std::string host;
  std::optional<std::uint16_t> port;
};

std::optional<PageAddress> parse_page_address(std::string_view address) {
  std::string input = url_input(address);
  auto url = boost::urls::parse_uri(input);
  if (!url || !url->has_authority()) return std::nullopt;
  // Boost's reader ends an IPv4 or bracketed host early and takes the rest
  // as a path without its "/" ("127.0.0.1" of "http://127.0.0.1.example.test/"):
  // such a page's host is not one we can vouch for.
  if (!url->encoded_path().empty() && !url->encoded_path().starts_with('/')) return std::nullopt;
  PageAddress out;
  out.scheme = to_lower_ascii(url->scheme());
  switch (url->host_type()) {
    case boost::urls::host_type::ipv4:
      out.host = url->host_ipv4_address().to_string();
      break;
    case boost::urls::host_type::ipv6:
      out.host = "[" + url->host_ipv6_address().to_string() + "]";
      break;
    case boost::urls::host_type::name: {
      std::string name = to_lower_unicode(url->host_name());
      while (!name.empty() && name.back() == '.') name.pop_back();
      out.host = std::move(name);
      break;
    }
    default:
      return std::nullopt;
  }
  if (out.host.empty()) return std::nullopt;
  if (url->has_port() && !url->port().empty()) out.port = url->port_number();
  return out;
}

}  // namespace

std::optional<std::string> page_host(std::string_view address) {
  auto parsed = parse_page_address(address);
  if (!parsed) return std::nullopt;
  return parsed->host;
}

bool is_this_machine_host(std::string_view host) {
  return host == "[::1]" || host == "localhost" || host == "127.0.0.1" || host.ends_with(".localhost");
}

std::string describe_unknown_page(std::string_view address) {
  return "Pelorcast can't tell whose page that field is on (its frame is " + std::string(cut_chars(address, 80)) +
         "): secrets are typed only into pages with an https address. Nothing was typed.";
}

Result<std::string> check_secret_page_address(std::string_view address) {
  auto page = parse_page_address(address);
  if (!page || (page->scheme != "https" && page->scheme != "http")) {
    return fail("unknown_page", describe_unknown_page(address));
  }
  if (page->scheme == "https") return page->host;
  if (is_this_machine_host(page->host)) return page->host;
  std::string origin = "http://" + page->host;
  if (page->port && *page->port != 80) origin += ":" + std::to_string(*page->port);
  return fail("plain_http",
              origin + " isn't https: secrets are typed only into https pages (http only on this machine). Nothing was typed.");
}

}  // namespace ax
