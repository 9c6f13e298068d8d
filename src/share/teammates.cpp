/*
 * Lists the person's teams and their members' devices, and keeps a file of the device keys whose
 * safety codes the person has compared. Listing members remembers each device's key in ShareState,
 * and marking checks the given code against that remembered key, so a listing has to come before a
 * mark. A mark stores the key itself, which lets a later listing tell a verified device from one
 * whose key has changed. A mutex guards the remembered keys, while changes to the file hold its
 * state file lock from read to write.
 */
#include "share/teammates.hpp"

#include <chrono>

#include "common/encoding.hpp"
#include "common/files.hpp"
#include "common/http_client.hpp"
#include "common/log.hpp"
#include "common/state_file.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"
#include "remote_kit/crypto.hpp"

namespace ax {

namespace rk = remote_kit;

namespace {

constexpr auto kMembersLimit = std::chrono::seconds(20);

std::unexpected<ShareError> share_fail(std::uint16_t status, std::string code, std::string message) {
  return std::unexpected(ShareError{status, std::move(code), std::move(message), std::nullopt});
}

ShareError account_failure(std::string text) { return ShareError{502, "account", std::move(text), std::nullopt}; }

ShareError relay_silent() { return ShareError{502, "relay", "The relay did not answer.", std::nullopt}; }

// The pointer leads into `value` and holds only while that lives unchanged. A value that is not an
// object gives null, as a missing member does, so lookups can be chained.
const Json* member_of(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

Json text_or_null(const Json& value, std::string_view key) {
  const Json* v = member_of(value, key);
  return v && v->is_string() ? *v : Json(nullptr);
}

// The cached account's {"teams": {id: {"name","slug"}}} as a team list.
Json teams_of_cached(const Json& cached) {
  Json out = Json::array();
  const Json* teams = member_of(cached, "teams");
  if (!teams || !teams->is_object()) return out;
  // The map's key becomes the "id" of each entry: {"t1": {"name": "A"}} turns into [{"id": "t1",
  // "name": "A"}].
  for (const auto& [id, about] : teams->items()) {
    out.push_back(merge_json_value_into(Json{{"id", id}}, about));
  }
  return out;
}

constexpr StateFileForm kVerifiedKeysForm{false, 16 << 20};

// The person's mark of a teammate's device among the marks of `file`.
std::optional<Json> mark_in(const std::optional<Json>& file, const std::string& person, const std::string& teammate,
                            const std::string& device) {
  // The levels are person, teammate, device. Any missing level, or one of the wrong kind, means no
  // mark. The mark is returned as a copy, so it does not depend on the file's JSON.
  if (!file) return std::nullopt;
  const Json* people = member_of(*file, person);
  const Json* devices = people && people->is_object() ? member_of(*people, teammate) : nullptr;
  if (!devices || !devices->is_object()) return std::nullopt;
  const Json* mark = member_of(*devices, device);
  if (!mark) return std::nullopt;
  return *mark;
}

// One device as the screens get it, or none when its key is not base64url.
std::optional<Json> device_entry(const Json& device, ShareState& share, const std::optional<Json>& marks,
                                 const std::string& person, const std::string& teammate) {
  if (!device.is_object()) return std::nullopt;
  const Json* pk = member_of(device, "pk");
  if (!pk || !pk->is_string()) return std::nullopt;
  const std::string& key_text = pk->get_ref<const std::string&>();
  auto key = rk::decode_base64url(key_text);
  if (!key) return std::nullopt;
  Json out = device;
  // Computed here from the key, replacing any "code" the relay sent: the person must compare what
  // belongs to this very key.
  out["code"] = rk::fingerprint_groups(*key);
  std::string id = json_string_field(device, "id");
  // Without an id there is nothing to look a mark up by, so the entry goes out with its code but
  // without "verified", "changed" and "verifiedAt".
  if (id.empty() || key_text.empty()) return out;
  share.remember_device_key({person, teammate, id}, key_text);
  auto mark = mark_in(marks, person, teammate, id);
  // With no mark, both flags are false. A mark for key "AAA" makes a device listed with "AAA"
  // verified, and one listed with "BBB" changed but not verified. The key texts are compared, not
  // the decoded bytes.
  const bool verified = mark && json_string_field(*mark, "pk") == key_text;
  out["verified"] = verified;
  out["changed"] = mark.has_value() && !verified;
  const Json* at = verified ? member_of(*mark, "at") : nullptr;
  out["verifiedAt"] = at ? *at : Json(nullptr);
  return out;
}

// The members of the relay's answer as the screens get them; "not_read"
// when verified-keys.json did not read (no device is shown unverified that
// may be verified). Blocks (reads verified-keys.json).
Result<Json> member_entries(const Json& members, ShareState& share, const std::string& person) {
  // Read once before the loop, so all devices are judged by the same marks. No lock is taken,
  // since the writers here replace the file atomically.
  auto marks = read_json_state_file(share.verified_keys_path, kVerifiedKeysForm);
  if (!marks) return std::unexpected(marks.error());
  Json out = Json::array();
  for (const Json& member : members) {
    if (!member.is_object()) {
      // A malformed member keeps its place in the list, with the same fields as the others but
      // empty.
      out.push_back(Json{{"user", nullptr}, {"name", nullptr}, {"email", nullptr}, {"devices", Json::array()}});
      continue;
    }
    const Json* user = member_of(member, "user");
    // The person's own entry is left out, as there is no teammate to compare codes with.
    if (user && user->is_string() && user->get_ref<const std::string&>() == person) continue;
    std::string teammate = user && user->is_string() ? user->get<std::string>() : std::string();
    Json devices = Json::array();
    if (const Json* listed = member_of(member, "devices"); listed && listed->is_array()) {
      for (const Json& device : *listed)
        if (auto entry = device_entry(device, share, marks->value, person, teammate))
          devices.push_back(std::move(*entry));
    }
    out.push_back(Json{{"user", text_or_null(member, "user")},
                       {"name", text_or_null(member, "name")},
                       {"email", text_or_null(member, "email")},
                       {"devices", std::move(devices)}});
  }
  return out;
}

// The marks as they stand: none yet is an empty object; a damaged file
// is set aside first, so the next mark never replaces the marks it held.
// Fails when it could not be moved, or could not be read ("not_read": it
// is left as it is).
Result<Json> read_verified_keys(const std::filesystem::path& path) {
  auto read = read_json_state_file(path, kVerifiedKeysForm);
  if (!read) return std::unexpected(read.error());
  if (auto aside = set_aside_if_damaged(path, *read); !aside) return std::unexpected(aside.error());
  return read->value.value_or(Json::object());
}

}  // namespace

void ShareState::remember_device_key(const SeenKey& key, const std::string& pk) {
  std::lock_guard lock(mu_);
  // A later listing replaces the key, so marking is checked against the newest one seen.
  seen_device_keys_[key] = pk;
}

std::optional<std::string> ShareState::seen_device_key(const SeenKey& key) const {
  std::lock_guard lock(mu_);
  auto it = seen_device_keys_.find(key);
  if (it == seen_device_keys_.end()) return std::nullopt;
  // Copied while the lock is held, so a listing that replaces the key meanwhile cannot touch the
  // caller's text.
  return it->second;
}

Result<std::optional<Json>> find_verified_key(const std::filesystem::path& path, const std::string& person,
                                              const std::string& teammate, const std::string& device) {
  auto file = read_json_state_file(path, kVerifiedKeysForm);
  if (!file) return std::unexpected(file.error());
  // An empty optional within a success means no mark, which callers can tell apart from a file
  // that could not be read.
  return mark_in(file->value, person, teammate, device);
}

ShareResult<Json> mark_verified_key(ShareState& share, const std::string& person, const std::string& teammate,
                                    const std::string& device, std::string_view code, const std::string& name) {
  // Only devices that this ShareState has seen in a listing can be marked. The key is taken from
  // there, so the caller cannot supply one of its own.
  auto listed = share.seen_device_key({person, teammate, device});
  if (!listed)
    return share_fail(409, "unknown_device", "That device isn't listed any more: open the dialog again.");
  auto key = rk::decode_base64url(*listed);
  const std::string_view given = trim_unicode(code);
  // The digits are worked out again from the key seen last. If another listing brought a new key
  // while the dialog was open, the code the person compared no longer fits and nothing is marked.
  // A key that does not decode ends the same way.
  if (!key || rk::fingerprint_digits(*key) != given)
    return share_fail(409, "key_changed",
                      "That device's key changed while this was open: compare its new safety code.");
  const std::int64_t at = now_ms();
  // Held until the function returns. Without it, two marks made at once could both start from the
  // same file, and the later write would drop the other's mark.
  auto lock = lock_state_file(share.verified_keys_path);
  auto read = read_verified_keys(share.verified_keys_path);
  if (!read) return share_fail(500, "not_saved", "The safety code's check could not be saved: " + read.error().message);
  Json file = std::move(*read);
  // operator[] adds a missing member as null, which the next line turns into an object. A stored
  // value of another kind is replaced as well.
  Json& people = file[person];
  if (!people.is_object()) people = Json::object();
  Json& devices = people[teammate];
  if (!devices.is_object()) devices = Json::object();
  // Marking a device again replaces its earlier mark. "pk" is what device_entry and its "changed"
  // flag rely on.
  devices[device] = Json{{"pk", *listed}, {"code", std::string(given)}, {"name", name}, {"at", at}};
  if (auto written = write_file_atomically(share.verified_keys_path, dump_pretty(file) + "\n"); !written)
    return share_fail(500, "internal", written.error().message);
  return Json{{"verified", true}, {"verifiedAt", at}};
}

ShareResult<bool> forget_verified_key(const ShareState& share, const std::string& person, const std::string& teammate,
                                      const std::string& device) {
  auto lock = lock_state_file(share.verified_keys_path);
  // Unlike marking, this does not set a damaged file aside: when no value comes back, there is
  // nothing to forget and the file is not written.
  auto read = read_json_state_file(share.verified_keys_path, kVerifiedKeysForm);
  if (!read)
    return share_fail(500, "not_saved", "The safety code's check could not be removed: " + read.error().message);
  auto file = std::move(read->value);
  if (!file) return false;
  auto people = file->find(person);
  if (people == file->end() || !people->is_object()) return false;
  auto devices = people->find(teammate);
  // erase returns how many members it removed, so 0 means there was no such mark and the write is
  // skipped. The iterators lead into `file`, so the erase changes what is written below.
  if (devices == people->end() || !devices->is_object() || devices->erase(device) == 0) return false;
  if (auto written = write_file_atomically(share.verified_keys_path, dump_pretty(*file) + "\n"); !written)
    return share_fail(500, "internal", written.error().message);
  return true;
}

Task<ShareResult<std::string>> signed_in_user_id(const ShareDeps& deps) {
  auto person = co_await deps.person();
  if (!person) co_return std::unexpected(account_failure(std::move(person.error())));
  if (!*person) co_return share_fail(401, "signed_out", "Sign in first.");
  co_return std::move((*person)->user);
}

Task<ShareResult<Json>> list_account_teams(const ShareDeps& deps) {
  auto person = co_await deps.person();
  if (!person) co_return std::unexpected(account_failure(std::move(person.error())));
  // Being signed out is no failure here but an empty list, whereas list_team_members answers 401.
  if (!*person) co_return Json::array();
  // The fresh list comes first. If it fails or is not an array, the cached account is used, and
  // without that the list is empty, so a failed fetch is not reported. Both callbacks are optional
  // and tested before the call.
  if (deps.teams.account_teams) {
    auto fresh = co_await deps.teams.account_teams();
    if (fresh && fresh->is_array()) co_return std::move(*fresh);
  }
  if (deps.teams.cached_account) {
    if (auto cached = deps.teams.cached_account()) co_return teams_of_cached(*cached);
  }
  co_return Json::array();
}

Task<ShareResult<Json>> list_team_members(const ShareDeps& deps, std::string team) {
  auto person = co_await deps.person();
  if (!person) co_return std::unexpected(account_failure(std::move(person.error())));
  if (!*person) co_return share_fail(401, "signed_out", "Sign in to share sessions.");
  // No callback, no id and an empty id all count as the relay being off, and nothing is sent.
  auto registered = deps.relay_host_id ? deps.relay_host_id() : std::nullopt;
  if (!registered || registered->empty()) co_return share_fail(409, "no_relay", "Turn the relay on to share sessions.");

  HttpRequest request;
  // Encoded so that a slash or question mark in the team stays within its path segment.
  request.url = deps.relay_base() + "/v1/teams/" + percent_encode_component(team) + "/members";
  request.headers.emplace_back("Authorization", "Bearer " + (*person)->token);
  request.headers.emplace_back("Accept", "application/json");
  request.timeout = kMembersLimit;
  auto answer = co_await shared_http_client().fetch(std::move(request));
  if (!answer) co_return std::unexpected(relay_silent());
  Json body = json_from_body(answer->body);
  const Json* members = member_of(body, "members");
  // Needs a 2xx status and an array: a 200 with {"members": {}} is answered like no reply at all,
  // and so is a 500. Only 403 gets its own message.
  if (answer->status < 200 || answer->status > 299 || !members || !members->is_array()) {
    if (answer->status == 403) co_return share_fail(403, "relay", "You are not in that team (with Pelorcast).");
    co_return std::unexpected(relay_silent());
  }
  // The list is copied because `members` points into `body`, while the job runs on the blocking
  // pool. It goes there because member_entries reads a file.
  auto job = [share = deps.state, list = *members, user = (*person)->user] {
    return member_entries(list, *share, user);
  };
  auto entries = co_await run_blocking(std::move(job));
  // Keeps the code of the failed read, so the caller still sees "not_read" behind the 500.
  if (!entries) co_return share_fail(500, entries.error().code, entries.error().message);
  co_return std::move(*entries);
}

}  // namespace ax
