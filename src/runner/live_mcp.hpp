// Changing a running session's MCP servers, hooks, connector state and
// plugins without restarting its `claude`, through control requests sent
// one after another, with the roll-back of the host's own state when a
// server change fails; and the session's connector state that the host's
// helpers read while the run lives.
//
// The session API holds the session's MCP change lock around a whole change
// and takes the snapshot (`copy_session_mcp_state`) just before it; this
// module takes no lock across a wait. The run lock, the MCP state lock and
// each connector-state lock are taken alone.
//
// Connector entries are JSON objects named by their `name` member; the
// connectors module builds and reads the rest.
//
// Thread safety: call from any thread.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "claude_stream/control_requests.hpp"
#include "claude_stream/mcp_status.hpp"
#include "common/json_record.hpp"
#include "runner/session_run.hpp"

namespace ax {

struct McpChangePlan {
  Json servers = Json::object();  // what the running claude should have
  std::vector<std::string> host_server_names;
  std::vector<std::string> clashing_names;
  Json held_servers = Json::array();
  std::vector<std::string> hook_connections;
  Json hooks = Json::object();
  Json connector_entries = Json::array();
  std::vector<std::string> reconnect;
  std::optional<Json> mcp_secrets;
  bool events = false;
  bool plugins = false;
};

struct McpChangeResult {
  bool changed = false;
  Json added = Json::array();
  Json removed = Json::array();
  Json errors = Json::object();
  std::vector<std::string> reconnected;
  bool plugins = false;
};
constexpr auto json_members(std::type_identity<McpChangeResult>) {
  using R = McpChangeResult;
  return std::tuple{json_field("changed", &R::changed),          json_field("added", &R::added),
                    json_field("removed", &R::removed),          json_field("errors", &R::errors),
                    json_field("reconnected", &R::reconnected), json_field("plugins", &R::plugins)};
}
// {"changed","added","removed","errors","reconnected","plugins"}
Json mcp_change_result_json(const McpChangeResult& result);

using McpChangeOutcome = std::expected<McpChangeResult, ControlFailure>;

Task<McpChangeOutcome> apply_live_mcp_change(std::shared_ptr<SessionRun> run, SessionMcpState snapshot,
                                             McpChangePlan plan);

// The session's MCP server list from claude's report, with what the host
// knows of its servers.
Json session_mcp_status_list(SessionRun& run, const Json& reported);

// --- connector state of the run ----------------------------------------------

void set_session_connectors(SessionRun& run, const Json& entries);
Json list_session_connectors(SessionRun& run);
std::optional<Json> find_session_connector(SessionRun& run, const std::string& name);
Json read_session_mcp_secrets(SessionRun& run);
void set_session_mcp_secrets(SessionRun& run, const Json& secrets);
bool session_events_on(SessionRun& run);
void set_session_events(SessionRun& run, bool on);
bool session_tool_allowed(SessionRun& run, const std::string& tool);
void allow_session_tool(SessionRun& run, const std::string& tool);
Json list_session_aws_entries(SessionRun& run);
void set_session_aws_entries(SessionRun& run, const Json& entries);

// The connectors whose fourth text member changed and whose server is
// known and not connected: they are reconnected by the change.
std::vector<std::string> connectors_to_reconnect(const Json& new_entries, const Json& current_entries,
                                                 const std::map<std::string, std::string>& status_by_name);

// One connector entry of the run put in place of the entry of the same name
// (or added), and one removed by name; the other entries stay as they are.
void store_session_connector(SessionRun& run, const Json& entry);
void remove_session_connector(SessionRun& run, const std::string& name);

}  // namespace ax
