/*
 * Keeps secret records in the vault in step with the team service's rooms: it seals and opens a
 * room's head and value, pushes local changes and pulls remote ones. room_sync_pass sends pending
 * deletes and dirty records first, then pulls the rooms the service lists as changed. pull_room
 * ends in hand_out_room_key for the person's own record and in import_member_room for a room
 * somebody else shares. Both rest on the room keys a record holds by generation, without which
 * nothing can be sealed or opened. RoomSyncState remembers the rooms whose key hand-out left
 * somebody out, and the pass pulls them again after a wait.
 */
#include "secrets/secret_rooms.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/json_fields.hpp"
#include "common/time_text.hpp"
#include "remote_kit/crypto.hpp"
#include "remote_kit/seal.hpp"
#include "sealed/sealed_record.hpp"
#include "secrets/personal_sync.hpp"
#include "secrets/room_usage.hpp"
#include "secrets/secret_store.hpp"

namespace ax {

namespace rk = remote_kit;

// The clock link, when set, drives the retry wait of key hand-outs. Record times and notices read
// now_ms() directly and do not follow it.
std::int64_t RoomSyncState::now() const { return links_.clock ? links_.clock() : now_ms(); }

// A repeated incomplete hand-out overwrites the time, so the wait counts from the latest attempt.
// A complete one takes the room off the list.
void RoomSyncState::note_key_handout(const std::string& room, bool left_out, std::int64_t now) {
  std::lock_guard lock(mu_);
  if (left_out) pending_key_rooms_[room] = now;
  else pending_key_rooms_.erase(room);
}

// Returned rooms stay in the map with a new time, so a room whose pull fails before its hand-out
// comes up again after another wait. The comparison is strict: with a wait of 60000 ms a room
// noted at 0 is due at 60001, not at 60000.
std::vector<std::string> RoomSyncState::take_due_key_rooms(std::int64_t now) {
  std::lock_guard lock(mu_);
  std::vector<std::string> due;
  for (auto& [room, at] : pending_key_rooms_)
    if (now - at > kPendingKeyRetryMs) {
      // Stamped under the same lock as the test, so a second caller does not get the room again at
      // once.
      at = now;
      due.push_back(room);
    }
  return due;
}

// The time is that of the last hand-out or retry, since both overwrite it, not that of the first
// failure.
std::optional<std::int64_t> RoomSyncState::pending_key_since(const std::string& room) const {
  std::lock_guard lock(mu_);
  auto it = pending_key_rooms_.find(room);
  if (it == pending_key_rooms_.end()) return std::nullopt;
  return it->second;
}

// Plain ASCII ranges keep the result independent of the locale. As '/', '?', '%' and '.' are
// refused, an accepted id can stand in a request path without escaping.
bool is_room_id(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Generations are stored as decimal text, so generation 2 is looked up under "2". A missing key,
// undecodable text and a wrong length give the same empty result, which lets import_member_room
// replace a damaged key from an envelope.
std::optional<Bytes> room_key_for_gen(const std::map<std::string, std::string>& keys, std::int64_t gen) {
  auto it = keys.find(std::to_string(gen));
  if (it == keys.end()) return std::nullopt;
  auto key = rk::decode_base64url(it->second);
  if (!key || key->size() != 32) return std::nullopt;
  return *key;
}

// Sealing and opening must build exactly the same text, or the envelope does not open. Room "abc"
// at generation 3 gives "vq-secret-key-v1 abc 3".
std::string room_key_context(std::string_view room, std::int64_t gen) {
  return fmt::format("{} {} {}", kRoomKeyLabel, room, gen);
}

// The revision is part of the associated data, so a head sealed as revision 5 does not open as
// revision 6.
std::string room_head_associated_data(std::string_view room, std::int64_t rev) {
  return record_associated_data(kSecretHeadLabel, room, rev);
}

std::string room_value_associated_data(std::string_view room, std::int64_t version) {
  return record_associated_data(kSecretVersionLabel, room, version);
}

namespace {

// Generations count from 1: 0 and negative numbers become 1, and 4 stays 4.
std::int64_t at_least_one(std::int64_t gen) { return std::max<std::int64_t>(gen, 1); }

// The lookup owns a copy of the keys, so it does not depend on the row's lifetime. It covers every
// generation the row holds, not just the current one, so older records still open after the
// generation has moved on.
RecordKeyLookup key_lookup(const SecretRow& row) {
  return [keys = row.keys](std::int64_t gen) { return room_key_for_gen(keys, gen); };
}

Result<Bytes> seal_with_gen(std::string_view kind, const SecretRow& row, std::int64_t gen, std::string_view aad,
                            const Json& plain) {
  auto key = room_key_for_gen(row.keys, gen);
  if (!key) return fail("no_key", fmt::format("no key for generation {}", gen));
  // The cast needs a generation that is not negative; push_room_value ensures this with
  // at_least_one.
  return seal_record(kind, *key, static_cast<std::uint64_t>(gen), aad, plain);
}

}  // namespace

Result<Bytes> seal_room_head(const SecretRow& row, std::string_view room, std::int64_t gen, std::int64_t rev,
                             const std::optional<std::string>& owner_name) {
  Json head = Json::object();
  head["name"] = row.name;
  head["description"] = row.description;
  head["domains"] = row.domains;
  head["kind"] = row.kind;
  // An unknown owner name is written as null, so the field is present in every head.
  head["ownerName"] = owner_name ? Json(*owner_name) : Json();
  return seal_with_gen(kSecretHeadRecord, row, gen, room_head_associated_data(room, rev), head);
}

// Two numbers are in play: the parameter `version` is the room's own count and is bound in the
// associated data, while row.version is the record's count and travels inside the sealed value.
// import_member_room stores them apart, as roomVersion and version.
Result<Bytes> seal_room_value(const SecretRow& row, std::string_view room, std::int64_t gen, std::int64_t version) {
  Json value = Json::object();
  value["value"] = row.value;
  value["version"] = row.version;
  return seal_with_gen(kSecretVersionRecord, row, gen, room_value_associated_data(room, version), value);
}

Result<Json> open_room_head(const SecretRow& row, std::string_view room, std::int64_t rev,
                            std::span<const std::uint8_t> sealed) {
  return open_sealed_record(kSecretHeadRecord, key_lookup(row), room_head_associated_data(room, rev), sealed);
}

Result<Json> open_room_value(const SecretRow& row, std::string_view room, std::int64_t version,
                             std::span<const std::uint8_t> sealed) {
  return open_sealed_record(kSecretVersionRecord, key_lookup(row), room_value_associated_data(room, version), sealed);
}

// `service` is held by reference while the request is under way, so the caller must keep it alive;
// the coroutines here do so with their own shared_ptr. The other arguments are taken by value and
// live in the coroutine frame.
Task<Result<TeamServiceAnswer>> room_request(const SecretsService& service, std::string method, std::string path,
                                             HttpHeaders headers, TeamServiceBody body) {
  co_return co_await team_service_request(service.rooms().links().access, std::move(method), std::move(path),
                                          std::move(headers), std::move(body));
}

Task<Result<TeamServiceAnswer>> room_request(const SecretsService& service, std::string method, std::string path) {
  HttpHeaders none;
  TeamServiceBody nothing;
  co_return co_await room_request(service, std::move(method), std::move(path), std::move(none), std::move(nothing));
}

Status seal_key_to_devices(const SecretsService& service, const std::string& me, const Bytes& key,
                           const std::string& room, std::int64_t gen, const std::string& user, const Json& devices,
                           Json& envelopes) {
  if (!devices.is_array()) return {};
  const std::string context = room_key_context(room, gen);
  const RoomLinks& links = service.rooms().links();
  // Envelopes are gathered aside and appended at the end. If the marks fail to read at the third
  // device, the first two do not end up in the caller's array.
  Json sealed = Json::array();
  for (const Json& device : devices) {
    const std::string id = json_string_field(device, "id");
    const std::string pk_text = json_string_field(device, "pk");
    auto pk = rk::decode_base64url(pk_text);
    // A device skipped here or further down does not fail the call; unreadable marks do.
    if (!pk) continue;
    if (links.verified_key) {
      auto mark = links.verified_key(me, user, id);
      if (!mark) return std::unexpected(mark.error());
      // The outer value is the read's result, the inner one the optional mark. A device without a
      // mark passes, and a marked one must match as base64url text, not as decoded bytes.
      if (*mark && **mark != pk_text) continue;
    }
    auto env = rk::seal_to_device_key(service.identity().key, *pk, key, as_bytes(context));
    if (!env) continue;
    Json e = Json::object();
    e["user"] = user;
    e["device"] = id;
    e["env"] = *env;
    sealed.push_back(std::move(e));
  }
  for (Json& e : sealed) envelopes.push_back(std::move(e));
  return {};
}

Task<Json> fetch_team_members_with_devices(std::shared_ptr<SecretsService> service, std::string team) {
  // The team id goes into the path unescaped, so it has to pass the same character check as a room
  // id.
  if (!is_room_id(team)) co_return Json::array();
  auto answer = co_await room_request(*service, "GET", "/v1/teams/" + team + "/members");
  if (!answer || answer->status != 200) co_return Json::array();
  Json body = json_from_body(answer->body);
  const Json* members = body.is_object() ? json_member(body, "members") : nullptr;
  if (!members || !members->is_array()) co_return Json::array();
  co_return *members;
}

namespace {

std::optional<TeamRef> team_ref_from_room(const std::optional<std::string>& team, const Json& page) {
  if (!team) return std::nullopt;
  std::string name = json_string_field(page, "teamName");
  // A team without a name in the answer still gets a label to show, "Team".
  return TeamRef{*team, name.empty() ? std::string("Team") : name};
}

Json team_ref_json(const std::optional<TeamRef>& team) {
  if (!team) return Json();
  return Json{{"id", team->id}, {"name", team->name}};
}

// Continues the given record, so fields the answer does not carry survive. A new record takes the
// room id as its own id as well.
SecretRow record_for_room(std::optional<SecretRow> base, const std::string& room, std::int64_t now) {
  if (base) return std::move(*base);
  SecretRow row;
  row.id = room;
  row.room = room;
  row.createdAt = now;
  return row;
}

// Missing, of another type, or asked of something that is no object: all become an empty array, so
// callers can loop without checks. The result is a copy.
Json member_or_empty_array(const Json& object, std::string_view name) {
  const Json* v = object.is_object() ? json_member(object, name) : nullptr;
  return v && v->is_array() ? *v : Json::array();
}


// Seals the current room key for each listed person who lacks it and posts all the envelopes in
// one request. `answer` is the whole answer body, because the "people" and "team" lists stand
// beside "page", not inside it.
Task<void> hand_out_room_key(std::shared_ptr<SecretsService> service, SecretRow record, Json answer) {
  const std::int64_t now = service->rooms().now();
  const std::string room = record.room.value_or("");
  const std::int64_t gen = at_least_one(record.gen);
  auto key = room_key_for_gen(record.keys, gen);
  if (!key) {
    // Without the key there is nothing to hand out. Noting the room as incomplete makes a later
    // pass pull it again, when the record may hold the key.
    service->rooms().note_key_handout(room, true, now);
    co_return;
  }
  auto me_job = [&] { return service->current_user().id; };
  const std::string me = co_await run_blocking(me_job);
  bool left_out = false;
  Json envelopes = Json::array();
  auto seal_job = [&] {
    for (const char* list : {"people", "team"}) {
      for (const Json& person : member_or_empty_array(answer, list)) {
        const Json* sealed = person.is_object() ? json_member(person, "sealed") : nullptr;
        if (sealed && sealed->is_boolean() && sealed->get<bool>()) continue;
        const Json devices = member_or_empty_array(person, "devices");
        // Somebody without devices cannot receive an envelope yet, so the room stays on the retry
        // list until a device appears.
        if (devices.empty()) {
          left_out = true;
          continue;
        }
        // Marks that did not read leave the person waiting for the next
        // hand-out, as one without devices does.
        if (!seal_key_to_devices(*service, me, *key, room, gen, json_string_field(person, "user"), devices, envelopes))
          left_out = true;
      }
    }
  };
  co_await run_blocking(seal_job);
  // The room text comes from the record and may be empty, so it is checked before it goes into the
  // path.
  if (!envelopes.empty() && is_room_id(room)) {
    Json body = Json::object();
    body["gen"] = gen;
    body["envelopes"] = std::move(envelopes);
    // Receivers need this key to open the envelopes; import_member_room reads it back from each
    // envelope's "fromPk".
    body["fromPk"] = service->seal_to();
    HttpHeaders none;
    co_await room_request(*service, "POST", "/v1/secrets/" + room + "/keys", std::move(none), json_body(std::move(body)));
  }
  // The clock is read again, so the wait starts after the request and not when the hand-out began.
  service->rooms().note_key_handout(room, left_out, service->rooms().now());
}

// The order matters: envelopes are opened first, because the head and the value can be read only
// with the keys they bring. Whatever cannot be fetched or opened leaves the old fields and numbers
// in place, and a later pull tries again.
Task<void> import_member_room(std::shared_ptr<SecretsService> service, std::string room, std::optional<SecretRow> local,
                              Json page, std::int64_t room_gen) {
  const std::int64_t now = now_ms();
  const bool had_local = local.has_value();
  // A local record marked mine is not taken as the base, because the answer did not name this
  // person as the owner.
  SecretRow record = record_for_room(local && !local->mine ? local : std::nullopt, room, now);
  auto me_job = [&] { return service->current_user().id; };
  record.holder = co_await run_blocking(me_job);
  // Read before the head is opened: an empty name here means the secret has not been shown to the
  // person yet, which decides on the notice at the end.
  const bool nameless = record.name.empty();

  if (const Json* envs = json_member(page, "envelopes"); envs && envs->is_array()) {
    for (const Json& e : *envs) {
      const std::int64_t g = json_i64_field(e, "gen");
      // A usable key already held is not replaced, so the same envelopes on later pulls change
      // nothing.
      if (room_key_for_gen(record.keys, g)) continue;
      auto from = rk::decode_base64url(json_string_field(e, "fromPk"));
      if (!from) continue;
      // The generation the envelope claims is part of the context, so a key sealed for generation
      // 2 does not open when it is labelled 3.
      auto key = rk::open_sealed_message(service->identity().key, *from, json_string_field(e, "env"),
                                         as_bytes(room_key_context(room, g)));
      if (!key || key->size() != 32) continue;
      record.keys[std::to_string(g)] = rk::encode_base64url(*key);
      record.keysSynced = false;
    }
  }
  record.mine = false;
  record.owner = json_string_field(page, "owner");
  record.ownerName = json_text_member(page, "ownerName");
  record.gen = room_gen;
  record.team = team_ref_from_room(json_text_member(page, "team"), page);
  if (const Json* by = json_member(page, "sharedBy"); by && !by->is_null()) {
    record.sharedBy = json_text_member(*by, "name");
    record.sharedAt = json_i64_field(*by, "at");
  }

  const std::int64_t rev = json_i64_field(page, "headRev");
  // With headRev 3 and a page at 5, the head is fetched and opened as revision 5, and headRev then
  // becomes 5. It moves only after the head has opened, so a missing key or a failed request does
  // not mark it as read.
  if (record.headRev < rev) {
    auto head = co_await room_request(*service, "GET", "/v1/secrets/" + room + "/head");
    if (head && head->status == 200) {
      if (auto opened = open_room_head(record, room, rev, as_bytes(head->body)); opened && opened->is_object()) {
        record.name = json_string_field(*opened, "name");
        record.description = json_string_field(*opened, "description");
        // Emptied first, so a domain the owner took off does not linger.
        record.domains.clear();
        if (const Json* d = json_member(*opened, "domains"); d && d->is_array()) {
          for (const Json& text : *d)
            if (text.is_string()) record.domains.push_back(text.get<std::string>());
        }
        const std::string kind = json_string_field(*opened, "kind");
        // Kinds other than these two are stored as an empty text.
        record.kind = kind == "totp" || kind == "connection" ? kind : std::string();
        record.headRev = rev;
      }
    }
  }
  const std::int64_t latest = json_i64_field(page, "latest");
  // Same rule as for the head. Versions in between are not fetched: going from 2 to 5 asks for 5
  // alone.
  if (record.roomVersion < latest) {
    auto value = co_await room_request(*service, "GET", "/v1/secrets/" + room + "/versions/" + std::to_string(latest));
    if (value && value->status == 200) {
      if (auto opened = open_room_value(record, room, latest, as_bytes(value->body)); opened && opened->is_object()) {
        record.value = json_string_field(*opened, "value");
        record.version = at_least_one(json_i64_field(*opened, "version"));
        record.roomVersion = latest;
        record.valueAt = now;
      }
    }
  }
  record.updatedAt = now;

  const bool complete = !record.name.empty() && !record.value.empty();
  // An incomplete record is still saved when it holds a key or already existed, so opened keys are
  // not lost. While it has no name, room_sync_pass pulls its room in every pass that gets the
  // list.
  if (!complete) {
    if (!record.keys.empty() || had_local) {
      auto put = [&] { return put_secret_record(service->vault(), record); };
      co_await run_blocking(put);
    }
    co_return;
  }
  auto put = [&] { return put_secret_record(service->vault(), record); };
  co_await run_blocking(put);
  // A record that had a name before gives no notice, so later changes of the value stay quiet.
  // Connections are left out here and in the "secret-gone" notice.
  if (nameless && record.kind != "connection") {
    Json notice = Json::object();
    notice["id"] = "secret-shared-" + room;
    notice["kind"] = "secret-shared";
    notice["name"] = record.name;
    notice["by"] = record.ownerName ? Json(*record.ownerName) : Json();
    notice["team"] = team_ref_json(record.team);
    notice["at"] = now_ms();
    service->rooms().push_notice(notice);
  }
}

}  // namespace

// Decides in a fixed order: lost access, any other failed status, a deleted room, the owner's
// view, and last the member's import. Lost access and deletion count as success, since the vault
// has then been brought in line.
Task<Status> pull_room(std::shared_ptr<SecretsService> service, std::string room) {
  if (!is_room_id(room)) co_return fail("bad_room", "not a room");
  // Unlike the room id, the device id has not been checked for characters, so it is escaped.
  const std::string path = "/v1/secrets/" + room + "?device=" + percent_encode_component(service->device_id());
  auto answer = co_await room_request(*service, "GET", path);
  if (!answer) co_return std::unexpected(answer.error());

  auto local_job = [&]() -> std::optional<SecretRow> {
    auto row = find_secret_record_by_room(service->vault(), room);
    // A record that belongs to another account counts as absent, so this pull neither changes nor
    // removes it.
    if (row && !record_belongs_to_user(*row, service->current_user().id)) return std::nullopt;
    return row;
  };
  std::optional<SecretRow> local = co_await run_blocking(local_job);

  // Unlinked (mine) or removed (a shared copy); true when a copy went.
  auto forget = [&]() -> bool {
    // The person's own secret outlives its room: just the room link and the sharing view are
    // cleared. It returns false, so no "secret-gone" notice follows.
    if (!local) return false;
    if (local->mine) {
      change_first_secret_record(
          service->vault(), local->id,
          [](SecretRow& row) {
            row.room.reset();
            row.shared = Json();
          },
          true);
      return false;
    }
    (void)remove_secret_record(service->vault(), local->id);
    return true;
  };

  if (answer->status == 403 || answer->status == 404) {
    const bool removed = co_await run_blocking(forget);
    // `local` is a copy taken before the removal, so the name and the owner are still there for
    // the notice.
    if (removed && !local->name.empty() && local->kind != "connection") {
      const std::int64_t now = now_ms();
      Json notice = Json::object();
      // The time makes each loss a notice of its own, while the "secret-shared" id is the same for
      // every arrival of one room.
      notice["id"] = "secret-gone-" + room + "-" + std::to_string(now);
      notice["kind"] = "secret-gone";
      notice["name"] = local->name;
      notice["by"] = local->ownerName ? Json(*local->ownerName) : Json();
      notice["at"] = now;
      service->rooms().push_notice(notice);
    }
    co_return Status{};
  }
  if (answer->status != 200)
    co_return fail("relay_status", fmt::format("The relay answered {} for a shared secret.", answer->status));

  const Json body = json_from_body(answer->body);
  const Json* page_member = body.is_object() ? json_member(body, "page") : nullptr;
  const Json page = page_member && page_member->is_object() ? *page_member : Json::object();
  const std::string access = json_string_field(page, "access");
  const std::int64_t room_gen = at_least_one(json_i64_field(page, "gen"));
  // What the owner's record keeps in `shared`: who has access, and the lists the hand-out also
  // works from.
  Json view = Json::object();
  view["members"] = member_or_empty_array(page, "members");
  const Json* everyone = json_member(page, "everyone");
  view["everyone"] = everyone ? *everyone : Json();
  view["people"] = member_or_empty_array(body, "people");
  view["team"] = member_or_empty_array(body, "team");

  // Here the room is answered with 200 but flagged as deleted. The copy goes as with lost access,
  // though without a notice.
  if (const Json* deleted = json_member(page, "deleted"); deleted && deleted->is_boolean() && deleted->get<bool>()) {
    co_await run_blocking(forget);
    co_return Status{};
  }
  if (access == "owner") {
    // With no record of the person's own here there is nothing to update. Going on to the import
    // would store the secret as somebody else's.
    if (!local || !local->mine) co_return Status{};
    auto apply = [&]() -> SecretRow {
      auto changed = change_first_secret_record(
          service->vault(), local->id,
          [&](SecretRow& row) {
            row.shared = view;
            // The generation rises only when this device holds its key, because push_room_value
            // seals with row.gen. With row.gen 2, a room at 3 and no key "3", it stays 2.
            if (row.gen < room_gen && room_key_for_gen(row.keys, room_gen)) row.gen = room_gen;
            // Taking the larger number keeps an answer read before a push finished from setting
            // the count back: local 7 and page 6 stay 7.
            row.roomVersion = std::max(row.roomVersion, json_i64_field(page, "latest"));
            row.headRev = std::max(row.headRev, json_i64_field(page, "headRev"));
          },
          true);
      // Read again so the hand-out works with the newest keys and generation; the changed row and
      // then the earlier copy stand in when it is no longer live.
      auto fresh = find_live_secret_record(service->vault(), local->id);
      return fresh ? *fresh : changed ? *changed : *local;
    };
    SecretRow fresh = co_await run_blocking(apply);
    co_await hand_out_room_key(service, std::move(fresh), body);
    co_return Status{};
  }
  co_await import_member_room(service, room, std::move(local), page, room_gen);
  co_return Status{};
}

// Both 200 and 201 are taken as success, so push_room_value can call this before every upload,
// whether or not the room exists already.
Task<Status> ensure_room(std::shared_ptr<SecretsService> service, SecretRow record) {
  const std::string room = record.room.value_or("");
  if (!is_room_id(room)) co_return fail("bad_room", "This secret's room cannot be named.");
  Json body = Json::object();
  body["team"] = record.team ? record.team->id : std::string();
  body["teamName"] = record.team ? record.team->name : std::string();
  HttpHeaders none;
  auto answer = co_await room_request(*service, "PUT", "/v1/secrets/" + room, std::move(none), json_body(std::move(body)));
  if (!answer) co_return std::unexpected(answer.error());
  if (answer->status != 200 && answer->status != 201)
    co_return fail("relay_status", fmt::format("The relay did not take the shared secret ({}).", answer->status));
  co_return Status{};
}

// Each attempt seals and sends both the head and the value from a freshly read record. The second
// attempt runs only after a 409; request errors and other refusals end the push.
Task<Status> push_room_value(std::shared_ptr<SecretsService> service, SecretRow record) {
  if (auto st = co_await ensure_room(service, record); !st) co_return st;
  const std::string room = record.room.value_or("");
  auto user_job = [&] { return service->current_user(); };
  const CurrentUser person = co_await run_blocking(user_job);
  std::uint16_t head_status = 0, value_status = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The record is read anew each time, because the conflict handling below changes its numbers
    // and other tasks may edit it meanwhile.
    auto fresh_job = [&] { return find_live_secret_record(service->vault(), record.id); };
    std::optional<SecretRow> fresh = co_await run_blocking(fresh_job);
    const SecretRow row = fresh ? *fresh : record;
    const std::int64_t gen = at_least_one(row.gen);
    if (!room_key_for_gen(row.keys, gen))
      co_return fail("no_key", "This secret's sharing key is not on this device yet.");
    // The new revision goes with the one it builds on: headRev 4 sends X-Rev 5 and X-Base 4. The
    // same rev must be sealed into the head, or readers cannot open it.
    const std::int64_t rev = row.headRev + 1;
    auto head = seal_room_head(row, room, gen, rev, person.display);
    if (!head) co_return std::unexpected(head.error());
    HttpHeaders head_headers;
    head_headers.emplace_back("X-Rev", std::to_string(rev));
    head_headers.emplace_back("X-Base", std::to_string(row.headRev));
    head_headers.emplace_back("X-Gen", std::to_string(gen));
    auto head_answer =
        co_await room_request(*service, "PUT", "/v1/secrets/" + room + "/head", std::move(head_headers), bytes_body(std::move(*head)));
    if (!head_answer) co_return std::unexpected(head_answer.error());
    // The value is sent even when the head was refused; the two statuses are judged together
    // below.
    const std::int64_t n = row.roomVersion + 1;
    auto value = seal_room_value(row, room, gen, n);
    if (!value) co_return std::unexpected(value.error());
    HttpHeaders value_headers;
    value_headers.emplace_back("X-Base", std::to_string(row.roomVersion));
    value_headers.emplace_back("X-Gen", std::to_string(gen));
    auto value_answer = co_await room_request(*service, "PUT", "/v1/secrets/" + room + "/versions/" + std::to_string(n),
                                              std::move(value_headers), bytes_body(std::move(*value)));
    if (!value_answer) co_return std::unexpected(value_answer.error());
    head_status = head_answer->status;
    value_status = value_answer->status;
    // The numbers move and roomDirty is cleared only when both were taken. After half a success
    // the record keeps its flag, so a dirty record is sent again in a later pass.
    if ((head_status == 200 || head_status == 201) && value_status == 201) {
      auto done = [&] {
        change_first_secret_record(service->vault(), record.id, [&](SecretRow& r) {
          r.headRev = rev;
          r.roomVersion = n;
          r.synced = false;
          r.roomDirty = false;
        });
      };
      co_await run_blocking(done);
      co_return Status{};
    }
    if (attempt == 0 && (head_status == 409 || value_status == 409)) {
      // Either conflict body carries both numbers, so one is enough.
      const Json conflict = json_from_body(value_status == 409 ? value_answer->body : head_answer->body);
      const std::int64_t latest = json_i64_field(conflict, "latest"), rev2 = json_i64_field(conflict, "rev");
      // Stored before the pull, so the second attempt starts from the raised numbers even if the
      // pull fails. With roomVersion 7, version 8 is refused; a conflict naming latest 9 makes the
      // next attempt send 10.
      auto raise = [&] {
        change_first_secret_record(service->vault(), record.id, [&](SecretRow& r) {
          r.roomVersion = std::max(r.roomVersion, latest);
          r.headRev = std::max(r.headRev, rev2);
        });
      };
      co_await run_blocking(raise);
      co_await pull_room(service, room);
      continue;
    }
    break;
  }
  co_return fail("relay_status",
                 fmt::format("The relay did not take the shared secret's value ({}, {}).", head_status, value_status));
}

// "-12" gives -12, while "12a", a lone sign and numbers too large give 0, which makes the next
// listing start from the beginning.
std::int64_t parse_room_cursor(const std::optional<std::string>& text) {
  if (!text || text->empty()) return 0;
  std::string_view digits = *text;
  bool negative = false;
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 0;
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    const int d = c - '0';
    // Tested before multiplying, because signed overflow is undefined. The limit applies to the
    // digits without their sign, so the smallest 64-bit number also gives 0.
    if (value > (INT64_MAX - d) / 10) return 0;
    value = value * 10 + d;
  }
  return negative ? -value : value;
}

Task<void> run_room_sync_pass(std::shared_ptr<SecretsService> service) {
  // Held until the coroutine ends, requests included, so two passes do not interleave.
  auto guard = co_await service->sync_lock().lock();
  auto signed_in_job = [&] { return !service->current_user().id.empty(); };
  if (!co_await run_blocking(signed_in_job)) {
    auto tidy = [&] {
      // Deleted records without a room or an owner have no deletion to send, so they can go now.
      // The others are kept for a pass with somebody signed in.
      for (const SecretRow& row : list_all_secret_records(service->vault()))
        if (row.deleted && !row.room && row.owner.empty()) (void)remove_secret_record(service->vault(), row.id);
    };
    co_await run_blocking(tidy);
    co_return;
  }
  service->set_last_sync_error(co_await room_sync_pass(service));
}

Task<void> run_secrets_sync(std::shared_ptr<SecretsService> service) { co_await run_room_sync_pass(std::move(service)); }

Task<std::optional<std::string>> room_sync_pass(std::shared_ptr<SecretsService> service) {
  auto user_job = [&] { return service->current_user(); };
  const CurrentUser person = co_await run_blocking(user_job);
  if (person.id.empty()) co_return std::nullopt;

  // Phase 1: the secrets made while nobody was signed in join the account.
  auto adopt = [&] {
    for (const SecretRow& row : list_all_secret_records(service->vault())) {
      if (!row.mine || !row.owner.empty()) continue;
      change_first_secret_record(service->vault(), row.id, [&](SecretRow& r) {
        r.owner = person.id;
        r.holder = person.id;
        r.ownerName = person.display;
        r.synced = false;
      });
    }
    // Listed again, because the rows read above still carry the empty owner.
    return list_all_secret_records(service->vault());
  };
  const std::vector<SecretRow> rows = co_await run_blocking(adopt);

  // Phase 2: this computer's pending room changes.
  std::optional<std::string> change_error;
  // A failure in one room does not stop the others; the text of the last one is what the pass
  // reports.
  for (const SecretRow& row : rows) {
    if (!row.mine || !row.room || !record_belongs_to_user(row, person.id)) continue;
    if (!is_room_id(*row.room)) continue;
    if (row.deleted) {
      auto answer = co_await room_request(*service, "DELETE", "/v1/secrets/" + *row.room);
      if (!answer) {
        change_error = answer.error().message;
        continue;
      }
      // 403 and 404 also mean there is nothing left for this person to delete. Clearing the room
      // ends the requests; after any other status the link stays and the next pass asks again.
      if (answer->status == 200 || answer->status == 403 || answer->status == 404) {
        auto clear = [&] {
          change_first_secret_record(service->vault(), row.id, [](SecretRow& r) { r.room.reset(); });
        };
        co_await run_blocking(clear);
      }
    } else if (row.roomDirty) {
      if (auto st = co_await push_room_value(service, row); !st) change_error = row.name + ": " + st.error().message;
    }
  }

  // Phase 3: the personal sync; its failures are the next pass's to mend.
  co_await push_secrets_to_sync_log(service);

  // Phase 4: the rooms that changed since the cursor.
  auto cursor_job = [&] { return parse_room_cursor(get_vault_kv(service->vault(), "rooms.cursor")); };
  const std::int64_t cursor = co_await run_blocking(cursor_job);
  auto list = co_await room_request(*service, "GET", "/v1/secrets?since=" + std::to_string(cursor));
  if (!list) co_return list.error().message;
  // A 404 for the list itself skips the pulls without being an error, and a failure from phase 2
  // is still reported.
  if (list->status == 404) {
    co_await pull_usage_reports(service, person.id);
    co_return change_error;
  }
  if (list->status != 200) co_return fmt::format("The relay's list of shared secrets answered {}.", list->status);
  const Json body = json_from_body(list->body);
  std::vector<std::string> wanted;
  for (const Json& item : member_or_empty_array(body, "secrets")) {
    std::string room = json_string_field(item, "page");
    if (!room.empty()) wanted.push_back(std::move(room));
  }
  // Rooms waiting for a key hand-out need not have changed on the service, so the list since the
  // cursor may not name them.
  for (std::string& room : service->rooms().take_due_key_rooms(service->rooms().now())) wanted.push_back(std::move(room));
  auto nameless_job = [&] { return list_all_secret_records(service->vault()); };
  // Records saved with a key but no readable head are asked for again, even once the cursor has
  // passed their last change.
  for (const SecretRow& row : co_await run_blocking(nameless_job))
    if (row.room && !row.mine && row.name.empty()) wanted.push_back(*row.room);
  std::vector<std::string> pulled;
  for (const std::string& room : wanted) {
    // A room can come from all three sources but is pulled once per pass.
    if (!is_room_id(room) || std::find(pulled.begin(), pulled.end(), room) != pulled.end()) continue;
    pulled.push_back(room);
    co_await pull_room(service, room);
  }
  if (const Json* now = json_member(body, "now"); now && now->is_number()) {
    // The cursor stays 30 seconds behind the service's clock, so changes made around the time of
    // the listing are listed again: a "now" of 1000000 stores 970000. A room seen twice fetches
    // its head and value only if their numbers have risen.
    const std::int64_t next = json_i64_field(body, "now") - 30000;
    auto store = [&] {
      // The stored cursor is read again here and only ever raised.
      if (parse_room_cursor(get_vault_kv(service->vault(), "rooms.cursor")) < next)
        (void)set_vault_kv(service->vault(), "rooms.cursor", std::to_string(next));
    };
    co_await run_blocking(store);
  }

  // Phase 5: teammates' uses of the person's own shared secrets.
  co_await pull_usage_reports(service, person.id);
  co_return change_error;
}

}  // namespace ax
