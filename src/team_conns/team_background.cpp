/*
 * Delivers queued team calls at a fixed pace and cleans up after teams the person has left. The
 * delivery loop holds the shared state only while it works, and ends by itself once that state is
 * gone or stopped. The clean-up compares two lists of team ids, the last known and the current
 * one, and acts only when both are known.
 */
#include "team_conns/team_background.hpp"

#include <algorithm>

#include "common/json_fields.hpp"
#include "team_conns/call_log_ops.hpp"
#include "team_conns/team_fetch.hpp"

namespace ax {

Task<void> team_calls_delivery_loop(std::weak_ptr<TeamConnections> weak, std::chrono::milliseconds period,
                                    std::function<bool()> stopping) {
  for (;;) {
    co_await sleep_for(period);
    // Locked only after the sleep and released at the end of each round, so the loop never keeps
    // the state alive while it waits.
    auto teams = weak.lock();
    if (!teams || teams->calls().stopped() || (stopping && stopping())) co_return;
    co_await deliver_team_calls(teams);
  }
}

Task<void> forget_left_teams(std::shared_ptr<TeamConnections> teams, std::optional<std::vector<std::string>> current) {
  std::optional<std::vector<std::string>> previous = teams->exchange_last_seen_teams(current);
  // Must be read before the save below, which overwrites the stored list with the current one.
  if (!previous) previous = teams->calls().with([](Local& local) { return local.teams; });
  if (current) {
    auto save = [&teams, &current] {
      CallLog& log = teams->calls();
      log.with([&](Local& local) {
        local.teams = current;
        log.save_locked(local);
      });
    };
    co_await run_blocking(save);
  }
  if (!previous || !current) co_return;
  std::vector<std::string> left;
  // With {a, b} before and {b, c} now, only a is left; the new c needs nothing here.
  for (const std::string& team : *previous)
    if (std::find(current->begin(), current->end(), team) == current->end()) left.push_back(team);
  if (left.empty()) co_return;
  for (const std::string& team : left) forget_cached_team_connections(*teams, team);
  Json body = Json::object();
  body["teams"] = left;
  (void)co_await call_team_service(teams, "POST", "/v1/conns/forget", std::move(body));
}

// An empty list is a known answer, not none: forget_left_teams then treats each earlier team as
// gone.
std::optional<std::vector<std::string>> team_ids_of(const Json& teams) {
  if (!teams.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const Json& t : teams)
    if (const Json* id = json_member(t, "id"); id != nullptr && id->is_string()) out.push_back(id->get<std::string>());
  return out;
}

}  // namespace ax
