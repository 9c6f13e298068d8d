/*
 * Builds the relay's addresses and judges request paths by their text alone.
 * is_relay_reserved_path compares prefixes and patterns without decoding anything, so it relies on
 * is_relayable_path having first refused spellings that could be read as another path.
 */
#include "common/relay_address.hpp"

#include <re2/re2.h>

#include "common/env.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"

namespace ax {

namespace {

std::string without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

std::string relay_base_url() {
  auto value = read_env_nonempty("PELORCAST_RELAY");
  return without_trailing_slashes(value ? std::string_view(*value) : kBuiltinRelayBaseUrl);
}

std::string relay_remote_url(std::string_view base) { return without_trailing_slashes(base) + "/v1/remote"; }

bool is_relay_reserved_path(std::string_view path) {
  static const RE2 machine(R"(^/m/[A-Za-z0-9_-]{1,80}(/.*)$)");
  // The closing group ends the name: "/api/app" and "/api/app?x" match, "/api/apple" does not.
  static const RE2 own_api(R"(^/api/(account|agent|relay|pairing|devices|open-url|app)(/|$|\?))");
  static const RE2 open_file(R"(^/api/(vq/sessions/[0-9a-f-]{36}/)?files/open(\?|$))");
  // Each pattern is looked for only under the prefix it begins with.
  if (path.starts_with("/m/")) {
    // The captured rest begins with its own "/", so it is judged as a path: "/m/pc1/ws/x" is
    // judged as "/ws/x". Each round shortens the path, so nested prefixes come to an end. A prefix
    // that does not match falls through and is reserved.
    if (auto m = regex_find(machine, path)) return is_relay_reserved_path((*m)[1]);
  }
  if (path.starts_with("/ws/")) return false;
  if (!path.starts_with("/api/")) return true;
  return regex_search(own_api, path) || regex_search(open_file, path) || path.starts_with("/api/connector/") ||
         path.starts_with("/api/secrets/headers");
}

bool is_relayable_path(std::string_view path) {
  if (!path.starts_with('/')) return false;
  for (std::size_t pos = 0; pos < path.size();) {
    // next_scalar moves pos on; the loop has no step of its own.
    char32_t c = next_scalar(path, pos);
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == '#' || c == '\\' || is_unicode_white_space(c)) return false;
  }
  // The checks below leave the query alone, so "/a?u=%2F" passes while "/a%2F" does not.
  std::string_view part = path.substr(0, path.find('?'));
  if (part.find('%') != std::string_view::npos || part.find("//") != std::string_view::npos) return false;
  // Whole segments are compared: "/a/../b" is refused, "/a..b" passes.
  for (std::string_view segment : split_keeping_empty(part, '/')) {
    if (segment == "." || segment == "..") return false;
  }
  return true;
}

bool is_relay_socket_path(std::string_view path) {
  // The slash after "ws" is required, so "/ws" alone is no socket path.
  static const RE2 socket(R"(^(/m/[A-Za-z0-9_-]{1,80})?/ws/)");
  return regex_search(socket, path);
}

}  // namespace ax
