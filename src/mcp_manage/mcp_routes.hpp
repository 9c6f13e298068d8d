// The /api/mcp routes: the servers Claude Code sees on this computer,
// adding servers (add_servers), and removing, testing, signing out and
// approving one of them through short `claude mcp` runs. The sign-in routes
// (mcp_sign_in_routes) and the folder view (mcp_folder_view) are handed on.
// Everything acts on this computer. Past the sign-ins and the folder view
// the body keeps only the members the routes read, before anything waits.
//
//   GET    /api/mcp                        the servers (collect_machine_mcp_servers)
//   POST   /api/mcp                        add (add_mcp_servers_from_json), 201
//   DELETE /api/mcp/servers/<name>         a host-kept server without claude,
//                                          else `claude mcp remove -s <scope>`
//   POST   /api/mcp/servers/<name>/test    `claude mcp get` (check_mcp_server)
//   POST   /api/mcp/servers/<name>/logout  `claude mcp logout <name>`
//   POST   /api/mcp/servers/<name>/approve a .mcp.json server approved in the
//                                          folder's settings.local.json and the
//                                          account's settings (a file that is
//                                          not a JSON object is never
//                                          overwritten)
//
// Thread safety: each request runs in its own task; the settings-file
// edits hold the file's lock (lock_state_file) on the blocking pool.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/answer.hpp"
#include "common/blocking.hpp"
#include "mcp_manage/account_context.hpp"
#include "server/host_view.hpp"

namespace ax {

Task<Answer> handle_mcp_routes(ApiRequest& request, const McpRouteDeps& deps);

// Installs the handler of the /api/mcp family.
void install_mcp_routes(HostView& host, std::shared_ptr<const McpRouteDeps> deps);

// Adds the name to `enabledMcpjsonServers` and drops it from
// `disabledMcpjsonServers` of the settings file (made when missing); other
// keys stay. A file that is not a JSON object is never overwritten: the
// failure text "<path> is not valid JSON: fix it first." Blocks; holds the
// file's lock across the read, the change and the write.
std::optional<std::string> approve_mcp_json_server_in_settings(const std::filesystem::path& settings,
                                                               const std::string& name);
// The same for the folder's own <folder>/.claude/settings.local.json, which
// a repository brings: no link is followed on the way, the file itself
// included (a `.claude` that is a link gives "<path> is a link: Pelorcast
// writes nothing through a link in a session's folder.").
std::optional<std::string> approve_mcp_json_server_in_folder(const std::filesystem::path& folder,
                                                             const std::string& name);

// settings.json in CLAUDE_CONFIG_DIR of the environment, else ~/.claude.
std::filesystem::path claude_user_settings_path(const std::map<std::string, std::string>& env);

}  // namespace ax
