// The test browser of OAuth flows: asks an authorization URL on a loopback
// stand-in without following its redirect, then calls the loopback address
// the redirect points at (the host's listener for the flow), as a person's
// browser would.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "support/host_process.hpp"

namespace ax::test {

// (port, target) of an "http://127.0.0.1:<port>/..." address.
inline std::optional<std::pair<std::uint16_t, std::string>> loopback_target(const std::string& address) {
  const std::string prefix = "http://127.0.0.1:";
  if (!address.starts_with(prefix)) return std::nullopt;
  const std::size_t slash = address.find('/', prefix.size());
  if (slash == std::string::npos) return std::nullopt;
  return std::pair{static_cast<std::uint16_t>(std::stoi(address.substr(prefix.size(), slash - prefix.size()))),
                   address.substr(slash)};
}

// The address the authorization URL's 302 sends the browser back to, or
// nullopt when it got no answer or no redirect.
inline std::optional<std::string> follow_authorization(const std::string& url,
                                                       std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto target = loopback_target(url);
  if (!target) return std::nullopt;
  auto sent = http_request(target->first, "GET", target->second, {}, {}, limit);
  if (!sent || sent->status != 302) return std::nullopt;
  const std::string& h = sent->headers;
  std::size_t at = std::string::npos;
  for (const char* name : {"location: ", "Location: "})
    if (at == std::string::npos) at = h.find(name);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t start = at + 10, end = h.find("\r\n", start);
  return h.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// GET of a loopback address (a flow's way back).
inline std::optional<PlainResponse> call_back(const std::string& address,
                                              std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto target = loopback_target(address);
  if (!target) return std::nullopt;
  return http_request(target->first, "GET", target->second, {}, {}, limit);
}

// The whole round trip: the callback page, or nullopt when a step got no
// answer or no redirect.
inline std::optional<PlainResponse> browse_to_callback(const std::string& url,
                                                       std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto back = follow_authorization(url, limit);
  if (!back) return std::nullopt;
  return call_back(*back, limit);
}

}  // namespace ax::test
