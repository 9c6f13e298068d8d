/*
 * Ties one Account to the host's API and to its team look-ups. Requests are matched by method and
 * path and passed to the sign-in functions, whose status goes back as JSON. The installed route
 * handler shares ownership of the account, while the look-ups hold it weakly and give nothing once
 * it is gone.
 */
#include "main/account_family.hpp"

#include "account/sign_in.hpp"
#include "common/env.hpp"
#include "common/numbers.hpp"
#include "connectors/connector_products.hpp"

namespace ax {

namespace {

// The locked pointer stays in the coroutine's frame, so the account outlives the wait. Any outcome
// but a Ticket gives nullopt, the same as an account that is gone.
Task<std::optional<Json>> ticket_teams(std::weak_ptr<Account> weak) {
  auto account = weak.lock();
  if (!account) co_return std::nullopt;
  auto outcome = co_await get_team_ticket(*account, false);
  if (auto* ticket = std::get_if<Ticket>(&outcome)) co_return std::move(ticket->teams);
  co_return std::nullopt;
}

std::optional<Json> cached_account(const std::weak_ptr<Account>& weak) {
  auto account = weak.lock();
  if (!account) return std::nullopt;
  std::optional<Json> teams;
  {
    // Copied under the lock, so the walk below runs without holding it.
    auto lock = account->lock_state();
    teams = account->state().known_teams;
  }
  if (!teams || !teams->is_array()) return std::nullopt;
  Json by_id = Json::object();
  for (const Json& team : *teams) {
    if (!team.is_object()) continue;
    auto id = team.find("id");
    if (id == team.end() || !id->is_string()) continue;
    Json entry = Json::object();
    for (const char* key : {"name", "slug"}) {
      if (auto v = team.find(key); v != team.end()) entry[key] = *v;
    }
    // [{"id":"t1","name":"Ops","x":1}] becomes {"t1":{"name":"Ops"}}; a later team with the same
    // id replaces the earlier one.
    by_id[id->get<std::string>()] = std::move(entry);
  }
  Json out = Json::object();
  out["teams"] = std::move(by_id);
  return out;
}

}  // namespace

AccountSettings host_account_settings() {
  AccountSettings out;
  out.base_url = [] { return maker_site_url(); };
  if (auto ms = read_env_nonempty("VQ_SIGN_IN_LIMIT_MS")) {
    // A value that does not parse leaves the limit AccountSettings starts with.
    if (auto n = parse_decimal<std::uint32_t>(*ms)) out.sign_in_limit = std::chrono::milliseconds(*n);
  }
  return out;
}

Task<std::optional<ApiAnswer>> route_account_api(Account& account, ApiRequest& request) {
  request.let_body_go();
  const std::string& m = request.method;
  const std::string& p = request.path;
  if (m == "GET" && p == "/api/account") co_return json_answer(200, co_await account_status(account));
  if (m != "POST") co_return std::nullopt;
  // Passed on as it is, since the start builds its own answer with its own status code; the others
  // are wrapped in a 200.
  if (p == "/api/account/sign-in") co_return co_await start_sign_in(account);
  if (p == "/api/account/sign-in/cancel") co_return json_answer(200, co_await cancel_sign_in_route(account));
  if (p == "/api/account/sign-out") co_return json_answer(200, co_await sign_out(account));
  if (p == "/api/account/refresh") co_return json_answer(200, co_await refresh_account_now(account));
  if (p == "/api/account/fresh") co_return json_answer(200, co_await refresh_if_stale(account));
  co_return std::nullopt;
}

void install_account_routes(HostView& view, std::shared_ptr<Account> account) {
  view.api_handlers().install(ApiFamily::account,
                              [account](ApiRequest& request, const std::vector<std::string>&) {
                                // The route works on a plain reference across its waits; the
                                // captured pointer keeps the account alive, so the handler must
                                // outlast the tasks it returns.
                                return route_account_api(*account, request);
                              });
}

TeamLookups account_team_lookups(std::weak_ptr<Account> account) {
  TeamLookups out;
  out.account_teams = [account] { return ticket_teams(account); };
  out.cached_account = [account] { return cached_account(account); };
  return out;
}

}  // namespace ax
