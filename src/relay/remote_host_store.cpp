/*
 * Backs the remote host's state and log with a FileStore and adds three things around it: the host
 * key comes from the device identity, a missing state is built from older files, and log entries
 * can be kept aside. Loading checks the identity before a state is handed out or saved. The log
 * calls share `unread_` and `kept_` under `kept_mu_`: load_log records why a load failed, keep_log
 * passes that reason on, and save_log retires the kept copy after a successful write.
 */
#include "relay/remote_host_store.hpp"

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/state_file.hpp"
#include "relay/trust_file.hpp"
#include "secret_tools/tool_helpers.hpp"
#include "server/screen_identity.hpp"

namespace ax {

namespace fs = std::filesystem;
using remote_kit::HostState;
using remote_kit::KitResult;
using remote_kit::StoredKey;

namespace {

StoredKey identity_key(const fs::path& data_dir) {
  return StoredKey(remote_kit::export_key_pair_jwk(screen_identity(data_dir)->key));
}

// The older files are small; one past this is left as it is.
constexpr std::uint64_t kOlderFileLimit = 16u << 20;

// The older file's JSON, or null when it is missing or damaged; "not_read"
// when its read did not finish (common/state_file.hpp).
Result<Json> read_older_json(const fs::path& path) {
  auto text = read_file_limited(path, kOlderFileLimit);
  // An unfinished read has to be told apart first, because the next line turns every other failure
  // into null, which reads as a file without members.
  if (!text && read_did_not_finish(path, text.error())) return std::unexpected(state_file_not_read(path, text.error()));
  if (!text) return Json(nullptr);
  auto json = parse_lenient(*text);
  return json ? std::move(*json) : Json(nullptr);
}

// The pointer refers into `object`, which must outlive it unchanged. A root that is no object, a
// missing name and a value that is not text all give nullptr.
const std::string* text_member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace

// The first initialiser moves from the parameter, so the others build on `data_dir_`, which must
// stay declared before `files_` and `kept_`.
RemoteHostStore::RemoteHostStore(fs::path data_dir)
    : data_dir_(std::move(data_dir)),
      files_(remote_kit::FileStoreOptions{
          .state_path = data_dir_ / "remote" / "remote.json",
          .log_path = data_dir_ / "remote" / "remote-log.json",
          .key_to_file =
              [](const StoredKey& key) {
                Json reduced = Json::object();
                const Json& held = key.value();
                // Only `pub` is copied, so no other member of the held key reaches the state file.
                reduced["pub"] = held.is_object() && held.contains("pub") ? held["pub"] : Json(nullptr);
                reduced["in"] = "device.json";
                return reduced;
              },
          .key_from_file = [dir = data_dir_](const Json&) -> KitResult<StoredKey> { return identity_key(dir); },
          .report = {}}),
      kept_(data_dir_ / "remote" / "remote-log.json", "remote access: the screens' log") {}

KitResult<std::optional<HostState>> RemoteHostStore::load_state() {
  // The identity first: made and stored when device.json is missing.
  auto identity = screen_identity(data_dir_);
  auto loaded = files_.load_state();
  if (!loaded) return loaded;
  // One that is not the stored one registers nothing, pairs no screen and
  // is saved nowhere.
  if (auto refused = identity_refusal(*identity, "Remote access")) return remote_kit::kit_fail(*refused);
  // Returned only after the refusal above, so even a stored state that loads well is not used with
  // an identity that is not the stored one.
  if (*loaded) return loaded;
  // Built only from older files read whole: what one whose read did not
  // finish holds would be lost once remote.json is there.
  KitResult<HostState> state = state_from_older_files();
  if (!state) return std::unexpected(state.error());
  // A failed save fails the load too: the host never runs on a first state that is not on disk.
  if (auto saved = save_state(*state); !saved) return std::unexpected(saved.error());
  return std::optional<HostState>(std::move(*state));
}

KitResult<HostState> RemoteHostStore::state_from_older_files() const {
  const Result<Json> relay_read = read_older_json(data_dir_ / "relay.json");
  if (!relay_read) return remote_kit::kit_fail(relay_read.error().message);
  const Json& relay = *relay_read;
  const Result<Trust> trust_read = read_trust_file(data_dir_);
  if (!trust_read) return remote_kit::kit_fail(trust_read.error().message);
  const Trust& trust = *trust_read;
  HostState state;
  state.version = 1;
  state.key = identity_key(data_dir_);
  state.screens = trusted_client_entries(collect_trusted_clients(trust));
  std::string owner;
  if (const std::string* o = text_member(relay, "owner")) {
    owner = *o;
  } else if (trust.owner.is_string()) {
    owner = trust.owner.get<std::string>();
  }
  // The older files give only an owner, so the other fields stay empty; with no owner there is no
  // registration at all.
  if (!owner.empty()) state.registration = remote_kit::Registration{"", "", remote_kit::SecretText(""), owner};
  // Only the boolean false disables: a missing member or the text "false" leaves remote access on.
  // `contains` must come first, since `[]` on a const object cannot add a missing key.
  state.disabled = relay.is_object() && relay.contains("enabled") && relay["enabled"] == false;
  return state;
}

remote_kit::KitStatus RemoteHostStore::save_state(const HostState& state) { return files_.save_state(state); }

KitResult<std::vector<remote_kit::LogEntry>> RemoteHostStore::load_log() {
  auto log = files_.load_log();
  std::lock_guard lock(kept_mu_);
  unread_ = log ? std::string() : log.error();
  return log;
}

remote_kit::KitStatus RemoteHostStore::save_log(const std::vector<remote_kit::LogEntry>& entries) {
  auto saved = files_.save_log(entries);
  if (!saved) return saved;
  // What was kept is in remote-log.json now.
  std::lock_guard lock(kept_mu_);
  // Reached only after a successful save; until then the kept file may be the only copy of its
  // entries.
  kept_.joined();
  return saved;
}

remote_kit::KitStatus RemoteHostStore::keep_log(const std::vector<remote_kit::LogEntry>& entries) {
  const std::string text = remote_kit::log_file_text(entries);
  std::lock_guard lock(kept_mu_);
  if (auto kept = kept_.keep(text, unread_); !kept) return remote_kit::kit_fail(kept.error().message);
  return {};
}

std::optional<std::vector<remote_kit::LogEntry>> RemoteHostStore::take_kept_log() {
  std::lock_guard lock(kept_mu_);
  auto text = kept_.take();
  if (!text) return std::nullopt;
  auto json = parse_strict(*text, {.root = JsonRoot::array});
  if (!json) {
    // Kept text can fail twice, here as JSON and below as log entries. Both report the damage
    // while the lock is still held and give the caller the same answer as nothing kept.
    kept_.damaged(json.error().message);
    return std::nullopt;
  }
  auto log = remote_kit::log_from_json(*json);
  if (!log) {
    kept_.damaged(log.error());
    return std::nullopt;
  }
  return std::move(*log);
}

}  // namespace ax
