/*
 * Carries out the two writes on a team connection, adding and changing, each as one coroutine that
 * returns its HTTP answer. Both check the person's right and the fields first, then work on the
 * credential in the local vault, then share it, and PUT the record to the team service last. The
 * order matters because the record names the secret room, which is looked up after the share. An
 * add undoes its vault step when a later one fails; a change does not. Vault, sharing and relay
 * are reached through the hooks in deps(), and a missing hook mostly answers 503 "starting".
 */
#include "team_conns/team_changes.hpp"

#include <algorithm>

#include "common/json_fields.hpp"
#include "common/random.hpp"
#include "connectors/aws_endpoints.hpp"
#include "connectors/aws_sts.hpp"
#include "secrets/secret_placeholders.hpp"
#include "team_conns/team_aws.hpp"
#include "team_conns/team_fetch.hpp"
#include "team_conns/team_fields.hpp"
#include "team_conns/team_record.hpp"
#include "team_conns/team_tools.hpp"

namespace ax {

namespace {

// The result points into `value`, so it must not outlive it. The contains test comes first because
// at() on a const value throws for a missing path.
const Json* at_pointer(const Json& value, const char* path) {
  const Json::json_pointer p(path);
  return value.is_object() && value.contains(p) ? &value.at(p) : nullptr;
}

bool is_boolean_true(const Json* value) { return value && value->is_boolean() && value->get<bool>(); }

// Passes on the service's own error code and message under the given status; a message that is
// missing or null is replaced by the fallback.
Answer error_with(std::uint16_t status, const Json& reply, Json fallback_message) {
  Json body = Json::object();
  body["error"] = json_string_field(reply, "error");
  const Json* message = json_member(reply, "message");
  body["message"] = message && !message->is_null() ? *message : std::move(fallback_message);
  return json_answer(status, std::move(body));
}

Answer vault_refusal(const ApiError& e) {
  if (e.message.empty()) return json_error_answer(e.status, e.code);
  return json_error_message_answer(e.status, e.code, e.message);
}

Json share_body(const std::string& team, bool everyone, const Json& people) {
  Json share = Json::object();
  share["team"] = team;
  share["everyone"] = everyone;
  share["people"] = people;
  return share;
}

Task<std::optional<SecretRow>> secret_row_by_id(const TeamConnections& teams, std::string id) {
  std::vector<SecretRow> rows = co_await team_secret_rows(teams);
  for (SecretRow& row : rows)
    if (row.id == id) co_return std::move(row);
  co_return std::nullopt;
}

// Gives JSON null both when no row has this id and when the row has no room.
Task<Json> room_of(const TeamConnections& teams, std::string id) {
  auto row = co_await secret_row_by_id(teams, std::move(id));
  if (row && row->room) co_return Json(*row->room);
  co_return Json(nullptr);
}

Task<void> drop_secret(const TeamConnections& teams, std::string id) {
  if (!teams.deps().delete_secret) co_return;
  // The job may hold references because `id` lives in this coroutine's frame, which stays until
  // the awaited job has ended.
  auto job = [&teams, &id] { teams.deps().delete_secret(id); };
  co_await run_blocking(job);
}

Task<Answer> share_with(const TeamConnections& teams, std::string id, Json share) {
  if (!teams.deps().share_credential) co_return json_error_answer(503, "starting");
  co_return co_await teams.deps().share_credential(std::move(id), std::move(share));
}

// The role of a role connection assumed once with its assumer
// credential, for the shortest time; what comes back is dropped.
Task<std::optional<std::string>> prove_team_role(const TeamConnections& teams, Json aws, std::string credential) {
  // The result reads the other way round from a success flag: none means the role was assumed, a
  // text is the reason it was not.
  auto assumer = parse_assumer_credential(credential);
  if (!assumer) co_return std::string("The assumer credential is an access key id and its secret.");
  AssumeRoleRequest request;
  if (std::string external = json_string_field(aws, "externalId"); !external.empty()) request.external_id = external;
  request.region = json_string_field(aws, "region");
  request.role_arn = json_string_field(aws, "roleArn");
  request.session_name = co_await team_assumer_session_name(teams);
  request.duration_seconds = kTeamRoleSeconds;
  request.endpoints = aws_endpoints(request.region);
  request.assumer = std::move(*assumer);
  auto assumed = co_await assume_aws_role(std::move(request));
  if (!assumed) co_return assumed.error();
  co_return std::nullopt;
}

// A missing hook counts as a relay that is down.
bool relay_is_up(const TeamConnections& teams) { return teams.deps().relay_up && teams.deps().relay_up(); }

constexpr std::string_view kNobody = "Share it with everyone in the team, or pick the people who may use it.";

}  // namespace

// Items without a text `user` are skipped and a value that is not a list gives []. So
// [{"user":"u1"},{"name":"Ann"}] leaves one entry, u1 with a null name and email; callers rely on
// an empty result to detect that nobody was picked.
Json team_people_from_body(const Json& body) {
  Json out = Json::array();
  const Json* people = json_member(body, "people");
  if (people == nullptr || !people->is_array()) return out;
  for (const Json& p : *people) {
    const std::string user = json_string_field(p, "user");
    if (user.empty()) continue;
    Json entry = Json::object();
    entry["user"] = user;
    entry["name"] = json_member_or_null(p, "name");
    entry["email"] = json_member_or_null(p, "email");
    out.push_back(std::move(entry));
  }
  return out;
}

// Also takes entries that come from a stored record: those with a text name pass through with it
// unchanged. The email is sent only in place of a missing name, not under a key of its own.
Json people_for_team_service(const Json& people) {
  Json out = Json::array();
  if (!people.is_array()) return out;
  for (const Json& p : people) {
    Json entry = Json::object();
    entry["user"] = json_member_or_null(p, "user");
    const Json& name = json_member_or_null(p, "name");
    const Json& email = json_member_or_null(p, "email");
    entry["name"] = name.is_string() ? name : email.is_string() ? email : Json(nullptr);
    out.push_back(std::move(entry));
  }
  return out;
}

Task<Answer> add_team_connection(std::shared_ptr<TeamConnections> teams, std::string team, Json body, bool plain) {
  // The role is taken from the team as found for this person, not from the body.
  auto mine = co_await find_my_team(teams, team);
  if (!mine) co_return json_error_answer(404, "not_found");
  const std::string role = json_string_field(*mine, "role");
  if (role != "owner" && role != "admin")
    co_return json_error_message_answer(403, "forbidden", "Only an Owner or Admin adds a team connection.");
  auto fields = check_team_connection_fields(body, nullptr, teams->deps().catalog);
  if (!fields) co_return json_error_message_answer(400, "bad_connection", fields.error());
  // Only JSON true shares with the whole team; 1 or "true" counts as false and then needs people.
  const bool everyone = is_boolean_true(json_member(body, "everyone"));
  const Json people = team_people_from_body(body);
  if (!everyone && people.empty()) co_return json_error_message_answer(400, "nobody", kNobody);

  // Made here rather than by the team service, because the secret is named after it before the
  // record exists. change_team_connection finds the secret again through the same name.
  const std::string id = "tc_" + random_hex(8);
  Json record = std::move(*fields);
  const std::string aws_mode = [&] {
    const Json* mode = at_pointer(record, "/aws/mode");
    return mode && mode->is_string() ? mode->get<std::string>() : std::string();
  }();
  // True for role connections and for connections without an AWS mode, whose aws_mode is ""; only
  // "sso" has no shared credential.
  const bool keeps_credential = aws_mode != "sso";
  std::optional<std::string> kept;  // the credential secret's id

  if (keeps_credential) {
    std::vector<std::string> domains;
    // The secret is allowed for this one host; a URL that yields no host leaves the list empty.
    if (auto host = url_host_text(json_string_field(record, "url"))) domains.push_back(*host);
    if (!teams->deps().keep_credential) co_return json_error_answer(503, "starting");
    const std::string name = team_connection_secret_name(id);
    auto keep = [&teams, &name, &body, plain, &domains] {
      return teams->deps().keep_credential(name, body, plain, domains);
    };
    auto secret = co_await run_blocking(keep);
    if (!secret) co_return vault_refusal(secret.error());
    // From here on each error return has to drop this secret first, or a credential without a
    // connection stays in the vault. A new early return below needs the same step.
    kept = secret->id;

    // Proven before the share, so an assumer credential that can't take the role is never handed
    // to the team. The prove_role hook, when set, takes the place of the real STS call.
    if (aws_mode == "role") {
      Json aws = record["aws"];
      std::optional<std::string> refused;
      if (teams->deps().prove_role) refused = co_await teams->deps().prove_role(std::move(aws), secret->value);
      else refused = co_await prove_team_role(*teams, std::move(aws), secret->value);
      if (refused) {
        co_await drop_secret(*teams, *kept);
        co_return json_error_message_answer(400, "aws", *refused);
      }
    }
    // Checked before the share is tried; the credential is dropped here too, so that a later
    // attempt starts afresh with a new id.
    if (!relay_is_up(*teams)) {
      co_await drop_secret(*teams, *kept);
      co_return json_error_answer(503, "starting");
    }
    Answer shared = co_await share_with(*teams, *kept, share_body(team, everyone, people));
    if (shared.status != 200) {
      co_await drop_secret(*teams, *kept);
      co_return error_with(shared.status, shared.body, "The credential couldn't be shared with the team.");
    }
    // Read only after the share, since sharing is what puts the credential in a room.
    record["room"] = co_await room_of(*teams, *kept);
  } else {
    record["room"] = nullptr;
  }
  // The same two values went into the share above, so the record and the secret's room name the
  // same audience.
  record["everyone"] = everyone;
  record["people"] = people_for_team_service(people);
  if (const Json* policy = json_member(body, "policy"); policy && policy->is_object()) record["policy"] = *policy;

  const std::string service = json_string_field(record, "service");
  auto stored = co_await call_team_service(teams, "PUT", team_conns_path(team) + "/" + id, std::move(record));
  if (stored && (stored->status == 200 || stored->status == 201)) {
    // Drops the cached list, which doesn't hold the new connection yet.
    forget_cached_team_connections(*teams, team);
    // Left out for sign-in connections, which keep no credential, and for services whose name
    // starts with "aws-". It is not awaited here, and its outcome doesn't change the 201.
    if (keeps_credential && !service.starts_with("aws-")) refresh_tools_task(teams, team, id);
    Json out = Json::object();
    out["connection"] = json_member_or_null(stored->json, "connection");
    co_return json_answer(201, std::move(out));
  }
  // No reply at all, as opposed to a refusal with a status. A sign-in connection has kept nothing,
  // so there is nothing to drop.
  if (!stored) {
    if (!kept) co_return json_error_message_answer(502, "relay", stored.error());
    co_await drop_secret(*teams, *kept);
    co_return json_error_message_answer(502, "", "The relay can't be reached.");
  }
  // The service answered with another status than 200 or 201: the credential goes, and the
  // service's own status and message are passed on.
  if (kept) co_await drop_secret(*teams, *kept);
  co_return error_with(stored->status, stored->json,
                       Json("The relay refused it (" + std::to_string(stored->status) + ")."));
}

// Unlike the add, being Owner or Admin is not enough here: the stored adder has to be the
// signed-in person. For a connection with a credential, its secret must be in this computer's
// vault too, even when only the label changes.
Task<Answer> change_team_connection(std::shared_ptr<TeamConnections> teams, std::string team,
                                    std::string connection, Json body, bool plain) {
  auto answer = co_await fetch_team_connections(teams, team, 0);
  if (!answer) co_return json_error_answer(404, "not_found");
  std::optional<Json> stored_record;
  for (const Json& c : connections_of(*answer))
    if (json_string_field(c, "id") == connection) {
      stored_record = c;
      break;
    }
  if (!stored_record) co_return json_error_answer(404, "not_found");
  const AccountSnapshot person = co_await team_person(*teams);
  const Json* adder = at_pointer(*stored_record, "/adder/user");
  // The empty user id is refused first; otherwise a person who is not signed in would match a
  // record whose adder is "".
  if (person.user_id.empty() || !adder || !adder->is_string() || adder->get<std::string>() != person.user_id)
    co_return json_error_message_answer(403, "not_adder", "Only the person who added it changes a team connection.");
  const Json* mode = at_pointer(*stored_record, "/aws/mode");
  const bool sign_in_kind = mode && mode->is_string() && mode->get<std::string>() == "sso";
  // The stored record is passed along so that fields the body leaves out can keep their saved
  // values.
  auto fields = check_team_connection_fields(body, &*stored_record, teams->deps().catalog);
  if (!fields) co_return json_error_message_answer(400, "bad_connection", fields.error());
  Json record = std::move(*fields);

  // Who may use it, when the body speaks of it.
  const bool speaks = json_member(body, "everyone") != nullptr || json_member(body, "people") != nullptr;
  // Used only when the body names `everyone` or `people`. With neither, nothing is shared again
  // and this function adds neither key to the record.
  bool everyone = false;
  Json people = Json::array();
  if (speaks) {
    // The half that the body leaves out comes from the stored access. With u1 stored,
    // {"everyone":false} gives false and [u1]; with everyone stored as true, {"people":[]} stays
    // shared with everyone and so passes the check for nobody.
    if (const Json* e = json_member(body, "everyone")) everyone = e->is_boolean() && e->get<bool>();
    else everyone = is_boolean_true(at_pointer(*stored_record, "/access/everyone"));
    if (json_member(body, "people") != nullptr) people = team_people_from_body(body);
    else if (const Json* p = at_pointer(*stored_record, "/access/people"); p && p->is_array()) people = *p;
  }
  constexpr std::string_view kNobodyOrDelete =
      "Share it with everyone in the team, or pick the people who may use it — or delete it.";

  // There is no secret behind a sign-in connection, so who may use it changes in the record alone.
  if (sign_in_kind) {
    if (speaks) {
      if (!everyone && people.empty()) co_return json_error_message_answer(400, "nobody", kNobodyOrDelete);
      record["everyone"] = everyone;
      record["people"] = people_for_team_service(people);
    }
  } else {
    const std::string name = team_connection_secret_name(connection);
    std::optional<SecretRow> secret;
    std::vector<SecretRow> rows = co_await team_secret_rows(*teams);
    // Matched by name, but only a live row of this person's own: a deleted one or one shared by
    // somebody else doesn't count as holding the credential.
    for (SecretRow& row : rows)
      if (!row.deleted && row.mine && row.name == name) {
        secret = std::move(row);
        break;
      }
    if (!secret)
      co_return json_error_message_answer(409, "not_here",
                                          "This connection's credential is on another of your computers: change it "
                                          "there.");
    // Without either key the credential stays as it is, so a change of label or policy needs no
    // secret typed again.
    if (json_member(body, "sealed") != nullptr || json_member(body, "value") != nullptr) {
      if (!teams->deps().replace_credential) co_return json_error_answer(503, "starting");
      auto replace = [&teams, &secret, &body, plain] { return teams->deps().replace_credential(secret->id, body, plain); };
      Answer replaced = co_await run_blocking(replace);
      if (replaced.status != 200) co_return replaced;
    }
    if (speaks) {
      if (!everyone && people.empty()) co_return json_error_message_answer(400, "nobody", kNobodyOrDelete);
      if (!relay_is_up(*teams)) co_return json_error_answer(503, "starting");
      // The share comes before the PUT, and its failure ends the change, so the team service isn't
      // told of an audience the credential was not shared with.
      Answer shared = co_await share_with(*teams, secret->id, share_body(team, everyone, people));
      if (shared.status != 200) co_return shared;
      record["everyone"] = everyone;
      record["people"] = people_for_team_service(people);
    }
    // Acts only when the new URL's host is not yet among the secret's domains. Moving from host a
    // to host b passes the list {b}, without a; a change of path on the same host leaves the
    // domains alone.
    if (auto host = url_host_text(json_string_field(record, "url"));
        host && std::find(secret->domains.begin(), secret->domains.end(), *host) == secret->domains.end() &&
        teams->deps().set_credential_domains) {
      auto move = [&teams, &secret, &host] { teams->deps().set_credential_domains(secret->id, {*host}); };
      co_await run_blocking(move);
    }
    // Looked up again in each change, because the record is built anew and a share just made may
    // have given the secret a room.
    record["room"] = co_await room_of(*teams, secret->id);
  }

  auto stored = co_await call_team_service(teams, "PUT", team_conns_path(team) + "/" + connection, std::move(record));
  // Done before the result is looked at: a request without a reply may still have been stored, so
  // the cached list can't be relied on in either case.
  forget_cached_team_connections(*teams, team);
  if (!stored) co_return json_error_message_answer(502, "relay", stored.error());
  if (stored->status == 200) {
    Json out = Json::object();
    out["connection"] = json_member_or_null(stored->json, "connection");
    co_return json_answer(200, std::move(out));
  }
  // With no message from the service, `message` is null here; the add puts a sentence with the
  // status there instead.
  co_return error_with(stored->status, stored->json, Json(nullptr));
}

}  // namespace ax
