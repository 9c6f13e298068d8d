#include "connections/connection_routes.hpp"

#include <re2/re2.h>

#include "common/host_name.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"
#include "connections/connection_catalog.hpp"
#include "connections/connection_store.hpp"
#include "connections/connection_vault.hpp"
#include "connections/connection_view.hpp"
#include "connections/token_connection.hpp"
#include "connections/token_requests.hpp"
#include "team_conns/team_routes.hpp"

namespace ax {

namespace {

constexpr std::string_view kConnectionsStarting = "Connections are starting: try again in a moment.";

bool is_valid_space_id(std::string_view space) {
  static const RE2 kSpace("^[A-Za-z0-9_-]{1,64}$");
  return space == "personal" || RE2::FullMatch(space, kSpace);
}

Json list_answer(const ConnectionVault& vault, const ConnectionsPerson& person, const ConnectionsRequest& request,
                 const std::string& space) {
  Json body;
  if (person.is_space_mine && !person.is_space_mine(space)) {
    body = Json::object();
    body["connections"] = Json::array();
    body["flows"] = Json::array();
    body["catalog"] = catalog_answer(vault.folder());
    body["former"] = true;
  } else {
    body = connection_list_answer(vault, space, person.uid);
  }
  Json named = Json::object();
  named["id"] = space;
  named["name"] = space == "personal" ? std::string("Personal") : request.space_name.value_or("this team");
  body["space"] = std::move(named);
  body["computer"] = device_host_name();
  body["thisWindow"] = !request.from_other_screen;
  return body;
}

std::string space_display_name(const std::string& space, const ConnectionsRequest& request) {
  return space == "personal" ? std::string("Personal") : request.space_name.value_or("this team");
}

// POST .../add: the stored record's view; a replaced record's tokens are
// revoked at its service.
Task<Answer> add_route(std::shared_ptr<ConnectionVault> vault, ConnectionsPerson person, ConnectionsRequest request,
                       std::string space) {
  struct Added {
    Result<Conn> conn;
    std::optional<Conn> replaced;
  };
  auto add = [vault, person, request, space]() {
    Added out{fail("bad_connection", ""), std::nullopt};
    out.conn = add_token_connection(*vault, space, space_display_name(space, request), person.uid, request.body,
                                    &out.replaced);
    return out;
  };
  Added added = co_await run_blocking(std::move(add));
  if (!added.conn) co_return json_error_message_answer(400, "bad_connection", added.conn.error().message);
  if (added.replaced) co_await revoke_connection_tokens(*vault, std::move(*added.replaced));
  auto view = [vault, conn = *added.conn] { return connection_view(*vault, conn); };
  Json body = Json::object();
  body["connection"] = co_await run_blocking(std::move(view));
  co_return json_answer(200, std::move(body));
}

Task<Answer> team_route(std::shared_ptr<TeamConnections> teams, const ConnectionsPerson& person,
                        ConnectionsRequest request, std::string space, std::string family, std::string sub,
                        std::string tail) {
  if (!teams) co_return json_error_message_answer(503, "starting", kConnectionsStarting);
  TeamRouteRequest in;
  in.method = std::move(request.method);
  in.space = std::move(space);
  in.family = std::move(family);
  in.sub = std::move(sub);
  in.tail = std::move(tail);
  in.conn = std::move(request.conn);
  in.before = std::move(request.before);
  in.all = std::move(request.all);
  in.body = std::move(request.body);
  in.uid = person.uid;
  in.space_mine = !person.is_space_mine || person.is_space_mine(in.space);
  co_return co_await route_team_connection_family(std::move(teams), std::move(in));
}

}  // namespace

Task<Answer> handle_team_connection_routes(std::shared_ptr<ConnectionVault> vault,
                                           std::shared_ptr<TeamConnections> teams, ConnectionsPerson person,
                                           ConnectionsRequest request) {
  if (!vault) co_return json_error_message_answer(503, "starting", kConnectionsStarting);
  // Adopting saves the vault: blocking work.
  auto adopt = [vault, uid = person.uid] { adopt_ownerless_connections(*vault, uid, now_ms()); };
  co_await run_blocking(std::move(adopt));

  if (request.method == "GET" && request.path == "/api/agent/connections/flow") {
    Json body = Json::object();
    body["flow"] = vault->agent_flow().value_or(Json(nullptr));
    co_return json_answer(200, std::move(body));
  }
  if (request.method == "GET" && request.path == "/api/connections") {
    std::string space(trim_unicode(request.space.value_or("")));
    if (space.empty()) space = "personal";
    if (!is_valid_space_id(space)) co_return json_error_answer(400, "bad_space");
    auto list = [vault, person, request, space] { return list_answer(*vault, person, request, space); };
    Json body = co_await run_blocking(std::move(list));
    co_return json_answer(200, std::move(body));
  }
  static const RE2 kTeam(
      R"(^/api/connections/([A-Za-z0-9_-]{1,64})/(team|calls|people)(?:/(pause|notes/[0-9]{1,12}|tc_[0-9a-f]{16})(?:/(policy|tools))?)?$)");
  std::string team_space, family, sub, tail;
  if (RE2::FullMatch(request.path, kTeam, &team_space, &family, &sub, &tail)) {
    co_return co_await team_route(std::move(teams), person, std::move(request), std::move(team_space),
                                  std::move(family), std::move(sub), std::move(tail));
  }
  static const RE2 kPersonal(R"(^/api/connections/([A-Za-z0-9_-]{1,64})/(connect|finish|cancel|add|(cn_[0-9a-f]{16})(?:/(disconnect))?)$)");
  std::string space, word;
  if (RE2::FullMatch(request.path, kPersonal, &space, &word)) {
    if (person.is_space_mine && !person.is_space_mine(space))
      co_return json_error_message_answer(403, "not_in_team", "You're no longer in that team.");
    if (word == "add") {
      if (request.method != "POST") co_return json_error_answer(405, "method");
      co_return co_await add_route(std::move(vault), std::move(person), std::move(request), std::move(space));
    }
  }
  co_return json_error_answer(404, "no_route");
}

}  // namespace ax
