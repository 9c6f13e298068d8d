/*
 * Builds the front door's answers in layers: the error builders make JSON answers, and those pass
 * through bytes_answer, which settles the status and the two basic headers. The page headers are
 * put on separately, with a policy that depends on the request's Host value. That value is checked
 * through the same pattern cache that serves route matching, where a thread looks in its own index
 * before it takes the shared lock.
 */
#include "server/answers.hpp"

#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "common/regex.hpp"

namespace ax {

namespace {

// Anchored at both ends because the match is a search: without the anchors, a valid host inside
// longer text would pass.
constexpr std::string_view kHostFormPattern =
    R"(^(?:[A-Za-z0-9](?:[A-Za-z0-9.-]{0,252})|\[[0-9A-Fa-f:.]{2,45}\])(?::[0-9]{1,5})?$)";

}  // namespace

HttpAnswer bytes_answer(std::uint16_t status, std::string body, std::optional<std::string_view> content_type) {
  HttpAnswer a;
  a.status = sendable_status(status);
  bool usable = content_type && !content_type->empty() && is_visible_header_text(*content_type);
  a.headers.emplace_back("Content-Type", std::string(usable ? *content_type : kJsonContentType));
  a.headers.emplace_back("Cache-Control", "no-store");
  a.body = std::move(body);
  return a;
}

HttpAnswer send_json_answer(std::uint16_t status, const Json& value) {
  return bytes_answer(status, dump_compact(value), std::nullopt);
}

HttpAnswer send_json_error(std::uint16_t status, std::string_view code) {
  return send_json_answer(json_error_answer(status, code));
}

HttpAnswer send_json_error(std::uint16_t status, std::string_view code, std::string_view message) {
  return send_json_answer(json_error_message_answer(status, code, message));
}

HttpAnswer head_too_large_answer() { return send_json_error(431, "too_large", kHeadTooLarge); }

bool is_host_header_form(std::string_view value) { return route_pattern_matches(kHostFormPattern, value); }

std::string web_client_csp(std::optional<std::string_view> host) {
  std::string csp =
      "default-src 'self'; script-src 'self' blob:; style-src 'self' 'unsafe-inline'; "
      "img-src 'self' data: blob: https:; font-src 'self' data:; media-src 'self' data: blob:; connect-src 'self'";
  if (host && is_host_header_form(*host)) {
    csp += " ws://";
    csp += *host;
  }
  csp +=
      "; frame-src 'self' http://localhost:* http://127.0.0.1:*; worker-src 'self' blob:; object-src 'none'; "
      "base-uri 'self'; form-action 'self'; frame-ancestors 'none'";
  return csp;
}

void add_security_headers(HeaderList& headers, std::optional<std::string_view> host) {
  // The list is moved into a temporary answer so that set_header can work on it, then moved back.
  HttpAnswer a;
  a.headers = std::move(headers);
  a.set_header("Content-Security-Policy", web_client_csp(host));
  a.set_header("X-Frame-Options", "DENY");
  a.set_header("X-Content-Type-Options", "nosniff");
  a.set_header("Referrer-Policy", "no-referrer");
  headers = std::move(a.headers);
}

namespace {
// Together with std::equal_to<>, the transparent hash lets find take a string_view without
// building a std::string.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
}  // namespace

const re2::RE2& cached_route_regex(std::string_view pattern) {
  // Entries are never removed, so references into the shared table stay
  // valid for the life of the process.
  thread_local std::unordered_map<std::string, const re2::RE2*, TextHash, std::equal_to<>> mine;
  if (auto it = mine.find(pattern); it != mine.end()) return *it->second;

  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<const re2::RE2>, std::less<>> cache;
  const re2::RE2* found = nullptr;
  {
    std::lock_guard lock(mu);
    if (auto it = cache.find(pattern); it != cache.end()) {
      found = it->second.get();
    } else {
      RE2::Options options;
      options.set_log_errors(false);
      auto re = std::make_unique<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
      // Thrown before the entry is added, so a pattern that fails to compile is never cached.
      if (!re->ok()) throw std::runtime_error("route regex");
      found = re.get();
      cache.emplace(std::string(pattern), std::move(re));
    }
  }
  mine.emplace(std::string(pattern), found);
  return *found;
}

std::optional<std::vector<std::string>> match_route_pattern(std::string_view pattern, std::string_view subject) {
  auto groups = regex_find(cached_route_regex(pattern), subject);
  if (!groups) return std::nullopt;
  std::vector<std::string> out;
  // Starts at 1 to leave out the whole match: "^/a/([0-9]+)$" on "/a/7" gives {"7"}. A match
  // without groups gives an empty vector, which differs from nullopt.
  for (std::size_t i = 1; i < groups->size(); ++i) out.emplace_back((*groups)[i]);
  return out;
}

bool route_pattern_matches(std::string_view pattern, std::string_view subject) {
  return regex_search(cached_route_regex(pattern), subject);
}

}  // namespace ax
