// Who a secret of mine is shared with: sharing it into a room, changing
// the audience (a new key generation when somebody loses access, with a
// replace hint), and stopping.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "common/json_fields.hpp"
#include "common/random.hpp"
#include "common/time_text.hpp"
#include "remote_kit/crypto.hpp"
#include "secrets/secret_rooms.hpp"
#include "secrets/secret_store.hpp"
#include "secrets/secret_use.hpp"
#include "secrets/secrets_api.hpp"

namespace ax {

namespace rk = remote_kit;

namespace {

// Used when the relay could not be reached or gave an answer this code does not accept: 502 tells
// the caller that the fault was not in its request.
Answer relay_error(const std::string& message) { return json_error_message_answer(502, "relay", message); }

// A record that is no longer there gives "secret": null, not an error. The sign-in state is read
// at the same time because the answer's form depends on it.
Json entry_or_null(const SecretsService& service, const std::string& id) {
  auto row = find_live_secret_record(service.vault(), id);
  const bool signed_in = !service.current_user().id.empty();
  return Json{{"secret", row ? secret_answer_json(service, *row, signed_in) : Json()}};
}

// The job borrows `service` and `id` from this coroutine's frame, which lives until the blocking
// job is awaited; that is why both are taken by value.
Task<Answer> answer_entry(std::shared_ptr<SecretsService> service, std::string id) {
  auto job = [&] { return entry_or_null(*service, id); };
  co_return json_answer(200, co_await run_blocking(job));
}

// Builds the audience from what the request lists. Entries without a user and the owner are left
// out, so naming only yourself gives an empty audience. The role is fixed to "view" whatever the
// request says, and a missing name or email becomes null.
Json share_entries_from_people(const Json& people, const std::string& me) {
  Json out = Json::array();
  if (!people.is_array()) return out;
  for (const Json& p : people) {
    const std::string user = json_string_field(p, "user");
    if (user.empty() || user == me) continue;
    const Json* name = json_member(p, "name");
    const Json* email = json_member(p, "email");
    Json entry = Json::object();
    entry["user"] = user;
    entry["name"] = name ? *name : Json();
    entry["email"] = email ? *email : Json();
    entry["role"] = "view";
    out.push_back(std::move(entry));
  }
  return out;
}

// Used to compare audiences by user id alone, so a changed name or email does not look like
// somebody joining or leaving.
std::set<std::string> user_id_set(const Json& entries) {
  std::set<std::string> out;
  if (entries.is_array())
    for (const Json& e : entries) out.insert(json_string_field(e, "user"));
  return out;
}

// Gives an empty array when the record has no audience, so callers can loop without a check.
Json shared_members(const SecretRow& row) {
  const Json* members = row.shared.is_object() ? json_member(row.shared, "members") : nullptr;
  return members && members->is_array() ? *members : Json::array();
}

// Only an object counts; the null written when the team is not included means no.
bool shared_with_everyone(const SecretRow& row) {
  const Json* everyone = row.shared.is_object() ? json_member(row.shared, "everyone") : nullptr;
  return everyone && everyone->is_object();
}

Json display_names_of_people(const Json& entries) {
  Json names = Json::array();
  for (const Json& e : entries) {
    std::string name = json_string_field(e, "name");
    // Falls back from name to email to "someone", so the list has one text for each entry and no
    // blank ones.
    if (name.empty()) name = json_string_field(e, "email");
    names.push_back(name.empty() ? std::string("someone") : name);
  }
  return names;
}

// `everyone` holds the team's name only when sharing with the whole team ended; null means that
// just the listed people lost access.
Json replace_hint(std::int64_t now, Json people, const std::optional<std::string>& everyone) {
  Json hint = Json::object();
  hint["at"] = now;
  hint["people"] = std::move(people);
  hint["everyone"] = everyone ? Json(*everyone) : Json();
  return hint;
}

std::string new_room_key() { return rk::encode_base64url(make_random_bytes(32)); }

// Stops sharing: the room deleted on the service, then the record loses
// its room, keys, generation and audience (keeping value and team).
Task<Answer> stop_sharing(std::shared_ptr<SecretsService> service, SecretRow record, Json removed, bool was_everyone) {
  // Without a room there is nothing to delete or clear, so the record is answered as it stands.
  if (!record.room) co_return co_await answer_entry(service, record.id);
  if (is_room_id(*record.room)) {
    auto answer = co_await room_request(*service, "DELETE", "/v1/secrets/" + *record.room);
    if (!answer) co_return relay_error(answer.error().message);
    // 403 and 404 count as done as well: the room is out of reach or already gone, and refusing
    // here would leave the record shared on this computer for good. Any other status stops before
    // the vault is touched.
    if (answer->status != 200 && answer->status != 403 && answer->status != 404)
      co_return relay_error(fmt::format("The relay refused it ({}).", answer->status));
  }
  // Both are worked out before the audience is cleared. A record with a room but no audience ends
  // without a hint, since nobody lost anything.
  const bool hint_due = !removed.empty() || was_everyone;
  const Json names = display_names_of_people(removed);
  auto clear = [&] {
    const std::int64_t now = now_ms();
    change_first_secret_record(
        service->vault(), record.id,
        [&](SecretRow& row) {
          row.room.reset();
          row.shared = Json();
          row.keys.clear();
          row.gen = 0;
          row.headRev = 0;
          row.roomVersion = 0;
          // Marks the record for the personal sync log, so the person's other computers learn that
          // the room is gone.
          row.synced = false;
          row.roomDirty = false;
          row.updatedAt = now;
          if (hint_due) {
            std::optional<std::string> team;
            // Reads the team from the row as it is in the vault now, while the names come from the
            // audience seen earlier.
            if (was_everyone && row.team) team = row.team->name;
            row.replaceHint = replace_hint(now, names, team);
          }
        },
        true);
  };
  co_await run_blocking(clear);
  service->schedule_secrets_sync(0);
  co_return co_await answer_entry(service, record.id);
}

}  // namespace

Task<Answer> share_secret(std::shared_ptr<SecretsService> service, std::string id, MembersLookup members, Json body,
                          TreeBudget::Lease body_room) {
  auto find_job = [&]() -> std::pair<std::optional<SecretRow>, CurrentUser> {
    CurrentUser me = service->current_user();
    auto row = find_live_secret_record(service->vault(), id);
    // Another account's record on this computer answers 404 as if it did not exist.
    if (row && !record_belongs_to_user(*row, me.id)) row.reset();
    return {row, me};
  };
  auto [found, person] = co_await run_blocking(find_job);
  if (!found) co_return json_error_answer(404, "not_found");
  if (!found->mine)
    co_return json_error_message_answer(403, "forbidden", "Only its owner changes who a secret is shared with.");
  if (person.id.empty())
    co_return json_error_message_answer(401, "signed_out", "Sign in to share secrets with your team.");
  const std::string me = person.id;

  const std::string team_id = json_string_field(body, "team");
  // The team must be one the service lists for this person; the name stored with the record comes
  // from that list, not from the request.
  auto teams_job = [&] { return service->my_teams(); };
  const std::optional<Json> teams = co_await run_blocking(teams_job);
  std::optional<std::string> team_name;
  if (teams && teams->is_array())
    for (const Json& t : *teams)
      if (json_string_field(t, "id") == team_id) {
        team_name = json_string_field(t, "name");
        break;
      }
  if (team_id.empty() || !team_name)
    co_return json_error_message_answer(403, "not_your_team", "Choose one of your teams.");

  const Json* everyone_member = body.is_object() ? json_member(body, "everyone") : nullptr;
  // Only a real boolean true shares with the whole team; a missing member or another type counts
  // as false.
  const bool everyone = everyone_member && everyone_member->is_boolean() && everyone_member->get<bool>();
  const Json* people_member = body.is_object() ? json_member(body, "people") : nullptr;
  const Json entries = share_entries_from_people(people_member ? *people_member : Json(), me);
  const std::set<std::string> new_users = user_id_set(entries);
  // The safety codes the person saw (texts by device id) are the rest of
  // what it reads of the body: the body goes before the relay is asked.
  Json codes = Json::object();
  if (const Json* shown = body.is_object() ? json_member(body, "codes") : nullptr; shown && shown->is_object())
    for (const auto& [device, code] : shown->items())
      if (code.is_string()) codes[device] = code;
  // The pointers into `body` taken above must not be used from here on. What is still needed was
  // copied: `entries`, `new_users`, `everyone` and `codes`.
  let_tree_go(body, body_room);

  SecretRow record = *found;
  if (record.room) {
    // Who joins and who leaves is worked out against the stored audience, so the room's state is
    // pulled and the record read again before comparing.
    co_await pull_room(service, *record.room);
    auto again = [&] { return find_live_secret_record(service->vault(), id); };
    if (auto fresh = co_await run_blocking(again)) record = std::move(*fresh);
  }
  const Json existing = shared_members(record);
  const std::set<std::string> existing_users = user_id_set(existing);
  const bool was_everyone = shared_with_everyone(record);

  bool moving = false;
  if (record.team && record.team->id != team_id) {
    // A record still shared in another team is refused; one that only has a room left from it
    // moves on and gets a new room below.
    if (record.room && is_secret_shared(record)) {
      co_return json_error_message_answer(
          409, "other_team", fmt::format("It is shared in {} now: stop sharing it there first.", record.team->name));
    }
    moving = true;
  }
  // Somebody on the old list but not on the new one loses access. From {a, b} to {a}, `removed`
  // holds b and the key is rotated; from {a} to {a, b} nobody is removed and the key stays.
  Json removed = Json::array();
  for (const Json& e : existing)
    if (!new_users.contains(json_string_field(e, "user"))) removed.push_back(e);
  const bool withdrawn = was_everyone && !everyone;
  const bool rotate = !removed.empty() || withdrawn;

  // An empty audience is not stored as a share without members; it goes the way of stopping, with
  // `removed` handed on for the hint.
  if (entries.empty() && !everyone) co_return co_await stop_sharing(service, record, removed, was_everyone);

  // Who gets envelopes, and the safety codes the person saw, before
  // anything is stored or sent: a changed key leaves everything as it was.
  Json team_members = co_await members(team_id);
  std::map<std::string, Json> devices_of;
  std::vector<std::string> member_order;
  if (team_members.is_array())
    for (const Json& m : team_members) {
      const std::string user = json_string_field(m, "user");
      const Json* devices = m.is_object() ? json_member(m, "devices") : nullptr;
      devices_of[user] = devices && devices->is_array() ? *devices : Json::array();
      member_order.push_back(user);
    }
  // After a rotation everyone who keeps access needs the new key; without one only newcomers do.
  // From {a, b} to {a, b, c} the list is {c}; from {a, b} to {a, c} it is {a, c}.
  std::vector<std::string> recipients;
  for (const std::string& u : new_users)
    if (rotate || !existing_users.contains(u)) recipients.push_back(u);
  // Team members are added when the team is newly included or the key is new, leaving out the
  // owner and anyone already listed.
  if (everyone && (rotate || !was_everyone))
    for (const std::string& u : member_order)
      if (u != me && std::find(recipients.begin(), recipients.end(), u) == recipients.end()) recipients.push_back(u);
  std::sort(recipients.begin(), recipients.end());

  for (const std::string& u : recipients) {
    auto it = devices_of.find(u);
    if (it == devices_of.end()) continue;
    for (const Json& device : it->second) {
      const Json* seen = json_member(codes, json_string_field(device, "id"));
      // Only devices whose code came with the request are compared. A key that does not decode
      // gives an empty code, which differs from any non-empty text the person saw.
      if (!seen || !seen->is_string()) continue;
      auto pk = rk::decode_base64url(json_string_field(device, "pk"));
      const std::string code = pk ? rk::fingerprint_groups(*pk) : std::string();
      if (seen->get<std::string>() != code)
        co_return json_error_message_answer(
            409, "key_changed",
            fmt::format("The safety code of {} changed while this was open: look again before sharing.",
                        json_string_field(device, "name")));
    }
  }

  // All changes go into a copy, so each early return up to the store leaves the vault as it was.
  SecretRow work = record;
  std::optional<std::string> left_room;
  if (!work.room || moving) {
    left_room = work.room;
    // A new room starts with a key of its own at generation 1, and its revision counters at 0. No
    // key of the old room is carried over.
    work.room = uuid_v4();
    work.gen = 1;
    work.keys.clear();
    work.keys["1"] = new_room_key();
    work.shared = Json();
    work.headRev = 0;
    work.roomVersion = 0;
  }
  work.team = TeamRef{team_id, *team_name};
  if (rotate) {
    // Generations start at 1, so a stored 0 counts as 1 and the next is 2. Older keys stay in the
    // map beside the new one.
    work.gen = std::max<std::int64_t>(work.gen, 1) + 1;
    work.keys[std::to_string(work.gen)] = new_room_key();
  }
  work.synced = false;
  // `synced` false sends the record to the person's other computers; `roomDirty` says that the
  // room does not have this state yet.
  work.roomDirty = true;
  work.updatedAt = now_ms();
  const std::int64_t gen = std::max<std::int64_t>(work.gen, 1);
  auto key = room_key_for_gen(work.keys, gen);
  if (!key) co_return json_error_answer(500, "no_key");
  const std::string room = *work.room;

  // The envelopes come first: marks that did not read leave the sharing
  // as it was, nothing stored or sent.
  Json envelopes = Json::array();
  auto seal_job = [&]() -> Status {
    // The first failure ends the job; envelopes made until then are dropped with the coroutine, as
    // nothing was posted.
    for (const std::string& u : recipients)
      if (auto it = devices_of.find(u); it != devices_of.end())
        if (auto st = seal_key_to_devices(*service, me, *key, room, gen, u, it->second, envelopes); !st) return st;
    return {};
  };
  if (auto sealed = co_await run_blocking(seal_job); !sealed)
    co_return json_error_message_answer(500, sealed.error().code, sealed.error().message);

  if (left_room && is_room_id(*left_room)) co_await room_request(*service, "DELETE", "/v1/secrets/" + *left_room);
  // The room key is in the vault before the relay hears of the share, so a request that fails
  // later cannot leave people holding a key its owner has lost.
  auto store = [&] { return put_secret_record(service->vault(), work); };
  if (auto st = co_await run_blocking(store); !st) {
    const ApiError refused = vault_refusal("The secret's sharing", st.error());
    co_return json_error_message_answer(refused.status, refused.code, refused.message);
  }

  if (auto st = co_await ensure_room(service, work); !st) co_return relay_error(st.error().message);

  Json share = Json::object();
  share["members"] = entries;
  share["everyone"] = everyone ? Json{{"team", team_id}, {"role", "view"}} : Json();
  // The generation sent is the one the envelopes were sealed for; the two must change together.
  share["gen"] = gen;
  share["envelopes"] = std::move(envelopes);
  share["fromPk"] = service->seal_to();
  HttpHeaders none;
  auto posted =
      co_await room_request(*service, "POST", "/v1/secrets/" + room + "/share", std::move(none), json_body(std::move(share)));
  if (!posted) co_return relay_error(posted.error().message);
  if (posted->status != 200) {
    // The relay's status and code are passed on to the caller; only "rotate" gets a text of its
    // own, because trying again helps there.
    const std::string code = json_string_field(json_from_body(posted->body), "error");
    const std::string message = code == "rotate"
                                    ? std::string("Someone changed this secret's sharing at the same time: try again.")
                                    : fmt::format("The relay refused it ({}, {}).", code, posted->status);
    co_return json_error_message_answer(posted->status, code, message);
  }
  if (auto st = co_await push_room_value(service, work); !st) co_return relay_error(st.error().message);

  // Reached only after the share and the value went through, so the person is not told to replace
  // a secret whose audience did not change.
  if (rotate) {
    const Json names = display_names_of_people(removed);
    const std::int64_t now = now_ms();
    auto hint = [&] {
      change_first_secret_record(
          service->vault(), id,
          [&](SecretRow& row) {
            // Changes only these two fields of the row as it is now, since the steps above may
            // have updated it after `work` was made.
            row.replaceHint = replace_hint(now, names, withdrawn ? team_name : std::nullopt);
            row.synced = false;
          },
          true);
    };
    co_await run_blocking(hint);
    Json notice = Json::object();
    // The id holds the same time as the hint, so a later rotation of the same secret gets a
    // different notice.
    notice["id"] = fmt::format("secret-rotated-{}-{}", id, now);
    notice["kind"] = "secret-replace";
    notice["name"] = work.name;
    notice["at"] = now;
    service->rooms().push_notice(notice);
  }
  // Brings the stored record in line with the room before the answer is read from the vault.
  co_await pull_room(service, room);
  service->schedule_secrets_sync(0);
  co_return co_await answer_entry(service, id);
}

Task<Answer> unshare_secret(std::shared_ptr<SecretsService> service, std::string id, MembersLookup members,
                            Json body, TreeBudget::Lease body_room) {
  // Read before the body is let go; it is all this call needs from it.
  const std::string who = json_string_field(body, "who");
  let_tree_go(body, body_room);
  auto find_job = [&] { return find_visible_secret(*service, id); };
  std::optional<SecretRow> row = co_await run_blocking(find_job);
  if (!row) co_return json_error_answer(404, "not_found");
  // A record without a team was not shared through here, so there is nothing to take away.
  if (!row->team) co_return co_await answer_entry(service, id);
  Json people = Json::array();
  bool everyone = false;
  // "*" leaves both parts empty, which makes `share_secret` stop the sharing. "team" drops only
  // the whole-team part, and another value drops the person with that id. With members a and b,
  // "a" leaves [b]: a counts as removed, the key is rotated and b gets the new one.
  if (who != "*") {
    for (const Json& e : shared_members(*row))
      if (json_string_field(e, "user") != who) people.push_back(e);
    everyone = who != "team" && shared_with_everyone(*row);
  }
  Json share = Json::object();
  share["team"] = row->team->id;
  share["people"] = std::move(people);
  share["everyone"] = everyone;
  // The owner check happens there: the lookup above asks for a visible secret, and one that is not
  // mine ends with 403.
  co_return co_await share_secret(std::move(service), std::move(id), std::move(members), std::move(share));
}

}  // namespace ax
