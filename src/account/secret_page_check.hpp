// Whether a page may receive a secret that a session asks the host to type
// into one of its fields: only pages with an https address, and plain http
// pages on this computer. Everything else is refused with a sentence for
// the session, and nothing is typed.
//
// Thread safety: free functions without state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace ax {

// The page's host (a domain in lower case without trailing dots, an IPv4
// address in dotted form, or an IPv6 address in brackets) when the page may
// receive a secret. Errors: "unknown_page" (the address does not parse, has
// no host, or is neither http nor https) and "plain_http" (http on another
// computer), each with its message.
Result<std::string> check_secret_page_address(std::string_view address);

// The host of an address as above, or none when it does not parse or has
// no host.
std::optional<std::string> page_host(std::string_view address);

// The refusal for a page whose owner cannot be told.
std::string describe_unknown_page(std::string_view address);

}  // namespace ax
