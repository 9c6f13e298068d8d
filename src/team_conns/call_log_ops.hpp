// Recording sessions' calls on connections and delivering the team calls:
// a call in the personal space stays on this computer (newest first, at
// most 5000, none older than 90 days); a call in a team space waits in the
// queue (oldest first, at most 5000) until it is delivered to the team
// service in batches of 100 per team. The file is rewritten whole after
// every change, under the log's lock, or for a noted call soon after it on
// the blocking pool (one write at a time, the newest state last).
//
// Thread safety: any number of calls at once; deliveries take the
// delivery lock one at a time; the log's lock is never held across a
// request.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/blocking.hpp"
#include "common/json.hpp"
#include "server/call_log.hpp"
#include "store/session_record.hpp"
#include "team_conns/team_state.hpp"

namespace ax {

inline constexpr std::size_t kCallBatch = 100;

// The record of one call as it is kept (the tool cut to 128 characters,
// the title to 80).
Call make_call(const Session& session, std::string conn, std::string conn_name, std::string_view tool,
               std::string decision, std::int64_t now);
// Adds `call` to the log (the personal list for "personal", else the
// queue under the team) with the caps above, and writes the file.
void add_call_locked(const CallLog& log, Local& local, const std::string& space, Call call, std::int64_t now);

// Records a decided call of the session; a call in a team space while
// nobody is signed in is not recorded. A team's call starts a delivery
// afterwards.
Task<void> record_connection_call(std::shared_ptr<TeamConnections> teams, Session session, std::string conn,
                                  std::string conn_name, std::string tool, std::string decision);
// As record_connection_call, for the decision of a call that claude waits
// on: the call is in the log for every read after this returns, without
// waiting for the log's lock, and the file is written soon after on the
// blocking pool. The host's stop writes what is still owed.
Task<void> note_connection_call(std::shared_ptr<TeamConnections> teams, Session session, std::string conn,
                                std::string conn_name, std::string tool, std::string decision);
// record_connection_call, then {"error": sentence}.
Task<Json> record_call_and_error(std::shared_ptr<TeamConnections> teams, Session session, std::string conn,
                                 std::string conn_name, std::string tool, std::string decision, std::string sentence);

// Delivers the queue: per team (byte order), its calls in queue order in
// batches; 200, 400 and 404 take a batch out, anything else stops that
// team until later. Calls recorded meanwhile stay queued.
Task<void> deliver_team_calls(std::shared_ptr<TeamConnections> teams);
// A delivery in a task of its own, unless one runs: that one then makes
// one more pass, so at most one task waits on the team service.
void start_team_calls_delivery(const std::shared_ptr<TeamConnections>& teams);

// The op "connection_log": records an asked call of a team connection
// ({"ok":true}); anything else {"ok":false}.
Task<Json> answer_connection_log(std::shared_ptr<TeamConnections> teams, Session session, Json args);

// This computer's calls of `space` ("personal": the personal list; a team:
// its queued calls) as the call list shows them, at most `limit`, none
// older than 90 days, only those of `conn` when given.
Json own_call_entries(const Local& local, std::size_t limit, const std::string& space,
                      const std::optional<std::string>& conn, std::int64_t now);

// The team's other members as the people list shows them.
Json team_people_entries(const Json& members, const std::string& uid);

}  // namespace ax
