/*
 * Collects the secrets that a session's MCP servers name into one map, keyed by secret name, with
 * each value beside the hosts it was released for. Each server goes through
 * release_session_secrets on its own, so a refusal for one doesn't hold back the others.
 */
#include "secrets/mcp_server_secrets.hpp"

#include <algorithm>

#include "common/json_fields.hpp"
#include "secrets/connection_secrets.hpp"
#include "secrets/secret_placeholders.hpp"

namespace ax {

namespace {

std::vector<std::string> secret_names_of(const Json& server) {
  std::vector<std::string> names;
  const Json* list = json_member(server, "secrets");
  if (list == nullptr || !list->is_array()) return names;
  for (const Json& item : *list)
    if (item.is_string()) names.push_back(item.get<std::string>());
  return names;
}

}  // namespace

McpServerSecrets resolve_mcp_server_secrets(SecretsService& service, const SecretSession& session,
                                            const Json& servers) {
  McpServerSecrets out;
  if (!servers.is_array()) return out;
  // Read once, so all servers are judged against the same list.
  const std::vector<SecretRow> visible = list_visible_secrets(service);
  for (const Json& server : servers) {
    const std::vector<std::string> names = secret_names_of(server);
    if (names.empty()) continue;
    SecretRecipient to{"mcp", "MCP server " + json_string_field(server, "name"), json_string_field(server, "url")};
    auto kept = release_session_secrets(service, visible, session, to, names);
    // The refusal has already been logged by the call above; this server just adds nothing to the
    // map.
    if (!kept) continue;
    const std::string host = url_host_text(to.url).value_or("");
    for (SecretRow& secret : *kept) {
      // Two servers may name the same secret: KEY released for hosts a and b gives one entry with
      // both, and a second server on a adds no duplicate. A host enters the list only after its
      // own release succeeded.
      McpServerSecret& given = out[secret.name];
      given.value = std::move(secret.value);
      if (std::find(given.hosts.begin(), given.hosts.end(), host) == given.hosts.end()) given.hosts.push_back(host);
    }
  }
  return out;
}

SecretSession secret_session_of(const SecretSessionContext& context) {
  SecretSession session;
  session.id = context.id;
  session.title = context.title;
  if (context.space) session.space = SecretSession::Space{context.space->id, context.space->name};
  session.handed_over_by = context.handed_over_by;
  return session;
}

}  // namespace ax
