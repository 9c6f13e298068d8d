// A forward's connector to a second host over loopback: it opens the path
// on the host at 127.0.0.1:<port> with the host's access token, as the
// connectors of other hosts and machines do through their links. Its check
// lets every target in, or refuses every one with the sentence it is given.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "pipe/port_forward.hpp"

namespace ax::test {

class HostConnector final : public ForwardConnector {
 public:
  HostConnector(std::uint16_t port, std::string token) : port_(port), token_(std::move(token)) {}
  Task<OpenedPair> open(const ForwardTarget&, std::string path) override {
    ++opened_;
    std::string url = "ws://127.0.0.1:" + std::to_string(port_) + path;
    remote_kit::HeaderPairs headers{{"Authorization", "Bearer " + token_}};
    co_return co_await remote_kit::connect_websocket(std::move(url), std::move(headers), {});
  }
  Task<std::optional<std::string>> check(const ForwardTarget&) override {
    std::lock_guard lock(mu_);
    co_return refusal_;
  }
  // The sockets asked for.
  int opened() const { return opened_.load(); }
  // Every target refused with `sentence` from here on (none: let in).
  void set_refusal(std::optional<std::string> sentence) {
    std::lock_guard lock(mu_);
    refusal_ = std::move(sentence);
  }

 private:
  std::mutex mu_;
  std::optional<std::string> refusal_;
  std::uint16_t port_;
  std::string token_;
  std::atomic<int> opened_{0};
};

}  // namespace ax::test
