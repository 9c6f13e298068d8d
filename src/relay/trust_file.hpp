// The two small files that remember other computers: `trust.json` (the
// computers this one reaches as a screen under "hosts", the screens
// trusted before remote access kept its own file under "clients", an
// owner and pins carried through as they are) and
// `client/removed-hosts.json` (one note per computer that dropped this
// screen: who, how, when).
//
// Both are read whole and written whole with `write_file_atomically`; a
// missing file counts as empty, and one whose read did not finish refuses
// what needs it ("not_read"). Every change is a load, change and save
// under the file's one lock (`lock_state_file`), so overlapping changes
// never lose one another. A
// `trust.json` that exists but does not read is moved aside to
// `trust.unreadable-<ms>.json` before a change replaces it, so its clients
// and pins are never wiped by the next save. A removed note that does not
// read is skipped; the others are kept.
//
// Thread safety: every function may be called from any thread; those that
// touch the files block (call them inside run_blocking) and take the file's
// lock, so never call one while holding another state file's lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "secret_tools/tool_helpers.hpp"

namespace ax {

// What `trust.json` holds. The entries of the three maps stay JSON values,
// read as their records only when looked up.
struct Trust {
  Json owner = nullptr;           // text or null
  Json clients = Json::object();  // client id -> TrustedClient
  Json hosts = Json::object();    // host id -> TrustedHost
  Json pins = Json::object();
  bool damaged = false;  // the file exists but did not read (set by the load)
};

// A computer this one has paired with as a screen.
struct TrustedHost {
  std::string name;
  std::string pub;        // base64url of its public key
  std::string paired_at;  // UTC date-time text with milliseconds
  std::optional<std::string> platform;
  bool registered = false;  // it has taken this screen's name
  friend bool operator==(const TrustedHost&, const TrustedHost&) = default;
};

// A computer that dropped this screen.
struct RemovedNote {
  std::string name;
  std::optional<std::string> platform;
  std::string pub;
  std::optional<std::string> by;  // as the computer said; none when the relay reported it
  std::string source;             // "host" or "unpaired"
  std::int64_t at = 0;            // Unix ms
  friend bool operator==(const RemovedNote&, const RemovedNote&) = default;
};
// In file order; one note per host id.
using RemovedNotes = std::vector<std::pair<std::string, RemovedNote>>;

std::filesystem::path trust_file_path(const std::filesystem::path& data_dir);
std::filesystem::path removed_hosts_path(const std::filesystem::path& data_dir);

// The file as text read: an object {owner, clients, hosts, pins} or an
// array of at most four in that order. Missing keys keep their defaults; a
// repeated key, a value of the wrong kind or any other shape reads as the
// empty Trust (`damaged` set when the file was there).
Trust read_trust_text(std::string_view text);
// The file read; "not_read" when the read did not finish (common/state_file.hpp).
Result<Trust> read_trust_file(const std::filesystem::path& data_dir);
// {"owner","clients","hosts","pins"}, two-space indented with a final line
// feed. Blocks; the write's failure is given back (callers may ignore it).
Status save_trust_file(const std::filesystem::path& data_dir, const Trust& trust);
// Load, change, save under the file's lock; nothing is written when
// `change` gives false. A damaged file is moved aside before the save.
// Fails when the file could not be read ("not_read"), the damaged file
// could not be moved aside (nothing is written then) or the save failed:
// the change is not kept.
Status change_trust_file(const std::filesystem::path& data_dir, const std::function<bool(Trust&)>& change);

// A TrustedHost from its JSON value: an object (name, pub, pairedAt texts
// required; platform text, null or absent; registered a boolean or absent;
// other keys ignored) or an array of three to five values in that order.
std::optional<TrustedHost> read_trusted_host(const Json& value);
Json trusted_host_json(const TrustedHost& host);
std::optional<TrustedHost> get_trusted_host(const Trust& trust, std::string_view host_id);
// Replaces in place, appends a new id, or removes with nothing.
void put_trusted_host(Trust& trust, const std::string& host_id, const std::optional<TrustedHost>& host);
std::vector<std::pair<std::string, TrustedHost>> collect_trusted_hosts(const Trust& trust);

// A client entry as remote access migrates it: name, platform, pub and
// pairedAt texts, lastSeen text when present.
std::optional<TrustedClient> read_trusted_client(const Json& value);
std::vector<std::pair<std::string, TrustedClient>> collect_trusted_clients(const Trust& trust);

// Notes of a readable object, in file order; unreadable notes are skipped.
RemovedNotes read_removed_notes_text(std::string_view text);
std::optional<RemovedNote> read_removed_note(const Json& value);
Json removed_note_json(const RemovedNote& note);
// None for a missing file; "not_read" when its read did not finish.
Result<RemovedNotes> load_removed_notes(const std::filesystem::path& data_dir);
Status save_removed_notes(const std::filesystem::path& data_dir, const RemovedNotes& notes);
// Load, change, save under the file's lock; nothing written on false.
// Fails, and changes nothing, when the file could not be read ("not_read")
// or the save failed.
Status change_removed_notes(const std::filesystem::path& data_dir, const std::function<bool(RemovedNotes&)>& change);
// Drops the note of `host_id` and, with a key, every note with that `pub`;
// writes only when one went. True when one went.
bool forget_removed_notes(const std::filesystem::path& data_dir, std::string_view host_id,
                          std::optional<std::string_view> pub);

}  // namespace ax
