// The team-connection state of one person ("user-1") against the stand-in
// relay: a clock the test moves, the vault's rows and the deletions asked
// for kept here, the person's teams settable.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_relay.hpp"
#include "support/io_threads.hpp"
#include "support/test_support.hpp"
#include "team_conns/team_state.hpp"

namespace ax::test {

struct TeamWorld {
  FakeRelay relay;
  ScopedEnv env{"PELORCAST_RELAY", relay.url()};
  TempDir dir;
  IoThreads io{2};
  std::atomic<std::int64_t> clock{1'800'000'000'000};
  std::mutex mu;
  AccountSnapshot person{"user-1", Json::array({Json{{"id", "T"}, {"name", "Team T"}, {"role", "admin"}}})};
  std::vector<SecretRow> rows;
  std::vector<std::string> deleted;
  std::vector<OwnConnection> own;
  // account.json's `user` of the signed-in person.
  std::optional<Json> user = Json{{"id", "user-1"}, {"name", "Ann"}, {"email", "ann@example.com"}};
  // This computer's IAM Identity Center sign-ins and the portal, as the
  // test plays them (unset: not signed in, no portal).
  decltype(TeamConnsDeps::sso_access_token) sso_token;
  decltype(TeamConnsDeps::sso_role_credentials) sso_role;
  // The issue records kept: "<id> <expiresAt or none> <write> <role>".
  std::vector<std::string> issues;
  std::shared_ptr<TeamConnections> teams;

  explicit TeamWorld(std::shared_ptr<CallLog> log = nullptr) {
    TeamConnsDeps deps;
    deps.person = [this] {
      std::lock_guard lock(mu);
      return person;
    };
    deps.access = [this]() -> Task<std::optional<std::string>> {
      std::string user;
      {
        std::lock_guard lock(mu);
        user = person.user_id;
      }
      if (user.empty()) co_return std::nullopt;
      co_return FakeRelay::ticket_for(user);
    };
    deps.secret_rows = [this] {
      std::lock_guard lock(mu);
      return rows;
    };
    deps.delete_secret = [this](const std::string& id) {
      std::lock_guard lock(mu);
      deleted.push_back(id);
    };
    deps.own_connections = [this](const Session&) {
      std::lock_guard lock(mu);
      return own;
    };
    deps.now = [this] { return clock.load(); };
    deps.signed_in_user = [this] {
      std::lock_guard lock(mu);
      return user;
    };
    deps.sso_access_token = [this](std::string uid, std::string space,
                                   std::string start_url) -> Task<std::expected<std::string, std::string>> {
      if (!sso_token) co_return std::unexpected(std::string("Not signed in to IAM Identity Center."));
      co_return co_await sso_token(std::move(uid), std::move(space), std::move(start_url));
    };
    deps.sso_role_credentials = [this](std::string region, std::string token, std::string account,
                                       std::string role) -> Task<std::expected<AwsCredentials, std::string>> {
      if (!sso_role) co_return std::unexpected(std::string("AWS can't be reached (no portal)."));
      co_return co_await sso_role(std::move(region), std::move(token), std::move(account), std::move(role));
    };
    deps.remember_aws_issue = [this](const std::string& id, std::optional<std::int64_t> expires, bool write,
                                     const std::string& role) {
      std::lock_guard lock(mu);
      issues.push_back(id + " " + (expires ? std::to_string(*expires) : "none") + " " + (write ? "write" : "read") +
                       " " + role);
    };
    if (!log) log = std::make_shared<CallLog>(dir.path(), Local{});
    teams = TeamConnections::make(io.executor(), std::move(deps), std::move(log));
  }

  template <class T>
  T run(Task<T> task) {
    return io.run(std::move(task));
  }
  std::vector<std::string> deletions() {
    std::lock_guard lock(mu);
    return deleted;
  }
  void sign_out() {
    std::lock_guard lock(mu);
    person = AccountSnapshot{};
  }
  // The requests the relay saw for a path (a regular expression).
  std::vector<Json> requests_to(const std::string& method, std::string_view path_start) {
    std::vector<Json> out;
    for (const Json& r : relay.requests())
      if (r["method"] == method && r["path"].get<std::string>().starts_with(path_start)) out.push_back(r);
    return out;
  }
};

// A team call of "linear" (tc_00000000000000aa) numbered by its tool.
inline Call test_call(int n, std::int64_t at) {
  Call c;
  c.at = at + n;
  c.conn = "tc_00000000000000aa";
  c.conn_name = "linear";
  c.tool = "tool-" + std::to_string(n);
  c.session = "s";
  c.decision = "allowed";
  c.owner = "user-1";
  c.kind = "team";
  return c;
}

// A team connection record the person may use.
inline Json team_record(const std::string& id, const std::string& name, Json more = Json::object()) {
  Json c{{"id", id}, {"service", "mcp"},  {"name", name}, {"url", "https://mcp.example.com/mcp"},
         {"header", "Authorization"}, {"format", "Bearer {{credential}}"}, {"mayUse", true},
         {"adder", {{"user", "user-2"}, {"name", "Bo"}}}};
  for (auto it = more.begin(); it != more.end(); ++it) c[it.key()] = it.value();
  return c;
}

}  // namespace ax::test
