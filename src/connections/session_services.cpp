/*
 * Turns the connections stored in the vault into JSON that a session can use. The session calls
 * first copy the connections the session sees on the blocking pool, then work on those copies. The
 * turn's entries and the answer for one server share their steps: the switches, the run address,
 * the access token and the filled headers. They differ on failure: the turn's collection writes a
 * note, while the answer goes on to the team's connections. For the person's own connections, the
 * list reads stored state without asking for a token or a secret.
 */
#include "connections/session_services.hpp"

#include <algorithm>
#include <utility>

#include "common/host_name.hpp"
#include "common/json_fields.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"
#include "connections/access_tokens.hpp"
#include "connections/aws_sso.hpp"
#include "connections/connection_catalog.hpp"
#include "connections/connection_store.hpp"
#include "secrets/secret_placeholders.hpp"
#include "team_conns/team_entries.hpp"

namespace ax {

namespace {

struct SessionSpace {
  std::string id;
  std::string name;
};

SessionSpace space_of(const Session& session) {
  auto [id, name] = team_session_space(session);
  return {std::move(id), std::move(name)};
}

// The connections the session sees, copied on the pool.
Task<std::vector<Conn>> connections_seen_by(std::shared_ptr<ConnectionVault> vault, const Session& session) {
  // The lambda gets its own copies of the space id and the owner and a share of the vault, so the
  // work on the pool doesn't read the caller's session.
  std::optional<std::string> space;
  if (session.space) space = session.space->id;
  std::optional<std::string> owner = session.owner;
  auto list = [vault, space, owner] { return session_connections(*vault, space, owner); };
  co_return co_await run_blocking(std::move(list));
}

std::string joined(const std::vector<std::string>& parts, std::string_view between) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += between;
    out += p;
  }
  return out;
}

std::string holders_text(const Conn& conn) {
  std::vector<std::string> names = holder_names(conn);
  return names.empty() ? std::string("another computer") : joined(names, ", ");
}

// This computer's sign-in for the AWS connection: none stored, or the
// stored one (its error, when it has one).
std::optional<SsoSession> aws_sign_in_of(const ConnectionVault& vault, const Conn& conn) {
  // A connection without an AWS definition has no start URL to look up. The sign-in is found by
  // owner, space and start URL, not by connection, so connections that agree on these three share
  // it.
  if (!conn.aws) return std::nullopt;
  return find_sso_session(vault, conn.owner, conn.space, conn.aws->startUrl);
}

Json oauth_entry(const Conn& conn, const CachedToken& token, const SessionSpace& space) {
  Json e = Json::object();
  e["kind"] = "connection";
  e["server"] = conn.name;
  e["connection"] = conn.id;
  e["resource"] = run_connection_address(conn);
  e["accessToken"] = token.token;
  e["expiresAt"] = token.expires_at;
  e["headers"] = toolsets_header_object(conn);
  e["space"] = space.id;
  e["spaceName"] = space.name;
  return e;
}

Json header_entry(const Conn& conn, Json headers, std::int64_t now, const SessionSpace& space) {
  Json e = Json::object();
  e["kind"] = "connection";
  e["server"] = conn.name;
  e["connection"] = conn.id;
  e["resource"] = run_connection_address(conn);
  e["headers"] = std::move(headers);
  e["expiresAt"] = now + kHeaderEntryMs;
  e["space"] = space.id;
  e["spaceName"] = space.name;
  return e;
}

Json aws_entry(const Conn& conn, const SessionSpace& space) {
  // The caller must have checked `aws`, which is dereferenced here. The entry tells whether a
  // write role exists, but not which one.
  const AwsDef& aws = *conn.aws;
  Json e = Json::object();
  e["kind"] = "aws";
  e["server"] = conn.name;
  e["connection"] = conn.id;
  e["region"] = aws.region;
  e["label"] = connection_display_label(conn);
  e["space"] = space.id;
  e["spaceName"] = space.name;
  e["team"] = false;
  e["mcp"] = aws.mcp;
  e["readOnly"] = true;
  e["write"] = aws.writeRole.has_value();
  return e;
}

std::string use_text(const Conn& conn) {
  if (conn.auth == "aws-sso") {
    AwsUseDetails details;
    if (conn.aws) {
      details.account = conn.aws->accountId;
      details.role = conn.aws->roleName;
      details.region = conn.aws->region;
      details.write_role = conn.aws->writeRole;
      details.mcp = conn.aws->mcp;
    }
    return aws_connection_use_text(conn.name, details);
  }
  if (conn.auth == "api")
    return "an API: secret_http with {{secret:" + conn.secret + "}}, only to " + joined(conn.domains, ", ");
  // Reached for an `auth` other than "aws-sso" and "api", so OAuth and header connections both
  // read as MCP servers.
  return "MCP server “" + conn.name + "” (its tools are mcp__" + conn.name + "__…)";
}

}  // namespace

bool connection_is_on(const Conn& conn, const ConnectionSwitches& switches) {
  return connection_is_on(conn.id, conn.defaultOn, switches);
}

std::string run_connection_address(const Conn& conn) {
  if (conn.readOnly) {
    if (const Json* row = find_catalog_service(conn.service)) {
      const Json* read_only = json_member(*row, "readOnlyMcp");
      if (read_only != nullptr && read_only->is_string()) return read_only->get<std::string>();
    }
  }
  return conn.url;
}

Json toolsets_header_object(const Conn& conn) {
  Json out = Json::object();
  // Trimmed before the test, so toolsets of nothing but spaces add no header.
  const std::string toolsets(trim_unicode(conn.toolsets));
  if (toolsets.empty()) return out;
  const Json* row = find_catalog_service(conn.service);
  const Json* header = row != nullptr ? json_member(*row, "toolsetsHeader") : nullptr;
  if (header != nullptr && header->is_string()) out[header->get<std::string>()] = toolsets;
  return out;
}

std::vector<std::string> holder_names(const Conn& conn) {
  std::vector<std::string> out;
  for (const auto& [device, name] : conn.holders) out.push_back(name);
  return out;
}

Task<std::expected<Json, std::string>> fill_connection_headers(SecretReleaseSlot secrets, Session session, Conn conn) {
  // Three things can be absent: the slot itself, the resolver it gives, and the callable that
  // resolver points to. Holding the shared pointer here keeps the resolver alive while its release
  // is awaited below.
  auto release = secrets ? secrets() : nullptr;
  if (!release || !*release) co_return std::unexpected(std::string("Secrets are starting: try again in a moment."));
  // The headers are all scanned before anything is released, so one malformed placeholder refuses
  // the whole set with no secret asked for. A name is asked for once: two headers that both use
  // {{secret:KEY}} give one entry in `names`.
  std::vector<std::string> names;
  for (const auto& [header, value] : conn.headers) {
    auto found = find_secret_placeholders(value);
    if (!found) co_return std::unexpected(found.error().message);
    for (std::string& n : *found)
      if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(std::move(n));
  }
  std::map<std::string, std::string> values;
  if (!names.empty()) {
    ConnectionSecretsAsk ask;
    ask.session = secret_context_of(session);
    ask.connection = conn.name;
    ask.url = conn.url;
    ask.names = std::move(names);
    ConnectionSecretValues released = co_await (*release)(std::move(ask));
    if (!released) co_return std::unexpected(std::move(released.error()));
    values = std::move(*released);
  }
  Json out = toolsets_header_object(conn);
  // The toolsets header is already in `out`, so a header of the connection spelled the same
  // replaces it.
  for (const auto& [header, value] : conn.headers) {
    auto filled = fill_secret_placeholders(value, values);
    if (!filled) co_return std::unexpected(filled.error().message);
    out[header] = std::move(*filled);
  }
  co_return out;
}

Task<RunConnections> collect_personal_run_connections(std::shared_ptr<ConnectionVault> vault,
                                                      SecretReleaseSlot secrets, Session session,
                                                      bool on_this_computer) {
  RunConnections out;
  if (!vault) co_return out;
  const SessionSpace space = space_of(session);
  const ConnectionSwitches switches = session_connection_switches(session.connections);
  std::vector<Conn> seen = co_await connections_seen_by(vault, session);
  for (Conn& conn : seen) {
    // A connection that is off is passed over without a note, before a token or secret is asked
    // for.
    if (!connection_is_on(conn, switches)) continue;
    const std::string label = connection_display_label(conn);
    // An "api" connection matches none of the branches below, so it gives neither an entry nor a
    // note.
    if (conn.auth == "oauth") {
      auto token = co_await get_connection_access_token(vault, conn.id);
      // There are three outcomes: an error, success with no token, and success with a token. The
      // order of the tests matters, since `*token` may be read only once the error is ruled out,
      // and `**token` only once the empty case is.
      if (!token) {
        out.notes.push_back(connection_note(conn.name, token.error().message));
      } else if (!*token) {
        out.notes.push_back(connection_note(
            conn.name, conn.error ? *conn.error
                                  : label + " is connected on " + holders_text(conn) +
                                        " but not on this computer: connect it here too (Settings → Connections)."));
      } else if (!on_this_computer && (*token)->expires_at - now_ms() > kTokenStaysHereMs) {
        // The test is strict: a token with exactly 86400000 ms left is still handed to another
        // machine, and one millisecond more keeps it here with this note. For a session on this
        // computer the time left isn't looked at.
        out.notes.push_back(connection_note(conn.name, label + "'s token doesn't expire, so it stays on " +
                                                           device_host_name() +
                                                           ": sessions on other machines don't get it."));
      } else {
        out.entries.push_back(oauth_entry(conn, **token, space));
      }
    } else if (conn.auth == "header") {
      auto headers = co_await fill_connection_headers(secrets, session, conn);
      // The clock is read after the secrets have been released, so waiting for them doesn't
      // shorten the 12 hours.
      if (headers) out.entries.push_back(header_entry(conn, std::move(*headers), now_ms(), space));
      else out.notes.push_back(connection_note(conn.name, headers.error()));
    } else if (conn.auth == "aws-sso" && conn.aws) {
      std::optional<SsoSession> sign_in = aws_sign_in_of(*vault, conn);
      if (!sign_in) {
        out.notes.push_back(connection_note(
            conn.name, label + " is set up on " + holders_text(conn) +
                           " but not signed in on this computer: sign in here too (Settings → Connections)."));
      } else if (sign_in->error) {
        out.notes.push_back(connection_note(conn.name, *sign_in->error));
      } else {
        out.entries.push_back(aws_entry(conn, space));
      }
    }
  }
  co_return out;
}

Task<std::optional<Json>> answer_connector_token(std::shared_ptr<ConnectionVault> vault,
                                                 std::shared_ptr<TeamConnections> teams, SecretReleaseSlot secrets,
                                                 Session session, std::string server) {
  std::optional<Conn> conn;
  if (vault) {
    std::vector<Conn> seen = co_await connections_seen_by(vault, session);
    for (Conn& c : seen) {
      if (c.name == server) {
        conn = std::move(c);
        break;
      }
    }
  }
  // An OAuth connection with no grant on this computer counts as absent, so the team's connection
  // of that name gets its chance. Past this test, a personal connection that is switched off
  // answers `ended` at once and the team isn't asked.
  if (conn && !(conn->auth == "oauth" && !conn->grant)) {
    if (!connection_is_on(*conn, session_connection_switches(session.connections))) co_return Json{{"ended", true}};
    if (conn->auth == "oauth") {
      auto token = co_await get_connection_access_token(vault, conn->id);
      // Success without a token ends the connector, whereas an error matches neither test and
      // falls through to the team's connections below.
      if (token && !*token) co_return Json{{"ended", true}};
      if (token) {
        Json out = Json::object();
        out["resource"] = run_connection_address(*conn);
        out["accessToken"] = (*token)->token;
        out["expiresAt"] = (*token)->expires_at;
        out["headers"] = toolsets_header_object(*conn);
        co_return out;
      }
    } else if (conn->auth == "header") {
      // The refusal's sentence is dropped here: when the headers can't be filled, control goes on
      // to the team's connections.
      auto headers = co_await fill_connection_headers(secrets, session, *conn);
      if (headers) {
        Json out = Json::object();
        out["resource"] = run_connection_address(*conn);
        out["headers"] = std::move(*headers);
        out["expiresAt"] = now_ms() + kHeaderEntryMs;
        co_return out;
      }
    }
  }
  // Also reached by a personal "api" or "aws-sso" connection that is on, as neither has a branch
  // above.
  if (!teams) co_return std::nullopt;
  co_return co_await team_connector_token(std::move(teams), std::move(session), std::move(server));
}

Task<Json> list_session_connections(std::shared_ptr<ConnectionVault> vault, std::shared_ptr<TeamConnections> teams,
                                    Session session) {
  const SessionSpace space = space_of(session);
  const ConnectionSwitches switches = session_connection_switches(session.connections);
  Json connections = Json::array();
  std::vector<Conn> seen;
  if (vault) seen = co_await connections_seen_by(vault, session);
  for (const Conn& conn : seen) {
    // Header and "api" connections stay available, since their secrets aren't looked up for the
    // list. OAuth needs a grant here or at least one holder, and AWS needs a stored sign-in
    // without an error.
    bool available = true;
    if (conn.auth == "oauth") {
      available = conn.grant.has_value() || !conn.holders.empty();
    } else if (conn.auth == "aws-sso") {
      std::optional<SsoSession> sign_in = aws_sign_in_of(*vault, conn);
      available = sign_in && !sign_in->error;
    }
    const Json* row = find_catalog_service(conn.service);
    Json e = Json::object();
    e["id"] = conn.id;
    e["auth"] = conn.auth;
    e["name"] = conn.name;
    e["service"] = row != nullptr ? json_get_string_or_empty(*row, "name") : std::string();
    e["label"] = conn.label;
    e["on"] = connection_is_on(conn, switches);
    e["defaultOn"] = conn.defaultOn;
    e["readOnly"] = conn.readOnly;
    e["scope"] = "your own, in " + space.name;
    e["account"] = conn.account ? Json(*conn.account) : Json();
    e["use"] = use_text(conn);
    e["available"] = available;
    connections.push_back(std::move(e));
  }
  // `session` may be moved from at this point because the space and the switches were taken out of
  // it at the start.
  if (teams && space.id != "personal") {
    Json team = co_await session_team_list_entries(std::move(teams), std::move(session));
    if (team.is_array())
      for (Json& e : team) connections.push_back(std::move(e));
  }
  Json out = Json::object();
  out["space"] = space.name;
  out["connections"] = std::move(connections);
  co_return out;
}

}  // namespace ax
