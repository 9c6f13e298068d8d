// Sessions sync: the one `SyncState` of the host, which replicates the
// sessions store between the signed-in person's computers through the
// record log of the maker's relay (relay_base_url() + "/v1/log..."), every
// record sealed under the sessions key (sync_key.hpp).
//
// A round (`run_sync_round`) pushes the dirty rows (sync_push.hpp), removes
// this host's notices older than a day and pulls the other computers'
// records after the stored cursor, applying each (sync_apply.hpp, pulled in
// sync_pull.hpp). Rounds run one after another under the round lock; they
// are asked for 800 ms after a store change, every 10 seconds, at start and
// after a key change, and run directly by POST /api/vq/sync/now.
//
// Other subsystems put records of their own kinds into the same log with
// `put_sync_record` and remove them with `delete_log_record`; the records of
// those kinds that other computers wrote reach them through the listeners
// they register with `add_sync_record_listener` before the first round.
//
// Failures carry a text and a quiet flag; only "signed out" is quiet. A
// round records every failure that is not quiet as the status's "error".
// The sessions key is never logged.
//
// Thread safety: every member may be used from any thread; the store is
// reached on the blocking pool, no lock is held across a request.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/async_signal.hpp"
#include "common/blocking.hpp"
#include "common/encoding.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/team_service.hpp"
#include "models/key_store.hpp"

namespace ax {

class SessionStore;

struct SyncFailure {
  std::string text;
  bool quiet = false;
};
template <class T>
using SyncResult = std::expected<T, SyncFailure>;
using SyncStatusResult = SyncResult<void>;

// The signed-in account as sync needs it: the bearer token of every log
// request and the user id (the sessions' owner, the second line of every
// record's associated data).
struct SyncAccount {
  std::string token;
  std::string user_id;
};
// None: nobody is signed in. Asked again for every log request.
using SyncAccountLookup = std::function<Task<std::optional<SyncAccount>>()>;

// One request to another computer of the person through this host's link
// to it (by its host id); the answer's status and body.
using LinkedHostRequest =
    std::function<Task<Result<TeamServiceAnswer>>(std::string host_id, std::string method, std::string path)>;

using SyncRecordListener = std::function<void(const Json& record)>;

struct SyncDeps {
  std::shared_ptr<SessionStore> store;
  KeyStore key_store;                     // sessions-key.json, entry "sessions-key"
  SyncAccountLookup account;              // none: always signed out
  LinkedHostRequest request_linked_host;  // none: no key is adopted
  std::function<std::int64_t()> now;      // none: the wall clock (Unix ms)
  std::chrono::milliseconds interval{10000};
  std::chrono::milliseconds change_delay{800};
  // The sessions sync setting: 0 while the sync is on. The other
  // subsystems that write into the log read it (the secrets put nothing
  // while it is not 0).
  std::uint32_t session_sync_setting = 0;
};

struct LogAnswer {
  int status = 0;
  std::string body;
};

class SyncState : public std::enable_shared_from_this<SyncState> {
 public:
  SyncState(SyncDeps deps, boost::asio::any_io_executor ex);
  SyncState(const SyncState&) = delete;
  SyncState& operator=(const SyncState&) = delete;

  SessionStore& store() const { return *deps_.store; }
  const SyncDeps& deps() const { return deps_; }
  const boost::asio::any_io_executor& executor() const { return ex_; }
  std::int64_t now_ms() const;

  // The account at this moment; none when signed out or the lookup failed.
  Task<std::optional<SyncAccount>> current_account() const;

  // --- The key -----------------------------------------------------------
  // The cached key, else the key file's usable key, else a new one written
  // to the key file. A key file that exists but cannot be read is never
  // replaced: its error (naming the file) is the result.
  Task<Result<Bytes>> load_sessions_key();
  std::optional<Bytes> cached_sessions_key() const;
  std::uint64_t key_generation() const { return key_generation_.load(); }
  // Replaces the cached key and raises the key generation.
  void replace_cached_key(Bytes key);

  // --- The record log ----------------------------------------------------
  // `method` relay_base_url() + `path` with the account's bearer, 60 s for
  // the whole exchange; quiet "signed out" without an account, the
  // transport's text when no answer came. Any status is an answer.
  Task<SyncResult<LogAnswer>> send_log_request(std::string method, std::string path,
                                               std::optional<std::string> body = std::nullopt);
  // Seals and uploads the record; "the relay did not take <kind> (<status>)"
  // for a status outside 200-299.
  Task<SyncStatusResult> put_sealed_record(const Bytes& key, const std::string& user_id, const std::string& name,
                                           const Json& record);
  // For other subsystems: the record under `name` in the log ("signed out"
  // without an account). Nothing is recorded as the round's error.
  Task<Result<void>> put_sync_record(std::string name, Json record);
  // Removes the record; "the relay answered <status>" outside 200-299.
  Task<Result<void>> delete_log_record(std::string name);

  // --- Listeners ---------------------------------------------------------
  // Called in registration order with each record of another subsystem's
  // kind ("secret", "secretuses", "secretkeys", "pagekeys", "pagedesign",
  // "connection") that another computer wrote. Register before the first
  // round (start-up does).
  void add_sync_record_listener(SyncRecordListener listener);
  // The one receiver of fresh notices from the other computers.
  void set_sync_notice_listener(SyncRecordListener listener);
  std::vector<SyncRecordListener> record_listeners() const;
  SyncRecordListener notice_listener() const;

  // --- Rounds ------------------------------------------------------------
  // Asks for a round after `delay`; merges into a round already asked for.
  void schedule_sync(std::chrono::milliseconds delay);
  // One whole round; never fails (failures go to the status's "error").
  Task<void> run_sync_round();
  // {"enabled", "signedIn", "hasKey", "lastSync", "error", "pending"}.
  Task<Json> read_sync_status();
  // Starts the interval and change tasks and asks for the first round.
  void start();
  void stop() { stop_.store(true); }
  bool stopped() const { return stop_.load(); }
  // Rounds that got the round lock so far (for tests and diagnostics).
  std::uint64_t rounds_started() const { return rounds_started_.load(); }

  AsyncLock& round_lock() { return round_lock_; }
  // Guards the read-change-write of the kv key "sync.notices".
  std::mutex& notices_lock() { return notices_mu_; }

 private:
  Task<void> round_body();
  void record_failure(const SyncFailure& failure);

  SyncDeps deps_;
  boost::asio::any_io_executor ex_;

  mutable std::mutex key_mu_;
  std::optional<Bytes> cached_key_;
  std::atomic<std::uint64_t> key_generation_{0};

  std::atomic<bool> stop_{false};
  std::atomic<bool> scheduled_{false};
  std::atomic<std::uint64_t> rounds_started_{0};
  AsyncLock round_lock_;
  AsyncLock key_load_lock_;

  mutable std::mutex status_mu_;
  std::optional<std::int64_t> last_sync_;
  std::optional<std::string> last_error_;

  mutable std::mutex listeners_mu_;
  SyncRecordListener notice_listener_;
  std::vector<SyncRecordListener> record_listeners_;

  std::mutex notices_mu_;
};

// The adoption of another computer's key (one task per call of the key
// hook): asks that computer's GET /api/vq/sync/key through the link and,
// when it answers a usable key of the same signed-in user that differs
// from this host's, stores it, resets the cursor, marks every row dirty and
// asks for a round. Every failure ends it silently.
Task<void> reset_sessions_sync_key(std::weak_ptr<SyncState> state, std::string host_id);

// The answer of GET /api/vq/sync/key: {"key": text, "user": id} ({"key":
// null} when no key can be loaded; "user" null when signed out).
Task<Json> sync_key_answer(SyncState& state);

}  // namespace ax
