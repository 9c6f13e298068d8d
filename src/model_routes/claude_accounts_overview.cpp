/*
 * Builds one JSON answer about a machine in stages, each resting on the one before. The account's
 * sign-in state decides which spaces there are, each space becomes one query to the machine, and
 * the queries are awaited together. Results are paired with their spaces by index, so both lists
 * keep the same order until the groups are built. A failed query comes back as an ordinary object
 * with an empty list, which lets one space fail without touching the others.
 */
#include "model_routes/claude_accounts_overview.hpp"

#include "account/team_account.hpp"
#include "common/encoding.hpp"
#include "common/gather.hpp"
#include "server/shared_state.hpp"
#include "vq/machine_reach.hpp"
#include "vq/vq_state.hpp"

namespace ax {

namespace {

Json personal_space_entry() {
  return Json{{"id", "personal"}, {"name", "Personal"}, {"slug", "personal"}, {"role", nullptr}};
}

// Copies just these four keys, so nothing else of the team's record reaches the screen. A missing
// key, or a team that is no object, gives null, and the entry keeps the shape of the personal one.
Json team_space_entry(const Json& team) {
  Json out = Json::object();
  for (const char* key : {"id", "name", "slug", "role"})
    out[key] = team.is_object() ? json_member_or_null(team, key) : Json(nullptr);
  return out;
}

std::string text_or_empty(const Json& object, std::string_view key) {
  const Json* v = object.is_object() ? json_member(object, key) : nullptr;
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// The fallback stands in for an absent member only: a member that is present and null comes back
// as null.
Json member_or(const Json& object, std::string_view key, Json fallback) {
  const Json* v = object.is_object() ? json_member(object, key) : nullptr;
  return v != nullptr ? *v : fallback;
}

Task<Json> fetch_space_accounts(std::shared_ptr<VqState> vq, std::string machine, std::string path) {
  // With no VqState there is nothing to ask through, so the result takes the same form as a failed
  // answer from space_result_of.
  if (!vq) co_return Json{{"accounts", Json::array()}, {"error", "starting"}, {"code", "starting"}};
  MachineAnswer answer = co_await call_machine_api(std::move(vq), std::move(machine), "GET", std::move(path), std::nullopt);
  co_return space_result_of(answer);
}

Json ambrodyn_of(const Json& state) {
  Json out = Json::object();
  // The comparison makes this a strict boolean: a string or a number here counts as not signed in.
  // `pending` and `offline` are passed on as they stand.
  out["signedIn"] = member_or(state, "signedIn", false) == true;
  out["pending"] = member_or(state, "pending", false);
  const Json user = member_or(state, "user", nullptr);
  out["name"] = user.is_object() ? json_member_or_null(user, "name") : Json(nullptr);
  out["offline"] = member_or(state, "offline", false);
  out["error"] = member_or(state, "error", nullptr);
  return out;
}

}  // namespace

std::string space_accounts_path(const Json& space) {
  const std::string id = text_or_empty(space, "id");
  if (id == "personal") return "/api/spaces/personal/accounts";
  // A team with id "t1", name "A B" and no slug gives
  // /api/spaces/t1/accounts?spaceName=A%20B&spaceSlug= with the slug left empty.
  return "/api/spaces/" + percent_encode_uri_component(id) +
         "/accounts?spaceName=" + percent_encode_uri_component(text_or_empty(space, "name")) +
         "&spaceSlug=" + percent_encode_uri_component(text_or_empty(space, "slug"));
}

Json space_result_of(const MachineAnswer& answer) {
  if (answer.status == 200 && answer.json) return *answer.json;
  const Json body = answer.json.value_or(Json(nullptr));
  // This text stays when the body offers no string of its own, which includes a 200 without JSON:
  // "The machine answered 200" with a null code.
  std::string message = "The machine answered " + std::to_string(answer.status);
  Json code = nullptr;
  if (body.is_object()) {
    const Json* m = json_member(body, "message");
    const Json* e = json_member(body, "error");
    if (m != nullptr && m->is_string()) message = m->get<std::string>();
    else if (e != nullptr && e->is_string()) message = e->get<std::string>();
    // The code is the raw `error` member even when the text came from `message`. A 503 with
    // "machine_unreachable" is the one value renamed, to "unreachable".
    code = e != nullptr ? *e : Json(nullptr);
    if (answer.status == 503 && e != nullptr && *e == "machine_unreachable") code = "unreachable";
  }
  return Json{{"accounts", Json::array()}, {"error", message}, {"code", code}};
}

Task<Json> claude_accounts_overview(std::shared_ptr<SharedState> state, std::string machine,
                                    std::optional<std::string> space) {
  std::shared_ptr<VqState> vq = state ? state->vq.get() : nullptr;
  std::shared_ptr<Account> account = state ? state->team_account.get() : nullptr;
  Json account_state = Json::object();
  if (account) account_state = co_await account_status(*account);
  const bool signed_in = member_or(account_state, "signedIn", false) == true;

  std::vector<Json> spaces{personal_space_entry()};
  const Json teams = member_or(account_state, "teams", nullptr);
  // Teams left in the state of a signed-out person are ignored, and the personal space is then the
  // single group.
  if (signed_in && teams.is_array())
    for (const Json& team : teams) spaces.push_back(team_space_entry(team));

  std::vector<Task<Json>> queries;
  for (const Json& s : spaces) queries.push_back(fetch_space_accounts(vq, machine, space_accounts_path(s)));
  std::vector<Json> results = co_await gather(std::move(queries));

  std::vector<Json> groups;
  for (std::size_t i = 0; i < spaces.size() && i < results.size(); ++i) {
    const Json& r = results[i];
    Json group = Json::object();
    group["space"] = spaces[i];
    group["accounts"] = member_or(r, "accounts", Json::array());
    group["found"] = member_or(r, "found", nullptr);
    group["error"] = member_or(r, "error", nullptr);
    group["code"] = member_or(r, "code", nullptr);
    groups.push_back(std::move(group));
  }
  if (space) {
    // The rotation moves the named group to the front and keeps the order of the rest: personal,
    // a, b with b named becomes b, personal, a. An id that matches no group changes nothing.
    auto first = std::find_if(groups.begin(), groups.end(), [&](const Json& g) { return g["space"]["id"] == *space; });
    if (first != groups.end() && first != groups.begin()) std::rotate(groups.begin(), first, first + 1);
  }

  Json entry = nullptr;
  std::string this_machine;
  if (vq) {
    // The job refers to `vq` by reference; that holds because this coroutine waits for the job
    // before going on.
    auto job = [&] { return list_machines_json(*vq); };
    Json list = co_await run_blocking(std::move(job));
    for (const Json& m : member_or(list, "machines", Json::array()))
      if (m["id"] == machine) {
        entry = m;
        break;
      }
    // A machine's id is its device id behind "dev-". Without a VqState this stays empty, so
    // `isThis` is false for a named machine.
    this_machine = "dev-" + vq->device_id();
  }
  Json out = Json::object();
  out["ambrodyn"] = ambrodyn_of(account_state);
  Json about = Json::object();
  about["id"] = machine;
  about["name"] = entry.is_object() && entry.contains("name") ? entry["name"] : Json("This computer");
  about["kind"] = entry.is_object() && entry.contains("kind") ? entry["kind"] : Json("local");
  about["isThis"] = machine == this_machine;
  out["machine"] = std::move(about);
  out["groups"] = std::move(groups);
  co_return out;
}

void install_claude_accounts_route(HostView& view) {
  view.api_handlers().install(
      ApiFamily::claude_accounts,
      [](ApiRequest& request, const std::vector<std::string>& captures) -> Task<std::optional<ApiAnswer>> {
        // The overview reads none of the body: it goes before the machine
        // is asked.
        request.let_body_go();
        std::string machine = captures.empty() ? std::string() : captures[0];
        std::optional<std::string> space;
        // The second capture is optional; without it the groups stay in their built order,
        // personal first.
        if (captures.size() > 1) space = captures[1];
        Json out = co_await claude_accounts_overview(request.state, std::move(machine), std::move(space));
        co_return json_answer(200, std::move(out));
      });
}

}  // namespace ax
