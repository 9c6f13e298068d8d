// A pages service on a fresh store for tests: the signed-in person as the
// test sets them, the notices it emitted, the sessions store, this device's
// keys, and a runtime to await its coroutines on. `relay` (when set) is the
// team service the service talks to, with `token` as the bearer.
#pragma once

#include <memory>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "page_store/page_records.hpp"
#include "pages/pages_service.hpp"
#include "remote_kit/crypto.hpp"
#include "store/session_store.hpp"
#include "support/io_threads.hpp"
#include "support/test_support.hpp"

namespace ax::test {

class PagesWorld {
  // The world's own state comes first: the runtime's threads may still
  // read it while the members below are dropped.
  std::mutex mu_;
  PageUser me_;
  std::string token_;
  bool sync_log_up_ = true;
  std::vector<Json> notices_;
  std::vector<Json> sync_log_;
  std::function<void(const std::string&)> on_sync_put_;
  std::set<std::string> changed_devices_;
  PageTeamClient team_;

 public:
  TempDir dir;
  IoThreads io{2};
  std::shared_ptr<SessionStore> sessions;
  std::shared_ptr<PagesService> pages;

  // `scheduled`: runs asked for (after a publish, a page_get) happen on
  // their own; off, only the test runs passes.
  explicit PagesWorld(std::string user = "u-me", std::string token = "", std::string device = "dev-me",
                      bool scheduled = true) {
    me_.id = std::move(user);
    me_.name = "Mia";
    me_.email = "mia@example.com";
    token_ = std::move(token);
    auto store = open_pages_store(dir.path() / "data");
    if (!store) throw std::runtime_error(store.error().message);
    auto sessions = open_session_store(dir.path() / "data", device);
    if (!sessions) throw std::runtime_error(sessions.error().message);
    this->sessions = *sessions;
    PagesDeps deps;
    deps.me = [this] {
      std::lock_guard lock(mu_);
      return me_;
    };
    deps.access = [this]() -> Task<std::optional<std::string>> {
      std::optional<std::string> token;
      {
        std::lock_guard lock(mu_);
        if (!token_.empty() && !me_.id.empty()) token = token_;
      }
      co_return token;
    };
    deps.notice = [this](const Json& n) {
      std::lock_guard lock(mu_);
      notices_.push_back(n);
    };
    deps.sessions = this->sessions;
    deps.device_id = device;
    deps.device_key = remote_kit::generate_key_pair();
    deps.device_pub = remote_kit::encode_base64url(deps.device_key->pub);
    deps.key_changed = [this](const std::string&, const std::string& device, const std::string&) {
      std::lock_guard lock(mu_);
      return changed_devices_.contains(device);
    };
    deps.put_sync_record = [this](std::string key, Json record) -> Task<Result<void>> {
      std::function<void(const std::string&)> hook;
      {
        std::lock_guard lock(mu_);
        if (!sync_log_up_) co_return fail("signed_out", "signed out");
        sync_log_.push_back(Json{{"key", key}, {"record", record}});
        hook = on_sync_put_;
      }
      if (hook) hook(key);
      co_return Result<void>{};
    };
    deps.delete_sync_record = [this](std::string key) -> Task<Result<void>> {
      std::lock_guard lock(mu_);
      sync_log_.push_back(Json{{"deleted", key}});
      co_return Result<void>{};
    };
    deps.team.teams = [this]() -> Task<Json> {
      auto client = team_client();
      if (!client.teams) co_return Json::array();
      co_return co_await client.teams();
    };
    deps.team.members = [this](std::string team) -> Task<std::optional<Json>> {
      auto client = team_client();
      if (!client.members) co_return std::nullopt;
      co_return co_await client.members(std::move(team));
    };
    deps.team.directory = [this](std::string team) -> Task<Json> {
      auto client = team_client();
      if (!client.directory) co_return Json::array();
      co_return co_await client.directory(std::move(team));
    };
    if (scheduled) {
      pages = std::make_shared<PagesService>(*store, std::move(deps), io.executor());
    } else {
      pages = std::make_shared<PagesService>(*store, std::move(deps), std::nullopt);
    }
  }

  PageStore& store() { return pages->store(); }
  const std::string& device_pub() const { return pages->deps().device_pub; }

  // Runs once a sync-log put went in (before it is answered).
  void on_sync_put(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(mu_);
    on_sync_put_ = std::move(hook);
  }
  // The person verified another key for this device.
  void mark_key_changed(const std::string& device) {
    std::lock_guard lock(mu_);
    changed_devices_.insert(device);
  }

  // The teams and teammates the world's pages are shared with.
  void set_team_client(PageTeamClient client) {
    std::lock_guard lock(mu_);
    team_ = std::move(client);
  }
  PageTeamClient team_client() {
    std::lock_guard lock(mu_);
    return team_;
  }

  void sign_in_as(std::string user) {
    std::lock_guard lock(mu_);
    me_.id = std::move(user);
  }
  void set_sync_log_up(bool up) {
    std::lock_guard lock(mu_);
    sync_log_up_ = up;
  }
  std::vector<Json> notices() {
    std::lock_guard lock(mu_);
    return notices_;
  }
  std::vector<Json> notices_of(std::string_view kind) {
    std::vector<Json> out;
    for (const Json& n : notices())
      if (n.value("kind", "") == kind) out.push_back(n);
    return out;
  }
  std::vector<Json> sync_log() {
    std::lock_guard lock(mu_);
    return sync_log_;
  }

};

}  // namespace ax::test
