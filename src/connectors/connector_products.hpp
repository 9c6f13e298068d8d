// The maker's three connected products, each connected per space (the
// personal space "personal" or one team): the design-system service
// Vellichord, the database OstrinaDB on this computer, the event service
// LumenPost. Their service names, display names and reserved MCP server
// names, the addresses of their MCP servers for a space, and how a server
// Claude Code is configured with is recognised as a product's own.
//
// The built-in addresses are deployment values; each has an environment
// setting that replaces it, read at every call (unset or empty: absent),
// with every trailing "/" removed.
//
// Thread safety: pure over the arguments and the environment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace ax {

inline constexpr std::string_view kVellichordService = "vellichord";
inline constexpr std::string_view kOstrinadbService = "ostrinadb";
inline constexpr std::string_view kLumenpostService = "lumenpost";

// Replaced by PELORCAST_VELLICHORD_MCP.
inline constexpr std::string_view kBuiltinVellichordMcpBase = "https://vellichord.ambrodyn.com/mcp";
// Replaced by PELORCAST_LUMENPOST_URL.
inline constexpr std::string_view kBuiltinLumenpostBaseUrl = "https://lumenpost.ambrodyn.com";
// Replaced by AMBRODYN_SITE.
inline constexpr std::string_view kBuiltinMakerSiteUrl = "https://ambrodyn.com";

// "OstrinaDB" for ostrinadb, "LumenPost" for lumenpost, "Vellichord" for
// every other text (exact, case-sensitive match).
std::string product_display_name(std::string_view service);

// "otrn" -> ostrinadb, "vlch" -> vellichord; nothing for other names
// (there is no way back from "lumenpost").
std::optional<std::string> product_service_for_mcp_name(std::string_view name);
// ostrinadb -> "otrn", vellichord -> "vlch", lumenpost -> "lumenpost".
std::optional<std::string> reserved_mcp_name_for_service(std::string_view service);

// "/personal" for the personal space, else "/t/" + the team id as
// JavaScript's encodeURIComponent writes it.
std::string space_url_path(std::string_view space);

// "http://127.0.0.1:<port>/mcp" + the space path.
std::string ostrinadb_mcp_url(std::uint16_t port, std::string_view space);
std::string vellichord_mcp_base();
std::string vellichord_mcp_url(std::string_view space);
std::string lumenpost_base_url();
std::string lumenpost_mcp_url(std::string_view space);
std::string maker_site_url();

// Whether an MCP server entry in Claude Code's form is the product's own
// server: by its `url` (OstrinaDB: a loopback host on OstrinaDB's port with
// a path under /mcp; Vellichord: the same host and port as the built-in or
// configured base), else by the last component of its `command`.
bool is_product_mcp_server(std::string_view service, const Json& entry, std::uint16_t ostrinadb_port);

}  // namespace ax
