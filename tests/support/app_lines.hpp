// The built host's lines to the desktop app ("PELORCAST_SHELL {json}" on
// its standard output, when started with PELORCAST_SHELL=1), read as the
// app reads them.
#pragma once

#include <chrono>
#include <initializer_list>
#include <string_view>

#include "common/json.hpp"
#include "support/host_process.hpp"

namespace ax::test {

// The host's next line to the app whose op is one of `ops` (others are
// passed over); null when none came within `limit`.
inline Json next_app_line(HostProcess& host, std::initializer_list<std::string_view> ops,
                          std::chrono::seconds limit = std::chrono::seconds(120)) {
  constexpr std::string_view prefix = "PELORCAST_SHELL ";
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    auto line = host.read_line_starting(prefix, left);
    if (!line) return nullptr;
    auto parsed = parse_lenient(std::string_view(*line).substr(prefix.size()));
    if (!parsed || !parsed->is_object()) continue;
    for (auto op : ops)
      if (parsed->value("op", "") == op) return *parsed;
  }
  return nullptr;
}

}  // namespace ax::test
