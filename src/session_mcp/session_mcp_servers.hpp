// The MCP servers a session's Claude Code gets from the host: its
// connections and the maker's product connectors (reached through the host,
// so their tokens stay here), the secret-backed servers, and the session
// browser, placed around the servers Claude Code itself already knows for
// the session's folder, with one status line per connector for the screens.
//
// What other areas own (a connection's server entry and hook record, which
// product a server of this computer talks to, the valid connection names,
// the secret-backed servers) comes in `SessionMcpDeps`.
//
// Thread safety: pure over its arguments; call from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace ax {

// One entry of a session's connector choice.
struct SessionConnector {
  std::string name;         // the MCP server name the agent sees
  std::string kind;         // "connection", or a product kind
  std::string space_label;  // the sharing space's name; empty: the session's own
  Json fields = Json::object();  // the request's entry as sent
};

// The servers Claude Code loads for the session's folder.
struct OwnMcpServers {
  std::vector<std::string> names;     // in the order found
  std::map<std::string, Json> entries;
  std::map<std::string, std::string> scopes;  // "user", "project", "local"
  std::vector<std::string> awaiting_approval;  // project scope, sorted
  std::vector<std::string> switched_off;       // project scope, sorted
  // The sentences of the files not read for being past what the host reads
  // of one (common/json_file.hpp), in the order they were come to.
  std::vector<std::string> problems;
  bool has(std::string_view name) const;
  // Searches of the sorted lists, for a pass over thousands of names.
  bool awaits_approval(std::string_view name) const;
  bool is_switched_off(std::string_view name) const;
};

// Which of the host's own MCP endpoints answer. An entry for one that does
// not would only show the session a failing server, so it is left out.
struct HostMcpEndpoints {
  bool tools = false;    // /mcp
  bool held = false;     // /mcp/held
  bool browser = false;  // /mcp/browser
};

struct SessionMcpDeps {
  std::uint16_t host_port = 0;
  HostMcpEndpoints endpoints;
  std::uint16_t product_port = 7466;  // the database product's local port
  std::function<Json(const SessionConnector&)> connection_server_entry;
  std::function<Json(const SessionConnector&)> connection_hook_record;
  // Whether a server of this computer already serves that product.
  std::function<bool(std::string_view kind, const Json& entry, std::uint16_t product_port)> is_connector_server;
  std::function<bool(std::string_view name)> is_valid_connection_name;
  std::function<std::vector<std::pair<std::string, Json>>()> secret_mcp_servers;
  // Why the host-kept servers or the database product's port could not be
  // read (the first of them): no run is started or changed without them.
  std::optional<Error> not_read;
};

struct SessionMcpServers {
  Json servers = Json::object();  // name -> entry, in insertion order
  Json statuses = Json::array();  // [{"name","status","origin","note"}]
  std::vector<std::string> left_out;
  std::vector<std::string> project_names;
  std::vector<Json> hook_records;
  bool browser_added = false;
};

// Called after the connectors are placed, with the servers and statuses.
using McpExtras = std::function<void(Json& servers, Json& statuses)>;

// Copies every field of `source` the target lacks (the target's own win,
// even a null), then appends copies of `source_list`'s items to the list
// and gives it: how a running session's own extra servers and status lines
// join a new set.
using FillMissingFields = std::function<Json(Json& target, Json list)>;
FillMissingFields fill_missing_fields(Json source, Json source_list);

SessionMcpServers build_session_mcp_servers(const std::vector<SessionConnector>& connectors, const Json& notes,
                                            std::string_view run_token, const OwnMcpServers& own,
                                            bool browser_wanted, const McpExtras& extras,
                                            const SessionMcpDeps& deps);

std::vector<std::string> mcp_server_names(const Json& servers);

// {"type":"http","url":"http://127.0.0.1:<port><path>","headers":{"Authorization":"Bearer <token>"}}
Json host_http_server_entry(std::uint16_t port, std::string_view path, std::string_view run_token);

}  // namespace ax
