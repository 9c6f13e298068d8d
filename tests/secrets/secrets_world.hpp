// A secrets service on a vault in a temporary folder, with a person the
// test signs in and out and teams it sets, for the tests that call the
// secrets operations directly.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "common/time_text.hpp"
#include "remote_kit/crypto.hpp"
#include "secrets/secret_use.hpp"
#include "secrets/secret_vault.hpp"
#include "secrets/secrets_service.hpp"
#include "support/test_support.hpp"

namespace ax::test {

// One usage row as the tests compare it.
struct UseLog {
  std::string secret;
  std::string detail;
  bool ok;
  std::optional<std::string> why;
  friend bool operator==(const UseLog&, const UseLog&) = default;
};

inline void PrintTo(const UseLog& l, std::ostream* os) {
  *os << "{" << l.secret << ", " << l.detail << ", " << l.ok << ", " << l.why.value_or("null") << "}";
}

class SecretsWorld {
 public:
  // `device`: this computer's device id. The rooms reach the team service
  // with `bearer` while it is set, and their notices are kept in
  // `notices`.
  explicit SecretsWorld(std::string device = "dev-here") {
    auto vault = run_task(load_secrets_vault(dir.path(), FileKeyStore{dir / "secrets-key.json"}));
    if (!vault) throw std::runtime_error(vault.error().message);
    SecretsPeople people;
    people.current_user = [this] {
      std::lock_guard lock(mu);
      return user;
    };
    people.my_teams = [this] {
      std::lock_guard lock(mu);
      return teams;
    };
    RoomLinks links;
    links.access = [this]() -> Task<std::optional<std::string>> {
      std::optional<std::string> token;
      {
        std::lock_guard lock(mu);
        token = bearer;
      }
      co_return token;
    };
    links.notice = [this](const Json& n) {
      std::lock_guard lock(mu);
      notice_log.push_back(n);
    };
    links.verified_key = [this](const std::string&, const std::string&,
                                const std::string& device) -> Result<std::optional<std::string>> {
      std::lock_guard lock(mu);
      if (marks_unread) return fail("not_read", "Could not read verified-keys.json: Input/output error (it is left as it is).");
      auto it = verified.find(device);
      if (it == verified.end()) return std::nullopt;
      return it->second;
    };
    links.fetch_team_directory = [this](std::string team) -> Task<std::optional<Json>> {
      std::optional<Json> members;
      {
        std::lock_guard lock(mu);
        if (directory && directory->contains(team)) members = (*directory)[team];
      }
      co_return members;
    };
    links.clock = [this] {
      std::lock_guard lock(mu);
      return now_ms() + clock_shift;
    };
    // The person's sync log: what was put, by key, while `log_up`.
    links.put_sync_record = [this](std::string key, Json record) -> Task<Result<void>> {
      std::function<void(const std::string&)> hook;
      {
        std::lock_guard lock(mu);
        if (!log_up) co_return fail("signed_out", "signed out");
        sync_log[key] = std::move(record);
        put_keys.push_back(key);
        hook = while_putting;
      }
      if (hook) hook(key);
      co_return Result<void>{};
    };
    links.session_sync_setting = [this] {
      std::lock_guard lock(mu);
      return sync_setting;
    };
    // The executor's passes never run: nothing runs `io`.
    service = SecretsService::make(io.get_executor(), *vault, SecretsIdentity{std::move(device), key}, std::move(people),
                                   std::move(links));
  }

  void sign_in(std::string id, std::optional<std::string> display = std::nullopt) {
    std::lock_guard lock(mu);
    user = CurrentUser{std::move(id), std::move(display)};
  }
  void set_bearer(std::optional<std::string> token) {
    std::lock_guard lock(mu);
    bearer = std::move(token);
  }
  // The person verified `device` with key `pk`.
  void verify(const std::string& device, const std::string& pk) {
    std::lock_guard lock(mu);
    verified[device] = pk;
  }
  // The person's marks do not read (as a verified-keys.json on a failing
  // disk), or read again.
  void set_marks_unread(bool unread) {
    std::lock_guard lock(mu);
    marks_unread = unread;
  }
  std::vector<Json> notices() {
    std::lock_guard lock(mu);
    return notice_log;
  }
  void set_teams(Json list) {
    std::lock_guard lock(mu);
    teams = std::move(list);
  }
  // The rooms' clock runs `ms` ahead of the system's.
  void shift_clock(std::int64_t ms) {
    std::lock_guard lock(mu);
    clock_shift = ms;
  }
  // The team directory: {team: [members]}; none: it cannot be had.
  void set_directory(std::optional<Json> teams_members) {
    std::lock_guard lock(mu);
    directory = std::move(teams_members);
  }

  // A secret of mine (usable in Personal unless `spaces` says otherwise).
  SecretRow mine(std::string name, std::string value = "v", std::vector<std::string> domains = {}) {
    SecretRow row;
    row.id = name + "-" + std::to_string(++serial) + "-secret-id";
    row.name = std::move(name);
    row.value = std::move(value);
    row.domains = std::move(domains);
    row.mine = true;
    row.version = 1;
    return row;
  }
  // A copy shared with `holder` by a teammate through team `team`.
  SecretRow shared(std::string name, std::string team, std::string holder, std::string value = "t") {
    SecretRow row = mine(std::move(name), std::move(value));
    row.mine = false;
    row.owner = "someone-else";
    row.ownerName = "Bea";
    row.holder = std::move(holder);
    row.room = "room-" + team;
    row.team = TeamRef{team, "Team " + team};
    return row;
  }
  SecretRow put(SecretRow row) {
    auto st = service->vault().change([&](VaultContents& c) {
      c.secrets.push_back(row);
      return true;
    });
    if (!st) throw std::runtime_error(st.error().message);
    return row;
  }
  VaultContents contents() const { return service->vault().snapshot(); }
  // The usage rows written since the last call.
  std::vector<UseRow> take_uses() {
    std::vector<UseRow> uses = contents().uses;
    std::vector<UseRow> out(uses.begin() + static_cast<std::ptrdiff_t>(std::min(uses_seen, uses.size())), uses.end());
    uses_seen = uses.size();
    return out;
  }
  // The same rows, each checked to be of `tool` for `session`.
  std::vector<UseLog> take_use_log(std::string_view tool, std::string_view session) {
    std::vector<UseLog> out;
    for (const UseRow& u : take_uses()) {
      EXPECT_EQ(u.tool, tool);
      EXPECT_EQ(u.session, session);
      out.push_back(UseLog{u.name, u.detail, u.ok, u.why});
    }
    return out;
  }

  // The person's sync log as this computer wrote it.
  std::map<std::string, Json> log() {
    std::lock_guard lock(mu);
    return sync_log;
  }
  // The keys put, in order, since the last call.
  std::vector<std::string> take_puts() {
    std::lock_guard lock(mu);
    return std::exchange(put_keys, {});
  }
  void set_log_up(bool up) {
    std::lock_guard lock(mu);
    log_up = up;
  }
  // Runs during each put into the log, with its key (a change made while
  // the record travels).
  void on_put(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(mu);
    while_putting = std::move(hook);
  }
  void set_sync_setting(std::uint32_t value) {
    std::lock_guard lock(mu);
    sync_setting = value;
  }

  TempDir dir;
  boost::asio::io_context io;
  remote_kit::KeyPair key = remote_kit::generate_key_pair();
  std::shared_ptr<SecretsService> service;
  std::size_t uses_seen = 0;

 private:
  std::mutex mu;
  CurrentUser user;
  std::optional<Json> teams;
  std::optional<Json> directory;
  std::optional<std::string> bearer;
  std::vector<Json> notice_log;
  std::map<std::string, std::string> verified;
  bool marks_unread = false;
  std::map<std::string, Json> sync_log;
  std::vector<std::string> put_keys;
  bool log_up = true;
  std::function<void(const std::string&)> while_putting;
  std::uint32_t sync_setting = 0;
  int serial = 0;
  std::int64_t clock_shift = 0;
};

}  // namespace ax::test
