// What the session MCP builder reads of this host's connectors and vault
// for one run: the connections' and products' server entries (their
// headers fetched from the host at call time, so no token is written
// into claude's configuration), the record by which a connection's tool
// calls are recognised, which of the folder's own servers already talk to
// a product, and the vault's secret-backed servers.
//
// Thread safety: the hooks given are pure apart from small file reads
// (the database product's port, the vault's server list); call them on
// the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "session_mcp/session_mcp_servers.hpp"

namespace ax {

// `program`: the host program the helper command lines name (this
// program's own path by default).
SessionMcpDeps host_session_mcp_deps(const std::filesystem::path& data_dir, std::uint16_t host_port,
                                     const std::string& run_token, const std::string& profile,
                                     const std::string& folder, const std::string& program);

}  // namespace ax
