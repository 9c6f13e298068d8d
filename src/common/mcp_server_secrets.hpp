// What a run's MCP servers may receive of the person's secrets: the hook
// the host installs at start-up (main/mcp_server_secrets_hook) and the
// session's run options call with the servers that name secrets. The vault
// decides per server (secrets/mcp_server_secrets); only the values that
// passed come back, each with the hosts of the servers it passed for.
//
// Thread safety: plain values; the hook may be called from any task.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/blocking.hpp"
#include "common/json.hpp"
#include "common/connection_secrets.hpp"

namespace ax {

struct McpServerSecret {
  std::string value;
  // The hosts of the servers it passed for, in the order first met: the
  // only hosts the run may send it to.
  std::vector<std::string> hosts;
};
// Secret name to what passed; a secret that several servers may receive is
// in it once.
using McpServerSecrets = std::map<std::string, McpServerSecret>;

// Given the session and its MCP server entries ({"name", "url",
// "secrets": [names]} each), the secrets that may go out. Never fails: an
// empty map while the host starts or stops.
using McpServerSecretsHook = std::function<Task<McpServerSecrets>(SecretSessionContext session, Json servers)>;

}  // namespace ax
