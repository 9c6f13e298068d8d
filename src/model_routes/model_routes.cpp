/*
 * Takes a request, matches its method and path, and hands it to one handler, or returns nullopt so
 * that another family may take it. The handlers that change models save first and then answer with
 * a freshly built overview, so the screen gets the state after the change. Request bodies are
 * consumed on the way: a handler either moves the body into the save, trims it or lets it go
 * before a long wait, so whatever it needs must be copied out first. The endpoint test is the one
 * path that sends a key over the network, and it settles address, key, header and model before it
 * sends.
 */
#include "model_routes/model_routes.hpp"

#include <algorithm>
#include <set>

#include "common/http_client.hpp"
#include "common/not_saved.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"
#include "model_routes/account_list.hpp"
#include "model_routes/account_routes.hpp"
#include "models/models_overview.hpp"
#include "models/run_profile.hpp"
#include "server/answers.hpp"

namespace ax {

namespace {

using Deps = std::shared_ptr<const ModelRoutesDeps>;

constexpr std::string_view kProfilePattern = R"(^/api/models/profiles/([A-Za-z0-9_-]{1,64})$)";
// The account part is tried before the action, so /api/spaces/t1/accounts/work/sign-in gives t1,
// work and sign-in, while /api/spaces/t1/accounts/sign-in takes "sign-in" as the account.
constexpr std::string_view kAccountsPattern =
    R"(^/api/spaces/([A-Za-z0-9_-]{1,64})/accounts(?:/([A-Za-z0-9_%:.-]{1,120}))?(?:/(sign-in|sign-out|link))?$)";
constexpr std::string_view kSpaceAccountPattern = R"(^/api/spaces/([A-Za-z0-9_-]{1,64})/account(?:/(sign-in|sign-out))?$)";
constexpr std::size_t kFailureChars = 300;

// A null pointer means the member is absent or the body is no object. A member holding null still
// gives a pointer, and change_profile_answer relies on that difference.
const Json* body_member(const Json& body, std::string_view key) {
  return body.is_object() ? json_member(body, key) : nullptr;
}

// Keeps "not sent" (nullopt) apart from "sent as null", so that a save can tell the two.
std::optional<Json> body_value(const Json& body, std::string_view key) {
  const Json* v = body_member(body, key);
  return v != nullptr ? std::optional<Json>(*v) : std::nullopt;
}

// The pointer leads into the body itself: it must not be used once the body is moved, trimmed or
// let go.
const std::string* body_text(const Json& body, std::string_view key) {
  const Json* v = body_member(body, key);
  return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

Task<Json> plain_overview(const Deps& deps) { co_return co_await models_overview(deps->models, std::nullopt); }

// A change the models could not keep: the disk's refusal is a 500 that says
// what was not saved; anything else is the request's fault.
ApiAnswer models_failure(const Error& e, std::string_view what) {
  // The key store's refusal: the entry put back, or kept when that failed.
  if (e.code == "profile_not_saved") return not_saved_answer("The profile", e.message);
  if (e.code == "key_not_saved") return not_saved_answer("The profile's key", e.message);
  // The two key-store codes are tested before this, so their answers name the profile or its key
  // instead of the caller's `what`.
  if (is_write_failure(e)) return not_saved_answer(what, e.message);
  return json_error_message_answer(400, "models", e.message);
}

// GET /api/models: the overview with the sign-in of the space's accounts.
Task<ApiAnswer> models_answer(Deps deps, const ApiRequest& request) {
  RequestSpace space = co_await resolve_request_space(request.body, request.query, deps->teams);
  Json out = co_await models_overview(deps->models, space);
  auto found = co_await find_claude_command_cached(deps->probe, false);
  std::optional<std::string> program = found ? std::optional(found->path) : std::nullopt;
  AccountListDeps list{deps->probe, deps->teams.account_teams};
  SpaceAccountEntries listed = co_await list_space_claude_accounts(list, space, program);
  const std::vector<Json>& statuses = listed.entries;
  // An account list that could not be read becomes one more problem in the overview; the answer
  // itself is still a 200.
  if (listed.not_read) out["problems"].push_back(*listed.not_read);
  const std::set<std::string> signed_in = signed_in_ids(statuses);
  for (Json& profile : out["profiles"]) {
    const Json* match = nullptr;
    for (const Json& s : statuses)
      if (s["id"] == profile["id"]) match = &s;
    // A profile without an account entry of the same id, such as a custom one, keeps the members
    // the overview gave it.
    if (match == nullptr) continue;
    for (const char* key : {"signedIn", "account", "subscription", "expectedDomains", "mismatch"}) {
      profile[key] = json_member_or_null(*match, key);
    }
  }
  // The defaults need the signed-in ids, so they are worked out after the accounts are listed. The
  // job borrows locals by reference and is awaited here, while they still live.
  auto defaults_job = [&] { return shown_default_choice(deps->models, space, signed_in); };
  out["defaults"] = agent_choice_json(co_await run_blocking(std::move(defaults_job)));
  out["found"] = found.has_value();
  co_return json_answer(200, std::move(out));
}

Task<ApiAnswer> settings_answer(Deps deps, const ApiRequest& request) {
  auto path = body_value(request.body, "claudePath");
  auto env = body_value(request.body, "claudeEnv");
  auto job = [&] { return save_claude_settings(deps->models, path, env); };
  auto saved = co_await run_blocking(std::move(job));
  if (!saved) co_return models_failure(saved.error(), "The Claude Code settings");
  // Made for its effect on the probe's state, as the result is dropped. It runs when `claudePath`
  // was sent at all, null included, and comes before the overview is built.
  if (path) (void)co_await find_claude_command_cached(deps->probe, true);
  co_return json_answer(200, co_await plain_overview(deps));
}

Task<ApiAnswer> create_profile_answer(Deps deps, ApiRequest& request) {
  const std::string* key = body_text(request.body, "key");
  // The key's text is copied into the change here, because `key` points into the body that the
  // save below takes over. A missing key, or one that is not a string, leaves the key as it is.
  KeyChange change = key != nullptr ? KeyChange::set(*key) : KeyChange::keep();
  auto id = co_await save_profile(deps->models, std::move(request.body), std::move(change));
  if (!id) co_return models_failure(id.error(), "The profile");
  Json out = Json::object();
  out["id"] = *id;
  Json overview = co_await plain_overview(deps);
  for (auto& [k, v] : overview.items()) out[k] = std::move(v);
  co_return json_answer(201, std::move(out));
}

Task<ApiAnswer> change_profile_answer(Deps deps, ApiRequest& request, std::string id) {
  // The `key` member has three meanings: a string sets the key, null removes it, and an absent
  // member or any other type keeps the stored one.
  KeyChange change = KeyChange::keep();
  if (const Json* key = body_member(request.body, "key")) {
    if (key->is_string()) change = KeyChange::set(key->get<std::string>());
    else if (key->is_null()) change = KeyChange::remove();
  }
  Json body = std::move(request.body);
  // The id in the path wins over an id in the body, so a request cannot change a profile other
  // than the one it addresses.
  if (body.is_object()) body["id"] = id;
  auto saved = co_await save_profile(deps->models, std::move(body), std::move(change));
  if (!saved) co_return models_failure(saved.error(), "The profile");
  co_return json_answer(200, co_await plain_overview(deps));
}

Task<ApiAnswer> delete_profile_answer(Deps deps, std::string id) {
  Status removed = co_await remove_profile(deps->models, id);
  // An unknown id is told apart first as a 404. The remaining failures are answered as something
  // that was not saved, the key's removal under its own name.
  if (!removed && removed.error().code == "not_found") co_return json_error_answer(404, "not_found");
  if (!removed && removed.error().code == "key_not_saved")
    co_return not_saved_answer("The removal of the profile's key", removed.error().message);
  if (!removed) co_return not_saved_answer("The profile's removal", removed.error().message);
  co_return json_answer(200, co_await plain_overview(deps));
}

// ---- the endpoint test ---------------------------------------------------------

Json test_result(bool ok, std::int64_t latency, std::optional<std::string> error) {
  Json out = Json::object();
  out["ok"] = ok;
  out["latencyMs"] = latency;
  out["error"] = json_or_null(error);
  return out;
}

Task<ApiAnswer> test_endpoint_answer(Deps deps, ApiRequest& request) {
  const Json& body = request.body;
  std::optional<ModelProfile> profile;
  // The id is optional: a profile not yet saved can be tested from the body's values alone. With
  // an id, the stored profile fills in what the body leaves out.
  if (const std::string* id = body_text(body, "id")) {
    auto job = [&] { return find_profile(deps->models, *id, std::nullopt); };
    auto found = co_await run_blocking(std::move(job));
    // The stored key goes to no address the file may no longer name.
    if (!found) co_return not_read_answer("The model could not be tested", found.error());
    profile = std::move(*found);
  }
  std::string base_url;
  if (const std::string* given = body_text(body, "baseUrl"); given != nullptr && !given->empty()) base_url = *given;
  else if (profile && profile->base_url) base_url = *profile->base_url;
  // Checked after the stored address had its chance, so an empty result also ends here. The
  // comparison is case-sensitive.
  if (!base_url.starts_with("http://") && !base_url.starts_with("https://")) {
    co_return json_error_message_answer(400, "bad_url", "The base URL must start with http:// or https://");
  }
  const std::string address = messages_address(base_url);

  std::optional<std::string> key;
  // A typed key goes first, with the blanks around it cut off. One made of blanks alone counts as
  // not given and leads on to the stored key.
  if (const std::string* given = body_text(body, "key"); given != nullptr && !trim_unicode(*given).empty()) {
    key = std::string(trim_unicode(*given));
  } else if (profile && profile->base_url && messages_address(*profile->base_url) == address) {
    // A stored key goes only to the address it was stored for.
    auto read = co_await read_key(deps->models.keys, profile->id);
    // A key file that does not read is named, not taken for a missing key.
    if (!read) co_return not_read_answer("The model could not be tested", read.error());
    if (*read) key = **read;
  }
  if (!key) co_return json_error_message_answer(400, "no_key", "Enter the API key to test it.");

  std::string auth_env;
  // An empty `authEnv` in the body still overrides the stored one and selects the Bearer header.
  // For the base URL and the model, an empty text falls back to the profile instead.
  if (const std::string* given = body_text(body, "authEnv")) auth_env = *given;
  else if (profile) auth_env = profile->auth_env.value_or("");
  std::string model;
  if (const std::string* given = body_text(body, "model"); given != nullptr && !given->empty()) model = *given;
  else if (profile && profile->model) model = *profile->model;
  if (model.empty()) model = "claude-sonnet-5-5";

  HttpRequest out;
  out.method = "POST";
  out.url = address;
  out.headers = {{"content-type", "application/json"}, {"anthropic-version", "2023-06-01"}};
  if (auth_env == "ANTHROPIC_API_KEY") out.headers.emplace_back("x-api-key", *key);
  else out.headers.emplace_back("authorization", "Bearer " + *key);
  out.timeout = deps->test_limit;
  Json message = Json::object();
  message["model"] = model;
  // The reply is capped at eight tokens, which is enough to show that address, key and model work
  // together.
  message["max_tokens"] = 8;
  message["messages"] = Json::array({Json{{"role", "user"}, {"content", "Reply OK"}}});
  out.body = dump_compact(message);
  // All it needs of the body is taken: its tree goes before the wait on
  // the address.
  request.let_body_go();

  const std::int64_t start = now_ms();
  auto answer = co_await shared_http_client().fetch(std::move(out));
  const std::int64_t latency = now_ms() - start;
  // A test that was made and failed is still a 200, with `ok` false and the reason in `error`.
  // Error statuses are kept for tests that could not be made, such as a bad URL or no key.
  if (!answer) {
    std::string why = answer.error().code == "timed_out" ? "No answer within 30 seconds." : answer.error().message;
    co_return json_answer(200, test_result(false, latency, why));
  }
  if (answer->status >= 200 && answer->status <= 299) co_return json_answer(200, test_result(true, latency, {}));
  co_return json_answer(200, test_result(false, latency, endpoint_failure_text(answer->status, answer->body)));
}

Task<ApiAnswer> doctor_answer(Deps deps, const ApiRequest& request) {
  std::optional<std::string> folder;
  // A GET names the folder in the query and a POST in the body. The last argument below is true
  // for a POST alone.
  if (request.method == "GET") {
    if (auto it = request.query.find("cwd"); it != request.query.end()) folder = it->second;
  } else if (const std::string* cwd = body_text(request.body, "cwd")) {
    folder = *cwd;
  }
  co_return json_answer(200, co_await read_claude_auth_status(deps->probe, folder, request.method == "POST"));
}

}  // namespace

std::string messages_address(std::string_view base_url) {
  std::string url(base_url);
  while (url.ends_with('/')) url.pop_back();
  if (url.ends_with("/v1/messages")) return url;
  if (url.ends_with("/v1")) return url + "/messages";
  return url + "/v1/messages";
}

std::string endpoint_failure_text(int status, std::string_view body) {
  // Looked for in this order: `error.message`, `error` as a string, the top-level `message`, then
  // the raw body. A 401 with {"error":{"message":"bad key"}} gives "401: bad key".
  std::optional<std::string> message;
  if (auto parsed = parse_lenient(body); parsed && parsed->is_object()) {
    const Json* error = json_member(*parsed, "error");
    const Json* top = json_member(*parsed, "message");
    if (error != nullptr && error->is_object()) {
      if (const Json* m = json_member(*error, "message"); m != nullptr && m->is_string()) message = m->get<std::string>();
    } else if (error != nullptr && error->is_string()) {
      message = error->get<std::string>();
    }
    // Also reached when `error` is an object without a usable `message`.
    if (!message && top != nullptr && top->is_string()) message = top->get<std::string>();
  }
  // The length limit applies to this raw text alone; a message taken from the JSON is passed on
  // whole.
  if (!message) message = std::string(cut_chars(decode_utf8_lossy(body), kFailureChars));
  return std::to_string(status) + ": " + *message;
}

Task<std::optional<ApiAnswer>> route_models_and_accounts_api(Deps deps, ApiRequest& request) {
  // Both names refer into the request, so they stay valid while handlers move or trim its body.
  const std::string& m = request.method;
  const std::string& p = request.path;
  if (m == "PUT" && p == "/api/models/settings") co_return co_await settings_answer(deps, request);
  // The profile routes must see the full body, which is why they are matched before the trimming
  // further down.
  if (m == "POST" && p == "/api/models/profiles") co_return co_await create_profile_answer(deps, request);
  if (m == "GET" && p == "/api/models") co_return co_await models_answer(deps, request);
  if (m == "PUT" || m == "DELETE") {
    // Other methods on a profile's path are not taken here and fall through to the nullopt at the
    // end.
    if (auto id = match_route_pattern(kProfilePattern, p)) {
      if (m == "PUT") co_return co_await change_profile_answer(deps, request, (*id)[0]);
      co_return co_await delete_profile_answer(deps, (*id)[0]);
    }
  }
  if (m == "POST" && p == "/api/models/test") co_return co_await test_endpoint_answer(deps, request);
  // What the accounts' routes and the doctor read of the body (the space
  // named, a sign-in's choices, a label, a link, a folder): the rest goes
  // before they wait on the team service or on claude. A request of no
  // route here is left as it came, for the family that takes it.
  auto keep_what_they_read = [&request] {
    request.keep_body_members({"name", "slug", "commandOnly", "linkUsual", "label", "on", "cwd"});
  };
  if (auto c = match_route_pattern(kAccountsPattern, p)) {
    keep_what_they_read();
    co_return co_await handle_claude_account_routes(deps, request, (*c)[0], (*c)[1], (*c)[2]);
  }
  if (auto c = match_route_pattern(kSpaceAccountPattern, p)) {
    keep_what_they_read();
    // This handler may decline a method and action it does not know, and control then goes on to
    // the end; the accounts handler above answers whatever it is given.
    if (auto a = co_await handle_space_account_routes(deps, request, (*c)[0], (*c)[1])) co_return std::move(*a);
  }
  if ((m == "GET" || m == "POST") && p == "/api/doctor") {
    keep_what_they_read();
    co_return co_await doctor_answer(deps, request);
  }
  co_return std::nullopt;
}

void install_model_routes(HostView& view, std::shared_ptr<const ModelRoutesDeps> deps) {
  view.api_handlers().install(ApiFamily::models_and_accounts,
                              [deps](ApiRequest& request, const std::vector<std::string>&) {
                                // The lambda is not a coroutine itself: it copies `deps` into the
                                // task's own parameter, so a running task does not lean on the
                                // lambda's capture. The request is passed by reference and must
                                // outlive the task.
                                return route_models_and_accounts_api(deps, request);
                              });
}

}  // namespace ax
