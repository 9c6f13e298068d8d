// The hook that gives a session's MCP servers their secrets from the vault
// (secrets/mcp_server_secrets), installed into the shared state at
// start-up, and the run options' source that calls it.
//
// Thread safety: the hook and the source may be called from any task at
// once; each call reads the vault afresh on the blocking pool.
#pragma once

#include <memory>

#include "common/json.hpp"
#include "common/mcp_server_secrets.hpp"

namespace ax {

class SharedState;

// Holds the state weakly: an empty map once the host is stopping, and while
// the secrets service is not in its slot yet. The state is held for the
// whole of a call.
McpServerSecretsHook mcp_server_secrets_hook(std::weak_ptr<SharedState> state);
// Fills the state's `mcp_server_secrets` slot with the hook.
void install_mcp_server_secrets_hook(const std::shared_ptr<SharedState>& state);

// {name: {"value", "domains": the hosts it passed for}}: what a run keeps
// of them, so that it sends each value only where it passed.
Json mcp_secrets_run_json(const McpServerSecrets& secrets);

// Once the cross-machine service is in its slot: its run options ask the
// hook of the state's slot for the secrets of a session's MCP servers.
// Does nothing while that slot is empty.
void set_mcp_secrets_source(const std::shared_ptr<SharedState>& state);

}  // namespace ax
