/*
 * Answers with whom a secret can be shared: the teams to choose from, the people in each with
 * their devices, and the audience the secret has now. The secret is looked up first; then each
 * team's members are fetched, their device keys compared with the keys verified earlier, and the
 * result joined with the team directory if there is one. Lookups that may block run on the
 * blocking pool, between the awaited fetches.
 */
#include "secrets/share_options.hpp"

#include <algorithm>

#include "common/json_fields.hpp"
#include "remote_kit/crypto.hpp"
#include "secrets/room_views.hpp"
#include "secrets/secret_use.hpp"
#include "secrets/secrets_api.hpp"

namespace ax {

namespace rk = remote_kit;

// Works on its own copy of `members` and returns it with the marks added. Anything but an array
// gives an empty list, and entries of the wrong shape stay as they are. One failed read of a
// verified key ends the whole call with that error, so no half-marked list goes out.
Result<Json> mark_member_devices(const SecretsService& service, const std::string& me, Json members) {
  if (!members.is_array()) return Json::array();
  const RoomLinks& links = service.rooms().links();
  for (Json& person : members) {
    if (!person.is_object()) continue;
    const std::string user = json_string_field(person, "user");
    auto devices = person.find("devices");
    if (devices == person.end() || !devices->is_array()) continue;
    for (Json& device : *devices) {
      if (!device.is_object()) continue;
      const std::string pk = json_string_field(device, "pk");
      auto key = rk::decode_base64url(pk);
      // A key that does not decode gets no code and no marks.
      if (!key) continue;
      if (!device.contains("code")) device["code"] = rk::fingerprint_groups(*key);
      // Marks already present are kept; either one is enough to skip the lookup.
      if (device.contains("verified") || device.contains("changed")) continue;
      std::optional<std::string> mark;
      if (links.verified_key) {
        auto read = links.verified_key(me, user, json_string_field(device, "id"));
        if (!read) return std::unexpected(read.error());
        mark = std::move(*read);
      }
      // Without a mark there is nothing to compare, so both are false. Mark "A" with key "A" gives
      // verified; mark "A" with key "B" gives changed.
      device["verified"] = mark && *mark == pk;
      device["changed"] = mark && *mark != pk;
    }
  }
  return members;
}

namespace {

Json member_or_null(const Json& object, std::string_view name) {
  const Json* v = object.is_object() ? json_member(object, name) : nullptr;
  return v ? *v : Json();
}

Json person_entry(std::string user, const Json& from, const Json& with_devices) {
  // Looked up before `user` is moved into the entry.
  Json devices = devices_of_person(with_devices, user);
  Json entry = Json::object();
  entry["user"] = std::move(user);
  entry["name"] = member_or_null(from, "name");
  entry["email"] = member_or_null(from, "email");
  // Read before `devices` is moved away; a person without devices is listed, but not ready.
  entry["ready"] = !devices.empty();
  entry["devices"] = std::move(devices);
  return entry;
}

bool uses_pelorcast(const Json& member) {
  const Json* products = member.is_object() ? json_member(member, "products") : nullptr;
  if (!products || !products->is_array()) return false;
  return std::any_of(products->begin(), products->end(),
                     [](const Json& p) { return p.is_string() && p.get_ref<const std::string&>() == "pelorcast"; });
}

}  // namespace

Task<Answer> secret_share_options(std::shared_ptr<SecretsService> service, std::string id, ShareOptionsInputs inputs) {
  struct Found {
    std::optional<SecretRow> row;
    std::string me;
  };
  auto find_job = [&] { return Found{find_visible_secret(*service, id), service->current_user().id}; };
  Found found = co_await run_blocking(find_job);
  if (!found.row) co_return json_error_answer(404, "not_found");
  const SecretRow& row = *found.row;
  if (!row.mine) co_return json_error_message_answer(403, "forbidden", "Only its owner shares a secret.");

  std::vector<Json> chosen;
  // A shared secret that has a team offers only that team: with team t1 and inputs t1 and t2, t2
  // is left out. An unshared secret, or one without a team, offers them all.
  if (inputs.teams.is_array())
    for (const Json& team : inputs.teams)
      if (!is_secret_shared(row) || !row.team || json_string_field(team, "id") == row.team->id) chosen.push_back(team);

  Json teams = Json::array();
  for (const Json& team : chosen) {
    const std::string team_id = json_string_field(team, "id");
    Json listed = Json::array();
    if (inputs.members) listed = co_await inputs.members(team_id);
    auto mark_job = [&] { return mark_member_devices(*service, found.me, std::move(listed)); };
    const Result<Json> marked = co_await run_blocking(mark_job);
    if (!marked) co_return json_error_message_answer(500, marked.error().code, marked.error().message);
    const Json& members = *marked;
    std::optional<Json> directory;
    if (inputs.directory) directory = co_await inputs.directory(team_id);
    std::vector<Json> people;
    // With a directory, it decides who is listed and `members` only supplies the devices, so a
    // person without any still shows. Otherwise the members themselves are the list.
    if (directory && directory->is_array()) {
      for (const Json& member : *directory) {
        const std::string user = json_string_field(member, "userId");
        if (user == found.me || !uses_pelorcast(member)) continue;
        people.push_back(person_entry(user, member, members));
      }
    } else {
      for (const Json& person : members) people.push_back(person_entry(json_string_field(person, "user"), person, members));
    }
    std::stable_sort(people.begin(), people.end(), by_name_then_raw);
    Json entry = Json::object();
    entry["id"] = team_id;
    entry["name"] = json_string_field(team, "name");
    entry["people"] = Json(std::move(people));
    teams.push_back(std::move(entry));
  }

  // Moves `teams` out, so this job can run only once. The audience fields are null unless `shared`
  // is an object.
  auto answer_job = [&] {
    const bool signed_in = !found.me.empty();
    Json out = Json::object();
    out["teams"] = std::move(teams);
    out["team"] = row.team ? Json{{"id", row.team->id}, {"name", row.team->name}} : Json();
    const bool audience = row.shared.is_object();
    out["members"] = audience ? member_or_null(row.shared, "members") : Json();
    out["everyone"] = audience ? member_or_null(row.shared, "everyone") : Json();
    out["people"] = audience ? member_or_null(row.shared, "people") : Json();
    out["teamPeople"] = audience ? member_or_null(row.shared, "team") : Json();
    out["secret"] = secret_answer_json(*service, row, signed_in);
    return json_answer(200, std::move(out));
  };
  co_return co_await run_blocking(answer_job);
}

}  // namespace ax
