// The stand-in AWS (tests/fakes/aws/server.js) run for one test: IAM
// Identity Center's OIDC service and access portal, and STS AssumeRole and
// GetCallerIdentity
// (each request's Signature Version 4 checked with Debian's
// python3-botocore against the access keys the test gives it) on one
// loopback port, steered and read back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "support/node_fake.hpp"

namespace ax::test {

class FakeAws {
 public:
  FakeAws() : node_(fakes_dir() / "aws" / "server.js", {}) {}

  std::uint16_t port() const { return node_.port(); }
  std::string url() const { return node_.url(); }

  // The requests it got (all, or those of one path), oldest first.
  std::vector<Json> requests(std::string_view path = {}) const { return recorded_requests(port(), path); }
  // The latest device's state (or the one of that user code): "pending",
  // "slow_down", "approved", "denied", "expired".
  void device(std::string_view state, std::string_view user_code = {}) const {
    Json body = Json::object();
    body["state"] = std::string(state);
    if (!user_code.empty()) body["userCode"] = std::string(user_code);
    post_fake_control(port(), "/_fake/device", body);
  }
  // {"errorStyle": "aws"|"oauth", "rotateRefresh", "expiresIn", "device"}.
  void mode(const Json& mode) const { post_fake_control(port(), "/_fake/mode", mode); }
  // {"accounts", "roles": {account: [names]}, "pageSize", "endless"}.
  void seed(const Json& portal) const { post_fake_control(port(), "/_fake/seed", portal); }
  void script(std::string_view path, const Json& answers, std::string_view method = {}) const {
    script_fake_answers(port(), path, answers, method);
  }
  // STS: {"keys": {id: {"secret", "sessionToken", "expired"}}, "roles":
  // [...], "omit": [tags], "refuse": {"code", "message", "status"}}.
  void sts(const Json& mode) const { post_fake_control(port(), "/_fake/sts", mode); }
  // An access key STS knows (with the session token it must carry, if any).
  // GetCallerIdentity answers with its `arn` when given.
  void add_sts_key(const std::string& id, const std::string& secret, const std::string& session_token = {},
                   const std::string& arn = {}) {
    Json key{{"secret", secret}};
    if (!session_token.empty()) key["sessionToken"] = session_token;
    if (!arn.empty()) key["arn"] = arn;
    sts_keys_[id] = std::move(key);
    sts(Json{{"keys", sts_keys_}});
  }
  // Answers the requests held by a scripted {"hold": true}.
  void release() const { post_fake_control(port(), "/_fake/release", Json::object()); }
  // {accessTokens, refreshTokens, devices}: what it handed out.
  Json issued() const {
    auto r = http_request(port(), "GET", "/_fake/issued");
    return r ? Json::parse(r->body) : Json::object();
  }

 private:
  NodeFake node_;
  Json sts_keys_ = Json::object();
};

}  // namespace ax::test
