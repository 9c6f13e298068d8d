// What `claude mcp list` reports: the servers Claude Code loads in a folder
// with the state it found each in, and the servers that only a running
// Claude Code knows (the assistant's web-site connectors, plugins' servers).
//
// Thread safety: free functions; the patterns are compiled once and shared.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/blocking.hpp"
#include "common/error.hpp"
#include "mcp_manage/account_context.hpp"

namespace ax {

// One line of the listing: "<name>: <target> - <status>".
struct ListedMcpServer {
  std::string name;
  std::string target;  // as claude printed it (may hold secrets)
  std::string status;  // a word of parse_mcp_list_status
  std::optional<std::string> detail;
};

// The server lines of the output, in order; colour, other escapes and
// carriage returns are removed first, other lines are passed over.
std::vector<ListedMcpServer> parse_mcp_list_output(std::string_view text);

// `claude mcp list` for the account in the folder (the home folder when it
// is gone), within the time limit: the listed servers, or the sentence of
// the failed run ("failed"); a listing past what is read of one
// (claude_mcp_run.hpp) is "too_large", "Claude Code's list of MCP servers
// is not read: it is larger than 4 MiB."
Task<Result<std::vector<ListedMcpServer>>> list_claude_mcp_servers(const McpAccountContext& context,
                                                                   std::string folder, int time_limit_ms = 100000);

// What the sentence of a listing past the bound names.
inline constexpr std::string_view kMcpListName = "Claude Code's list of MCP servers";

// The assistant's web site, whose connectors Claude Code lists under names
// that start with it ("claude.ai Gmail"); the source those servers are
// shown with.
inline constexpr std::string_view kAssistantSiteName = "claude.ai";

// Whether the name starts with the site's name (letters in any case) and a
// word ends there: "claude.ai Gmail" and "Claude.AI" do, "claude.aix",
// "claude.ai_x" and "claude.aié" do not.
bool is_site_connector_name(std::string_view name);

// "plugin" for a name that starts with "plugin:", the site's name for one
// of its connectors, else none.
std::optional<std::string> reported_server_source(std::string_view name);

}  // namespace ax
