/*
 * Takes decided calls into the log and carries team calls on to the team service. record_call does
 * the shared work for the waiting and the quick way of logging, and starts a delivery when the
 * call belongs to a team. A delivery copies the queue under the log's lock, sends it without that
 * lock, then takes the lock again to remove what was accepted. Saving and delivering each sit
 * behind a gate: ask() decides whether a worker starts, and the worker loops until again() says
 * no. The last two functions shape logged calls and team members into JSON lists.
 */
#include "team_conns/call_log_ops.hpp"

#include <algorithm>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/json_fields.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "team_conns/team_fetch.hpp"
#include "team_conns/team_record.hpp"

namespace ax {

Call make_call(const Session& session, std::string conn, std::string conn_name, std::string_view tool,
               std::string decision, std::int64_t now) {
  Call call;
  call.at = now;
  // Has to come before conn is moved away on the next line.
  call.kind = conn.starts_with("tc_") ? "team" : "personal";
  call.conn = std::move(conn);
  call.conn_name = std::move(conn_name);
  call.tool = std::string(cut_chars(tool, 128));
  call.session = session.id;
  call.title = std::string(cut_chars(session.title, 80));
  call.decision = std::move(decision);
  call.owner = session.owner.value_or("");
  return call;
}

namespace {

void save_call_log_soon(const std::shared_ptr<TeamConnections>& teams) {
  if (!teams->calls().save_gate().ask()) return;
  // The job holds its own shared_ptr, so the log is still there when the caller has long returned.
  BlockingPool::shared().post([teams] {
    while (teams->calls().save_gate().again()) {
      // A pass that fails leaves the log in memory for the next one.
      try {
        teams->calls().save_if_changed();
      } catch (const std::exception& e) {
        // Caught inside the loop, so that again() is still asked after a failure and a save
        // requested meanwhile gets its pass.
        log_once("calls.json", std::string("connections: the call log was not saved (") + e.what() + ")");
      }
    }
  });
}

// before_return makes the caller wait until the change has gone through the log's lock and been
// saved; soon makes it wait only until the call is noted in memory.
enum class Saving { before_return, soon };

Task<void> record_call(std::shared_ptr<TeamConnections> teams, Session session, std::string conn,
                       std::string conn_name, std::string tool, std::string decision, Saving saving) {
  const std::string space = team_session_space(session).first;
  if (space != "personal") {
    // Being signed in matters for team spaces only; a personal call is logged with nobody signed
    // in.
    const AccountSnapshot person = co_await team_person(*teams);
    if (!person.signed_in()) co_return;
  }
  // Read after the await, so the call carries the time of logging; the same value is handed to the
  // log along with it.
  const std::int64_t now = teams->now();
  Call call = make_call(session, std::move(conn), std::move(conn_name), tool, std::move(decision), now);
  if (saving == Saving::soon) {
    // Noted without the log's lock, which a write of the file may hold.
    teams->calls().note(space, std::move(call), now);
    save_call_log_soon(teams);
  } else {
    // The captured locals live in this coroutine's frame, which stays suspended until run_blocking
    // is done. Taking the lock and writing the file can both block, hence the pool.
    auto add = [&teams, &space, &call, now] {
      CallLog& log = teams->calls();
      log.with([&](Local& local) { add_call_locked(log, local, space, std::move(call), now); });
    };
    co_await run_blocking(add);
  }
  // Only a team's calls wait for a delivery; a personal one stays here.
  if (space != "personal") start_team_calls_delivery(teams);
}

}  // namespace

// Must run inside log.with(), on the Local it hands out. The insert comes first, or the saved
// state would lack the new call.
void add_call_locked(const CallLog& log, Local& local, const std::string& space, Call call, std::int64_t now) {
  insert_call(local, space, std::move(call), now);
  log.save_locked(local);
}

Task<void> record_connection_call(std::shared_ptr<TeamConnections> teams, Session session, std::string conn,
                                  std::string conn_name, std::string tool, std::string decision) {
  co_await record_call(std::move(teams), std::move(session), std::move(conn), std::move(conn_name), std::move(tool),
                       std::move(decision), Saving::before_return);
}

Task<void> note_connection_call(std::shared_ptr<TeamConnections> teams, Session session, std::string conn,
                                std::string conn_name, std::string tool, std::string decision) {
  co_await record_call(std::move(teams), std::move(session), std::move(conn), std::move(conn_name), std::move(tool),
                       std::move(decision), Saving::soon);
}

// The refusal is logged before its sentence goes back, so whoever reads the error can already find
// the call in the log.
Task<Json> record_call_and_error(std::shared_ptr<TeamConnections> teams, Session session, std::string conn,
                                 std::string conn_name, std::string tool, std::string decision, std::string sentence) {
  co_await record_connection_call(teams, std::move(session), std::move(conn), std::move(conn_name), std::move(tool),
                                  std::move(decision));
  Json out = Json::object();
  out["error"] = std::move(sentence);
  co_return out;
}

Task<void> deliver_team_calls(std::shared_ptr<TeamConnections> teams) {
  // Held for the whole pass: two passes at once would copy the same entries and send them twice.
  auto guard = co_await teams->calls().delivery_lock().lock();
  using Entry = std::pair<std::string, Call>;
  const std::vector<Entry> snapshot = teams->calls().with([](Local& local) { return local.queue; });
  std::map<std::string, std::vector<std::size_t>> by_team;  // byte order
  // Keeps indices into the snapshot rather than calls, so each delivered one can be matched to its
  // queue entry afterwards.
  for (std::size_t i = 0; i < snapshot.size(); ++i) by_team[snapshot[i].first].push_back(i);
  std::vector<std::size_t> delivered;
  for (const auto& [team, positions] : by_team) {
    // With 250 queued calls of one team the batches are 0-99, 100-199 and 200-249.
    for (std::size_t start = 0; start < positions.size(); start += kCallBatch) {
      const std::size_t end = std::min(positions.size(), start + kCallBatch);
      Json calls = Json::array();
      for (std::size_t k = start; k < end; ++k) calls.push_back(call_json(snapshot[positions[k]].second));
      Json body = Json::object();
      body["calls"] = std::move(calls);
      auto reply = co_await call_team_service(teams, "POST", team_conns_path(team) + "/calls", std::move(body));
      // The break leaves only this team's loop, so the next team is still tried. If the second of
      // three batches gets a 500, the first stays delivered and the other two remain queued in
      // order.
      if (!reply || (reply->status != 200 && reply->status != 400 && reply->status != 404)) break;
      delivered.insert(delivered.end(), positions.begin() + static_cast<std::ptrdiff_t>(start),
                       positions.begin() + static_cast<std::ptrdiff_t>(end));
    }
  }
  // Nothing was accepted, so the queue and its file stay untouched.
  if (delivered.empty()) co_return;
  auto remove = [&teams, &snapshot, &delivered] {
    CallLog& log = teams->calls();
    log.with([&](Local& local) {
      // One queued entry taken out for each delivered one: a call recorded
      // meanwhile stays, even one equal to a delivered call.
      for (std::size_t i : delivered) {
        // Looked up by value, since the live queue may have changed since the snapshot and old
        // positions no longer hold; an entry already gone is skipped.
        auto it = std::find(local.queue.begin(), local.queue.end(), snapshot[i]);
        if (it != local.queue.end()) local.queue.erase(it);
      }
      // One write after all the removals, under the same hold of the lock, so no reader sees the
      // queue half cleared.
      log.save_locked(local);
    });
  };
  co_await run_blocking(remove);
}

void start_team_calls_delivery(const std::shared_ptr<TeamConnections>& teams) {
  // While one delivery runs, the calls recorded meanwhile wait in the log
  // for the one more pass it owes them: against a team service that hangs,
  // no task piles up behind another.
  if (!teams->calls().delivery_gate().ask()) return;
  auto deliver = [teams]() -> Task<void> {
    while (teams->calls().delivery_gate().again()) {
      // A failed pass must not end the loop: again() still has to be asked, or a pass promised to
      // a later call would be lost.
      try {
        co_await deliver_team_calls(teams);
      } catch (const std::exception& e) {
        log_line(std::string("Team calls: a delivery failed: ") + e.what());
      }
    }
  };
  // The lambda itself is handed over, not the task it returns, so its captured teams lives as long
  // as the coroutine runs.
  boost::asio::co_spawn(teams->executor(), std::move(deliver), boost::asio::detached);
}

Task<Json> answer_connection_log(std::shared_ptr<TeamConnections> teams, Session session, Json args) {
  const std::string decision = json_string_field(args, "decision");
  const std::string connection = json_string_field(args, "connection");
  Json out = Json::object();
  // Closes the gap that check_team_connection_call leaves for an "ask": only the person's two
  // possible answers, on a tc_ id, are taken.
  if ((decision != "asked-denied" && decision != "asked-allowed") || !connection.starts_with("tc_")) {
    out["ok"] = false;
    co_return out;
  }
  co_await record_connection_call(teams, std::move(session), connection, json_string_field(args, "server"),
                                  json_string_field(args, "tool"), decision);
  out["ok"] = true;
  co_return out;
}

// Entries keep the order in which the log holds them, and the limit counts only calls that pass
// the filters.
Json own_call_entries(const Local& local, std::size_t limit, const std::string& space,
                      const std::optional<std::string>& conn, std::int64_t now) {
  Json out = Json::array();
  auto add = [&](const Call& c) {
    if (out.size() >= limit) return;
    if (conn && c.conn != *conn) return;
    // A call exactly kPersonalCallsMs old is already left out.
    if (c.at <= now - kPersonalCallsMs) return;
    Json e = Json::object();
    e["at"] = c.at;
    e["conn"] = c.conn;
    e["connName"] = c.conn_name;
    e["tool"] = c.tool;
    e["session"] = c.session;
    e["title"] = c.title ? Json(*c.title) : Json(nullptr);
    e["decision"] = c.decision;
    // Fixed for queued team calls too, and not taken from the call's own kind.
    e["kind"] = "personal";
    e["name"] = "You";
    out.push_back(std::move(e));
  };
  if (space == "personal") {
    for (const Call& c : local.personal) add(c);
  } else {
    for (const auto& [team, c] : local.queue)
      if (team == space) add(c);
  }
  return out;
}

// A members value that isn't an array gives an empty list. The person with uid is left out, and
// ready means that the member has at least one device listed.
Json team_people_entries(const Json& members, const std::string& uid) {
  Json out = Json::array();
  if (!members.is_array()) return out;
  for (const Json& m : members) {
    const std::string user = json_string_field(m, "user");
    if (user == uid) continue;
    Json e = Json::object();
    e["user"] = user;
    e["name"] = json_member_or_null(m, "name");
    e["email"] = json_member_or_null(m, "email");
    const Json* devices = json_member(m, "devices");
    e["ready"] = devices != nullptr && devices->is_array() && !devices->empty();
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace ax
