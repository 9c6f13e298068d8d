/*
 * Decides whether a request holds the access token, and whether its origin, content type and peer
 * address pass the browser rules. check_access_token goes by the first usable credential, in the
 * order Bearer header, cookie, query, and a wrong one is not made up for by a later one.
 * redeem_token_link sets the cookie that check_access_token reads on later requests. Nothing is
 * kept between calls, and the views handed out point into the caller's text, which must outlive
 * them.
 */
#include "server/request_guards.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

#include "common/text.hpp"
#include "server/answers.hpp"

namespace ax {

namespace {

constexpr std::string_view kCookieName = "vq_ui";
constexpr std::string_view kCookieTail = "; Path=/; HttpOnly; SameSite=Strict; Max-Age=31536000";

bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool is_id_text(std::string_view text, std::size_t max_len) {
  if (text.empty() || text.size() > max_len) return false;
  for (char c : text) {
    if (!is_id_char(c)) return false;
  }
  return true;
}

std::string_view trim_ascii(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

enum class CookieVerdict { absent, empty, value };

// The first vq_ui piece over all cookie headers in order.
CookieVerdict find_token_cookie(const IncomingRequest& request, std::string_view& value) {
  for (const auto& [name, raw] : request.headers) {
    // A cookie header with other than visible text is skipped whole, and the search goes on with
    // the next.
    if (!equals_ascii_ci(name, "cookie") || !is_visible_header_text(raw)) continue;
    std::string_view rest = raw;
    while (true) {
      std::size_t semi = rest.find(';');
      std::string_view piece = trim_ascii(rest.substr(0, semi));
      std::size_t eq = piece.find('=');
      std::string_view n = piece.substr(0, eq);
      if (n == kCookieName) {
        // A bare "vq_ui" without "=" counts as empty, as "vq_ui=" does. Either ends the search,
        // and check_access_token then turns to the query.
        value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
        return value.empty() ? CookieVerdict::empty : CookieVerdict::value;
      }
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  }
  return CookieVerdict::absent;
}

}  // namespace

std::optional<std::string_view> bearer_credentials(std::string_view value) {
  constexpr std::string_view kScheme = "bearer";
  if (value.size() < kScheme.size() || !equals_ascii_ci(value.substr(0, kScheme.size()), kScheme)) return std::nullopt;
  // The line's reader trims the blanks after a value, so the scheme with
  // no token reaches here as the word alone: it fails as "Bearer " does.
  if (value.size() == kScheme.size()) return std::string_view();
  // Without this check a longer scheme name that begins with "bearer" would be taken for it.
  if (value[kScheme.size()] != ' ') return std::nullopt;
  return value.substr(kScheme.size() + 1);
}

bool has_bearer_header(const IncomingRequest& request) {
  auto auth = request.header_text("authorization");
  // True for an empty token too: the scheme is there, and check_access_token refuses it.
  return auth && bearer_credentials(*auth).has_value();
}

bool check_access_token(const IncomingRequest& request, const QueryMap& query, std::string_view expected) {
  if (auto auth = request.header_text("authorization")) {
    // The Bearer scheme decides, whatever the cookie or the query hold.
    if (auto token = bearer_credentials(*auth)) return !token->empty() && token_equals(*token, expected);
  }
  std::string_view cookie;
  // A cookie with a wrong value fails here, even when the query holds the right token.
  if (find_token_cookie(request, cookie) == CookieVerdict::value) return token_equals(cookie, expected);
  if (auto it = query.find("t"); it != query.end()) return !it->second.empty() && token_equals(it->second, expected);
  return false;
}

HttpAnswer redeem_token_link(std::string_view expected, std::string_view given, const std::string* window,
                             const std::string* space) {
  if (given.empty() || !token_equals(given, expected)) return send_json_error(401, "bad_token");
  // Both names go unescaped into a header or the page's HTML, so only those that pass their check
  // are kept; the allowed characters include no quote, "&" or line break. Window "w2" and space
  // "a-b" give "/?window=w2&space=a-b".
  bool keep_window = window != nullptr && is_window_name(*window);
  bool keep_space = space != nullptr && is_window_space_id(*space);
  std::string target = "/";
  if (keep_window || keep_space) {
    target += "?";
    if (keep_window) target += "window=" + *window;
    if (keep_space) target += std::string(keep_window ? "&" : "") + "space=" + *space;
  }
  HttpAnswer a;
  if (keep_window) {
    a.status = 200;
    a.headers.emplace_back("Content-Type", std::string(kHtmlContentType));
    a.body = R"(<!doctype html><meta http-equiv="refresh" content="0;url=)" + target + R"("><title>Pelorcast</title>)";
  } else {
    a.status = 302;
    a.headers.emplace_back("Location", target);
  }
  a.headers.emplace_back("Set-Cookie", std::string(kCookieName) + "=" + std::string(expected) + std::string(kCookieTail));
  a.headers.emplace_back("Cache-Control", "no-store");
  return a;
}

bool is_window_name(std::string_view text) {
  if (text == "main") return true;
  if (text.size() < 2 || text.size() > 5 || text[0] != 'w') return false;
  for (char c : text.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_window_space_id(std::string_view text) { return is_id_text(text, 80); }

bool passes_origin_rule(const IncomingRequest& request) {
  if (!request.has_header("origin")) return true;
  auto origin = request.header_text("origin");
  // The header is there but its text can't be used, which is refused rather than treated as
  // absent.
  if (!origin) return false;
  auto host = request.header_text("host");
  std::string_view host_text = host && is_host_header_form(*host) ? *host : std::string_view();
  return origin->size() == 7 + host_text.size() && origin->starts_with("http://") && origin->substr(7) == host_text;
}

bool passes_content_type_rule(const IncomingRequest& request) {
  std::string_view type = request.header_text("content-type").value_or("");
  // "application/json; charset=utf-8" passes; a missing header reads as empty text and fails.
  return trim_ascii(type.substr(0, type.find(';'))) == "application/json";
}

bool is_loopback_peer(std::string_view peer_address) {
  std::string addr(peer_address);
  // Bracketed forms with a port ("[::1]:80") and "a.b.c.d:port".
  if (!addr.empty() && addr.front() == '[') {
    std::size_t close = addr.find(']');
    if (close == std::string::npos) return false;
    // For "[::1]:80" the bracket closes at 4, so the 3 characters from 1 on are kept: "::1".
    addr = addr.substr(1, close - 1);
  } else if (std::count(addr.begin(), addr.end(), ':') == 1) {
    // Exactly one colon means IPv4 with a port, since an IPv6 address has at least two.
    addr = addr.substr(0, addr.find(':'));
  }
  in_addr v4{};
  if (::inet_pton(AF_INET, addr.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, addr.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // A mapped address holds its IPv4 octets in bytes 12 to 15, so byte 12 is the first of them.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

}  // namespace ax
