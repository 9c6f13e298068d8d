// The entry of every `/api/connections...` and `/api/agent/connections...`
// request: the vault not opened yet answers 503 "starting"; the signed-in
// person's ownerless connections become theirs; then the routes in their
// fixed order:
//  - GET /api/connections (a space's list, with the space, this computer's
//    name and whether the request came from a window on this computer),
//    GET /api/agent/connections/flow;
//  - the team family (`team_conns/team_routes`);
//  - the personal family /api/connections/<space>/(connect|finish|cancel|
//    add|cn_<16 hex>[/disconnect]) and the AWS family
//    /api/connections/<space>/aws/(start|accounts|roles|finish|
//    flow/<16 hex>[/cancel]): a team the person has left answers 403
//    "not_in_team", a method the route does not serve 405 {"error":
//    "method"}, a connect from another screen without `redirectUri` 409
//    "use_screen"; the AWS routes answer 409 "aws" with the sign-in's or
//    the portal's sentence, 404 "no_flow" for a sign-in that is not the
//    person's, and the finish 400 "bad_connection".
// Every other path answers 404 {"error":"no_route"}, and so do the
// personal routes whose work is not built yet.
//
// Thread safety: any number of requests at once; the vault's own locks
// guard what they share.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/answer.hpp"
#include "common/blocking.hpp"
#include "common/json.hpp"
#include "common/json_budget.hpp"
#include "common/query_string.hpp"

namespace ax {

class ConnectionVault;

class TeamConnections;

struct ConnectionsRequest {
  std::string method;
  std::string path;
  std::optional<std::string> space;       // the query's "space"
  std::optional<std::string> space_name;  // the query's "spaceName"
  bool from_other_screen = false;         // carries x-pelorcast-device
  Json body = Json::object();
  std::optional<std::string> conn, before, all;  // the calls query
  QueryMap query;                                // every query value
  // The room the body's tree holds in the host's budget: a route lets the
  // two go (let_body_go) once it has taken what it needs of the body,
  // before it waits on another party; else they go with the request.
  TreeBudget::Lease body_room = {};
  void let_body_go() { let_tree_go(body, body_room); }
};

struct ConnectionsPerson {
  std::string uid;  // empty: nobody is signed in
  // False for a team the person is known to have left.
  std::function<bool(std::string_view space)> is_space_mine;
};

// `vault` null: the vault is not open yet; `teams` null: the
// team-connection state is not there yet.
Task<Answer> handle_team_connection_routes(std::shared_ptr<ConnectionVault> vault,
                                           std::shared_ptr<TeamConnections> teams, ConnectionsPerson person,
                                           ConnectionsRequest request);

}  // namespace ax
