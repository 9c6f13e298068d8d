/*
 * Answers the HTTP requests about connections. Each request first needs the vault and waits for
 * ownerless connections to be adopted; then exact paths are compared, and after them the team,
 * personal and AWS path patterns in turn, with 404 at the end. The pattern's groups become
 * arguments of a family coroutine, which picks a handler by word and method and turns its result
 * or error into a status and a JSON body. Handlers take the request by value and move its body
 * onward, so whatever they need from it is read out first.
 */
#include "connections/connection_routes.hpp"

#include <re2/re2.h>

#include "common/host_name.hpp"
#include "common/json_fields.hpp"
#include "common/not_saved.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"
#include "connections/agent_connect.hpp"
#include "connections/aws_connections.hpp"
#include "connections/aws_sso.hpp"
#include "connections/connection_catalog.hpp"
#include "connections/connection_changes.hpp"
#include "connections/connection_store.hpp"
#include "connections/connection_vault.hpp"
#include "connections/connection_view.hpp"
#include "connections/forget_connection.hpp"
#include "connections/oauth_connect.hpp"
#include "connections/token_connection.hpp"
#include "connections/token_requests.hpp"
#include "connectors/aws_checks.hpp"
#include "team_conns/team_routes.hpp"

namespace ax {

namespace {

constexpr std::string_view kConnectionsStarting = "Connections are starting: try again in a moment.";
constexpr std::string_view kNotInTeam = "You're no longer in that team.";
constexpr std::string_view kUseScreen =
    "Connect from the screen you're using: it opens the service's page there and hands the answer to this computer.";

// The list route's space comes as a request field and not through a path pattern, so it is held
// here to the same alphabet and length, 1 to 64 characters, that the patterns demand.
bool is_valid_space_id(std::string_view space) {
  static const RE2 kSpace("^[A-Za-z0-9_-]{1,64}$");
  return space == "personal" || RE2::FullMatch(space, kSpace);
}

// A person who is no longer in the space gets a normal answer with empty lists, the catalogue and
// `former`, where the personal and AWS routes refuse with 403. When `is_space_mine` is not set,
// every space counts as the person's. Reads the vault, so it is run on the blocking pool.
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

// The last resort when the request names no space; list_answer uses the same two wordings.
std::string default_space_name(const std::string& space) {
  return space == "personal" ? std::string("Personal") : std::string("this team");
}

// The personal family's: the body's `space` object's `name`, then its
// `spaceName`, then the query's `spaceName`.
std::string space_display_name(const std::string& space, const ConnectionsRequest& request) {
  const Json& named = json_member_or_null(request.body, "space");
  if (auto name = json_text_member(named, "name")) return *name;
  if (auto name = json_text_member(request.body, "spaceName")) return *name;
  return request.space_name.value_or(default_space_name(space));
}

// POST .../add: the stored record's view.
Task<Answer> add_route(std::shared_ptr<ConnectionVault> vault, ConnectionsPerson person, ConnectionsRequest request,
                       std::string space) {
  // Read in a statement of its own because the next call moves the body away. The order in which
  // arguments are evaluated is not fixed, so reading the name inside that call could meet an
  // emptied body.
  std::string name = space_display_name(space, request);
  Result<Conn> added = co_await add_token_connection(vault, space, std::move(name), person.uid, std::move(request.body),
                                                     std::move(request.body_room));
  if (!added) co_return json_error_message_answer(400, "bad_connection", added.error().message);
  // The closure owns the record and a share of the vault, so it depends on nothing in this frame
  // while it runs on the blocking pool.
  auto view = [vault, conn = std::move(*added)] { return connection_view(*vault, conn); };
  Json body = Json::object();
  body["connection"] = co_await run_blocking(std::move(view));
  co_return json_answer(200, std::move(body));
}

// `person` is a reference here, unlike in the other handlers: the caller must keep it alive until
// this coroutine has finished, which awaiting it directly does.
Task<Answer> team_route(std::shared_ptr<TeamConnections> teams, const ConnectionsPerson& person,
                        ConnectionsRequest request, std::string space, std::string family, std::string sub,
                        std::string tail) {
  // The team part is handed in separately from the vault and can still be null when the vault is
  // there.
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
  in.body_room = std::move(request.body_room);
  in.uid = person.uid;
  // `space` was moved into `in` above, so the test must read `in.space`. Membership is passed on
  // as a fact and not refused here, which leaves the decision to the team routes.
  in.space_mine = !person.is_space_mine || person.is_space_mine(in.space);
  in.plain = !request.from_other_screen;
  co_return co_await route_team_connection_family(std::move(teams), std::move(in));
}

// POST .../connect: {flow, url}.
Task<Answer> connect_route(std::shared_ptr<ConnectionVault> vault, ConnectionsPerson person,
                           ConnectionsRequest request, std::string space, std::string space_name,
                           std::optional<std::string> redirect) {
  auto started = co_await start_oauth_connect(std::move(vault), std::move(space), std::move(space_name), person.uid,
                                              std::move(request.body), std::move(redirect),
                                              std::move(request.body_room));
  // A read that did not finish gets its own answer, apart from the 409 for every other failure, so
  // that it isn't taken for a refusal of the connect itself.
  if (!started && started.error().code == "not_read")
    co_return not_read_answer("The connection could not be started", started.error());
  if (!started) co_return json_error_message_answer(409, "connection", started.error().message);
  co_return json_answer(200, std::move(*started));
}

// POST .../finish {"params": {...}}: {"connection": view}; the flow, not
// the path, decides the space.
Task<Answer> finish_route(std::shared_ptr<ConnectionVault> vault, ConnectionsPerson, ConnectionsRequest request,
                          std::string) {
  QueryMap params;
  // Members that are not strings are dropped without an error: {"a":"x","b":5} leaves just a=x. A
  // missing `params`, or one that is no object, leaves the map empty, and the finish call decides
  // what that means.
  if (const Json* given = json_member(request.body, "params"); given && given->is_object()) {
    for (auto it = given->begin(); it != given->end(); ++it)
      if (it.value().is_string()) params[it.key()] = it.value().get<std::string>();
  }
  // `given` points into the body, so the body may go only after the loop has copied the strings
  // out. It is released before the wait that follows.
  request.let_body_go();
  auto finished = co_await finish_connection_and_announce(std::move(vault), std::move(params));
  if (!finished) co_return json_error_message_answer(400, "not_connected", finished.error().message);
  Json body = Json::object();
  body["connection"] = std::move(*finished);
  co_return json_answer(200, std::move(body));
}

// POST .../cancel {"flow"}: the person's connect in this space stops, its
// loopback listener with it. {"ok":true} whatever the flow: one of another
// space or person goes on untouched.
Task<Answer> cancel_connect_flow(std::shared_ptr<ConnectionVault> vault, ConnectionsPerson person,
                                 ConnectionsRequest request, std::string space) {
  // A missing or non-text `flow` becomes "" and takes the same way as an unknown one. Space and
  // person go along with the id, which keeps the removal to this person's own flows.
  const std::string flow = json_text_member(request.body, "flow").value_or("");
  (void)vault->connect_flows().remove_of(flow, space, person.uid);
  co_return json_answer(200, Json{{"ok", true}});
}

// PATCH .../cn_<id>: the changed record's view.
Task<Answer> change_route(std::shared_ptr<ConnectionVault> vault, ConnectionsPerson person,
                          ConnectionsRequest request, std::string space, std::string id) {
  // The change and the view of its result are made in one blocking job, since both work on the
  // vault. The closure holds its own copies of the ids and takes over the body.
  auto change = [vault, uid = person.uid, body = std::move(request.body), space, id]() -> Result<Json> {
    auto changed = change_connection(*vault, space, uid, id, body);
    if (!changed) return std::unexpected(changed.error());
    return connection_view(*vault, *changed);
  };
  Result<Json> view = co_await run_blocking(std::move(change));
  // Every refusal of change_connection comes back as 404 "no_connection"; the message tells an
  // unknown connection from a bad region.
  if (!view) co_return json_error_message_answer(404, "no_connection", view.error().message);
  Json body = Json::object();
  body["connection"] = std::move(*view);
  co_return json_answer(200, std::move(body));
}

// POST .../cn_<id>/disconnect: the connection forgotten here (its tokens
// revoked first), then the person's other computers told.
Task<Answer> disconnect_route(std::shared_ptr<ConnectionVault> vault, ConnectionsPerson person,
                              ConnectionsRequest request, std::string space, std::string id) {
  request.let_body_go();
  auto find = [vault, uid = person.uid, space, id] { return find_space_connection(*vault, space, uid, id); };
  // The look-up is bound to this space and person, so another's id ends in 404 before anything is
  // revoked or removed.
  Result<Conn> found = co_await run_blocking(std::move(find));
  if (!found) co_return json_error_message_answer(404, "no_connection", found.error().message);
  // `found` is a copy taken before the removal; the notice is built from it once the stored record
  // is gone. Publishing comes last, so the other computers are told after the forgetting here has
  // run.
  co_await forget_connection(vault, *found);
  publish_connection_deletion(*vault, *found, now_ms());
  co_return json_answer(200, Json{{"ok", true}});
}

// `conn_id` is tested first because for such a path `word` holds the whole tail, as in
// "cn_<id>/disconnect", and equals none of the words below. A connection takes POST with
// /disconnect and PATCH without it; the plain words take POST alone. Other methods get 405.
Task<Answer> personal_family(std::shared_ptr<ConnectionVault> vault, ConnectionsPerson person,
                             ConnectionsRequest request, std::string space, std::string word, std::string conn_id,
                             bool disconnect) {
  const bool post = request.method == "POST";
  if (!conn_id.empty()) {
    if (disconnect && post)
      co_return co_await disconnect_route(std::move(vault), std::move(person), std::move(request), std::move(space),
                                          std::move(conn_id));
    if (!disconnect && request.method == "PATCH")
      co_return co_await change_route(std::move(vault), std::move(person), std::move(request), std::move(space),
                                      std::move(conn_id));
    co_return json_error_answer(405, "method");
  }
  if (!post) co_return json_error_answer(405, "method");
  if (word == "connect") {
    // Another screen must bring its own redirect address. Without one the request is refused here,
    // before a flow is started. A redirect sent from this computer's own window is passed on as
    // well.
    std::optional<std::string> redirect = json_text_member(request.body, "redirectUri");
    if (request.from_other_screen && !redirect)
      co_return json_error_message_answer(409, "use_screen", kUseScreen);
    // Taken before the call below, which moves both the request and `space` that the name is
    // worked out from.
    std::string name = space_display_name(space, request);
    co_return co_await connect_route(std::move(vault), std::move(person), std::move(request), std::move(space),
                                     std::move(name), std::move(redirect));
  }
  if (word == "finish")
    co_return co_await finish_route(std::move(vault), std::move(person), std::move(request), std::move(space));
  if (word == "cancel")
    co_return co_await cancel_connect_flow(std::move(vault), std::move(person), std::move(request), std::move(space));
  // The path pattern lets through no other word, so what is left here is "add". A word added to
  // the pattern needs its own branch above, or it would be handled as an add.
  co_return co_await add_route(std::move(vault), std::move(person), std::move(request), std::move(space));
}

// An absent key and an empty value both give "", so callers can't tell them apart.
std::string query_value(const ConnectionsRequest& request, std::string_view key) {
  auto it = request.query.find(key);
  return it == request.query.end() ? std::string() : it->second;
}

// Shared by the sign-in start and the account and role lists; a failed finish answers 400
// "bad_connection" instead.
Answer aws_refusal(const Error& error) { return json_error_message_answer(409, "aws", error.message); }

// Each branch tests word and method together, so a known word with the wrong method, such as GET
// on start or GET on a flow's /cancel, falls through to the 405 at the end. A body member that a
// branch or its callee newly reads must also be added to the list below, or it will already have
// been dropped.
Task<Answer> aws_family(std::shared_ptr<ConnectionVault> vault, ConnectionsPerson person, ConnectionsRequest request,
                        std::string space, std::string word, std::string flow_id, bool cancel) {
  // What a sign-in's start and a connection's finish read of the body; the
  // rest goes before IAM Identity Center is asked.
  keep_tree_members(request.body, request.body_room,
                    {"startUrl", "ssoRegion", "fresh", "spaceName", "accountId", "accountName", "roleName",
                     "writeRole", "region", "mcp", "name", "label", "defaultOn"});
  const bool get = request.method == "GET";
  const bool post = request.method == "POST";
  if (word == "start" && post) {
    auto answer = co_await sign_in_aws_identity_center(vault, space, person.uid, std::move(request.body));
    if (!answer) co_return aws_refusal(answer.error());
    co_return json_answer(200, std::move(*answer));
  }
  if (word == "flow" && get && !cancel) {
    // The flow is looked up with space and person as well as its id, so a flow of another space or
    // person should look the same as an unknown one: 404.
    auto view = sso_flow_status(*vault, space, person.uid, flow_id);
    if (!view) co_return json_error_message_answer(404, "no_flow", "That sign-in isn't under way (start again).");
    co_return json_answer(200, std::move(*view));
  }
  if (word == "flow" && post && cancel) {
    // Answers ok whatever the id names, so cancelling twice gives the same answer as cancelling
    // once.
    cancel_sso_flow(*vault, space, person.uid, flow_id);
    co_return json_answer(200, Json{{"ok", true}});
  }
  if (word == "accounts" && get) {
    // A missing `startUrl` reaches the normalising as "", and any refusal then comes from the
    // listing call as a 409.
    auto accounts = co_await list_aws_accounts(vault, space, person.uid,
                                               normalize_start_url(query_value(request, "startUrl")));
    if (!accounts) co_return aws_refusal(accounts.error());
    Json body = Json::object();
    body["accounts"] = std::move(*accounts);
    co_return json_answer(200, std::move(body));
  }
  if (word == "roles" && get) {
    auto roles = co_await list_aws_roles(vault, space, person.uid,
                                         normalize_start_url(query_value(request, "startUrl")),
                                         query_value(request, "account"));
    if (!roles) co_return aws_refusal(roles.error());
    Json body = Json::object();
    body["roles"] = *roles;
    co_return json_answer(200, std::move(body));
  }
  if (word == "finish" && post) {
    // Reads `spaceName` alone, not space_display_name: the body's `space` object is not among the
    // members kept above. It is read before the body is moved into the finish call.
    std::string name = json_text_member(request.body, "spaceName").value_or(default_space_name(space));
    auto conn = co_await finish_aws_connection(vault, space, std::move(name), person.uid, std::move(request.body));
    if (!conn) co_return json_error_message_answer(400, "bad_connection", conn.error().message);
    // Captures `conn` by reference, unlike add_route. This holds because `conn` lives in this
    // coroutine's frame, which stays until the awaited job has returned.
    auto view = [vault, &conn] { return connection_view(*vault, *conn); };
    Json body = Json::object();
    body["connection"] = co_await run_blocking(std::move(view));
    co_return json_answer(200, std::move(body));
  }
  co_return json_error_answer(405, "method");
}

}  // namespace

Task<Answer> handle_team_connection_routes(std::shared_ptr<ConnectionVault> vault,
                                           std::shared_ptr<TeamConnections> teams, ConnectionsPerson person,
                                           ConnectionsRequest request) {
  // Tested before anything else, as the adoption and all the personal and AWS routes use the
  // vault.
  if (!vault) co_return json_error_message_answer(503, "starting", kConnectionsStarting);
  // Adopting saves the vault: blocking work.
  auto adopt = [vault, uid = person.uid] { adopt_ownerless_connections(*vault, uid, now_ms()); };
  // Awaited before any path is compared, so the handlers below already see the adopted records
  // under this person. It runs on every request, even one that ends in 404, and so has to stay
  // cheap when there is nothing to adopt.
  co_await run_blocking(std::move(adopt));

  // The three agent paths are compared exactly and carry no space, so no membership test is made
  // here. With another method they match nothing further down and end in 404, not 405.
  if (request.method == "GET" && request.path == "/api/agent/connections/flow")
    co_return json_answer(200, agent_connection_flow_json(*vault));
  if (request.method == "POST" && request.path == "/api/agent/connections/connect")
    co_return co_await connect_for_another_computer(std::move(vault), std::move(request.body),
                                                    std::move(request.body_room));
  if (request.method == "POST" && request.path == "/api/agent/connections/cancel")
    co_return cancel_agent_connection_flow(*vault, request.body);
  if (request.method == "GET" && request.path == "/api/connections") {
    // A missing space and one of blanks alone both mean "personal"; anything else is checked after
    // trimming.
    std::string space(trim_unicode(request.space.value_or("")));
    if (space.empty()) space = "personal";
    if (!is_valid_space_id(space)) co_return json_error_answer(400, "bad_space");
    // `request` is captured by reference: it belongs to this coroutine's frame and is not moved
    // from before the awaited job is done.
    auto list = [vault, person, &request, space] { return list_answer(*vault, person, request, space); };
    Json body = co_await run_blocking(std::move(list));
    co_return json_answer(200, std::move(body));
  }
  // The groups are space, family, sub and tail; the last two are empty when absent.
  // "/api/connections/ab/calls/pause/policy" gives ab, calls, pause and policy, while
  // "/api/connections/ab/people" leaves sub and tail empty. The pattern admits any family with any
  // sub, so telling which pairs make sense is left to the team routes. Being static, it is
  // compiled once.
  static const RE2 kTeam(
      R"(^/api/connections/([A-Za-z0-9_-]{1,64})/(team|calls|people)(?:/(pause|notes/[0-9]{1,12}|tc_[0-9a-f]{16})(?:/(policy|tools))?)?$)");
  std::string team_space, family, sub, tail;
  if (RE2::FullMatch(request.path, kTeam, &team_space, &family, &sub, &tail)) {
    co_return co_await team_route(std::move(teams), person, std::move(request), std::move(team_space),
                                  std::move(family), std::move(sub), std::move(tail));
  }
  // The second group encloses the third and fourth.
  // "/api/connections/personal/cn_0123456789abcdef/disconnect" gives the word
  // "cn_0123456789abcdef/disconnect", the id "cn_0123456789abcdef" and "disconnect"; for
  // ".../personal/add" the word is "add" and the other two are empty.
  static const RE2 kPersonal(
      R"(^/api/connections/([A-Za-z0-9_-]{1,64})/(connect|finish|cancel|add|(cn_[0-9a-f]{16})(?:/(disconnect))?)$)");
  std::string space, word, conn_id, disconnect;
  if (RE2::FullMatch(request.path, kPersonal, &space, &word, &conn_id, &disconnect)) {
    // Refuses before the family sees the request, so its handlers don't test membership again. An
    // unset `is_space_mine` refuses nobody.
    if (person.is_space_mine && !person.is_space_mine(space))
      co_return json_error_message_answer(403, "not_in_team", kNotInTeam);
    co_return co_await personal_family(std::move(vault), std::move(person), std::move(request), std::move(space),
                                       std::move(word), std::move(conn_id), !disconnect.empty());
  }
  static const RE2 kAws(R"(^/api/connections/([A-Za-z0-9_-]{1,64})/aws/(start|accounts|roles|finish|flow/([0-9a-f]{16})(?:/(cancel))?)$)");
  std::string flow_id, cancel;
  if (RE2::FullMatch(request.path, kAws, &space, &word, &flow_id, &cancel)) {
    if (person.is_space_mine && !person.is_space_mine(space))
      co_return json_error_message_answer(403, "not_in_team", kNotInTeam);
    // For a flow path the word group holds the whole "flow/<id>" or "flow/<id>/cancel", so it is
    // cut down to the plain word that aws_family compares.
    if (!flow_id.empty()) word = "flow";
    co_return co_await aws_family(std::move(vault), std::move(person), std::move(request), std::move(space),
                                  std::move(word), std::move(flow_id), !cancel.empty());
  }
  // Also reached by a known prefix whose rest fails the patterns, such as a space id over 64
  // characters or a connection id without exactly 16 lower-case hex digits.
  co_return json_error_answer(404, "no_route");
}

}  // namespace ax
