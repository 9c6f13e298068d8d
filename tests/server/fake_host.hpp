// A HostView with fixed facts for the front door's tests, and helpers that
// run the front door on a request without a network.
#pragma once

#include <atomic>
#include <set>
#include <stdexcept>
#include <string>

#include "common/answer_pieces.hpp"
#include "server/front_door.hpp"
#include "support/test_support.hpp"

namespace ax::test {

inline constexpr const char* kToken = "tok_0123456789abcdefghijklmnopqrstuvwxyzABCD";

class FakeHost final : public HostView {
 public:
  std::string token = kToken;
  std::uint16_t listen_port = 4630;
  bool lan_mode = false;
  std::optional<std::filesystem::path> ui;
  std::set<HostService> services;
  std::optional<std::string> device;
  std::vector<std::optional<std::string>> change_notes;
  std::atomic<bool> stopping{false};  // the host's stop has begun

  const std::string& access_token() const override { return token; }
  std::uint16_t port() const override { return listen_port; }
  bool lan() const override { return lan_mode; }
  std::optional<std::filesystem::path> web_client_dir() const override { return ui; }
  bool has_service(HostService s) const override { return services.contains(s); }
  std::optional<std::string> device_id() const override { return device; }
  void note_connections_changed(std::optional<std::string> space) override { change_notes.push_back(space); }
  bool stop_requested() const override { return stopping.load(); }
};

// A request with the given headers (name, value pairs).
inline IncomingRequest make_request(std::string method, std::string target, HeaderList headers = {}) {
  IncomingRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.headers = std::move(headers);
  return r;
}

inline std::string bearer() { return std::string("Bearer ") + kToken; }

// Runs the front door; an upgrade comes back as status 101, an answer in
// pieces with them joined in its body (as the connection sends them).
inline HttpAnswer front(FakeHost& host, const IncomingRequest& r, std::string body = {},
                        std::string peer = "127.0.0.1") {
  return run_task([&]() -> Task<HttpAnswer> {
    FixedRequestBody b(std::move(body));
    auto out = co_await handle_request(host, peer, r, b);
    if (auto* a = std::get_if<HttpAnswer>(&out)) {
      for (std::string piece; a->pieces;) {
        Status made = co_await a->pieces->next(piece);
        if (!made) throw std::runtime_error(made.error().message);
        if (piece.empty()) a->pieces.reset();
        a->body += piece;
      }
      co_return std::move(*a);
    }
    HttpAnswer up;
    up.status = 101;
    up.body = std::to_string(static_cast<int>(std::get<SocketUpgrade>(out).route));
    for (const auto& c : std::get<SocketUpgrade>(out).captures) up.body += "|" + c;
    co_return up;
  }());
}

// "status body" for compact comparisons.
inline std::string brief(const HttpAnswer& a) { return std::to_string(a.status) + " " + a.body; }

}  // namespace ax::test
