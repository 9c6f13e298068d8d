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

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "support/node_fake.hpp"
#include "support/test_support.hpp"

namespace ax::test {

// The access portal's start address the tests sign in to.
inline constexpr const char* kFakeAwsStartUrl = "https://d-123.awsapps.com/start";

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

// Signs the person in to IAM Identity Center (region eu-west-1) for a
// space ("personal" or a team id) through the host's AWS routes against
// the stand-in, and gives the portal's account 123456789012 the roles
// ReadOnly and Admin. `ready(method, target, body)` calls the running host
// and gives an answer with `status` and `body`. Whether the sign-in
// finished.
template <class Ready>
bool sign_in_to_fake_aws(const FakeAws& aws, Ready&& ready, const std::string& space = "personal") {
  const std::string base = "/api/connections/" + space + "/aws/";
  auto started = ready("POST", base + "start", Json{{"startUrl", kFakeAwsStartUrl}, {"ssoRegion", "eu-west-1"}});
  if (started.status != 200 || !started.body["flow"].is_string()) {
    ADD_FAILURE() << started.status << " " << started.body;
    return false;
  }
  aws.device("approved");
  const std::string flow = started.body["flow"];
  const bool signed_in = poll_until([&] {
    return ready("GET", base + "flow/" + flow, nullptr).body.value("state", "") == "signed-in";
  });
  if (!signed_in) {
    ADD_FAILURE() << "the sign-in did not finish";
    return false;
  }
  aws.seed(Json{{"roles", {{"123456789012", Json::array({"ReadOnly", "Admin"})}}}});
  return true;
}

// The body of POST /api/connections/personal/aws/finish for the AWS
// connection `name` of that account: the read role ReadOnly, the write
// role Admin, in `region`; `more` adds or replaces members.
inline Json fake_aws_connection(const std::string& name, const std::string& region, const Json& more = Json::object()) {
  Json body{{"startUrl", kFakeAwsStartUrl}, {"ssoRegion", "eu-west-1"}, {"accountId", "123456789012"},
            {"accountName", "Prod"},        {"roleName", "ReadOnly"},  {"writeRole", "Admin"},
            {"region", region},             {"name", name}};
  for (auto it = more.begin(); it != more.end(); ++it) body[it.key()] = it.value();
  return body;
}

}  // namespace ax::test
