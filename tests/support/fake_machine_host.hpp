// Stand-ins for the far side of a tunnel: a scripted machine host on
// loopback that counts what it was asked, a readied host at its port, and
// the tunnel's waits on a clock the test drives.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/async_signal.hpp"
#include "machines/machine_host.hpp"
#include "support/tiny_http_server.hpp"

namespace ax::test {

// The waits of the tunnel: the short ones (the pauses between readiness
// attempts) are counted and last `short_pause` (ssh needs real time to
// start listening), the reconnect delays wait until the test lets them
// through.
struct DrivenClock {
  std::mutex mu;
  std::vector<long> short_waits, long_waits;
  Watch<int> released{0};
  std::chrono::milliseconds short_pause{250};

  Task<void> sleep(std::chrono::milliseconds d) {
    int n = 0;
    std::chrono::milliseconds pause{0};
    {
      std::lock_guard lock(mu);
      if (d < std::chrono::milliseconds(1000)) {
        short_waits.push_back(d.count());
        pause = short_pause;
      } else {
        long_waits.push_back(d.count());
        n = static_cast<int>(long_waits.size());
      }
    }
    if (n == 0) {
      co_await sleep_for(pause);
      co_return;
    }
    co_await released.wait_until([n](int r) { return r >= n; });
  }
  std::vector<long> longs() {
    std::lock_guard lock(mu);
    return long_waits;
  }
  std::size_t shorts() {
    std::lock_guard lock(mu);
    return short_waits.size();
  }
};

// A machine host readied at `port` with `token` (after one progress text).
inline Task<PrepareOutcome> prepared_at(std::uint16_t port, std::string token, PrepareProgress progress) {
  progress("Looking at the machine…");
  PreparedHost host;
  host.port = port;
  host.token = std::move(token);
  host.warning = "Pelorcast's service didn't start: no bus";
  co_return host;
}

// A machine host that keeps every request (head and body) and answers each
// by its request line; an empty answer never comes (the client gives up).
// The answer may be changed while it runs.
struct FakeMachineHost {
  explicit FakeMachineHost(std::function<std::string(const std::string&)> a)
      : answer_(std::move(a)), server([this](const std::string& line) {
          std::function<std::string(const std::string&)> answer;
          {
            std::lock_guard lock(mu_);
            requests_.push_back(server.last_request());
            answer = answer_;
          }
          return answer(line);
        }) {}
  std::uint16_t port() const { return static_cast<std::uint16_t>(server.port()); }
  void set_answer(std::function<std::string(const std::string&)> a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return requests_.size();
  }
  // Requests whose line begins with `start` ("GET /api/doctor").
  std::size_t count_of(std::string_view start) {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& r : requests_) n += r.starts_with(start) ? 1 : 0;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::function<std::string(const std::string&)> answer_;

 public:
  TinyServer server;
};

}  // namespace ax::test
