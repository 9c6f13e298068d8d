/*
 * Lists the AWS accounts and roles that a sign-in can reach and turns a choice among them into a
 * stored connection. Both listings get a token and the portal's endpoints from live_sign_in,
 * collect entries through portal_pages and drop those with a malformed id or name.
 * finish_aws_connection first checks what needs no request, then uses list_aws_roles to confirm
 * the chosen roles, and stores the record last. Owner, space and start URL together pick the
 * sign-in throughout.
 */
#include "connections/aws_connections.hpp"

#include <algorithm>
#include <utility>

#include "common/encoding.hpp"
#include "common/json_fields.hpp"
#include "common/random.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"
#include "connectors/aws_endpoints.hpp"
#include "connections/aws_sso.hpp"
#include "connections/connection_store.hpp"
#include "connectors/aws_checks.hpp"
#include "connectors/connection_names.hpp"

namespace ax {

namespace {

// Keeps a token together with the endpoints of its own sign-in's region, so that the two are not
// mixed between sign-ins.
struct LiveSignIn {
  AwsEndpoints endpoints;
  std::string access_token;
};

// The sign-in's access token and its region's portal.
Task<Result<LiveSignIn>> live_sign_in(std::shared_ptr<ConnectionVault> vault, const std::string& space,
                                      const std::string& owner, const std::string& start_url) {
  auto token = co_await get_sso_access_token(vault, owner, space, start_url);
  if (!token) co_return std::unexpected(token.error());
  // Looked up after the token, because the sign-in may have been removed while the token was
  // awaited. The session supplies the region.
  auto session = find_sso_session(*vault, owner, space, start_url);
  if (!session) co_return fail("aws", "Not signed in.");
  co_return LiveSignIn{aws_endpoints(session->ssoRegion), std::move(*token)};
}

// The items of `list_key` of every page of `path` (which already has its
// query), at most 20 pages, following "nextToken".
Task<Result<std::vector<Json>>> portal_pages(const LiveSignIn& sign_in, std::string path, const char* list_key) {
  std::vector<Json> out;
  std::string next;
  // The bound ends the loop even if the portal keeps sending a nextToken. With the callers'
  // max_result of 100 that is at most 2000 entries when the portal keeps to it; what lies beyond
  // is left out without an error.
  for (int page = 0; page < kAwsPortalPages; ++page) {
    std::string target = path;
    // Joined with "&", which is why path must already have a query. The token is opaque text and
    // may hold characters with a meaning in a URL, so it is encoded.
    if (page > 0) target += "&next_token=" + percent_encode_component(next);
    auto answer = co_await call_sso_portal(sign_in.endpoints, sign_in.access_token, std::move(target));
    // A failed page discards the pages gathered before it, so an error never comes with a partial
    // list.
    if (!answer) co_return std::unexpected(answer.error());
    if (const Json* items = answer->is_object() ? json_member(*answer, list_key) : nullptr; items && items->is_array())
      for (const Json& item : *items) out.push_back(item);
    next = json_string_field(*answer, "nextToken");
    if (next.empty()) break;
  }
  co_return out;
}

std::string trimmed_field(const Json& body, std::string_view key) {
  return std::string(trim_unicode(json_string_field(body, key)));
}

// Only a JSON boolean counts. The text "false" or the number 0 gives `otherwise`, so a defaultOn
// sent as "false" in quotes stays on.
bool body_flag(const Json& body, std::string_view key, bool otherwise) {
  const Json& value = json_member_or_null(body, key);
  return value.is_boolean() ? value.get<bool>() : otherwise;
}

std::unexpected<Error> refuse(std::string sentence) { return fail("bad_connection", std::move(sentence)); }

}  // namespace

Task<Result<Json>> list_aws_accounts(std::shared_ptr<ConnectionVault> vault, std::string space, std::string owner,
                                     std::string start_url) {
  auto sign_in = co_await live_sign_in(vault, space, owner, start_url);
  if (!sign_in) co_return std::unexpected(sign_in.error());
  auto items = co_await portal_pages(*sign_in, "/assignment/accounts?max_result=100", "accountList");
  if (!items) co_return std::unexpected(items.error());
  Json out = Json::array();
  for (const Json& item : *items) {
    const std::string id = json_string_field(item, "accountId");
    if (!is_aws_account_id(id)) continue;
    Json one = Json::object();
    one["accountId"] = id;
    one["accountName"] = std::string(cut_chars(json_string_field(item, "accountName"), 80));
    one["emailAddress"] = std::string(cut_chars(json_string_field(item, "emailAddress"), 120));
    out.push_back(std::move(one));
  }
  co_return out;
}

Task<Result<std::vector<std::string>>> list_aws_roles(std::shared_ptr<ConnectionVault> vault, std::string space,
                                                      std::string owner, std::string start_url,
                                                      std::string account_id) {
  auto sign_in = co_await live_sign_in(vault, space, owner, start_url);
  if (!sign_in) co_return std::unexpected(sign_in.error());
  // The id goes into the query below without encoding, so this check has to come before the
  // request. It comes after the sign-in, whose error is therefore reported first.
  if (!is_aws_account_id(account_id)) co_return fail("aws", "An AWS account id is 12 digits.");
  auto items =
      co_await portal_pages(*sign_in, "/assignment/roles?account_id=" + account_id + "&max_result=100", "roleList");
  if (!items) co_return std::unexpected(items.error());
  std::vector<std::string> out;
  for (const Json& item : *items) {
    std::string name = json_string_field(item, "roleName");
    // Finishing a connection searches this same list, so a role left out here can't be chosen
    // there either.
    if (is_aws_role_name(name)) out.push_back(std::move(name));
  }
  co_return out;
}

Task<Result<Conn>> finish_aws_connection(std::shared_ptr<ConnectionVault> vault, std::string space,
                                         std::string space_name, std::string owner, Json body) {
  AwsDef aws;
  aws.startUrl = normalize_start_url(json_string_field(body, "startUrl"));
  aws.ssoRegion = trimmed_field(body, "ssoRegion");
  aws.accountId = trimmed_field(body, "accountId");
  aws.accountName = trimmed_field(body, "accountName");
  aws.roleName = trimmed_field(body, "roleName");
  // Left unset, not empty, when no write role is given: the checks below ask only whether it is
  // set.
  if (std::string write = trimmed_field(body, "writeRole"); !write.empty()) aws.writeRole = std::move(write);
  aws.region = trimmed_field(body, "region");
  if (aws.region.empty()) aws.region = "us-east-1";
  aws.mcp = body_flag(body, "mcp", false);

  // These checks come before the portal is asked, so a malformed choice costs no request. An empty
  // region was given a default above; ssoRegion has none.
  if (!is_aws_region(aws.ssoRegion) || !is_aws_region(aws.region))
    co_return refuse("That isn't an AWS region (us-east-1, eu-west-1, …).");
  if (!is_aws_account_id(aws.accountId) || !is_aws_role_name(aws.roleName) ||
      (aws.writeRole && !is_aws_role_name(*aws.writeRole)))
    co_return refuse("Pick an account and a role.");
  if (aws.writeRole && *aws.writeRole == aws.roleName)
    co_return refuse(
        "The write role is another role than the default one (the default is the read-only one sessions use all "
        "the time).");
  // The body only claims these roles, so the portal is asked what the sign-in really has. A
  // failure keeps its sentence but gets the code of a refused finish.
  auto roles = co_await list_aws_roles(vault, space, owner, aws.startUrl, aws.accountId);
  if (!roles) co_return refuse(roles.error().message);
  // An unset write role is skipped. With ReadOnly and Admin listed, a choice of ReadOnly with the
  // write role PowerUser is refused, and the sentence names PowerUser.
  for (const std::optional<std::string>& role : {std::optional<std::string>(aws.roleName), aws.writeRole}) {
    if (role && std::find(roles->begin(), roles->end(), *role) == roles->end())
      co_return refuse("IAM Identity Center doesn't give you " + *role + " in account " + aws.accountId + ".");
  }
  // Lowered before the rule and the comparison below, so " Prod " becomes "prod" and collides with
  // an existing "prod".
  const std::string name = to_lower_unicode(trim_unicode(json_string_field(body, "name")));
  if (!is_valid_connection_name(name)) co_return refuse(kAwsConnectionNameRule);

  Conn conn;
  conn.id = "cn_" + random_hex(8);
  conn.space = space;
  conn.spaceName = std::string(cut_chars(trim_unicode(space_name), 80));
  conn.owner = owner;
  conn.service = "aws-sso";
  conn.name = name;
  conn.label = std::string(cut_chars(trimmed_field(body, "label"), 60));
  // Built before aws is moved into the record below. With neither a label nor an account name,
  // account 123456789012 is labelled "AWS 123456789012".
  if (conn.label.empty()) conn.label = "AWS " + (aws.accountName.empty() ? aws.accountId : aws.accountName);
  conn.auth = "aws-sso";
  conn.defaultOn = body_flag(body, "defaultOn", true);
  conn.connectedAt = now_ms();
  // Copied instead of reading the clock again, so a new record has two equal times.
  conn.updatedAt = conn.connectedAt;
  conn.aws = std::move(aws);

  // Checked and stored under one vault lock, so two finishes of one name
  // cannot both get in.
  auto store = [vault, &conn]() -> Status {
    // Starts as success and becomes the refusal inside the callback, whose own result only says
    // whether the list was changed. The closure refers to conn in this coroutine's frame, which
    // stays alive because the coroutine waits for it below.
    Status out;
    vault->change([&](Vault& v) {
      for (const Conn& c : v.connections) {
        // All three must match: another owner in the same space, or the same owner in another
        // space, may use the name.
        if (c.space == conn.space && c.owner == conn.owner && c.name == conn.name) {
          out = refuse("This space already has a connection called " + conn.name + ": choose another name.");
          return false;
        }
      }
      v.connections.push_back(conn);
      return true;
    });
    // Runs once the change has returned, and only for a stored record, so a refused connection is
    // never published.
    if (out) publish_connection(*vault, conn, now_ms());
    return out;
  };
  Status stored = co_await run_blocking(std::move(store));
  if (!stored) co_return std::unexpected(stored.error());
  co_return conn;
}

}  // namespace ax
