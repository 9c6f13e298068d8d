// A scripted machine host's answers by request line, for the tests that
// reach it through the fake ssh's tunnel, and the bodies it was sent.
#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "support/test_support.hpp"

namespace ax::test {

// What the scripted host answers, by request line; the tunnel's own
// checks always pass. Each rule may change between requests.
struct HostScript {
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> answers;  // line start -> answers in turn (last repeats)
  std::map<std::string, std::size_t> used;

  void set(const std::string& start, std::vector<std::string> replies) {
    std::lock_guard lock(mu);
    answers[start] = std::move(replies);
    used[start] = 0;
  }
  std::string answer(const std::string& line) {
    if (line.starts_with("GET /api/host ")) return test::http_reply(200, R"({"version":"1.0.0"})");
    if (line.starts_with("GET /api/doctor ")) return test::http_reply(200, R"({"found":true,"signedIn":true})");
    std::lock_guard lock(mu);
    std::string best;
    for (const auto& [start, replies] : answers)
      if (line.starts_with(start) && start.size() > best.size()) best = start;
    if (best.empty()) return test::http_reply(404, R"({"error":"no_route"})");
    auto& replies = answers[best];
    std::size_t n = used[best]++;
    return replies[std::min(n, replies.size() - 1)];
  }
};

inline std::string reply(int status, const Json& body) { return test::http_reply(status, dump_compact(body)); }

// The body of a kept request.
inline Json body_of(const std::string& request) {
  auto at = request.find("\r\n\r\n");
  auto parsed = parse_lenient(at == std::string::npos ? "" : request.substr(at + 4));
  return parsed ? *parsed : Json();
}

}  // namespace ax::test
