/*
 * Answers a screen's request for a team's connections with the service's list plus what only this
 * computer knows. The person's membership is checked first, then the service is asked, the answer
 * is cached and old credentials are cleaned up, and last the computed keys are added on a blocking
 * thread. Unlike the fetch used for sessions, it doesn't fall back on a cached list: a failure is
 * reported to the screen.
 */
#include "team_conns/team_listing.hpp"

#include "common/json_fields.hpp"
#include "team_conns/team_fetch.hpp"
#include "team_conns/team_record.hpp"

namespace ax {

namespace {

const Json* at_pointer(const Json& value, const char* path) {
  const Json::json_pointer p(path);
  return value.is_object() && value.contains(p) ? &value.at(p) : nullptr;
}

std::string text_at(const Json& value, const char* path) {
  const Json* found = at_pointer(value, path);
  return found && found->is_string() ? found->get<std::string>() : std::string();
}

// The names of the people who may use it but hold no sealed copy yet.
Json waiting_people(const SecretRow& secret) {
  // Null means there is no list of people to judge by, while an empty array means everyone on it
  // has a sealed copy. With one person sealed and a second, "B", lacking the flag, the result is
  // ["B"].
  const Json* people = secret.shared.is_object() ? json_member(secret.shared, "people") : nullptr;
  if (people == nullptr || !people->is_array()) return nullptr;
  Json out = Json::array();
  for (const Json& p : *people) {
    const Json* sealed = json_member(p, "sealed");
    if (sealed && sealed->is_boolean() && sealed->get<bool>()) continue;
    const Json* name = json_member(p, "name");
    out.push_back(name ? *name : Json(nullptr));
  }
  return out;
}

}  // namespace

// Changes `answer` in place and leaves it alone if it has no array of connections; elements that
// aren't objects are passed over.
void add_computed_keys(const TeamConnections& teams, const std::vector<SecretRow>& rows, const std::string& uid,
                       const std::string& team, Json& answer) {
  // contains() comes first because operator[] would add a null member to an answer that has none.
  Json* list = answer.is_object() && answer.contains("connections") ? &answer["connections"] : nullptr;
  if (list == nullptr || !list->is_array()) return;
  const TeamConnsDeps& deps = teams.deps();
  for (Json& c : *list) {
    if (!c.is_object()) continue;
    const bool aws = is_aws_team_connection(c);
    bool here = false;
    if (aws && text_at(c, "/aws/mode") == "sso") {
      const std::string state =
          deps.aws_sign_in_state ? deps.aws_sign_in_state(uid, team, text_at(c, "/aws/startUrl")) : "none";
      // Set only for sso connections, so a reader must expect the key to be missing on the others.
      c["signIn"] = state;
      here = state == "signed-in";
    } else {
      here = team_connection_credential(rows, uid, team, c).has_value();
    }
    if (aws) {
      // The key is there for every AWS connection, with null when no issue is known.
      std::optional<Json> issued = deps.last_issue ? deps.last_issue(json_string_field(c, "id")) : std::nullopt;
      c["lastIssued"] = issued ? std::move(*issued) : Json(nullptr);
    }
    const std::string service = json_string_field(c, "service");
    const Json* row = deps.catalog ? deps.catalog(service) : nullptr;
    c["here"] = here;
    c["policyLine"] = policy_line(json_member_or_null(c, "policy"));
    c["serviceName"] = row ? Json(json_string_field(*row, "name")) : Json(nullptr);
    c["canReadOnlyMcp"] = row != nullptr && row->is_object() && row->contains("readOnlyMcp");

    const Json* adder = at_pointer(c, "/adder/user");
    // The keys below describe the adder's own secret, so they are added only when the signed-in
    // person is the adder; the keys above are set for everybody.
    if (adder == nullptr || !adder->is_string() || adder->get<std::string>() != uid) continue;
    const std::string name = team_connection_secret_name(json_string_field(c, "id"));
    for (const SecretRow& secret : rows) {
      // Takes the first live row of the person's own with the derived name. If none matches, the
      // three keys stay absent.
      if (secret.deleted || !secret.mine || secret.name != name) continue;
      c["replaceHint"] = secret.replaceHint;
      c["sharedNow"] = is_secret_shared(secret);
      c["waiting"] = waiting_people(secret);
      break;
    }
  }
}

Task<Answer> list_my_team_connections(std::shared_ptr<TeamConnections> teams, std::string team) {
  // Done before the request, so a team that isn't the person's gets a 404 without the service
  // being asked.
  auto mine = co_await find_my_team(teams, team);
  if (!mine) co_return json_error_message_answer(404, "not_found", "That isn't one of your teams with Pelorcast.");
  auto reply = co_await call_team_service(teams, "GET", team_conns_path(team));
  if (!reply && reply.error() == "signed_out")
    co_return json_error_message_answer(401, "signed_out", "Sign in to use your team's connections.");
  if (!reply) co_return json_error_message_answer(502, "relay", "The relay can't be reached (" + reply.error() + ").");
  if (reply->status != 200)
    co_return json_error_message_answer(502, "relay", "The relay answered " + std::to_string(reply->status) + ".");
  // Stored before the computed keys are added, as those depend on the person and on this
  // computer's state at the moment.
  teams->store_cached(team, teams->now(), reply->json);
  co_await forget_stale_connection_credentials(teams, team, reply->json);

  const AccountSnapshot person = co_await team_person(*teams);
  std::vector<SecretRow> rows = co_await team_secret_rows(*teams);
  Json answer = std::move(reply->json);
  // Captures by reference: the locals live in the coroutine's frame, which stays in place while
  // the call below is awaited.
  auto fill = [&teams, &rows, &person, &team, &answer] { add_computed_keys(*teams, rows, person.user_id, team, answer); };
  co_await run_blocking(fill);
  // A body that wasn't JSON is null here; adding keys would turn it into an object, so it is
  // answered as it is.
  if (answer.is_object()) {
    const Json* role = json_member(*mine, "role");
    answer["role"] = role ? *role : Json(nullptr);
    Json named = Json::object();
    named["id"] = team;
    named["name"] = json_string_field(*mine, "name");
    answer["team"] = std::move(named);
  }
  co_return json_answer(200, std::move(answer));
}

}  // namespace ax
