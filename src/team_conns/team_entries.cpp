/*
 * Turns a team's connection records into what a session's run gets, what one MCP server's
 * credential request gets, and what the connection list shows. Each session-level coroutine
 * settles the space first, obtains the team's answer, then loads the person and the secret rows
 * before it looks for a credential. A record passes the same gates for a run's entry as for a
 * later token request: may be used, switched on, not paused, credential here, and credential
 * allowed to be sent. The list instead keeps unusable records and reports their state in flags,
 * through a plain function over a filled TeamListContext.
 */
#include "team_conns/team_entries.hpp"

#include <fmt/format.h>

#include "common/json_fields.hpp"
#include "connectors/connection_names.hpp"
#include "team_conns/call_decision.hpp"
#include "team_conns/team_fetch.hpp"
#include "team_conns/team_record.hpp"

namespace ax {

namespace {

// Asks contains() first because at() throws on a path that isn't there. The result points into
// `value`, so it is only good while that value lives unchanged.
const Json* at_pointer(const Json& value, const char* path) {
  const Json::json_pointer p(path);
  return value.contains(p) ? &value.at(p) : nullptr;
}

// Only a JSON boolean true counts: a missing member, null, 1 or the string "true" all read as
// false. A record without a proper `mayUse` is therefore treated as one the person may not use.
bool true_at(const Json& value, const char* path) {
  const Json* v = at_pointer(value, path);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

std::string adder_name_or(const Json& c, std::string_view fallback) {
  const Json* name = at_pointer(c, "/adder/name");
  return name != nullptr && name->is_string() ? name->get<std::string>() : std::string(fallback);
}

// Keeps "not there" apart from "there but empty": an empty string comes back as a value, and only
// a missing or non-string member gives none.
std::optional<std::string> text_member(const Json& object, std::string_view key) {
  const Json* v = json_member(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Calling an empty std::function throws, so an unset callback reads as "none", which the callers
// treat as not signed in.
std::string sign_in_state(const std::function<std::string(const std::string&, const std::string&, const std::string&)>& f,
                          const std::string& uid, const std::string& team, const std::string& start_url) {
  return f ? f(uid, team, start_url) : std::string("none");
}

}  // namespace

Json connection_note(const std::string& name, const std::string& sentence) {
  Json note = Json::object();
  note["name"] = name;
  note["kind"] = "connection";
  note["note"] = sentence;
  return note;
}

Task<TeamRunConnections> session_team_connection_entries(std::shared_ptr<TeamConnections> teams, Session session,
                                                         std::set<std::string> own_names) {
  TeamRunConnections out;
  const auto [space, space_name] = team_session_space(session);
  auto view = co_await session_team_view(teams, session);
  if (!view) co_return out;
  const ConnectionSwitches switches = session_connection_switches(session.connections);
  const std::optional<Json> paused_all = paused_all_of(view->answer);
  const AccountSnapshot person = co_await team_person(*teams);
  const std::vector<SecretRow> rows = co_await team_secret_rows(*teams);
  // Read once, after the waits, so that every MCP entry of this run expires at the same moment.
  const std::int64_t now = teams->now();
  const CatalogLookup& catalog = teams->deps().catalog;

  // The checks run in a fixed order and the first that fails ends the record, so a connection
  // yields one entry, one note or nothing. A connection paused both by itself and by the team-wide
  // pause, for example, gets only the team-wide note.
  for (const Json& c : view->connections) {
    if (!c.is_object() || !true_at(c, "/mayUse")) continue;
    const std::string id = json_string_field(c, "id");
    const std::string name = json_string_field(c, "name");
    const std::string label = team_connection_label(c);
    // A connection that is off is dropped without a note, and before the name and pause checks, so
    // the person isn't told about trouble with something they switched off.
    if (!connection_is_on(id, connection_default_on(c), switches)) continue;
    if (!is_valid_connection_name(name)) continue;
    // The name becomes the entry's `server`, so a team connection sharing it would be ambiguous
    // beside the person's own. The person's own one wins and the note says how to get both.
    if (own_names.contains(name)) {
      out.notes.push_back(connection_note(
          name, fmt::format("{}'s team connection {} is left out: you have a connection of your own called {} in {} "
                            "(rename one of them).",
                            space_name, label, name, space_name)));
      continue;
    }
    if (paused_all) {
      out.notes.push_back(
          connection_note(name, fmt::format("Connections in {} are paused by {}.", space_name, paused_by_text(paused_all))));
      continue;
    }
    if (const Json* p = json_member(c, "paused"); p != nullptr && p->is_object()) {
      out.notes.push_back(connection_note(
          name, fmt::format("{}'s {} is paused by {}.", space_name, label, json_string_field(*p, "by"))));
      continue;
    }
    // May be null, when there is no catalogue or no row for the service; the address and header
    // helpers below are handed it as it is.
    const Json* row = catalog ? catalog(json_string_field(c, "service")) : nullptr;
    if (is_aws_team_connection(c)) {
      const Json& a = json_member_or_null(c, "aws");
      const std::string mode = json_string_field(a, "mode");
      if (mode == "role") {
        // Only the presence of the assumer credential is tested here. The AWS entry built below
        // carries no credential, unlike an MCP entry with its headers.
        if (!team_connection_credential(rows, person.user_id, space, c)) {
          out.notes.push_back(connection_note(
              name, fmt::format("{}'s {} isn't on this computer yet: {}'s computer seals its assumer credential to "
                                "yours the next time it is online.",
                                space_name, label, adder_name_or(c, "its adder"))));
          continue;
        }
      } else if (sign_in_state(teams->deps().aws_sign_in_state, person.user_id, space,
                               json_string_field(a, "startUrl")) != "signed-in") {
        out.notes.push_back(connection_note(
            name, fmt::format("{}'s {} uses IAM Identity Center: sign in on this computer first (Settings → This "
                              "team · {} → Connections).",
                              space_name, label, space_name)));
        continue;
      }
      // The two modes store the write role under different keys, so the mode picks which one is
      // read.
      const Json* write_role = json_member(a, mode == "role" ? "writeRoleArn" : "writeRole");
      Json entry = Json::object();
      entry["kind"] = "aws";
      entry["team"] = true;
      entry["server"] = name;
      entry["connection"] = id;
      entry["region"] = json_string_field(a, "region");
      entry["label"] = label;
      entry["space"] = space;
      entry["spaceName"] = space_name;
      entry["mcp"] = true_at(a, "/mcp");
      entry["readOnly"] = true;
      // Needs both a write role in the record and a policy that isn't read-only. A record with a
      // `writeRoleArn` and `/policy/readOnly` true gives false; the same record without that
      // policy flag gives true.
      entry["write"] = write_role != nullptr && write_role->is_string() && !true_at(c, "/policy/readOnly");
      out.entries.push_back(std::move(entry));
      continue;
    }
    auto credential = team_connection_credential(rows, person.user_id, space, c);
    if (!credential) {
      out.notes.push_back(connection_note(
          name, fmt::format("{}'s {} isn't on this computer yet: {}'s computer seals it to yours the next time it is "
                            "online.",
                            space_name, label, adder_name_or(c, "its adder"))));
      continue;
    }
    // The last gate before the credential is put into headers. A record refused here gets neither
    // an entry nor a note.
    if (!team_credential_may_be_sent(c)) continue;
    Json entry = Json::object();
    entry["kind"] = "connection";
    entry["team"] = true;
    entry["server"] = name;
    entry["connection"] = id;
    entry["resource"] = team_connection_mcp_url(c, row);
    entry["headers"] = team_connection_headers(c, *credential, row);
    // Milliseconds: with `now` at 1000000 the entry expires at 44200000, which is 12 hours later.
    entry["expiresAt"] = now + kTeamMcpEntryMs;
    entry["space"] = space;
    entry["spaceName"] = space_name;
    out.entries.push_back(std::move(entry));
  }
  co_return out;
}

// Everything is judged again on each call, so a connection that was switched off or paused after
// the run's entries were built gets `ended` here. The two negative answers differ: `ended` says
// the session has no such connection to use, while none says only that no token can be given.
Task<std::optional<Json>> team_connector_token(std::shared_ptr<TeamConnections> teams, Session session,
                                               std::string server) {
  const Json ended{{"ended", true}};
  const std::string space = team_session_space(session).first;
  if (space == "personal") co_return ended;
  auto view = co_await session_team_view(teams, session);
  if (!view) co_return std::nullopt;
  const Json* found = nullptr;
  // The first record with the name decides, even if it turns out to be off and a later one has the
  // same name. `found` points into `view`, which stays in the coroutine's frame and so outlives
  // the waits below.
  for (const Json& c : view->connections) {
    if (c.is_object() && json_string_field(c, "name") == server) {
      found = &c;
      break;
    }
  }
  if (found == nullptr) co_return ended;
  const Json& c = *found;
  // Comes before the switch and pause checks, so an AWS connection gives none even when it is off
  // or paused.
  if (is_aws_team_connection(c)) co_return std::nullopt;
  const ConnectionSwitches switches = session_connection_switches(session.connections);
  if (!true_at(c, "/mayUse") || !connection_is_on(json_string_field(c, "id"), connection_default_on(c), switches))
    co_return ended;
  const Json* paused = json_member(c, "paused");
  if (paused_all_of(view->answer) || (paused != nullptr && paused->is_object())) co_return ended;
  const AccountSnapshot person = co_await team_person(*teams);
  const std::vector<SecretRow> rows = co_await team_secret_rows(*teams);
  auto credential = team_connection_credential(rows, person.user_id, space, c);
  // A missing credential gives none and not `ended`, because the connection itself is still on for
  // the session.
  if (!credential || !team_credential_may_be_sent(c)) co_return std::nullopt;
  const CatalogLookup& catalog = teams->deps().catalog;
  const Json* row = catalog ? catalog(json_string_field(c, "service")) : nullptr;
  Json out = Json::object();
  out["resource"] = team_connection_mcp_url(c, row);
  out["headers"] = team_connection_headers(c, *credential, row);
  out["expiresAt"] = teams->now() + kTeamMcpEntryMs;
  co_return out;
}

// Joins up to three parts: the profile sentence, the MCP server's name if there is one, and what
// is possible for changes. For name "prod" with `mcp` set and no write role, the text names
// “prod-mcp” and ends by saying that changes aren't possible.
std::string aws_connection_use_text(const std::string& name, const AwsUseDetails& aws) {
  std::string text = fmt::format(
      "AWS CLI / SDKs: profile “{}” (the run's AWS_PROFILE when it is the first AWS connection) — account {}, role "
      "{}, region {}; short-lived credentials come by themselves. The role's own permissions are the limit (meant to "
      "be read-only).",
      name, aws.account, aws.role, aws.region);
  if (aws.mcp) text += fmt::format(" AWS's MCP server is “{}-mcp”.", name);
  if (!aws.write_role) {
    text += " No write role: changes aren't possible through it.";
  } else {
    text += fmt::format(" To change something, aws_run with connection “{}” uses the write role {} — the person "
                        "approves each command.",
                        name, *aws.write_role);
  }
  return text;
}

// Rows keep the order of the records, and anything but an array gives an empty list. Records that
// are off, paused or without a credential here still get a row; only those the person may not use
// are left out.
Json team_connection_list_entries(const Json& records, const TeamListContext& context) {
  Json out = Json::array();
  if (!records.is_array()) return out;
  for (const Json& c : records) {
    if (!c.is_object() || !true_at(c, "/mayUse")) continue;
    const std::string id = json_string_field(c, "id");
    const std::string name = json_string_field(c, "name");
    const Json* row = context.catalog ? context.catalog(json_string_field(c, "service")) : nullptr;
    const bool aws = is_aws_team_connection(c);
    const bool read_only = true_at(c, "/policy/readOnly");
    const std::string by = adder_name_or(c, "an Admin");
    const Json* own_pause = json_member(c, "paused");
    // Either pause is enough: the team-wide one, or a `paused` object on the record itself. A
    // `paused` member that is null doesn't count.
    const bool paused = context.paused_all || (own_pause != nullptr && own_pause->is_object());
    const std::string line = policy_line(json_member_or_null(c, "policy"));
    std::string use;
    bool here = false;
    if (aws) {
      const Json& a = json_member_or_null(c, "aws");
      const std::string mode = json_string_field(a, "mode");
      AwsUseDetails details;
      details.role = text_member(a, mode == "role" ? "roleArn" : "roleName").value_or("");
      details.write_role = text_member(a, mode == "role" ? "writeRoleArn" : "writeRole");
      // Under a read-only policy the write role is dropped before the text is made, so the
      // sentence says changes aren't possible instead of naming a role.
      if (read_only) details.write_role.reset();
      details.account = json_string_field(a, "accountId");
      details.region = json_string_field(a, "region");
      details.mcp = true_at(a, "/mcp");
      use = aws_connection_use_text(name, details);
      // In this mode the sign-in state decides whether it works here; otherwise a credential among
      // the secret rows does.
      if (mode == "sso") {
        here = sign_in_state(context.aws_sign_in_state, context.uid, context.team,
                             json_string_field(a, "startUrl")) == "signed-in";
      } else {
        here = team_connection_credential(context.rows, context.uid, context.team, c).has_value();
      }
    } else {
      use = fmt::format("MCP server “{}” (its tools are mcp__{}__…) — {}'s policy: {}", name, name, context.team_name,
                        line);
      here = team_connection_credential(context.rows, context.uid, context.team, c).has_value();
    }
    Json e = Json::object();
    e["id"] = id;
    e["auth"] = "team";
    e["team"] = true;
    e["name"] = name;
    e["service"] = row != nullptr ? json_string_field(*row, "name") : std::string();
    e["label"] = team_connection_label(c);
    e["on"] = connection_is_on(id, connection_default_on(c), context.switches);
    e["defaultOn"] = connection_default_on(c);
    e["aws"] = aws;
    e["readOnly"] = read_only;
    e["scope"] = fmt::format("{}'s, added by {}", context.team_name, by);
    e["by"] = by;
    e["paused"] = paused;
    e["policy"] = line;
    e["use"] = std::move(use);
    // The switch isn't part of this: a connection that is off for the session but has its
    // credential here and isn't paused shows `on` false and `available` true.
    e["available"] = here && !paused;
    e["account"] = nullptr;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace ax

namespace ax {

Task<Json> session_team_list_entries(std::shared_ptr<TeamConnections> teams, Session session) {
  const auto space = team_session_space(session);
  if (space.first == "personal") co_return Json::array();
  auto answer = co_await fetch_team_connections(teams, space.first, 5000);
  if (!answer) co_return Json::array();
  TeamListContext context;
  context.team = space.first;
  context.team_name = space.second;
  context.switches = session_connection_switches(session.connections);
  // Only whether a team-wide pause exists is kept; the rows don't say who set it.
  context.paused_all = paused_all_of(*answer).has_value();
  context.uid = (co_await team_person(*teams)).user_id;
  context.rows = co_await team_secret_rows(*teams);
  context.catalog = teams->deps().catalog;
  context.aws_sign_in_state = teams->deps().aws_sign_in_state;
  co_return team_connection_list_entries(connections_of(*answer), context);
}

}  // namespace ax
