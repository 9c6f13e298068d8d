// A running host for the /api/vq/ routes: rows written into sessions.db
// before the start, the person signed in through account.json and
// teams.json, and JSON requests over HTTP.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "store/session_store.hpp"
#include "support/host_process.hpp"
#include "support/test_support.hpp"

namespace ax::test {

struct VqAnswer {
  int status = 0;
  Json body;
};

struct VqHost {
  TempDir dir;
  std::filesystem::path data = dir / "data";
  std::unique_ptr<HostProcess> host;
  std::string token;

  // The store of the data folder, for rows written before the start.
  std::shared_ptr<SessionStore> store() {
    auto s = open_session_store(data, "dev-test");
    EXPECT_TRUE(s.has_value());
    return s ? *s : nullptr;
  }

  void sign_in(const std::string& user_id, std::optional<Json> teams = std::nullopt) {
    write_text(data / "account.json", dump_compact(Json{{"token", "t-1"},
                                                         {"user", {{"id", user_id}, {"email", "ann@example.com"}}}}));
    if (teams) write_text(data / "teams.json", dump_compact(Json{{"sub", user_id}, {"teams", *teams}}));
  }

  // account.json with the account token the stand-in relay knows the
  // person by (its people table) and the person's id.
  void sign_in_with_token(const std::string& account_token, const std::string& user_id) {
    put_text(data / "account.json", dump_compact(Json{{"token", account_token},
                                                      {"user", {{"id", user_id}, {"email", user_id + "@example.com"}}}}));
  }

  void start(std::map<std::string, std::string> more = {}) {
    std::filesystem::create_directories(data);
    more.emplace("PORT", "0");
    more.emplace("PELORCAST_NO_BROWSER", "1");
    more.emplace("PELORCAST_DATA_DIR", data.string());
    more.emplace("CLAUDE_CONFIG_DIR", (dir / "claude").string());
    more.emplace("HOME", dir.path().string());
    host = std::make_unique<HostProcess>(more);
    auto url = host->wait_ready(std::chrono::seconds(60));
    ASSERT_TRUE(url) << host->err();
    token = url->substr(url->find("t=") + 2);
  }

  VqAnswer call(std::string_view method, std::string_view target, std::string_view body = {},
                std::string_view headers = {}) {
    std::string extra = "Authorization: Bearer " + token + "\r\nContent-Type: application/json\r\n";
    extra += headers;
    auto r = http_request(host->port(), method, target, body, extra, std::chrono::seconds(60));
    if (!r) return {};
    auto parsed = parse_lenient(r->body);
    return VqAnswer{r->status, parsed ? *parsed : Json(r->body)};
  }
};

}  // namespace ax::test
