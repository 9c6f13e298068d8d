// The library's stored records and their storage.
//
// `HostState` (the computer's key, its relay registration, the paired
// screens, the signed decisions already used, the remote-access switch) and
// the screen log (`LogEntry` list) travel through a `StateStore` that the
// embedding host gives the library. `MemoryStore` keeps both in memory;
// `FileStore` keeps them in two files of one folder ("remote.json", pretty
// with a final line feed; "remote-log.json", compact without one), written
// whole as every state file of the host is (common/files.hpp
// write_file_atomically: missing folders made 0700, the file 0600 through a
// hidden temporary file flushed to disk and renamed, nothing written through
// a link below the data folder; on a failure the file is left as it was).
//
// Readers take an object or an array holding the values in the order
// written; unknown keys are ignored, a repeated key is an error, a missing
// key is an error unless it has a default.
//
// Thread safety: records are plain values. Both stores lock for each whole
// operation, so saves of one store never overlap.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/json_record.hpp"
#include "remote_kit/crypto.hpp"

namespace ax::remote_kit {

// Text overwritten with zeros when dropped or replaced (the relay secret).
class SecretText : public Wiped<std::string> {
 public:
  using Wiped::Wiped;
  const std::string& text() const { return value(); }
};

// The stored key form ({"jwk": {... "d"}, "pub"}) held as JSON; the secret
// member "d" is wiped when the value is dropped or replaced.
using StoredKey = Wiped<Json>;

struct Registration {
  std::string relay;    // without trailing "/"
  std::string host_id;  // "hostId"
  SecretText secret;    // base64url of 32 random bytes
  std::string owner;
  friend bool operator==(const Registration&, const Registration&) = default;
};

struct PushRegistration {
  std::string platform;
  std::string token;
  bool sandbox = false;
  friend bool operator==(const PushRegistration&, const PushRegistration&) = default;
};

struct Screen {
  std::string id;
  std::string name;
  std::string platform;
  std::string pub;                         // base64url of 65 bytes
  std::optional<std::string> signing_key;  // "signingKey"
  std::int64_t paired_at = 0;              // "pairedAt", Unix ms
  std::optional<std::int64_t> last_seen;   // "lastSeen"
  std::optional<PushRegistration> push;
  friend bool operator==(const Screen&, const Screen&) = default;
};

struct Seen {
  std::string key;  // "<screen id>:<nonce>"
  std::int64_t exp = 0;
  friend bool operator==(const Seen&, const Seen&) = default;
};

struct HostState {
  std::uint32_t version = 1;
  StoredKey key;
  std::optional<Registration> registration;
  std::vector<Screen> screens;
  std::vector<Seen> seen;
  bool disabled = false;
  friend bool operator==(const HostState&, const HostState&) = default;
};

struct LogEntry {
  std::uint64_t id = 0;
  std::string kind;  // "pairing" or "channel"
  std::string screen;
  std::string screen_name;  // "screenName"
  std::int64_t connected_at = 0;
  std::optional<std::int64_t> disconnected_at;
  std::optional<std::string> outcome;
  Json info;  // null when none
  friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

// --- JSON forms ----------------------------------------------------------

// The members of each record in their written order (common/json_record.hpp):
// the one description its writer and its reader share.
inline Json to_member_json(const SecretText& s) { return s.text(); }
inline std::optional<std::string_view> from_member_json(const Json& v, SecretText& out) {
  if (!v.is_string()) return "text";
  out = SecretText(v.get<std::string>());
  return std::nullopt;
}
constexpr auto json_members(std::type_identity<Registration>) {
  return std::tuple{json_field("relay", &Registration::relay).required(),
                    json_field("hostId", &Registration::host_id).required(),
                    json_field("secret", &Registration::secret).required(),
                    json_field("owner", &Registration::owner).required()};
}
constexpr auto json_members(std::type_identity<PushRegistration>) {
  return std::tuple{json_field("platform", &PushRegistration::platform).required(),
                    json_field("token", &PushRegistration::token).null_as_default(),
                    json_field("sandbox", &PushRegistration::sandbox)};
}
constexpr auto json_members(std::type_identity<Screen>) {
  return std::tuple{json_field("id", &Screen::id).required(),
                    json_field("name", &Screen::name).required(),
                    json_field("platform", &Screen::platform).required(),
                    json_field("pub", &Screen::pub).required(),
                    json_field("signingKey", &Screen::signing_key),
                    json_field("pairedAt", &Screen::paired_at).required(),
                    json_field("lastSeen", &Screen::last_seen),
                    json_field("push", &Screen::push)};
}
constexpr auto json_members(std::type_identity<Seen>) {
  return std::tuple{json_field("key", &Seen::key).required(), json_field("exp", &Seen::exp).required()};
}
constexpr auto json_members(std::type_identity<LogEntry>) {
  return std::tuple{json_field("id", &LogEntry::id).required(),
                    json_field("kind", &LogEntry::kind).required(),
                    json_field("screen", &LogEntry::screen).required(),
                    json_field("screenName", &LogEntry::screen_name).required(),
                    json_field("connectedAt", &LogEntry::connected_at).required(),
                    json_field("disconnectedAt", &LogEntry::disconnected_at),
                    json_field("outcome", &LogEntry::outcome),
                    json_field("info", &LogEntry::info)};
}

Json registration_to_json(const Registration& r);
Json screen_to_json(const Screen& s);
Json log_entry_to_json(const LogEntry& e);
// The whole state; "key" as held in memory.
Json host_state_to_json(const HostState& state);
KitResult<HostState> host_state_from_json(const Json& value);
KitResult<std::vector<LogEntry>> log_from_json(const Json& value);
Json log_to_json(const std::vector<LogEntry>& entries);

// The stored log before `own` (this run's), within `limit` (the oldest
// go): stored ids that would not come before own's are numbered again just
// below its first. An entry of own's that stored holds already (the same
// id, kind, screen and connection time: a kept log joined and saved, then
// joined again because the run ended before it was no longer kept) is not
// taken twice.
void join_stored_log(std::vector<LogEntry>& own, std::vector<LogEntry> stored, std::size_t limit);

// File texts: the state two-space indented with a final line feed; the log
// compact without one.
std::string host_state_file_text(const HostState& state);
std::string log_file_text(const std::vector<LogEntry>& entries);

// --- storage -------------------------------------------------------------

class StateStore {
 public:
  virtual ~StateStore() = default;
  // The stored state, nullopt when none is stored yet, or an error.
  virtual KitResult<std::optional<HostState>> load_state() = 0;
  virtual KitStatus save_state(const HostState& state) = 0;
  // The stored log, empty when none is stored.
  virtual KitResult<std::vector<LogEntry>> load_log() = 0;
  virtual KitStatus save_log(const std::vector<LogEntry>& entries) = 0;
  // While the stored log does not load: keeps the run's log (`entries`,
  // the kept ones among them) where the next start takes it, without
  // writing over the stored one. By default it cannot (fails).
  virtual KitStatus keep_log(const std::vector<LogEntry>& entries);
  // At the start: what an earlier run kept (keep_log), the host's own
  // log from the start; none when nothing is kept. The next save_log that
  // succeeds holds it, and it is no longer kept then.
  virtual std::optional<std::vector<LogEntry>> take_kept_log();
};

class MemoryStore final : public StateStore {
 public:
  KitResult<std::optional<HostState>> load_state() override;
  KitStatus save_state(const HostState& state) override;
  KitResult<std::vector<LogEntry>> load_log() override;
  KitStatus save_log(const std::vector<LogEntry>& entries) override;

 private:
  std::mutex mutex_;
  std::optional<HostState> state_;
  std::vector<LogEntry> log_;
};

struct FileStoreOptions {
  std::filesystem::path state_path;  // "remote.json"
  std::filesystem::path log_path;    // "remote-log.json"
  // How the in-memory key is written to the state file, and read back. By
  // default the stored key form is written as it is.
  std::function<Json(const StoredKey&)> key_to_file;
  std::function<KitResult<StoredKey>(const Json&)> key_from_file;
  // Told (one sentence) when a stored file could not be read (and was moved
  // aside, or left as it is). By default the sentence goes to the log.
  std::function<void(const std::string&)> report;
};

// A state or log file that was read whole but does not parse is never
// replaced silently: it is moved aside as every damaged state file is
// (common/files.hpp move_unreadable_aside: "remote.json" becomes
// "remote.unreadable-<ms>.json" beside itself),
// reported, and the load fails (state) or gives an empty log (log). One
// whose read did not finish (a disk error, no descriptor left) is left
// where it is and reported (once while the same reason repeats), and the
// load fails; a log left so is not written over by this store until a load
// reads it (a save fails meanwhile: the host loads it again and joins it
// before its next save). A save that fails gives the write's sentence
// ("Could not write <path>: <reason>", or "<folder> is a link: ..." for a
// link on the way below the data folder), the file left as it was.
class FileStore final : public StateStore {
 public:
  explicit FileStore(FileStoreOptions options);
  KitResult<std::optional<HostState>> load_state() override;
  KitStatus save_state(const HostState& state) override;
  KitResult<std::vector<LogEntry>> load_log() override;
  KitStatus save_log(const std::vector<LogEntry>& entries) override;

 private:
  std::string move_aside(const std::filesystem::path& path, const std::string& why);
  std::string not_read(const std::filesystem::path& path, const std::string& why);
  std::mutex mutex_;  // one read or write of either file at a time
  FileStoreOptions options_;
  bool log_left_ = false;  // the log's read did not finish: it is not written over
  std::string reported_;   // the last sentence of a read that did not finish
};

// Milliseconds since the Unix epoch by the wall clock; 0 when unreadable.
std::int64_t now_unix_millis();

}  // namespace ax::remote_kit
