// The stand-in relay (tests/fakes/relay/relay.js) for tests that reach the
// maker's relay service: started on a loopback port, ended when dropped.
// Point the host at it with PELORCAST_RELAY = url(). Modes (answers it
// injects) are set per test; its request log and record logs are read back.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "support/host_process.hpp"
#include "support/node_fake.hpp"
#include "support/test_support.hpp"

namespace ax::test {

class FakeRelay {
 public:
  FakeRelay() : node_(fakes_dir() / "relay" / "relay.js", {}) {}
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  std::string url() const { return node_.url(); }
  std::uint16_t port() const { return node_.port(); }

  // The rules of injected answers (see relay.js), replacing earlier ones.
  void set_modes(const Json& modes) { control("POST", "/_fake/modes", Json{{"modes", modes}}); }
  // The accepted bearers; empty: any.
  void set_tokens(const Json& tokens) { control("POST", "/_fake/tokens", Json{{"tokens", tokens}}); }
  // Records put straight into a bearer's log: [{id, body (base64), deleted?}].
  void seed(const std::string& bearer, const Json& records) {
    control("POST", "/_fake/seed", Json{{"bearer", bearer}, {"records", records}});
  }
  // The bearer's log, oldest seq first: [{id, seq, deleted, size, body}].
  Json log(const std::string& bearer) const {
    return control("GET", "/_fake/log?bearer=" + bearer, nullptr)["records"];
  }
  // Every request under /v1 so far: [{method, path, query, bearer, size, status}].
  Json requests() const { return control("GET", "/_fake/requests", nullptr); }
  void clear_requests() { control("DELETE", "/_fake/requests", nullptr); }

 private:
  Json control(std::string_view method, const std::string& target, const Json& body) const {
    std::string text = body.is_null() ? std::string() : dump_compact(body);
    auto r = http_request(node_.port(), method, target, text, "Content-Type: application/json\r\n");
    if (!r || r->status != 200) throw std::runtime_error("the stand-in relay refused " + target);
    return Json::parse(r->body);
  }

  NodeFake node_;
};

}  // namespace ax::test
