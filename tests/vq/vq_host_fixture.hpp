// A running host for the /api/vq/ routes: rows written into sessions.db
// before the start, the person signed in through account.json and
// teams.json, and JSON requests over HTTP.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "store/session_store.hpp"
#include "support/host_process.hpp"
#include "support/running_host.hpp"
#include "support/test_support.hpp"

namespace ax::test {

using VqAnswer = HostAnswer;

struct VqHost : RunningHost {
  VqHost() : RunningHost(Later{}) {}

  // The store of the data folder, for rows written before the start.
  std::shared_ptr<SessionStore> store() {
    auto s = open_session_store(data, "dev-test");
    EXPECT_TRUE(s.has_value());
    return s ? *s : nullptr;
  }

  void sign_in(const std::string& user_id, std::optional<Json> teams = std::nullopt) {
    put_text(data / "account.json", dump_compact(Json{{"token", "t-1"},
                                                       {"user", {{"id", user_id}, {"email", "ann@example.com"}}}}));
    if (teams) put_text(data / "teams.json", dump_compact(Json{{"sub", user_id}, {"teams", *teams}}));
  }

  // account.json with the account token the stand-in relay knows the
  // person by (its people table) and the person's id.
  void sign_in_with_token(const std::string& account_token, const std::string& user_id) {
    put_text(data / "account.json", dump_compact(Json{{"token", account_token},
                                                      {"user", {{"id", user_id}, {"email", user_id + "@example.com"}}}}));
  }

  void start(std::map<std::string, std::string> more = {}, const HostLauncher& launcher = {}) {
    ASSERT_TRUE(start_host(std::move(more), std::chrono::seconds(60), launcher))
        << (host ? host->err() : std::string());
  }

  // The answer once the service behind the route has started (503 before).
  VqAnswer ready_call(std::string_view method, std::string target, const Json& body = nullptr) {
    VqAnswer a;
    EXPECT_TRUE(poll_until([&] {
      return (a = call(method, target, body.is_null() ? "" : dump_compact(body))).status != 503;
    }));
    return a;
  }

  // The vault's secret TRACKER_TOKEN (`value`, for `domains`) and the
  // person's own MCP connection "tracker" at `url` whose Authorization
  // header names it: the answers of the two additions.
  std::pair<VqAnswer, VqAnswer> add_tracker_connection(const std::string& url, const std::string& value,
                                                       const std::string& domains) {
    VqAnswer secret =
        ready_call("POST", "/api/secrets", Json{{"name", "TRACKER_TOKEN"}, {"value", value}, {"domains", domains}});
    EXPECT_LT(secret.status, 300) << secret.body;
    VqAnswer added = ready_call("POST", "/api/connections/personal/add",
                                Json{{"service", "mcp"},
                                     {"name", "tracker"},
                                     {"url", url},
                                     {"headers", {{"Authorization", "Bearer {{secret:TRACKER_TOKEN}}"}}}});
    EXPECT_EQ(added.status, 200) << added.body;
    return {std::move(secret), std::move(added)};
  }
};

}  // namespace ax::test
