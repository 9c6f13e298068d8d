// The host and scheme of a URL as the checks of where something may be
// sent compare them (secrets, MCP servers, pages a secret is typed into),
// and which of those hosts are this computer.
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ax {

// The URL's host: a name in lower case without trailing dots, an IPv4
// address in dotted form, an IPv6 address in "[" and "]"; nullopt when the
// URL cannot be read, has no host, or its reader would stop the host early
// ("http://127.0.0.1.example.test/" is read as 127.0.0.1 followed by a path
// without its "/": no host one can vouch for).
std::optional<std::string> url_host_text(std::string_view url);

// The URL's scheme in lower case; empty when the URL cannot be read.
std::string url_scheme_text(std::string_view url);

// "[::1]", "localhost", "127.0.0.1", or a name ending in ".localhost".
bool is_loopback_host(std::string_view host);

}  // namespace ax
