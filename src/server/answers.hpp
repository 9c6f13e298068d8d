// The builders every answer of the front door goes through, the security
// headers of the web client's pages, and the process-wide cache of compiled
// path patterns.
//
// Thread safety: all functions may be called from any thread; the pattern
// cache holds one lock only while it looks up or adds an entry.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/answer.hpp"
#include "common/json.hpp"
#include "common/json_bounded.hpp"
#include "server/http_types.hpp"

namespace re2 {
class RE2;
}

namespace ax {

inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";
inline constexpr std::string_view kHtmlContentType = "text/html; charset=utf-8";

// Status (100..999, else 500), the content type (the JSON one when none is
// given or the text is not a valid header value) and Cache-Control no-store.
HttpAnswer bytes_answer(std::uint16_t status, std::string body, std::optional<std::string_view> content_type);
// The compact JSON text of `value` (the text null when it cannot be
// written) with the headers of bytes_answer.
HttpAnswer send_json_answer(std::uint16_t status, const Json& value);
// An answer's body: its pieces or its text when it has them (moved out),
// else its JSON.
inline HttpAnswer send_json_answer(Answer&& answer) {
  if (answer.pieces) {
    HttpAnswer a = bytes_answer(answer.status, std::string(), std::nullopt);
    a.pieces = std::move(answer.pieces);
    return a;
  }
  if (!answer.text) {
    HttpAnswer out = send_json_answer(answer.status, answer.body);
    // The tree goes, then the room it held.
    if (answer.room) {
      drop_json_tree(answer.body);
      answer.room.reset();
    }
    return out;
  }
  HttpAnswer out = bytes_answer(answer.status, std::move(*answer.text), std::nullopt);
  out.after_written = std::move(answer.after_written);
  return out;
}
HttpAnswer send_json_error(std::uint16_t status, std::string_view code);
HttpAnswer send_json_error(std::uint16_t status, std::string_view code, std::string_view message);

// The answer to a request whose head (with a chunked body's trailer beside
// it) is larger than kRequestHeadLimit, whether a connection read it or it
// came in memory: 431 {"error":"too_large","message": kHeadTooLarge}.
inline constexpr std::string_view kHeadTooLarge =
    "The request's head and trailer come to more than the 64 KiB this host reads of them.";
HttpAnswer head_too_large_answer();

// A name of 1-253 letters, digits, "." and "-" (a letter or digit first) or
// a bracketed address of hex digits, ":" and ".", with an optional port.
bool is_host_header_form(std::string_view value);
// The web client's content security policy for a request whose Host header
// is `host` (its WebSocket source only when the value has the host form).
std::string web_client_csp(std::optional<std::string_view> host);
// Content-Security-Policy, X-Frame-Options, X-Content-Type-Options and
// Referrer-Policy, in that order.
void add_security_headers(HeaderList& headers, std::optional<std::string_view> host);
inline void add_security_headers(HttpAnswer& answer, std::optional<std::string_view> host) {
  add_security_headers(answer.headers, host);
}

// The compiled pattern for a fixed pattern text of the program, compiled on
// first use and kept for the life of the process. A text that does not
// compile is a defect: throws std::runtime_error("route regex"). Each
// thread keeps its own index of the patterns it has used, so the shared
// table's lock is taken once per pattern and thread, not once per match.
const re2::RE2& cached_route_regex(std::string_view pattern);

// Searches `subject` for the pattern (only "^" and "$" anchor it). Gives the
// capture groups (an empty text for a group that took no part) on a match.
std::optional<std::vector<std::string>> match_route_pattern(std::string_view pattern, std::string_view subject);
bool route_pattern_matches(std::string_view pattern, std::string_view subject);

}  // namespace ax
