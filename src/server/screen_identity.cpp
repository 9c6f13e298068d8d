#include "server/screen_identity.hpp"

#include <mutex>
#include <optional>
#include <utility>

#include "common/files.hpp"
#include "common/host_name.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/random.hpp"
#include "common/state_file.hpp"
#include "common/time_text.hpp"

namespace ax {

namespace fs = std::filesystem;

namespace {

std::mutex cache_mu;
std::optional<std::pair<fs::path, std::shared_ptr<const ScreenIdentity>>> cache;
std::mutex make_mu;  // serialises reading and making the file

std::shared_ptr<const ScreenIdentity> cached(const fs::path& data_dir) {
  std::lock_guard lock(cache_mu);
  if (cache && cache->first == data_dir) return cache->second;
  return nullptr;
}

std::optional<ScreenIdentity> read_identity(const std::string& text) {
  auto parsed = parse_lenient(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& o = *parsed;
  auto id = o.find("id");
  auto jwk = o.find("jwk");
  auto pub = o.find("pub");
  if (id == o.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) return std::nullopt;
  if (jwk == o.end() || pub == o.end() || !pub->is_string()) return std::nullopt;
  auto key = remote_kit::import_key_pair_jwk(*jwk, pub->get_ref<const std::string&>());
  if (!key) return std::nullopt;
  ScreenIdentity out;
  out.id = id->get<std::string>();
  out.key = std::move(*key);
  out.pub = pub->get<std::string>();
  return out;
}

// A new identity, stored in `file` when one is given. One that could not
// be stored is this start's alone (`not_stored`: the write's sentence): a
// screen paired on it would be lost at the next start, which makes another.
ScreenIdentity make_identity(const std::optional<fs::path>& file) {
  ScreenIdentity out;
  out.key = remote_kit::generate_key_pair();
  auto random = make_random_bytes(12);
  out.id = "k" + remote_kit::encode_base64url(random);
  Json stored = remote_kit::export_key_pair_jwk(out.key);
  out.pub = stored.value("pub", std::string());
  Json doc = Json::object();
  doc["id"] = out.id;
  doc["jwk"] = stored["jwk"];
  doc["pub"] = out.pub;
  doc["createdAt"] = format_ms_as_utc_datetime(now_ms());
  if (file) {
    if (auto written = write_file_atomically(*file, doc.dump(2) + "\n"); !written) {
      out.not_stored = written.error().message;
      log_line("This computer's new device identity could not be stored (" + *out.not_stored +
               "): remote access and pairing wait for the next start.");
    }
  }
  remote_kit::wipe_value(doc);
  remote_kit::wipe_value(stored);
  return out;
}

}  // namespace

std::optional<std::string> identity_refusal(const ScreenIdentity& identity, std::string_view what) {
  if (!identity.not_stored) return std::nullopt;
  return std::string(what) + " waits for this computer's identity: " + *identity.not_stored;
}

std::shared_ptr<const ScreenIdentity> screen_identity(const fs::path& data_dir) {
  if (auto hit = cached(data_dir)) return hit;
  std::lock_guard make_lock(make_mu);
  if (auto hit = cached(data_dir)) return hit;

  const fs::path file = data_dir / "device.json";
  std::optional<ScreenIdentity> identity;
  // Why the file is not this start's identity while it may hold one (its
  // read or look did not finish, or a damaged one could not be set aside):
  // the identity is this start's alone, and the next start tries again.
  std::optional<std::string> not_read;
  auto text = read_file_limited(file, 1 << 20);
  if (text) identity = read_identity(*text);
  if (!text && read_did_not_finish(file, text.error())) {
    not_read = state_file_not_read(file, text.error()).message;  // logged
  } else if (!identity && (text || text.error().code != "not_found")) {
    // Damaged: set aside before a new identity takes its place.
    if (auto aside = set_unreadable_aside(file, "it holds no device identity"); !aside) not_read = aside.error().message;
    else log_line("This computer has a new device identity.");
  }
  if (!identity) identity = make_identity(not_read ? std::nullopt : std::optional<fs::path>(file));
  identity->name = device_name(device_host_name());
  identity->platform = "linux";
  if (not_read) identity->not_stored = std::move(not_read);

  auto shared = std::make_shared<const ScreenIdentity>(std::move(*identity));
  std::lock_guard lock(cache_mu);
  cache.emplace(data_dir, shared);
  return shared;
}

}  // namespace ax
