/*
 * Matches share and verified-key requests by method and path, awaits the operation behind them and
 * turns its value or ShareError into an answer. An empty optional means that no route matched. The
 * route tasks borrow both the dependencies and the request by reference, so the installed
 * handlers, which own the shared pointer, and the request must outlive them.
 */
#include "share/share_routes.hpp"

#include <re2/re2.h>

#include "common/json_fields.hpp"
#include "common/regex.hpp"

namespace ax {

Task<std::optional<ApiAnswer>> route_share_api(const ShareDeps& deps, ApiRequest& request) {
  request.let_body_go();
  // The patterns are compiled once, at the first call, and anchored at both ends. A team is 1 to
  // 64 characters without a slash, so "/api/teams/a/b/members" does not match.
  static const RE2 members(R"(^/api/teams/([A-Za-z0-9_-]{1,64})/members$)");
  // Checks only for 36 characters of lowercase hex digits and hyphens, not where the hyphens
  // stand.
  static const RE2 session_share(R"(^/api/sessions/([0-9a-f-]{36})/share$)");
  const std::string& m = request.method;
  if (m == "GET" && request.path == "/api/share/teams") {
    auto teams = co_await list_account_teams(deps);
    if (!teams) co_return share_error_answer(teams.error());
    co_return json_answer(200, Json{{"teams", std::move(*teams)}});
  }
  if (auto g = regex_find(members, request.path); g && m == "GET") {
    auto list = co_await list_team_members(deps, std::string((*g)[1]));
    if (!list) co_return share_error_answer(list.error());
    co_return json_answer(200, Json{{"members", std::move(*list)}});
  }
  if (regex_find(session_share, request.path)) {
    if (m == "GET" || m == "DELETE") co_return json_answer(200, Json{{"share", nullptr}});
    if (m == "PUT")
      co_return share_error_answer(
          ShareError{410, "sharing_off", "Sharing sessions with teammates is off; use Hand over.", std::nullopt});
  }
  // Also reached by a known path with another method, such as POST on a team's members.
  co_return std::nullopt;
}

Task<std::optional<ApiAnswer>> route_verified_api(const ShareDeps& deps, ApiRequest& request) {
  const bool mark = request.method == "POST";
  // Leaves before the body is touched, so a request that is not for this route keeps it.
  if ((!mark && request.method != "DELETE") || request.path != "/api/vq/verified") co_return std::nullopt;
  std::string user = json_string_field(request.body, "user"), device = json_string_field(request.body, "device");
  std::string code = json_string_field(request.body, "code"), name = json_string_field(request.body, "name");
  request.let_body_go();
  // The person comes from the sign-in and not from the body, so a request changes only the marks
  // of whoever is signed in.
  auto person = co_await signed_in_user_id(deps);
  if (!person) co_return share_error_answer(person.error());
  if (mark) {
    // The job owns its strings by move, because the body they were read from has already been let
    // go.
    auto job = [share = deps.state, person = std::move(*person), user = std::move(user), device = std::move(device),
                code = std::move(code), name = std::move(name)] {
      return mark_verified_key(*share, person, user, device, code, name);
    };
    auto marked = co_await run_blocking(std::move(job));
    if (!marked) co_return share_error_answer(marked.error());
    co_return json_answer(200, std::move(*marked));
  }
  auto job = [share = deps.state, person = std::move(*person), user = std::move(user), device = std::move(device)] {
    return forget_verified_key(*share, person, user, device);
  };
  auto forgotten = co_await run_blocking(std::move(job));
  if (!forgotten) co_return share_error_answer(forgotten.error());
  co_return json_answer(200, Json{{"forgotten", *forgotten}});
}

void install_share_routes(HostView& view, std::shared_ptr<const ShareDeps> deps) {
  view.api_handlers().install(ApiFamily::share,
                              [deps](ApiRequest& request, const std::vector<std::string>&) {
                                return route_share_api(*deps, request);
                              });
  view.api_handlers().install(ApiFamily::verified,
                              [deps](ApiRequest& request, const std::vector<std::string>&) {
                                return route_verified_api(*deps, request);
                              });
}

}  // namespace ax
