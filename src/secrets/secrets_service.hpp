// The secrets service: the one long-lived service around the secret vault,
// held in the shared state's `secrets` slot from the moment the vault has
// loaded at start-up. Every secrets route, the secret calls of sessions and
// the usage log reach the vault through it.
//
// It carries what those need beside the vault: this computer's identity
// (the device id written into `byDevice` and usage rows, and the key pair
// screens seal new values to), who is signed in and their teams (asked at
// each use), the sync scheduler with the sync lock and the last sync error.
//
// Thread safety: every member may be used from any thread. `current_user`
// and `my_teams` may read small files: call them from the blocking pool.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "common/async_signal.hpp"
#include "common/encoding.hpp"
#include "common/json.hpp"
#include "remote_kit/crypto.hpp"
#include "secrets/room_sync_state.hpp"
#include "secrets/secret_vault.hpp"

namespace ax {

// The signed-in person as the secrets see them: the account id (empty when
// nobody is signed in) and a display text (the name, else the e-mail).
struct CurrentUser {
  std::string id;
  std::optional<std::string> display;
};

// This computer as a device: its id and the key pair values are sealed to.
struct SecretsIdentity {
  std::string device_id;
  remote_kit::KeyPair key;
};

// Who is signed in, asked afresh at each call (both may block briefly).
struct SecretsPeople {
  std::function<CurrentUser()> current_user;
  // The person's teams as the team service lists them (objects with `id`
  // and `name`); none while unknown.
  std::function<std::optional<Json>()> my_teams;
};

class SecretsService : public std::enable_shared_from_this<SecretsService> {
 public:
  // `ex` runs the scheduled sync passes.
  static std::shared_ptr<SecretsService> make(boost::asio::any_io_executor ex, std::shared_ptr<SecretVault> vault,
                                              SecretsIdentity identity, SecretsPeople people,
                                              RoomLinks rooms = {});
  SecretsService(const SecretsService&) = delete;
  SecretsService& operator=(const SecretsService&) = delete;

  SecretVault& vault() const { return *vault_; }
  const SecretsIdentity& identity() const { return identity_; }
  const std::string& device_id() const { return identity_.device_id; }
  // base64url of this computer's public key: the `sealTo` screens seal to.
  std::string seal_to() const;

  CurrentUser current_user() const;
  std::optional<Json> my_teams() const;

  // One sync pass of the shared secrets after `delay_ms`; requests made
  // before the pass wakes share it.
  void schedule_secrets_sync(std::uint64_t delay_ms);
  // True while a requested pass has not woken yet.
  bool secrets_sync_pending() const;
  // Passes take this lock, so they never overlap.
  AsyncLock& sync_lock() { return sync_lock_; }
  std::optional<std::string> last_sync_error() const;
  void set_last_sync_error(std::optional<std::string> error);
  // The secret rooms' state for the run (secrets/secret_rooms.hpp).
  RoomSyncState& rooms() const { return *rooms_; }
  // Where the service's own tasks run (the passes, the reports of uses).
  const boost::asio::any_io_executor& executor() const { return executor_; }

 private:
  SecretsService(std::shared_ptr<SecretVault> vault, SecretsIdentity identity, SecretsPeople people,
                 RoomLinks rooms);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<SecretVault> vault_;
  SecretsIdentity identity_;
  SecretsPeople people_;
  std::shared_ptr<SecretsSyncScheduler> scheduler_;
  std::shared_ptr<RoomSyncState> rooms_;
  AsyncLock sync_lock_;
  mutable std::mutex error_mu_;
  std::optional<std::string> last_sync_error_;
};

// One sync pass of the shared secrets under the service's sync lock (the
// room sync pass of secrets/secret_rooms.hpp); its outcome goes into the
// last sync error.
Task<void> run_secrets_sync(std::shared_ptr<SecretsService> service);

}  // namespace ax
