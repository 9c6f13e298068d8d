/*
 * Supplies the loading page with its policy and judges addresses by their parsed parts.
 * `media_allowed` compares what `web_origin` makes of both addresses, and `web_origin` uses
 * `opens_in_system_browser` as its http(s) test, so an address that does not parse is refused by
 * all three.
 */
#include "page_rules.hpp"

#include <boost/url/parse.hpp>

namespace ax::desktop {

namespace {

constexpr std::string_view kLoadingPage =
    "<!doctype html>\n<html lang=\"en\">\n<head>\n    <meta charset=\"utf-8\" />\n    <title>Pelorcast</title>\n"
    "    <style>html,body{height:100%;margin:0;font-family:system-ui,sans-serif;display:grid;place-items:center;"
    "color:#555}</style>\n</head>\n<body>Starting Pelorcast\u2026</body>\n</html>\n";

// The page's inline style element needs 'unsafe-inline' in `style-src`; scripts get no such
// allowance.
constexpr std::string_view kLoadingPageCsp =
    "base-uri 'self'; connect-src 'self'; default-src 'self'; form-action 'self'; "
    "frame-ancestors 'none'; img-src 'self' data:; object-src 'none'; script-src 'self'; "
    "style-src 'self' 'unsafe-inline'";

}  // namespace

std::string_view loading_page() { return kLoadingPage; }
std::string_view loading_page_csp() { return kLoadingPageCsp; }

bool opens_in_system_browser(std::string_view address) {
  auto parsed = boost::urls::parse_absolute_uri(address);
  if (!parsed) return false;
  auto scheme = parsed->scheme_id();
  return scheme == boost::urls::scheme::http || scheme == boost::urls::scheme::https;
}

std::optional<std::string> web_origin(std::string_view address) {
  auto parsed = boost::urls::parse_absolute_uri(address);
  if (!parsed || !opens_in_system_browser(address) || !parsed->has_authority()) return std::nullopt;
  std::string origin = parsed->scheme_id() == boost::urls::scheme::http ? "http://" : "https://";
  origin += parsed->encoded_host().decode();
  std::string port = parsed->port();
  if (port.empty()) port = parsed->scheme_id() == boost::urls::scheme::http ? "80" : "443";
  origin += ":" + port;
  return origin;
}

bool media_allowed(std::string_view page_address, std::string_view host_url) {
  auto page = web_origin(page_address);
  auto host = web_origin(host_url);
  if (!page || !host || !host->starts_with("http://127.0.0.1:")) return false;
  return *page == *host;
}

}  // namespace ax::desktop
