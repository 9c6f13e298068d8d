// GET requests to the built host one after another, each on a fresh
// loopback connection, for the benches that time an answer: p50, p99 and
// the answer's size.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/host_process.hpp"
#include "support/test_support.hpp"

namespace ax::bench {

struct GetFigures {
  double p50 = 0, p99 = 0;  // ms
  std::size_t bytes = 0;    // of the last answer
  int failed = 0;           // not answered with 200
};

inline GetFigures measure_gets(std::uint16_t port, const std::string& auth, const std::string& target, int rounds) {
  std::vector<double> waits;
  GetFigures f;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto r = test::http_request(port, "GET", target, {}, auth, std::chrono::seconds(120));
    const auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!r || r->status != 200) {
      ++f.failed;
      continue;
    }
    f.bytes = r->body.size();
    waits.push_back(took);
  }
  if (waits.empty()) return f;
  std::sort(waits.begin(), waits.end());
  f.p50 = waits[waits.size() / 2];
  f.p99 = waits[std::min(waits.size() - 1, waits.size() * 99 / 100)];
  return f;
}

}  // namespace ax::bench
