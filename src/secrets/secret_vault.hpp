// The secret vault: the person's secrets, their usage log and free
// bookkeeping, kept in memory for the whole run and sealed into
// `secrets.json` of the data folder (AES-256-GCM under a 32-byte key from
// the key store, entry "secrets-vault") after every change.
//
// Nothing the person stored is ever lost to a fault:
//  - a `secrets.json` that cannot be read or opened is moved aside as
//    `secrets.unreadable-<ms>.json` with a notice; when that move fails the
//    vault refuses every save rather than write over it;
//  - a key file that exists but cannot be read leaves the vault unable to
//    save (with a notice) instead of making a new key;
//  - a stored key text that does not decode is kept under another entry
//    before a new key replaces it.
//
// Thread safety: the contents are behind one lock; `change` holds it around
// the caller's change and the save. It blocks (sealing and writing a file):
// call it from the blocking pool.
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
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/blocking.hpp"
#include "common/encoding.hpp"
#include "common/error.hpp"
#include "models/key_store.hpp"
#include "models/vault_file.hpp"
#include "secrets/secret_record.hpp"

namespace ax {

inline constexpr const char* kVaultKeyName = "secrets-vault";

struct UseRow {
  std::string secret;
  std::string name;
  std::int64_t at = 0;
  std::string tool;
  std::string detail;
  std::optional<std::string> session;
  std::optional<std::string> sessionTitle;
  bool ok = false;
  std::optional<std::string> why;
  std::optional<std::string> by;
  std::string device;
};

// The usage log keeps at most this many rows of one secret.
inline constexpr std::size_t kMaxUsesPerSecret = 200;

// Drops the oldest rows of `secret` (those first in the log) beyond
// kMaxUsesPerSecret.
void keep_newest_uses(std::vector<UseRow>& uses, const std::string& secret);

struct VaultContents {
  std::vector<SecretRow> secrets;
  std::vector<UseRow> uses;
  std::map<std::string, std::string> meta;
};

constexpr auto json_members(std::type_identity<UseRow>) {
  return std::tuple{json_field("secret", &UseRow::secret),   json_field("name", &UseRow::name),
                    json_field("at", &UseRow::at),           json_field("tool", &UseRow::tool),
                    json_field("detail", &UseRow::detail),   json_field("session", &UseRow::session),
                    json_field("sessionTitle", &UseRow::sessionTitle), json_field("ok", &UseRow::ok),
                    json_field("why", &UseRow::why),         json_field("by", &UseRow::by),
                    json_field("device", &UseRow::device)};
}

// Errors carry code "bad_vault": "invalid type for field `at`", "a usage
// row is an object".
Result<UseRow> read_use_row_json(const Json& value);
Json use_row_json(const UseRow& row);
// The usage list screens get: one object per row, in the list's order, each
// with the eleven members in their fixed order (absent texts as null).
Json use_rows_json(const std::vector<UseRow>& rows);
// The payload as sealed: {"secrets":[...],"uses":[...],"meta":{...}}.
std::string vault_payload_text(const VaultContents& contents);
// Reads a payload (object, or an array of the three in order); errors carry
// the reader's sentence.
Result<VaultContents> read_vault_payload(std::string_view text);

std::string compute_vault_key_id(std::span<const std::uint8_t> key);
// AES-256-GCM with the vault's label: nonce | ciphertext | tag.
std::optional<Bytes> seal_vault_data(std::span<const std::uint8_t> key, std::string_view plaintext);
// Errors: "short ciphertext" under 28 bytes, else the tag check's sentence.
Result<std::string> open_vault_data(std::span<const std::uint8_t> key, std::span<const std::uint8_t> sealed);

using OpenedVault = OpenedVaultFile<VaultContents>;

class SecretVault {
 public:
  const std::filesystem::path& path() const { return path_; }
  // The sentence about a file that could not be opened, or a key that could
  // not be read; empty when all is well.
  std::string notice() const;
  // False when saving would overwrite something that could not be kept.
  bool can_save() const { return can_save_.load(); }

  // Runs `fn` on a copy of the contents under the lock, then saves it when
  // `fn` returns true and only then makes it the contents. A file whose
  // read did not finish at the start is read again first. A vault that
  // cannot save refuses first ("vault_read_only" with the notice, `fn` not
  // run); a failed seal or write leaves the contents unchanged. The error
  // is the save's.
  Status change(const std::function<bool(VaultContents&)>& fn);
  // A copy of the contents, read under the lock.
  VaultContents snapshot() const;
  // Runs `fn` on the contents under the lock, without copying them; `fn`
  // must only read and must not wait.
  void read(const std::function<void(const VaultContents&)>& fn) const;

 private:
  friend Task<Result<std::shared_ptr<SecretVault>>> load_secrets_vault(std::filesystem::path, KeyStore);
  Status save_locked(const VaultContents& contents);
  // Settles on what a read of the file found (under `mu_`): its contents; a
  // damaged file moved aside; or a file whose read did not finish, left as
  // it is while nothing may be saved.
  void take_opened_locked(OpenedVault opened);
  void set_notice(std::string notice);

  std::filesystem::path path_;
  Bytes key_;
  std::atomic<bool> can_save_{true};
  bool file_left_ = false;  // the file's read did not finish: read it again before a change
  mutable std::mutex mu_;
  VaultContents contents_;
  mutable std::mutex notice_mu_;
  std::string notice_;
};

// Loads (or, on the first start, makes the key for) the vault of the data
// folder. Fails only when a new key cannot be kept:
// "Pelorcast's secrets key could not be kept: <reason>".
Task<Result<std::shared_ptr<SecretVault>>> load_secrets_vault(std::filesystem::path data_dir, KeyStore store);

// The free bookkeeping of other parts (the payload's `meta` map): a value
// or none, and a change saved inside one `change` (an empty value removes
// the entry). Block like `change`.
std::optional<std::string> get_vault_kv(const SecretVault& vault, const std::string& key);
Status set_vault_kv(SecretVault& vault, const std::string& key, const std::string& value);

// Debounces sync passes of the shared secrets: a burst of requests made
// before the pass wakes gives one pass; a request made while a pass runs
// gives another. The pass keeps passes from overlapping (it takes the
// service's sync lock).
class SecretsSyncScheduler : public std::enable_shared_from_this<SecretsSyncScheduler> {
 public:
  using Pass = std::function<Task<void>()>;
  SecretsSyncScheduler(boost::asio::any_io_executor ex, Pass pass) : ex_(std::move(ex)), pass_(std::move(pass)) {}
  void schedule_secrets_sync(std::uint64_t delay_ms);
  // True from a request until its pass wakes.
  bool pending() const { return scheduled_.load(); }

 private:
  boost::asio::any_io_executor ex_;
  Pass pass_;
  std::atomic<bool> scheduled_{false};
};

}  // namespace ax
