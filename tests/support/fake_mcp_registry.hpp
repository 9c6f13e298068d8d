// The stand-in MCP Registry (tests/fakes/mcp_registry/server.js): the
// records it answers, scripted failures, and the requests it got with
// their query parameters.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "support/node_fake.hpp"

namespace ax::test {

class FakeMcpRegistry {
 public:
  FakeMcpRegistry() : node_(fakes_dir() / "mcp_registry" / "server.js", {}) {}

  // What PELORCAST_MCP_REGISTRY is set to.
  std::string url() const { return node_.url(); }
  std::uint16_t port() const { return node_.port(); }

  // The records GET /v0/servers answers, in this order.
  void seed(const Json& servers) { post_fake_control(port(), "/_fake/seed", Json{{"servers", servers}}); }
  // Answers taken one per search: {"status": 503}, {"text": "..."},
  // {"bytes": N}, each with an optional "delayMs".
  void script(const Json& answers) { script_fake_answers(port(), "/v0/servers", answers); }
  // The searches it got ({method, path, query, params, headers, at}).
  std::vector<Json> searches() const { return recorded_requests(port(), "/v0/servers"); }

 private:
  NodeFake node_;
};

}  // namespace ax::test
