// The benches' road to the built host: its token from the ready line, GET
// requests one after another, each on a fresh loopback connection (p50,
// p99 and the answer's size), and the numbers a bench is set with.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/host_process.hpp"
#include "support/test_support.hpp"

namespace ax::bench {

// The environment's number `name` when it is above 0, else `fallback`.
inline int positive_setting(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

// The access token of the host's ready line; none when the host did not
// start within `limit`, said on standard error with what the host wrote.
inline std::optional<std::string> ready_token(test::HostProcess& host, std::chrono::seconds limit) {
  auto url = host.wait_ready(limit);
  if (!url) {
    std::fprintf(stderr, "the host did not start: %s\n", host.err().c_str());
    return std::nullopt;
  }
  return url->substr(url->find("?t=") + 3);
}

// The request header that carries the token.
inline std::string bearer_header(const std::string& token) { return "Authorization: Bearer " + token + "\r\n"; }

struct GetFigures {
  double p50 = 0, p99 = 0;  // ms
  std::size_t bytes = 0;    // of the last answer
  int failed = 0;           // not answered with 200
};

// One `GET /api/host` on a fresh loopback connection: its wait in µs kept
// when answered 200, else counted as failed.
inline void timed_host_get(std::uint16_t port, const std::string& auth, std::vector<long>& waits, std::size_t& failed) {
  const auto start = std::chrono::steady_clock::now();
  auto answer = test::http_request(port, "GET", "/api/host", "", auth, std::chrono::seconds(30));
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  if (answer && answer->status == 200) waits.push_back(took.count());
  else ++failed;
}

// The p50 and p99 of `waits` (sorted in place) into `f`; nothing when
// there are none.
inline void take_percentiles(std::vector<double>& waits, GetFigures& f) {
  if (waits.empty()) return;
  std::sort(waits.begin(), waits.end());
  f.p50 = waits[waits.size() / 2];
  f.p99 = waits[std::min(waits.size() - 1, waits.size() * 99 / 100)];
}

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
  take_percentiles(waits, f);
  return f;
}

// `rounds` GETs of `target` through curl, all from one curl process, each on
// a fresh connection (Connection: close), timed by curl itself (its
// time_total: connect to the last byte); `failed` counts answers other than
// 200. None when curl could not be run.
inline std::optional<GetFigures> measure_curl_gets(std::uint16_t port, const std::string& token,
                                                   const std::string& target, int rounds) {
  std::string command = "curl -s -H 'Authorization: Bearer " + token +
                        "' -H 'Connection: close' -w '%{http_code} %{size_download} %{time_total}\\n'";
  const std::string url = " -o /dev/null 'http://127.0.0.1:" + std::to_string(port) + target + "'";
  for (int i = 0; i < rounds; ++i) command += url;
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return std::nullopt;
  std::vector<double> waits;
  GetFigures f;
  int status = 0;
  unsigned long long bytes = 0;
  double seconds = 0;
  while (std::fscanf(out, "%d %llu %lf", &status, &bytes, &seconds) == 3) {
    if (status != 200) continue;
    f.bytes = bytes;
    waits.push_back(seconds * 1000);
  }
  if (::pclose(out) != 0 && waits.empty()) return std::nullopt;
  f.failed = rounds - static_cast<int>(waits.size());
  take_percentiles(waits, f);
  return f;
}

// A row of measure_gets' figures under `name`.
inline void print_gets(const char* name, int rounds, const GetFigures& f) {
  std::printf("%-38s %4d requests  p50 %8.2f ms  p99 %8.2f ms  %9zu bytes  failed %d\n", name, rounds, f.p50, f.p99,
              f.bytes, f.failed);
}

}  // namespace ax::bench
