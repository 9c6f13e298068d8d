/*
 * Answers a session's request for AWS credentials of a team connection. team_aws_credentials finds
 * the connection in the session's team view, puts it through access, pause, session switch and
 * policy checks, and only then gets credentials: from the cache, by assuming a role with the
 * team's assumer key, or through the person's IAM Identity Center sign-in. Refusals by those
 * checks and credentials handed out are recorded in the call log before the answer. An empty
 * answer means that this computer has nothing to say about the request, which differs from an
 * answer holding an error.
 */
#include "team_conns/team_aws.hpp"

#include <utility>

#include <fmt/format.h>

#include "common/json_fields.hpp"
#include "connectors/aws_endpoints.hpp"
#include "connectors/aws_sts.hpp"
#include "team_conns/call_decision.hpp"
#include "team_conns/call_log_ops.hpp"
#include "team_conns/team_record.hpp"

namespace ax {

namespace {

// Five minutes. Cached credentials with exactly that much time left are made anew; one millisecond
// more and they are reused.
constexpr std::int64_t kFreshMarginMs = 300000;

bool is_true_at(const Json& value, const char* path) {
  const Json::json_pointer p(path);
  return value.contains(p) && value.at(p).is_boolean() && value.at(p).get<bool>();
}

// Not the opposite of is_true_at: a missing or non-boolean value gives false in both. A policy
// without defaultOn therefore doesn't count as switched off.
bool is_false_at(const Json& value, const char* path) {
  const Json::json_pointer p(path);
  return value.contains(p) && value.at(p).is_boolean() && !value.at(p).get<bool>();
}

// What making the credentials came to: the credentials, a sentence, or
// nothing this computer can say (no assumer credential here).
struct Made {
  std::optional<AwsCredentials> credentials;
  std::optional<std::string> error;
};

// Sets only the error, as made_credentials sets only the credentials; a Made with neither is the
// third outcome, which the caller turns into an empty answer.
Made made_error(std::string sentence) {
  Made out;
  out.error = std::move(sentence);
  return out;
}

Made made_credentials(AwsCredentials credentials) {
  Made out;
  out.credentials = std::move(credentials);
  return out;
}

// Gets temporary credentials by calling STS with the team's stored assumer key. The write flag
// picks which role is asked for, and a missing write role is refused before any secret is read.
Task<Made> assume_team_role(const TeamConnections& teams, const AccountSnapshot& person, const std::string& space,
                            const Json& c, const Json& a, bool write) {
  const Json* role = json_member(a, write ? "writeRoleArn" : "roleArn");
  if (write && (role == nullptr || !role->is_string())) co_return made_error("This connection has no write role.");
  std::vector<SecretRow> rows = co_await team_secret_rows(teams);
  auto credential = team_connection_credential(rows, person.user_id, space, c);
  // No stored credential for this person and connection is not an error: the empty Made passes the
  // question on.
  if (!credential) co_return Made();
  auto assumer = parse_assumer_credential(*credential);
  if (!assumer) co_return made_error("The assumer credential isn't an access key: its adder replaces it.");
  const std::string region = json_string_field(a, "region");
  AssumeRoleRequest request;
  if (const Json* ext = json_member(a, "externalId"); ext != nullptr && ext->is_string())
    request.external_id = ext->get<std::string>();
  request.region = region;
  request.role_arn = role != nullptr && role->is_string() ? role->get<std::string>() : std::string();
  request.session_name = co_await team_assumer_session_name(teams);
  request.duration_seconds = kTeamRoleSeconds;
  request.endpoints = aws_endpoints(region);
  request.assumer = std::move(*assumer);
  auto got = co_await assume_aws_role(std::move(request));
  if (!got) co_return made_error(std::move(got.error()));
  co_return made_credentials(std::move(*got));
}

// Gets the role's credentials with the person's own Identity Center token instead of a shared key,
// so what stops it most often is solved by signing in.
Task<Made> portal_team_role(const TeamConnections& teams, const AccountSnapshot& person, const std::string& space,
                            const std::string& label, const Json& a, bool write) {
  const Json* role = json_member(a, write ? "writeRole" : "roleName");
  if (write && (role == nullptr || !role->is_string())) co_return made_error("This connection has no write role.");
  const std::string not_signed_in = fmt::format(
      "Sign in to {}'s IAM Identity Center on this computer first (Settings → This team → Connections → {}).", label,
      label);
  const TeamConnsDeps& deps = teams.deps();
  // Without either callback no token could be had or used, so the person gets the same sentence as
  // with no token.
  if (!deps.sso_access_token || !deps.sso_role_credentials) co_return made_error(not_signed_in);
  std::string start_url = json_string_field(a, "startUrl");
  auto token = co_await deps.sso_access_token(person.user_id, space, std::move(start_url));
  if (!token) co_return made_error(not_signed_in);
  std::string role_name = role != nullptr && role->is_string() ? role->get<std::string>() : "";
  std::string region = json_string_field(a, "ssoRegion");
  std::string account = json_string_field(a, "accountId");
  auto got = co_await deps.sso_role_credentials(std::move(region), std::move(*token), std::move(account),
                                                std::move(role_name));
  if (!got) co_return made_error(std::move(got.error()));
  co_return made_credentials(std::move(*got));
}

}  // namespace

// Text that can't be parsed and JSON that holds no usable key both give nothing; assume_team_role
// makes one sentence of the two.
std::optional<AwsCredentials> parse_assumer_credential(std::string_view text) {
  auto parsed = parse_lenient(text);
  if (!parsed) return std::nullopt;
  return read_aws_credentials_json(*parsed);
}

std::string assumer_session_name(const std::optional<Json>& user) {
  if (user) {
    // The first field with text wins: {"email":"","id":"u7"} gives "pelorcast-u7". With no user,
    // or none of the three filled, the bare "pelorcast" is used.
    for (const char* key : {"email", "name", "id"}) {
      const std::string text = json_string_field(*user, key);
      if (!text.empty()) return "pelorcast-" + text;
    }
  }
  return "pelorcast";
}

Task<std::string> team_assumer_session_name(const TeamConnections& teams) {
  if (!teams.deps().signed_in_user) co_return assumer_session_name(std::nullopt);
  // The lookup goes through the blocking pool; teams must stay alive until it is done.
  auto job = [&teams] { return teams.deps().signed_in_user(); };
  std::optional<Json> user = co_await run_blocking(job);
  co_return assumer_session_name(user);
}

// The answer is one of four: credentials, an error sentence, {"ok":true} for a noted refusal by
// the person, or nothing.
Task<std::optional<Json>> team_aws_credentials(std::shared_ptr<TeamConnections> teams, Session session, Json args) {
  const auto [space, space_name] = team_session_space(session);
  const std::string server = json_string_field(args, "server");
  const std::string connection = json_string_field(args, "connection");
  const Json* write_value = json_member(args, "write");
  const bool write = write_value != nullptr && write_value->is_boolean() && write_value->get<bool>();
  const Json* declined_value = json_member(args, "declined");
  const bool declined = declined_value != nullptr && declined_value->is_boolean() && declined_value->get<bool>();
  const char* tool = write ? "aws_run" : "aws:credentials";
  const bool names_team = connection.starts_with("tc_");

  std::optional<TeamView> view = co_await session_team_view(teams, session);
  // A missing view is an error only when a team space and a tc_ id make plain that a team
  // connection was meant; otherwise the answer is empty.
  if (!view) {
    if (space != "personal" && names_team)
      co_return Json{{"error", fmt::format("Pelorcast couldn't check {}'s connection (the relay can't be reached, or "
                                           "you're not in {} any more): no credentials.",
                                           space_name, space_name)}};
    co_return std::nullopt;
  }
  const Json* found = nullptr;
  for (const Json& c : view->connections) {
    if (json_string_field(c, "name") == server && is_aws_team_connection(c)) {
      found = &c;
      break;
    }
  }
  const std::string no_access =
      fmt::format("You no longer have access to {}'s {} connection: no credentials.", space_name, server);
  // The same split as above: a named team connection gets a sentence, any other name an empty
  // answer.
  if (found == nullptr) {
    if (names_team) co_return Json{{"error", no_access}};
    co_return std::nullopt;
  }
  const Json c = *found;
  const std::string id = json_field_to_text(c, "id");
  const std::string label = team_connection_label(c);

  // The person said no, so this is only written down; it comes before the checks because no
  // credentials are wanted any more.
  if (declined) {
    co_await record_connection_call(teams, session, id, server, tool, "asked-denied");
    co_return Json{{"ok", true}};
  }

  // Logs the refusal under word and answers with the sentence. It captures locals by reference, so
  // each use awaits it on the spot.
  auto refuse = [&](const char* word, std::string sentence) -> Task<std::optional<Json>> {
    co_return co_await record_call_and_error(teams, session, id, server, tool, word, std::move(sentence));
  };
  // From here to the write policy, the first failing check decides the sentence and the logged
  // word, and no credentials are looked up or made before all have passed.
  if (!is_true_at(c, "/mayUse")) co_return co_await refuse("no-access", no_access);
  if (auto paused = paused_all_of(view->answer))
    co_return co_await refuse(
        "paused", fmt::format("Connections in {} are paused by {}: no AWS credentials.", space_name,
                              paused_by_text(paused)));
  if (const Json* p = json_member(c, "paused"); p != nullptr && p->is_object())
    co_return co_await refuse("paused", fmt::format("{}'s {} is paused by {}: no AWS credentials.", space_name, label,
                                                    json_string_field(*p, "by")));
  const ConnectionSwitches switches = session_connection_switches(session.connections);
  // Being switched on in the session beats everything else. With defaultOn false and the id in
  // neither set, the connection is off; with the id in both sets, it is on.
  if (!switches.on.contains(id) && (is_false_at(c, "/policy/defaultOn") || switches.off.contains(id)))
    co_return co_await refuse("no-access", fmt::format("{} is turned off in this session.", label));
  if (write && is_true_at(c, "/policy/readOnly"))
    co_return co_await refuse("denied",
                              fmt::format("{}'s {} is read-only: its write role isn't used.", space_name, label));
  if (write) {
    const Json::json_pointer writes("/policy/writes");
    // Only the exact value "deny" stops the request here.
    if (c.contains(writes) && c.at(writes) == "deny")
      co_return co_await refuse("denied", fmt::format("{}'s policy doesn't allow {}'s write role.", space_name, label));
  }

  const AccountSnapshot person = co_await team_person(*teams);
  const Json a = json_member_or_null(c, "aws");
  // Any mode other than "role" goes through the Identity Center portal.
  const bool role_mode = json_string_field(a, "mode") == "role";
  std::optional<AwsCredentials> credentials;
  // Write credentials neither come from the cache nor go into it, so each write request has them
  // made anew and a read can't be handed the write role's.
  if (!write) {
    // The cache is keyed by person and connection, so another person signing in here doesn't get
    // these. Credentials without an expiry count as fresh.
    if (auto cached = teams->cached_aws(person.user_id, id);
        cached && (!cached->expires_at_ms || *cached->expires_at_ms - teams->now() > kFreshMarginMs))
      credentials = std::move(cached);
  }
  if (!credentials) {
    Made made;
    if (role_mode) made = co_await assume_team_role(*teams, person, space, c, a, write);
    else made = co_await portal_team_role(*teams, person, space, label, a, write);
    if (!made.credentials) {
      // Neither this nor the error below adds a call to the log: no credentials were handed out,
      // and no check refused them.
      if (!made.error) co_return std::nullopt;  // the assumer credential is not on this computer
      co_return Json{{"error", std::move(*made.error)}};
    }
    credentials = std::move(made.credentials);
    if (!write) teams->store_aws(person.user_id, id, *credentials);
    // Runs only for newly made credentials; a cache hit skips it. The job's references hold
    // because the frame waits for it.
    if (const auto& remember = teams->deps().remember_aws_issue) {
      auto job = [&remember, &id, &credentials, write] {
        remember(id, credentials->expires_at_ms, write, write ? "write" : "default");
      };
      co_await run_blocking(job);
    }
  }
  const char* word = write ? "asked-allowed" : "allowed";
  // Cached and new credentials alike are recorded, and before they are returned, so the log has
  // the call by the time the session can use them.
  co_await record_connection_call(teams, session, id, server, tool, word);
  co_return Json{{"credentials", aws_credentials_json(*credentials)}};
}

}  // namespace ax
