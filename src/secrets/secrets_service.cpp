/*
 * Builds the service around the vault and hands calls on to what it was given: the people
 * callbacks, the scheduler and the room state. A sync request goes to the scheduler, which starts
 * the pass later; the last sync error is kept as text behind its own mutex.
 */
#include "secrets/secrets_service.hpp"

#include <utility>

namespace ax {

SecretsService::SecretsService(std::shared_ptr<SecretVault> vault, SecretsIdentity identity, SecretsPeople people,
                               RoomLinks rooms)
    : vault_(std::move(vault)),
      identity_(std::move(identity)),
      people_(std::move(people)),
      rooms_(std::make_shared<RoomSyncState>(std::move(rooms))) {}

std::shared_ptr<SecretsService> SecretsService::make(boost::asio::any_io_executor ex, std::shared_ptr<SecretVault> vault,
                                                     SecretsIdentity identity, SecretsPeople people,
                                                     RoomLinks rooms) {
  auto service = std::shared_ptr<SecretsService>(
      new SecretsService(std::move(vault), std::move(identity), std::move(people), std::move(rooms)));
  // Copied here because `ex` is moved into the scheduler below.
  service->executor_ = ex;
  // The scheduled pass holds the service weakly: a pass due after the host
  // is gone does nothing.
  std::weak_ptr<SecretsService> weak = service;
  service->scheduler_ = std::make_shared<SecretsSyncScheduler>(std::move(ex), [weak]() -> Task<void> {
    auto self = weak.lock();
    if (!self) co_return;
    // The strong reference moves into the pass, so the service lives until that pass ends.
    co_await run_secrets_sync(std::move(self));
  });
  return service;
}

std::string SecretsService::seal_to() const { return base64url_encode(identity_.key.pub); }

CurrentUser SecretsService::current_user() const {
  // Without a callback the id is empty, which reads as nobody signed in.
  return people_.current_user ? people_.current_user() : CurrentUser{};
}

std::optional<Json> SecretsService::my_teams() const {
  return people_.my_teams ? people_.my_teams() : std::nullopt;
}

void SecretsService::schedule_secrets_sync(std::uint64_t delay_ms) {
  // Once the rooms have stopped, a request is dropped and the caller is not told.
  if (rooms_->stopped()) return;
  scheduler_->schedule_secrets_sync(delay_ms);
}

bool SecretsService::secrets_sync_pending() const { return scheduler_->pending(); }

// Returns a copy made under the lock, so another thread may replace the text meanwhile.
std::optional<std::string> SecretsService::last_sync_error() const {
  std::lock_guard lock(error_mu_);
  return last_sync_error_;
}

void SecretsService::set_last_sync_error(std::optional<std::string> error) {
  std::lock_guard lock(error_mu_);
  last_sync_error_ = std::move(error);
}


}  // namespace ax
