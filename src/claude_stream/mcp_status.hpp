// The list of a running session's MCP servers that screens see (the `mcp`
// event): `claude`'s own report (the `mcp_servers` of an init line, or the
// `mcpServers` of an `mcp_status` answer) joined with what the host knows:
// which servers it added itself, which clash with the machine's own
// configuration, project servers not approved yet, and servers it holds
// back.
//
// Thread safety: plain values and free functions.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace ax {

// What the host last gave the running `claude` (the fields the list and
// the live change read; run preparation fills them).
struct SessionMcpState {
  Json applied_servers = Json::object();
  std::vector<std::string> host_server_names;
  std::vector<std::string> clashing_names;
  Json held_servers = Json::array();  // objects with name, status, origin, note
  std::vector<std::string> hook_connections;
  std::vector<std::string> set_through;
  bool cannot_change_live = false;

  // What a live change of the run's servers starts from (set when the run
  // is prepared): the token the run's claude shows the host's own MCP
  // endpoints (empty: the run cannot be changed here), the connections that
  // get no hook, the servers and status lines the run was started with
  // beside its connectors, the servers the host keeps out of the live set,
  // and whether the run has the host's own server "pcst".
  std::string run_token;
  std::vector<std::string> excluded_connections;
  Json extra_servers = Json::object();
  Json extra_statuses = Json::array();
  std::vector<std::string> kept_out_names;
  bool uses_host_server = false;
};

// The sentence shown for a host server left out because the machine's own
// configuration has one of the same name.
using McpClashNote = std::function<std::string(std::string_view name)>;

inline constexpr std::string_view kPendingProjectServerNote =
    "In the repo's .mcp.json, not approved yet: approve it in Settings → Machines → MCP servers.";

// Entries {name, status, source, origin, note}, in `reported` order, then
// pending project servers, then held servers not reported.
Json build_mcp_status_list(const SessionMcpState& state, const std::vector<std::string>& pending_project_servers,
                           const Json& reported, const McpClashNote& clash_note);

}  // namespace ax
