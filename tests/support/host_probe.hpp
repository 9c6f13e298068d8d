// A screen that keeps asking a running host for GET /api/host on a
// connection of its own, for as long as the probe lives: what a test sends
// meanwhile on other connections must not keep those answers from coming.
// Each answer is waited for as RawConnection waits (10 s of silence); the
// probe counts the answers, the ones that did not come, and the longest
// wait. Header-only.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "server/raw_http.hpp"

namespace ax::test {

class HostProbe {
 public:
  struct Tally {
    int answered = 0;
    int missed = 0;  // no answer, or one other than 200
    std::chrono::milliseconds longest{0};
  };

  HostProbe(std::uint16_t port, std::string token)
      : port_(port), request_("GET /api/host HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                              "\r\n\r\n") {
    thread_ = std::thread([this] { run(); });
  }
  ~HostProbe() { stop(); }
  HostProbe(const HostProbe&) = delete;
  HostProbe& operator=(const HostProbe&) = delete;

  // Ends the asking (after the answer under way) and gives the tally.
  Tally stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    return tally_;
  }

 private:
  void run() {
    std::unique_ptr<RawConnection> c;
    while (!stopping_) {
      if (!c) c = std::make_unique<RawConnection>(port_);
      const auto asked = std::chrono::steady_clock::now();
      auto answer = c->send(request_) ? c->read_answer() : std::nullopt;
      const auto waited =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
      tally_.longest = std::max(tally_.longest, waited);
      if (answer && answer->status == 200) {
        ++tally_.answered;
      } else {
        ++tally_.missed;
        c.reset();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::uint16_t port_;
  std::string request_;
  std::atomic<bool> stopping_{false};
  Tally tally_;  // the probe's thread only, until it is joined
  std::thread thread_;
};

}  // namespace ax::test
