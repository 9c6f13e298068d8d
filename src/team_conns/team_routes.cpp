#include "team_conns/team_routes.hpp"

#include <re2/re2.h>

#include "common/json_fields.hpp"
#include "team_conns/call_log_ops.hpp"
#include "team_conns/team_changes.hpp"
#include "team_conns/team_listing.hpp"
#include "team_conns/team_tools.hpp"
#include "team_conns/team_fetch.hpp"
#include "team_conns/team_record.hpp"

namespace ax {

namespace {

constexpr std::string_view kNotYourTeam = "That isn't one of your teams with Pelorcast.";

Answer method_answer() { return json_error_answer(405, "method"); }
Answer relay_answer(const std::string& text) { return json_error_message_answer(502, "relay", text); }

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The calls and queue shown lack what calls.json holds while it does not
// read: the answer names it among its problems.
void name_unread_call_log(const TeamConnections& teams, Json& body) {
  if (auto why = teams.calls().not_read()) body["problems"] = Json::array({*why});
}

Task<Answer> calls_route(std::shared_ptr<TeamConnections> teams, const TeamRouteRequest& request) {
  std::optional<std::string> conn;
  if (request.conn && is_connection_id(*request.conn)) conn = request.conn;
  if (request.space == "personal") {
    const std::int64_t now = teams->now();
    Json body = Json::object();
    body["calls"] = teams->calls().with([&](Local& local) { return own_call_entries(local, 500, "personal", conn, now); });
    name_unread_call_log(*teams, body);
    co_return json_answer(200, std::move(body));
  }
  if (!co_await find_my_team(teams, request.space)) co_return json_error_answer(404, "not_found");
  co_await deliver_team_calls(teams);
  std::string path = team_conns_path(request.space) + "/calls?limit=200";
  if (request.all && *request.all == "1") path += "&all=1";
  if (conn) path += "&conn=" + *conn;
  // Only a plain number goes into the query: anything else would add
  // parameters of its own.
  if (request.before && all_digits(*request.before)) path += "&before=" + *request.before;
  auto reply = co_await call_team_service(teams, "GET", std::move(path));
  if (!reply) co_return relay_answer(reply.error());
  const std::string team = request.space;
  const std::size_t queued = teams->calls().with([&](Local& local) {
    return static_cast<std::size_t>(
        std::count_if(local.queue.begin(), local.queue.end(), [&](const auto& e) { return e.first == team; }));
  });
  if (reply->json.is_object()) {
    reply->json["queued"] = queued;
    name_unread_call_log(*teams, reply->json);
  }
  co_return json_answer(reply->status, std::move(reply->json));
}

Task<Answer> people_route(std::shared_ptr<TeamConnections> teams, const TeamRouteRequest& request) {
  if (!co_await find_my_team(teams, request.space)) co_return json_error_answer(404, "not_found");
  std::optional<Json> members;
  if (teams->deps().team_members) members = co_await teams->deps().team_members(request.space);
  Json body = Json::object();
  body["people"] = members ? team_people_entries(*members, request.uid) : Json::array();
  co_return json_answer(200, std::move(body));
}

// The routes the team service answers itself.
// `body_room`: the room of the request's body when it is handed on whole.
Task<Answer> pass_through(std::shared_ptr<TeamConnections> teams, const TeamRouteRequest& request, std::string method,
                          std::string path, std::optional<Json> body, bool forgets,
                          TreeBudget::Lease body_room = {}) {
  const bool note = request.sub.starts_with("notes/");
  if (!note && !co_await find_my_team(teams, request.space)) co_return json_error_answer(404, "not_found");
  auto reply = co_await call_team_service(teams, std::move(method), std::move(path), std::move(body),
                                          kTeamServiceTimeLimit, std::move(body_room));
  if (forgets) forget_cached_team_connections(*teams, request.space);
  if (!reply) co_return relay_answer(reply.error());
  co_return json_answer(reply->status, std::move(reply->json));
}

Task<Answer> delete_connection(std::shared_ptr<TeamConnections> teams, const TeamRouteRequest& request) {
  Answer answer = co_await pass_through(teams, request, "DELETE", team_conns_path(request.space) + "/" + request.sub,
                                        std::nullopt, true);
  if (answer.status != 200 || !teams->deps().delete_secret) co_return answer;
  // The shared credential this computer kept as the person's own secret.
  const std::string name = team_connection_secret_name(request.sub);
  std::vector<SecretRow> rows = co_await team_secret_rows(*teams);
  for (const SecretRow& row : rows) {
    if (row.deleted || !row.mine || row.name != name) continue;
    auto remove = [&teams, id = row.id] { teams->deps().delete_secret(id); };
    co_await run_blocking(std::move(remove));
    break;
  }
  co_return answer;
}

}  // namespace

Task<Answer> route_team_connection_family(std::shared_ptr<TeamConnections> teams, TeamRouteRequest request) {
  const bool bare = request.sub.empty() && request.tail.empty();
  const bool policy = request.tail == "policy" && request.method == "PATCH";
  // What the other routes read of the body: a connection's fields (an MCP
  // server's or an AWS role's), who may use it, its policy, its credential
  // (as a value or sealed) and a pause. The rest goes before anything
  // waits.
  if (!policy)
    keep_tree_members(request.body, request.body_room,
                      {"service", "name", "url", "origin", "header", "format", "label", "toolsets", "region", "mcp",
                       "startUrl", "ssoRegion", "accountId", "accountName", "roleName", "writeRole", "roleArn",
                       "externalId", "writeRoleArn", "everyone", "people", "policy", "value", "sealed", "from",
                       "paused"});
  if (request.family == "calls" && bare && request.method == "GET") co_return co_await calls_route(teams, request);
  if (request.space == "personal" || !request.space_mine)
    co_return json_error_message_answer(404, "not_found", kNotYourTeam);
  if (request.family == "people") {
    if (bare && request.method == "GET") co_return co_await people_route(teams, request);
    co_return method_answer();
  }
  if (request.family != "team") co_return method_answer();
  const std::string base = team_conns_path(request.space);
  if (bare) {
    if (request.method == "GET") co_return co_await list_my_team_connections(teams, request.space);
    if (request.method == "POST")
      co_return co_await add_team_connection(teams, request.space, std::move(request.body), request.plain);
    co_return method_answer();
  }
  if (request.sub == "pause") {
    if (!request.tail.empty() || request.method != "PUT") co_return method_answer();
    const Json* paused = json_member(request.body, "paused");
    Json body = Json::object();
    body["paused"] = paused != nullptr && paused->is_boolean() && paused->get<bool>();
    co_return co_await pass_through(teams, request, "PUT", base + "/pause", std::move(body), true);
  }
  if (request.sub.starts_with("notes/")) {
    if (!request.tail.empty() || request.method != "DELETE") co_return method_answer();
    co_return co_await pass_through(teams, request, "DELETE", base + "/" + request.sub, std::nullopt, false);
  }
  // A team connection id.
  if (request.tail.empty()) {
    if (request.method == "PATCH")
      co_return co_await change_team_connection(teams, request.space, request.sub, std::move(request.body),
                                                request.plain);
    if (request.method == "DELETE") co_return co_await delete_connection(teams, request);
    co_return method_answer();
  }
  if (policy) {
    Json body = std::move(request.body);
    co_return co_await pass_through(teams, request, "PATCH", base + "/" + request.sub + "/policy", std::move(body),
                                    true, std::move(request.body_room));
  }
  if (request.tail == "tools" && request.method == "POST")
    co_return co_await refresh_team_connection_tools(teams, request.space, request.sub);
  co_return method_answer();
}

}  // namespace ax
