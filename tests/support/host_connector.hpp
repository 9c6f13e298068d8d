// A forward's connector to a second host over loopback: it opens the path
// on the host at 127.0.0.1:<port> with the host's access token, as the
// connectors of other hosts and machines do through their links.
#pragma once

#include <atomic>
#include <cstdint>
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
  // The sockets asked for.
  int opened() const { return opened_.load(); }

 private:
  std::uint16_t port_;
  std::string token_;
  std::atomic<int> opened_{0};
};

}  // namespace ax::test
