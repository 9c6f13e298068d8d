/*
 * Decides from a page's address whether a secret may be typed there, and words the refusal if not.
 * The address is first trimmed as URL rules ask, then split into scheme, host and port, and the
 * scheme decides: https passes, http passes only for a loopback host, and anything else is an
 * unknown page.
 */
#include "account/secret_page_check.hpp"

#include <boost/url/parse.hpp>

#include "common/text.hpp"
#include "common/url_host.hpp"

namespace ax {

namespace {

// What the URL rules strip before parsing: C0 controls and spaces at both
// ends, and tabs and line breaks anywhere.
std::string url_input(std::string_view address) {
  // The cast matters where char is signed: bytes from 0x80 up would be negative and be stripped as
  // if they were spaces.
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
  auto host = url_host_text(input);
  if (!host) return std::nullopt;
  auto url = boost::urls::parse_uri(input);  // it parses: it has a host
  PageAddress out;
  out.scheme = to_lower_ascii(url->scheme());
  out.host = std::move(*host);
  if (url->has_port() && !url->port().empty()) out.port = url->port_number();
  return out;
}

}  // namespace

// Tells the host for whatever scheme the address has; only check_secret_page_address judges the
// scheme.
std::optional<std::string> page_host(std::string_view address) {
  auto parsed = parse_page_address(address);
  if (!parsed) return std::nullopt;
  return parsed->host;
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
  if (is_loopback_host(page->host)) return page->host;
  std::string origin = "http://" + page->host;
  if (page->port && *page->port != 80) origin += ":" + std::to_string(*page->port);
  return fail("plain_http",
              origin + " isn't https: secrets are typed only into https pages (http only on this machine). Nothing was typed.");
}

}  // namespace ax
