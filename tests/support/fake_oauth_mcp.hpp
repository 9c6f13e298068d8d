// The OAuth stand-in (tests/fakes/oauth) in its MCP mode, on an address of
// its own (tests/fakes/oauth/server.js): an outside MCP server at /mcp and
// its authorization server, steered and read back over /_fake/.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "support/node_fake.hpp"
#include "support/test_browser.hpp"

namespace ax::test {

class FakeOAuthMcp {
 public:
  FakeOAuthMcp() : node_(fakes_dir() / "oauth" / "server.js", {}) {}

  std::uint16_t port() const { return node_.port(); }
  std::string url() const { return node_.url(); }
  std::string mcp_url() const { return url() + "/mcp"; }

  // Merges into the stand-in's settings (see site.js: knockStatus,
  // challenge, prmPaths, prm, issuerPath, asPaths, metadata, dcrStatus,
  // dcrAnswer, authorizeError, expiresIn, noRefresh, rotate, invalidGrant,
  // tokenDelayMs, claims, whoami, formAnswers ...).
  void configure(const Json& settings) { post_fake_control(port(), "/_fake/oauth", settings); }
  void reset() { post_fake_control(port(), "/_fake/reset", Json::object()); }
  // {config, revoked, refreshTokens, codes, accessTokens, registered}.
  Json state() const {
    auto r = http_request(port(), "GET", "/_fake/oauth");
    return r ? Json::parse(r->body) : Json();
  }
  std::vector<Json> requests(std::string_view path = {}) const { return recorded_requests(port(), path); }

 private:
  NodeFake node_;
};

}  // namespace ax::test
