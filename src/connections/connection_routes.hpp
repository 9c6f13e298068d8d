// The entry of every `/api/connections...` and `/api/agent/connections...`
// request: the vault not opened yet answers 503 "starting"; the signed-in
// person's ownerless connections become theirs; then the routes in their
// fixed order. Served here: GET /api/connections (a space's list, with the
// space, this computer's name and whether the request came from a window
// on this computer), GET /api/agent/connections/flow and POST
// /api/connections/<space>/add (a token or header connection; a team the
// person has left answers 403 "not_in_team"); every other path answers 404
// {"error":"no_route"} until its route is added here.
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
