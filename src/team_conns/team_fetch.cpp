/*
 * Carries requests to the team service and keeps its lists of connections cached per team. A fetch
 * tries the cache, then the service, then an older cached answer, and a fresh 200 also starts the
 * removal of leftover credentials. That removal only selects rows while the caller waits; the
 * deletions are posted to the blocking pool.
 */
#include "team_conns/team_fetch.hpp"

#include <set>

#include "common/json_fields.hpp"
#include "team_conns/team_record.hpp"

namespace ax {

// Arguments are taken by value so that the coroutine's frame owns them while the request is under
// way.
Task<std::expected<TeamReply, std::string>> call_team_service(std::shared_ptr<TeamConnections> teams,
                                                              std::string method, std::string path,
                                                              std::optional<Json> body, std::chrono::seconds limit,
                                                              TreeBudget::Lease body_room) {
  TeamServiceBody payload;
  if (body) payload = std::move(*body);
  HttpHeaders headers;
  auto answer = co_await team_service_request(teams->deps().access, std::move(method), std::move(path),
                                              std::move(headers), std::move(payload), limit, std::move(body_room));
  if (!answer) {
    // Passed on as the bare code, since callers compare the error with "signed_out"; other
    // failures become their message.
    if (answer.error().code == "signed_out") co_return std::unexpected(std::string("signed_out"));
    co_return std::unexpected(answer.error().message);
  }
  co_return TeamReply{answer->status, json_from_body(answer->body)};
}

Task<std::optional<Json>> fetch_team_connections(std::shared_ptr<TeamConnections> teams, std::string team,
                                                 std::int64_t freshness_ms) {
  if (team.empty() || team == "personal") co_return std::nullopt;
  // Freshness 0 always asks, even within the millisecond of the last fetch.
  if (auto cached = teams->cached(team); cached && freshness_ms > 0 && teams->now() - cached->at <= freshness_ms)
    co_return std::move(cached->answer);
  auto reply = co_await call_team_service(teams, "GET", team_conns_path(team), std::nullopt, teams->deps().fetch_limit);
  if (reply && reply->status == 200) {
    teams->store_cached(team, teams->now(), reply->json);
    // Gets a copy of the answer, as the original is moved out on the next line.
    co_await forget_stale_connection_credentials(teams, team, reply->json);
    co_return std::move(reply->json);
  }
  // A refusal drops the cached list as well, so that the stale fallback below can't bring it back
  // on a later failure.
  if (reply && (reply->status == 403 || reply->status == 404)) {
    teams->forget_cached(team);
    co_return std::nullopt;
  }
  // Looked up again, as time has passed during the request. An answer 9 minutes old (540000 ms) is
  // still served, one 11 minutes old isn't.
  if (auto cached = teams->cached(team); cached && teams->now() - cached->at <= kTeamStaleFallbackMs)
    co_return std::move(cached->answer);
  co_return std::nullopt;
}

void forget_cached_team_connections(TeamConnections& teams, const std::string& team) { teams.forget_cached(team); }

Task<void> forget_stale_connection_credentials(std::shared_ptr<TeamConnections> teams, std::string team,
                                               Json answer) {
  if (!lists_connections(answer) || !teams->deps().delete_secret) co_return;
  std::set<std::string> names;
  // Names are derived from the ids by the function that names these secrets elsewhere, so they
  // compare directly with `row.name`.
  for (const Json& c : connections_of(answer)) names.insert(team_connection_secret_name(json_string_field(c, "id")));
  const AccountSnapshot person = co_await team_person(*teams);
  const std::vector<SecretRow> rows = co_await team_secret_rows(*teams);
  const std::int64_t before = teams->now() - kCredentialCleanUpGraceMs;
  for (const SecretRow& row : rows) {
    if (row.deleted || !row.mine || row.kind != "connection" || row.owner != person.user_id) continue;
    // The grace period protects a secret saved before the list mentions its connection: one
    // created 60 s ago is later than `before` and stays, one created 3 minutes ago and not named
    // goes.
    if (!row.team || row.team->id != team || names.contains(row.name) || row.createdAt >= before) continue;
    // The task may run after this coroutine has ended, so it holds its own share of `teams` and
    // its own copy of the id.
    BlockingPool::shared().post([teams, id = row.id] { teams->deps().delete_secret(id); });
  }
}

// Gives a copy of the record, or none when nobody is signed in, the account has no team array or
// no id matches.
Task<std::optional<Json>> find_my_team(std::shared_ptr<TeamConnections> teams, std::string team) {
  const AccountSnapshot person = co_await team_person(*teams);
  if (!person.signed_in() || !person.teams || !person.teams->is_array()) co_return std::nullopt;
  for (const Json& t : *person.teams) {
    if (t.is_object() && json_string_field(t, "id") == team) co_return t;
  }
  co_return std::nullopt;
}

}  // namespace ax
