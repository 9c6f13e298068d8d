// The connection vault: the person's own connections, their IAM Identity
// Center sign-ins and the AWS credentials handed to sessions, kept in
// memory for the whole run and sealed into `connections/vault.json` of the
// data folder after every change. The save is written behind the change on
// the blocking pool (common/write_behind.hpp): a change returns once it is
// made in memory, and one save at a time seals the newest copy.
//
// The file is {"v":1,"kid":..,"data":..}: `data` the base64url (no
// padding) of nonce | AES-256-GCM ciphertext | tag of the vault text,
// sealed with the 32-byte key "connections-vault" of the key store
// (connections-key.json) and the associated data "vq-connections-vault-v1";
// `kid` the first 4 bytes of SHA-256("vq-connections-vault-key" | key) in
// hex. Every save uses a fresh nonce.
//
// Nothing stored is lost to a fault:
//  - a `vault.json` that cannot be read or opened (not JSON, another key, no
//    data, short, a failed tag check, not a vault text, or a read error) is
//    moved aside as `vault.unreadable-<ms>.json` with a notice; when that
//    move fails the vault takes no change and never saves over the file;
//  - a key file that exists but cannot be read is left as it is: the notice
//    names it and the vault takes no change during the run (each is
//    refused with the notice, refusal());
//  - a stored key text that does not decode to 32 bytes is kept under
//    "connections-vault.unreadable-<ms>" before a new key replaces it;
//  - a save that fails keeps the change in memory, writes one line (no
//    content) to standard error, and is handed to whoever waits for it.
//
// Thread safety: the vault content is behind the vault lock, held only for
// in-memory work and the copy a save takes (never across a save or a
// network request); the
// problem notice, the device identity, the publisher, the known spaces, the
// token cache, the agent flow status, the sign-ins under way and the role
// credentials cache each have a lock of their own, held only to copy or set
// the value; the refresh lock is an asynchronous one, held across a
// refresh's request. Opening blocks: it runs on the blocking pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/async_signal.hpp"
#include "common/blocking.hpp"
#include "common/encoding.hpp"
#include "common/error.hpp"
#include "common/host_link.hpp"
#include "common/json.hpp"
#include "common/write_behind.hpp"
#include "connections/conn_record.hpp"
#include "connectors/aws_credentials.hpp"
#include "models/key_store.hpp"
#include "models/vault_file.hpp"

namespace ax {

class ConnectFlows;
class SpawnedTask;

inline constexpr const char* kConnectionsKeyName = "connections-vault";

// The decrypted content of vault.json.
struct Vault {
  std::vector<Conn> connections;
  std::vector<SsoSession> sso;
  std::map<std::string, Json> issued;  // connection id -> its last issue record
  friend bool operator==(const Vault&, const Vault&) = default;
};

// {"connections":[..],"sso":[..],"issued":{..}}, compact, every key written.
std::string vault_text(const Vault& vault);
// Each member optional, unknown members skipped, a repeated one refused;
// errors carry the reader's sentence ("duplicate field `connections`").
Result<Vault> read_vault_text(std::string_view text);

std::string compute_connections_vault_key_id(std::span<const std::uint8_t> key);

// Sends a record (key, value) to the person's other computers, or without
// a value removes the key there; returns at once.
using RecordPublisher = std::function<void(std::string key, std::optional<Json> value)>;

// A fresh access token kept in memory only.
struct CachedToken {
  std::string token;
  std::int64_t expires_at = 0;
  friend bool operator==(const CachedToken&, const CachedToken&) = default;
};

// An IAM Identity Center device sign-in under way (memory only; the
// device code is never shown).
struct SsoFlow {
  std::string id;  // 16 lower-case hex digits
  std::string space;
  std::string owner;
  std::string start_url;
  std::string region;
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::string verification_uri_complete;
  std::int64_t expires_at = 0;  // ms since the epoch
  std::uint64_t interval = 5;   // seconds, 1 to 60
  std::string state = "waiting";  // "waiting", "signed-in", "ended"
  std::optional<std::string> error;
  std::shared_ptr<SpawnedTask> task;  // the polling task, while it runs
};

using OpenedConnections = OpenedVaultFile<Vault>;

class ConnectionVault : public std::enable_shared_from_this<ConnectionVault> {
 public:
  const std::filesystem::path& folder() const { return folder_; }
  const std::filesystem::path& path() const { return path_; }
  const std::string& key_id() const { return kid_; }

  // Why the stored vault could not be opened (or its key read); set by
  // opening, and cleared when a file whose read did not finish reads at a
  // later save.
  std::optional<std::string> problem() const;
  // False when a save would write over something that could not be kept.
  bool can_save() const { return can_save_.load(); }

  // Why the vault takes no change, for the whole run: its key could not be
  // read, or its damaged file could not be moved aside ("vault_read_only"
  // with the problem notice). None while it saves, and while its file's
  // read did not finish (its changes are held until the file reads).
  std::optional<Error> refusal() const;
  // Runs `fn` on the vault under the vault lock; when it returns true a
  // save is asked for, written after the lock is released. What `fn`
  // gives back is its own business: this gives whether it changed the
  // vault. A vault that refuses changes runs `fn` on a copy that goes, and
  // when it would have changed the vault the save asked for fails with the
  // refusal, so whoever waits for the change (saved_since) hears why it
  // was not kept; the vault is as it was.
  bool change(const std::function<bool(Vault&)>& fn);
  // Waits, holding no thread, until every change made before the call is
  // in the file (or its save failed): the host's stop, routes that answer
  // once their change is kept. The failure: "not_saved" with a sentence
  // saying why (the change stays in memory).
  Task<Status> saved() const;
  // The saves asked for so far; saved_since waits as saved() does when a
  // change asked for one after the mark, and succeeds at once when none
  // did (a request that changed nothing hears of no older failure).
  std::uint64_t save_mark() const;
  Task<Status> saved_since(std::uint64_t mark) const;
  // saved() for a thread outside the blocking pool (tests).
  Status wait_saved() const;
  // Runs `fn` on the vault under the lock; it must only read.
  void read(const std::function<void(const Vault&)>& fn) const;
  Vault snapshot() const;

  // (device id, device name): ("", the device host name) until the device
  // id is learnt.
  std::pair<std::string, std::string> this_device() const;
  void set_device_id(std::string id);

  void set_publisher(RecordPublisher publisher);
  RecordPublisher publisher() const;

  // The spaces the person belongs to; none until they are learnt.
  std::optional<std::vector<std::string>> known_spaces() const;
  void set_known_spaces(std::optional<std::vector<std::string>> spaces);

  std::optional<CachedToken> cached_token(const std::string& connection_id) const;
  void cache_token(const std::string& connection_id, CachedToken token);
  void forget_cached_token(const std::string& connection_id);
  // Every token refresh of the host runs under this one lock, so a second
  // caller for the same connection takes the first one's token.
  AsyncLock& refresh_lock() { return refresh_lock_; }

  // The status of the last connect this host's screen started for another
  // computer ({host, space, service, flow, url, waiting, done, error});
  // none when there is none.
  std::optional<Json> agent_flow() const;
  // Puts the flow and the task that waits for its answer into the slot,
  // aborting the task of the flow it replaces.
  void store_agent_flow(Json flow, std::shared_ptr<SpawnedTask> task);
  // Empties the slot and aborts its task when it holds a flow whose `host`
  // is `host` (any flow for an empty host); false when nothing changed.
  bool cancel_agent_flow(const std::string& host);
  // Runs `fn` on the flow under the slot's lock when it holds one of that
  // host.
  void update_agent_flow(const std::string& host, const std::function<void(Json&)>& fn);

  // The OAuth connects under way.
  ConnectFlows& connect_flows() const { return *flows_; }

  // The link to the person's other computers and the look-up of whether
  // one of them is linked here; empty until start-up gives them.
  void set_host_link(HostLinkRequest link, HostLinkFinder finder);
  std::shared_ptr<const HostLinkRequest> host_link() const;
  // Whether a request could go to `host` now; false while no link is set.
  Task<bool> links_to(std::string host) const;

  // Told the space whose connections changed; installed at start-up.
  void set_space_changed_hook(std::function<void(const std::string& space)> hook);
  void note_space_changed(const std::string& space) const;

  // Saves that failed so far (for tests and diagnostics).
  std::uint64_t failed_saves() const;

  // The sign-ins under way by flow id: `fn` runs under the flow table's
  // lock (never across a wait; a task it takes out is aborted by the
  // caller after it returns).
  void with_sso_flows(const std::function<void(std::map<std::string, SsoFlow>&)>& fn);
  void read_sso_flows(const std::function<void(const std::map<std::string, SsoFlow>&)>& fn) const;
  // Held across every IAM Identity Center token refresh of the host, so
  // two callers never both spend one refresh token.
  AsyncLock& sso_refresh_lock() { return sso_refresh_; }
  // Held by each pruning of lost spaces, so two never forget one record
  // twice.
  AsyncLock& prune_lock() { return prune_; }

  // The last read-role credentials handed out for a connection (memory
  // only; write-role credentials are never kept).
  std::optional<AwsCredentials> cached_role_credentials(const std::string& connection_id) const;
  void cache_role_credentials(const std::string& connection_id, AwsCredentials credentials);
  void forget_role_credentials(const std::string& connection_id);
  void forget_all_role_credentials();

  // Where the vault's background tasks (sign-in polling) run; none until
  // start-up sets it (callers then use their own executor).
  void set_executor(boost::asio::any_io_executor ex);
  std::optional<boost::asio::any_io_executor> executor() const;

 private:
  friend Task<Result<std::shared_ptr<ConnectionVault>>> open_connection_vault(std::filesystem::path, KeyStore);
  // Seals and writes the newest copy (the saves' write).
  Status save_newest();
  // Settles on what a read of the file found (blocks): its contents (joined
  // under the changes made since, when an earlier read did not finish); a
  // damaged file moved aside; or a file whose read did not finish, left as
  // it is while nothing may be saved.
  void settle_opened(OpenedConnections opened);

  std::filesystem::path folder_;
  std::filesystem::path path_;
  Bytes key_;
  std::string kid_;
  std::atomic<bool> can_save_{true};
  std::atomic<bool> file_left_{false};  // the file's read did not finish: each save reads it again first

  mutable std::mutex vault_mu_;
  Vault vault_;
  std::uint64_t failed_saves_ = 0;
  std::unique_ptr<WriteBehind> saves_;

  mutable std::mutex problem_mu_;
  std::optional<std::string> problem_;

  mutable std::mutex device_mu_;
  std::string device_id_;
  std::string device_name_;

  mutable std::mutex publisher_mu_;
  RecordPublisher publisher_;

  mutable std::mutex spaces_mu_;
  std::optional<std::vector<std::string>> known_spaces_;

  mutable std::mutex tokens_mu_;
  std::map<std::string, CachedToken> tokens_;
  AsyncLock refresh_lock_;

  mutable std::mutex agent_mu_;
  std::optional<Json> agent_flow_;

  mutable std::mutex sso_flows_mu_;
  std::map<std::string, SsoFlow> sso_flows_;
  AsyncLock sso_refresh_;
  AsyncLock prune_;

  mutable std::mutex role_mu_;
  std::map<std::string, AwsCredentials> role_credentials_;

  mutable std::mutex executor_mu_;
  std::optional<boost::asio::any_io_executor> executor_;
  std::shared_ptr<SpawnedTask> agent_task_;

  std::shared_ptr<ConnectFlows> flows_;

  mutable std::mutex hook_mu_;
  std::shared_ptr<const std::function<void(const std::string&)>> space_changed_;
  std::shared_ptr<const HostLinkRequest> link_;
  std::shared_ptr<const HostLinkFinder> link_finder_;
};

// Opens the vault of `data_dir` with the key of `store` (made on the first
// start). Fails only when a new key cannot be kept: "Pelorcast's
// connections key could not be kept: <reason>"; every problem with the file
// itself leaves an empty vault and the problem notice.
Task<Result<std::shared_ptr<ConnectionVault>>> open_connection_vault(std::filesystem::path data_dir, KeyStore store);

}  // namespace ax
