#include "connections/aws_credentials_ask.hpp"

#include <utility>

#include "common/json_fields.hpp"
#include "common/time_text.hpp"
#include "connections/aws_sso.hpp"
#include "connections/connection_catalog.hpp"
#include "connections/connection_store.hpp"
#include "connectors/aws_endpoints.hpp"
#include "team_conns/team_aws.hpp"
#include "team_conns/team_record.hpp"

namespace ax {

namespace {

constexpr std::int64_t kFreshMarginMs = 300000;

bool is_true(const Json& args, std::string_view key) {
  const Json* v = json_member(args, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

// The label a session shows: the record's label, else the catalogue's
// name of its service, else its name.
std::string display_label(const Conn& conn) {
  if (!conn.label.empty()) return conn.label;
  if (const Json* entry = find_catalog_service(conn.service)) {
    const std::string name = json_string_field(*entry, "name");
    if (!name.empty()) return name;
  }
  return conn.name;
}

Json error_answer(std::string sentence) { return Json{{"error", std::move(sentence)}}; }

Task<std::optional<Json>> to_team(std::shared_ptr<TeamConnections> teams, Session session, Json args) {
  if (!teams) co_return std::nullopt;
  co_return co_await team_aws_credentials(std::move(teams), std::move(session), std::move(args));
}

}  // namespace

Task<std::optional<Json>> answer_aws_credentials_request(std::shared_ptr<ConnectionVault> vault,
                                                         std::shared_ptr<TeamConnections> teams, Session session,
                                                         Json args) {
  if (json_string_field(args, "connection").starts_with("tc_") || !vault)
    co_return co_await to_team(std::move(teams), std::move(session), std::move(args));
  if (is_true(args, "declined")) co_return std::nullopt;
  const std::string server = json_string_field(args, "server");
  const bool write = is_true(args, "write");

  std::optional<std::string> space;
  if (session.space) space = session.space->id;
  auto list = [&vault, &space, &session] { return session_connections(*vault, space, session.owner); };
  std::vector<Conn> mine = co_await run_blocking(list);
  std::optional<Conn> conn;
  for (Conn& c : mine) {
    if (c.name == server && c.auth == "aws-sso") {
      conn = std::move(c);
      break;
    }
  }
  std::optional<SsoSession> sign_in;
  if (conn && conn->aws) sign_in = find_sso_session(*vault, conn->owner, conn->space, conn->aws->startUrl);
  if (!sign_in) co_return co_await to_team(std::move(teams), std::move(session), std::move(args));
  if (sign_in->error) co_return error_answer(*sign_in->error);

  const std::string label = display_label(*conn);
  if (!connection_is_on(conn->id, conn->defaultOn, session_connection_switches(session.connections)))
    co_return error_answer(label + " is turned off in this session.");
  const AwsDef& aws = *conn->aws;
  if (write && !aws.writeRole) co_return error_answer(label + " has no write role.");
  const std::string role = write ? *aws.writeRole : aws.roleName;

  if (!write) {
    if (auto cached = vault->cached_role_credentials(conn->id);
        cached && (!cached->expires_at_ms || *cached->expires_at_ms - now_ms() > kFreshMarginMs))
      co_return Json{{"credentials", aws_credentials_json(*cached)}};
  }
  auto token = co_await get_sso_access_token(vault, conn->owner, conn->space, aws.startUrl);
  if (!token) co_return error_answer(std::move(token.error().message));
  AwsEndpoints endpoints = aws_endpoints(sign_in->ssoRegion);
  std::string account = aws.accountId;
  std::string role_name = role;
  auto credentials = co_await get_sso_role_credentials(std::move(endpoints), std::move(*token), std::move(account),
                                                       std::move(role_name));
  if (!credentials) co_return error_answer(std::move(credentials.error().message));
  if (!write) vault->cache_role_credentials(conn->id, *credentials);
  auto keep = [&vault, &conn, &credentials, write, &role] {
    remember_aws_issue(*vault, conn->id, credentials->expires_at_ms, write, role, now_ms());
  };
  co_await run_blocking(keep);
  co_return Json{{"credentials", aws_credentials_json(*credentials)}};
}

}  // namespace ax
