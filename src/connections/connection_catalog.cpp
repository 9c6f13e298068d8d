/*
 * Holds the services a person can connect as JSON text inside the program and answers questions
 * about them. The text is parsed once, on first use, and the lookups hand out references into that
 * one parsed copy. `catalog_answer` builds the trimmed view of each entry and joins it with a fact
 * about this computer: whether an app that has to be registered beforehand is set up here. That
 * fact comes from `find_preregistered_app`, which asks the environment first and then apps.json,
 * afresh at each call. Neither a client id nor a secret enters the answer.
 */
#include "connections/connection_catalog.hpp"

#include <cctype>

#include "common/env.hpp"
#include "common/files.hpp"
#include "common/state_file.hpp"

namespace ax {

namespace {

// The catalogue. Each vendor's MCP facts were checked on 2026-11-19
// against its documentation and live endpoints; check an entry again
// before changing it.
constexpr std::string_view kCatalogText = R"json({
"about": "The services a person connects in a space, as data. Each vendor's MCP facts were checked on 2026-11-19 against the vendor's documentation and live endpoints (an unauthenticated POST to the MCP address, the 401 answer's WWW-Authenticate header, then the RFC 9728 and RFC 8414 metadata); sources say where. Check an entry again before changing it. The AWS entries were checked against AWS's documentation on the same date.",
"verified": "2026-11-19",
"services": [
{"id": "github", "name": "GitHub", "server": "github", "kind": "mcp",
 "what": "Repositories, issues, pull requests, Actions",
 "mcp": "https://api.githubcopilot.com/mcp/",
 "readOnlyMcp": "https://api.githubcopilot.com/mcp/readonly",
 "toolsetsHeader": "X-MCP-Toolsets",
 "auth": {"type": "oauth", "registration": "preregistered", "scope": "repo read:org read:user user:email"},
 "token": {"header": "Authorization", "format": "Bearer {{secret:NAME}}", "hint": "A fine-grained personal access token (github.com → Settings → Developer settings), allowed domain api.githubcopilot.com"},
 "whoami": {"url": "https://api.github.com/user", "field": "login"},
 "docs": "https://github.com/github/github-mcp-server",
 "sources": ["https://api.githubcopilot.com/.well-known/oauth-protected-resource/mcp/ (authorization server github.com/login/oauth)",
             "https://github.com/.well-known/oauth-authorization-server/login/oauth (PKCE S256; no registration or revocation endpoint)",
             "https://github.com/github/github-mcp-server/blob/main/docs/remote-server.md (toolsets as /x/<toolset>, /readonly on any address, the X-MCP-Toolsets and X-MCP-Readonly headers)"],
 "notes": "GitHub offers no dynamic client registration: OAuth needs Pelorcast's own GitHub app (PELORCAST_GITHUB_CLIENT_ID / _SECRET, or <data>/connections/apps.json). Until it is registered, connect with a token kept as a secret."},
{"id": "atlassian", "name": "Atlassian", "server": "atlassian", "kind": "mcp",
 "what": "Jira, Confluence and Compass (Atlassian's Rovo MCP server)",
 "mcp": "https://mcp.atlassian.com/v1/mcp",
 "auth": {"type": "oauth", "registration": "dcr"},
 "docs": "https://support.atlassian.com/rovo/docs/getting-started-with-the-atlassian-remote-mcp-server/",
 "sources": ["https://mcp.atlassian.com/v1/mcp (401 without resource metadata)",
             "https://mcp.atlassian.com/.well-known/oauth-authorization-server (registration /v1/register, revocation /v1/token, PKCE S256, public clients)",
             "https://support.atlassian.com/rovo/docs/getting-started-with-the-atlassian-remote-mcp-server/ (Bitbucket's tools take API-token authentication only)"],
 "notes": "Bitbucket Cloud's tools on this server take API-token authentication only (an organization admin turns it on): Bitbucket is connected as an API here."},
{"id": "gitlab", "name": "GitLab", "server": "gitlab", "kind": "mcp",
 "what": "Projects, issues, merge requests, pipelines",
 "mcp": "https://gitlab.com/api/v4/mcp",
 "selfManaged": {"label": "GitLab address (for a self-managed GitLab)", "path": "/api/v4/mcp", "default": "https://gitlab.com"},
 "auth": {"type": "oauth", "registration": "dcr", "scope": "mcp"},
 "whoami": {"url": "{origin}/api/v4/user", "field": "username"},
 "docs": "https://docs.gitlab.com/user/gitlab_duo/model_context_protocol/mcp_server/",
 "sources": ["https://docs.gitlab.com/user/gitlab_duo/model_context_protocol/mcp_server/ (beta, Premium and Ultimate)",
             "https://gitlab.com/.well-known/oauth-authorization-server (registration /oauth/register, revocation /oauth/revoke, client_secret_basic and client_secret_post)"],
 "notes": "GitLab's MCP server is in beta, for Premium and Ultimate, with GitLab Duo and beta features on."},
{"id": "asana", "name": "Asana", "server": "asana", "kind": "mcp",
 "what": "Tasks, projects, goals",
 "mcp": "https://mcp.asana.com/v2/mcp",
 "auth": {"type": "oauth", "registration": "preregistered"},
 "whoami": {"url": "https://app.asana.com/api/1.0/users/me", "field": "data.email"},
 "docs": "https://developers.asana.com/docs/using-asanas-mcp-server",
 "sources": ["https://developers.asana.com/docs/using-asanas-mcp-server (V2 takes no dynamic registration: a client id and secret from Asana's developer console)",
             "https://mcp.asana.com/.well-known/oauth-authorization-server (PKCE S256, revocation /-/oauth_revoke)"],
 "notes": "Asana's V2 server takes pre-registered apps only: OAuth needs Pelorcast's Asana app (PELORCAST_ASANA_CLIENT_ID / _SECRET). Workspace admins may have to allow it."},
{"id": "monday", "name": "monday.com", "server": "monday", "kind": "mcp",
 "what": "Boards, items, updates",
 "mcp": "https://mcp.monday.com/mcp",
 "auth": {"type": "oauth", "registration": "dcr"},
 "docs": "https://developer.monday.com/apps/docs/mondaycom-mcp-integration",
 "sources": ["https://mcp.monday.com/.well-known/oauth-authorization-server (registration, revocation, PKCE S256, public clients)",
             "https://developer.monday.com/apps/docs/mondaycom-mcp-integration (the hosted server)"],
 "notes": "The hosted server has no read-only switch (the self-hosted package's --read-only isn't on it)."},
{"id": "linear", "name": "Linear", "server": "linear", "kind": "mcp",
 "what": "Issues, projects, cycles",
 "mcp": "https://mcp.linear.app/mcp",
 "auth": {"type": "oauth", "registration": "dcr", "scope": "read write"},
 "docs": "https://linear.app/docs/mcp",
 "sources": ["https://mcp.linear.app/.well-known/oauth-authorization-server (scopes read write, registration, revocation, PKCE S256)",
             "https://linear.app/docs/mcp (the hosted server)"]},
{"id": "sentry", "name": "Sentry", "server": "sentry", "kind": "mcp",
 "what": "Issues, errors, releases",
 "mcp": "https://mcp.sentry.dev/mcp",
 "auth": {"type": "oauth", "registration": "dcr"},
 "docs": "https://docs.sentry.io/product/sentry-mcp/",
 "sources": ["https://mcp.sentry.dev/.well-known/oauth-authorization-server (registration, revocation, PKCE S256)",
             "https://docs.sentry.io/product/sentry-mcp/ (the hosted server)"]},
{"id": "aws-sso", "name": "AWS (IAM Identity Center)", "server": "aws", "kind": "aws",
 "what": "An AWS account and role through your IAM Identity Center sign-in: short-lived credentials for the AWS CLI, SDKs and AWS's MCP server",
 "auth": {"type": "aws-sso"},
 "defaultRegion": "us-east-1",
 "team": true,
 "localMcp": {"command": "uvx", "package": "awslabs.aws-api-mcp-server@latest", "readOnlyEnv": "READ_OPERATIONS_ONLY"},
 "docs": "https://docs.aws.amazon.com/singlesignon/latest/userguide/what-is.html",
 "sources": ["https://docs.aws.amazon.com/singlesignon/latest/OIDCAPIReference/Welcome.html (client registration, device authorization, token)",
             "https://docs.aws.amazon.com/singlesignon/latest/PortalAPIReference/welcome.html (accounts, roles, role credentials, logout)",
             "https://docs.aws.amazon.com/sdkref/latest/guide/feature-ss-endpoints.html (AWS_ENDPOINT_URL_<SERVICE>)",
             "https://github.com/awslabs/mcp/tree/main/src/aws-api-mcp-server (READ_OPERATIONS_ONLY)"],
 "notes": "The role's own permissions are the real limit: a session's agent can run anything the role allows (it has a shell). Give it a read-only or narrowly scoped permission set; a write role is only used through aws_run, which the person approves each time. Credentials last as long as the permission set's session duration (1 hour by default)."},
{"id": "aws-role", "name": "AWS (role)", "server": "aws", "kind": "aws",
 "what": "A team's IAM role (its ARN and external id), assumed for each member with a minimal assumer credential: 15-minute credentials, the member's name in CloudTrail",
 "auth": {"type": "aws-role"},
 "defaultRegion": "us-east-1",
 "teamOnly": true,
 "localMcp": {"command": "uvx", "package": "awslabs.aws-api-mcp-server@latest", "readOnlyEnv": "READ_OPERATIONS_ONLY"},
 "assumerPolicy": {"Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Action": "sts:AssumeRole", "Resource": ["<the role's ARN>", "<the write role's ARN, if any>"]}]},
 "docs": "https://docs.aws.amazon.com/STS/latest/APIReference/API_AssumeRole.html",
 "sources": ["https://docs.aws.amazon.com/STS/latest/APIReference/API_AssumeRole.html (external id, session name, 900-second credentials)",
             "https://docs.aws.amazon.com/cli/latest/userguide/cli-configure-sourcing-external.html (credential_process)"],
 "notes": "The assumer credential is a long-lived access key, honestly: it is sealed to the members' devices like a shared secret and never reaches a session or a dev machine, and it can do nothing but assume this role (its policy allows sts:AssumeRole on the role's ARN only). The role's trust policy names the assumer and the external id. The role's own permissions are the real limit."},
{"id": "bitbucket", "name": "Bitbucket", "server": "bitbucket", "kind": "api",
 "what": "Repositories, pull requests, Pipelines — through its REST API",
 "domains": ["api.bitbucket.org"],
 "token": {"header": "Authorization", "format": "Bearer {{secret:NAME}}", "hint": "A Bitbucket API token or access token kept as a secret, allowed domain api.bitbucket.org"},
 "docs": "https://support.atlassian.com/bitbucket-cloud/docs/using-api-tokens/",
 "sources": ["https://support.atlassian.com/bitbucket-cloud/docs/using-api-tokens/ (API tokens as Bearer)",
             "https://support.atlassian.com/rovo/docs/getting-started-with-the-atlassian-remote-mcp-server/ (Bitbucket's tools on Atlassian's MCP server take API-token authentication only)"],
 "notes": "No remote MCP Pelorcast can sign in to with OAuth: Bitbucket is used through its API with a secret (secret_http)."},
{"id": "mcp", "name": "Any MCP server", "kind": "custom-mcp",
 "what": "A remote MCP server by its address: OAuth when it offers it (discovery, registration, PKCE), or a header with a secret"},
{"id": "api", "name": "Any API", "kind": "custom-api",
 "what": "An HTTP API with a secret, only to the domains you allow (the agent uses secret_http)"}
]
})json";

const Json& member_or_null(const Json& entry, std::string_view key) { return json_member_or_null(entry, key); }

}  // namespace

// The reference stays good for the rest of the program, so callers may keep pointers into the
// catalogue.
const Json& load_team_connection_catalog() {
  // Initialising a function's static is done once even when several threads arrive together, and
  // the value is const afterwards, so readers need no lock. `value()` throws when the text doesn't
  // parse: a slip in the JSON above shows at the first use, not when the program is built.
  static const Json catalog = parse_lenient(kCatalogText).value();
  return catalog;
}

const Json& catalog_services() {
  // Static because the function returns a reference; a local array would be gone by the time the
  // caller looped over it.
  static const Json empty = Json::array();
  const Json* services = json_member(load_team_connection_catalog(), "services");
  // A missing or misshapen "services" gives an empty list, so callers can loop without a check of
  // their own.
  return services && services->is_array() ? *services : empty;
}

// The id is compared exactly: "github" finds its entry, "GitHub" gives null. Were two entries to
// share an id, the earlier one would win. The pointer refers to the static catalogue and must not
// be freed.
const Json* find_catalog_service(std::string_view id) {
  for (const Json& entry : catalog_services()) {
    if (!entry.is_object()) continue;
    const Json* entry_id = json_member(entry, "id");
    // The type is checked before `get_ref`, which throws on a value that is no string. An entry
    // without a text id is passed over instead of ending the search.
    if (entry_id && entry_id->is_string() && entry_id->get_ref<const std::string&>() == id) return &entry;
  }
  return nullptr;
}

// A missing member, one of another type and an empty text all come back as "", so use this only
// where those mean the same. The text is a copy and doesn't depend on `value` living on.
std::string json_get_string_or_empty(const Json& value, std::string_view key) {
  // `value` may be anything, null included: `catalog_answer` passes the "auth" of entries that
  // have none.
  const Json* member = value.is_object() ? json_member(value, key) : nullptr;
  return member && member->is_string() ? member->get<std::string>() : std::string();
}

// Has three results a caller must tell apart: an error when apps.json couldn't be read, an empty
// optional when no app is set up, and the client. The two sources are never mixed: with an id in
// the environment the file isn't read, so an id set there without a secret gives a client without
// one even when apps.json holds a secret for the service.
Result<std::optional<Client>> find_preregistered_app(const std::filesystem::path& connections_folder,
                                                     std::string_view service) {
  std::string upper;
  // Makes the service id fit a variable name: "aws-sso" becomes "AWS_SSO". The cast to unsigned
  // char is needed because `toupper` is undefined for a negative char.
  for (char c : service) upper.push_back(c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  const std::string prefix = "PELORCAST_" + upper;
  // Builds the client the same way for both sources. The presence of the optional decides the
  // method, not its content, so a caller must pass none, not an empty text, for an app without a
  // secret.
  auto with_secret = [](std::string id, std::optional<std::string> secret) {
    Client client;
    client.clientId = std::move(id);
    // "none" is neither of the two methods that send a secret, so by the rule of `Client` the
    // identifier goes alone in the form.
    client.authMethod = secret ? "client_secret_post" : "none";
    client.clientSecret = std::move(secret);
    return client;
  };
  // An id variable that is set but empty counts as not set, and the search goes on to the file.
  if (auto id = read_env_nonempty((prefix + "_CLIENT_ID").c_str()))
    return with_secret(std::move(*id), read_env_nonempty((prefix + "_CLIENT_SECRET").c_str()));
  auto text = read_state_file_text(connections_folder / "apps.json", 1u << 20);
  // A failed read goes out as an error, not as "no app": the file may hold the app, and
  // `catalog_answer` words the two cases differently.
  if (!text) return std::unexpected(text.error());
  // The outer result says the read went well; the empty optional inside says there was no text to
  // read, which is the plain case of no app set up.
  if (!*text) return std::optional<Client>();
  auto apps = parse_lenient(**text);
  // Text that isn't JSON, or whose root is no object, counts as no app and gives no error.
  if (!apps || !apps->is_object()) return std::optional<Client>();
  // The file is keyed by the service id as it stands, not by the upper-case form used for the
  // variables: {"github": {"clientId": "...", "clientSecret": "..."}}.
  const Json* app = json_member(*apps, service);
  if (!app || !app->is_object()) return std::optional<Client>();
  std::string id = json_get_string_or_empty(*app, "clientId");
  // The id is what makes an app: an entry with only a secret counts as not set up.
  if (id.empty()) return std::optional<Client>();
  std::string secret = json_get_string_or_empty(*app, "clientSecret");
  // An empty secret becomes none here; passed on as an empty text it would select
  // "client_secret_post" and be sent as a secret.
  return with_secret(std::move(id), secret.empty() ? std::nullopt : std::optional<std::string>(std::move(secret)));
}

// Gives one item per catalogue entry, in catalogue order. Only the members named below are copied,
// so a member newly added to the catalogue text stays out of the answer until it is listed here.
// Callers get a value of their own and may change it.
Json catalog_answer(const std::filesystem::path& connections_folder) {
  Json services = Json::array();
  for (const Json& entry : catalog_services()) {
    Json item = Json::object();
    for (const char* key : {"id", "name", "kind", "what", "server", "docs", "notes"})
      item[key] = member_or_null(entry, key);
    // Only the fact that a read-only address exists is told, not the address: true for "github",
    // false for "gitlab".
    item["readOnly"] = entry.is_object() && entry.contains("readOnlyMcp");
    item["toolsets"] = entry.is_object() && entry.contains("toolsetsHeader");
    // A key the entry lacks is still written, as null: "linear" has no "token", so its item says
    // "token": null.
    for (const char* key : {"token", "domains", "selfManaged", "teamOnly", "defaultRegion"})
      item[key] = member_or_null(entry, key);
    // An entry without "auth", such as "api", yields "" here and so ends with "oauth" false and no
    // note.
    const std::string registration = json_get_string_or_empty(member_or_null(entry, "auth"), "registration");
    // With "dcr" the program can register itself with the service, so OAuth is on offer with
    // nothing set up beforehand: "linear" is true without a look at the environment or the file.
    bool oauth = registration == "dcr";
    const bool preregistered = registration == "preregistered";
    const std::string id = json_get_string_or_empty(entry, "id");
    // An apps.json that did not read is named: the app may well be set up.
    Result<std::optional<Client>> app = std::optional<Client>();
    // Only preregistered services are looked up. For the others `app` keeps its starting value, a
    // success without a client, so the error branch below can't be taken for them.
    if (preregistered) app = find_preregistered_app(connections_folder, id);
    // Both tests are needed: the first says the lookup worked, the second that it found a client.
    // Dereferencing `app` after a failed lookup would be undefined.
    if (preregistered) oauth = app && app->has_value();
    item["oauth"] = oauth;
    // The failed lookup has to be tested first. It leaves `oauth` false as well, so with the
    // branches swapped the person would be told the app isn't set up when that isn't known. When
    // neither branch is taken, the item has no "oauthNote" key at all, unlike the keys above,
    // which are null when empty.
    if (!app) {
      item["oauthNote"] = app.error().message;
    } else if (preregistered && !oauth) {
      // The note uses the display name, not the id: for "asana" without an app it begins "Asana
      // doesn't let apps register themselves".
      const std::string name = json_get_string_or_empty(entry, "name");
      item["oauthNote"] = name + " doesn't let apps register themselves, and Pelorcast's " + name +
                          " app isn't set up on this computer yet: connect with a token kept as a secret.";
    }
    services.push_back(std::move(item));
  }
  Json out = Json::object();
  // The catalogue's own "verified" text is passed on unchanged; nothing is checked while the
  // answer is built.
  out["verified"] = member_or_null(load_team_connection_catalog(), "verified");
  out["services"] = std::move(services);
  return out;
}

}  // namespace ax
