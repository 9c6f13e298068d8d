/*
 * Turns one tool call of a session into a decision, with a sentence for the person when it is
 * refused. The server name is looked up among the person's own connections first, then, in a team
 * space, in the view that session_team_view gets for the session's signed-in owner. An own match
 * is answered without reading any policy; a team match passes the pauses, the read-only switch and
 * the policy's rule in turn. Allowed calls and calls on own connections are noted in the call log
 * before the answer goes out, while an "ask" is not, because its outcome is still open.
 */
#include "team_conns/call_decision.hpp"

#include <fmt/format.h>

#include "common/json_fields.hpp"
#include "team_conns/call_log_ops.hpp"
#include "team_conns/team_fetch.hpp"
#include "team_conns/team_record.hpp"

namespace ax {

namespace {

// Without the callback the person simply has no own connections. The job refers to the caller's
// teams and session, so both must outlive the await.
Task<std::vector<OwnConnection>> own_connections_of(const TeamConnections& teams, const Session& session) {
  if (!teams.deps().own_connections) co_return std::vector<OwnConnection>{};
  auto job = [&teams, &session] { return teams.deps().own_connections(session); };
  co_return co_await run_blocking(job);
}

// A missing path or a value that isn't a boolean counts as false; contains() comes first because
// at() throws on a path that isn't there.
bool is_true_at(const Json& value, const char* path) {
  const Json::json_pointer p(path);
  return value.contains(p) && value.at(p).is_boolean() && value.at(p).get<bool>();
}

}  // namespace

// The tests run from cheap to costly: space and owner come from the session, the signed-in person
// is awaited, and the team is asked last, so a session of somebody else causes no request.
Task<std::optional<TeamView>> session_team_view(std::shared_ptr<TeamConnections> teams, Session session) {
  const std::string space = team_session_space(session).first;
  if (space == "personal" || !session.owner || session.owner->empty()) co_return std::nullopt;
  const AccountSnapshot person = co_await team_person(*teams);
  if (*session.owner != person.user_id) co_return std::nullopt;
  auto answer = co_await fetch_team_connections(teams, space, 0);
  if (!answer) co_return std::nullopt;
  TeamView view;
  // Read before the next line moves the answer away.
  view.connections = connections_of(*answer);
  view.answer = std::move(*answer);
  co_return view;
}

Task<Json> check_team_connection_call(std::shared_ptr<TeamConnections> teams, Session session, Json args) {
  const std::string server = json_string_field(args, "server");
  const std::string tool = json_string_field(args, "tool");
  const std::string connection = json_string_field(args, "connection");
  const auto [space, space_name] = team_session_space(session);
  std::optional<OwnConnection> own;
  std::vector<OwnConnection> mine = co_await own_connections_of(*teams, session);
  for (OwnConnection& c : mine) {
    if (c.name == server) {
      // Moving out of the list is fine because the loop ends here; of several own connections with
      // one name, the first wins.
      own = std::move(c);
      break;
    }
  }
  std::optional<TeamView> view;
  if (space != "personal") view = co_await session_team_view(teams, session);
  // An id starting with tc_ names a team connection outright, so an own connection that shares the
  // server name is passed over below.
  const bool names_team = connection.starts_with("tc_");

  if (own && !names_team) {
    const std::string label = own->label.empty() ? own->name : own->label;
    // A pause is known only when there is a view; without one, an own connection is left to the
    // session.
    std::optional<Json> paused = view ? paused_all_of(view->answer) : std::nullopt;
    Json out = Json::object();
    if (paused) {
      out["decision"] = "deny";
      out["message"] = fmt::format(
          "Connections in {} are paused by {} (an Owner or Admin): this call to {} wasn't made.", space_name,
          paused_by_text(paused), label);
      out["label"] = label;
      out["kind"] = "personal";
      co_await note_connection_call(teams, session, own->id, own->name, tool, "paused");
      co_return out;
    }
    co_await note_connection_call(teams, session, own->id, own->name, tool, "session");
    out["decision"] = "session";
    out["label"] = label;
    out["kind"] = "personal";
    co_return out;
  }

  // What arrives here has no own match or carries a tc_ id. In the personal space view is still
  // empty, so the call is denied; in a team space a missing view denies only a call with a tc_ id,
  // and other names fall through to the last answer.
  if (space == "personal" || view || names_team) {
    Json out = Json::object();
    if (!view) {
      out["decision"] = "deny";
      out["kind"] = "team";
      out["message"] =
          space == "personal"
              ? fmt::format("{} isn't one of this session's connections any more: this call wasn't made.", server)
              : fmt::format("Pelorcast couldn't check {}'s policy for {} (the relay can't be reached, or you're "
                            "not in {} any more): this call wasn't made.",
                            space_name, server, space_name);
      co_return out;
    }
    // Points into view->connections, which stays in this coroutine's frame across the awaits
    // below.
    const Json* found = nullptr;
    for (const Json& c : view->connections) {
      if (json_string_field(c, "name") != server) continue;
      // With no id given, the first connection of that name is taken; with one, name and id must
      // both match.
      if (!connection.empty() && json_string_field(c, "id") != connection) continue;
      found = &c;
      break;
    }
    // A connection that is listed without a true mayUse is answered just like one that is gone.
    if (found == nullptr || !found->is_object() || !is_true_at(*found, "/mayUse")) {
      if (names_team) co_await note_connection_call(teams, session, connection, server, tool, "no-access");
      out["decision"] = "deny";
      out["kind"] = "team";
      out["message"] = fmt::format(
          "You no longer have access to {}'s {} connection (it was removed, or you were taken off it): this call "
          "wasn't made.",
          space_name, server);
      co_return out;
    }
    const Json& c = *found;
    const std::string label = team_connection_label(c);
    const std::string id = json_string_field(c, "id");
    // Stays false for a tool the connection doesn't list, so an unlisted tool is judged as a
    // write: refused when the policy is read-only, else put under the "writes" rule unless it has
    // a rule of its own.
    bool read = false;
    if (const Json* list = json_member(c, "tools"); list != nullptr && list->is_array()) {
      for (const Json& t : *list) {
        if (json_string_field(t, "name") != tool) continue;
        const Json* r = json_member(t, "read");
        read = r != nullptr && r->is_boolean() && r->get<bool>();
        break;
      }
    }
    const Json& policy = json_member_or_null(c, "policy");
    // word is what the call log gets; left empty, as for "ask", nothing is noted.
    std::string decision, message, word;
    if (auto paused = paused_all_of(view->answer)) {
      decision = "deny";
      message = fmt::format("Connections in {} are paused by {} (an Owner or Admin): this call wasn't made.",
                            space_name, paused_by_text(paused));
      word = "paused";
    } else if (const Json* p = json_member(c, "paused"); p != nullptr && p->is_object()) {
      const Json* by = json_member(*p, "by");
      const std::string pauser = by != nullptr && by->is_string() ? by->get<std::string>() : "an Admin";
      decision = "deny";
      message = fmt::format("{}'s {} connection is paused by {}: this call wasn't made.", space_name, label, pauser);
      word = "paused";
    } else if (policy.is_object() && is_true_at(policy, "/readOnly") && !read) {
      decision = "deny";
      message = fmt::format("{}'s {} connection is read-only: {} isn't a read, so it wasn't made.", space_name, label,
                            tool);
      word = "denied";
    } else {
      std::string rule;
      const Json* rules = json_member(policy, "tools");
      const Json* own_rule = rules != nullptr && rules->is_object() ? json_member(*rules, tool) : nullptr;
      if (own_rule != nullptr && own_rule->is_string()) {
        rule = own_rule->get<std::string>();
      } else {
        rule = json_string_field(policy, read ? "reads" : "writes");
      }
      // A missing or unknown rule falls back by kind of tool: with no "reads" in the policy, a
      // read gets "" and becomes "allow" (logged as allowed); a write in the same position becomes
      // "ask" and is not logged yet.
      if (rule != "ask" && rule != "deny" && rule != "allow") rule = read ? "allow" : "ask";
      decision = rule;
      if (rule == "allow") word = "allowed";
      if (rule == "deny") {
        message = fmt::format("{}'s policy doesn't allow {} · {}: this call wasn't made.", space_name, label, tool);
        word = "denied";
      }
    }
    if (!word.empty()) co_await note_connection_call(teams, session, id, json_string_field(c, "name"), tool, word);
    out["decision"] = decision;
    out["message"] = message;
    out["label"] = label;
    out["kind"] = "team";
    out["read"] = read;
    out["space"] = space_name;
    out["connection"] = id;
    out["policy"] = policy_line(policy);
    co_return out;
  }

  // Reached in a team space when the view could not be had, no own connection matches and no tc_
  // id was given: the session decides, and nothing is logged.
  Json out = Json::object();
  out["decision"] = "session";
  out["kind"] = "unknown";
  co_return out;
}

}  // namespace ax
