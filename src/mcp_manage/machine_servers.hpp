// The MCP servers Claude Code sees on this computer and in its projects,
// as the screens show them: the user and local scopes of `.claude.json`,
// the project scope of every `.mcp.json` from the known folders up to the
// root, the host-kept servers whose headers use secrets and, with the
// checks, the servers only a running Claude Code reports. Every value that
// could be a secret is masked before it leaves.
//
// Thread safety: the collection reads files on the blocking pool; the
// checks run at most a few `claude mcp get` children at once.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/answer.hpp"
#include "common/blocking.hpp"
#include "common/json.hpp"
#include "mcp_manage/account_context.hpp"

namespace ax {

// <CLAUDE_CONFIG_DIR>/.claude.json when the environment sets it (not
// empty), else ~/.claude.json.
std::filesystem::path claude_user_config_path(const std::map<std::string, std::string>& env);

// The existing `.mcp.json` files of the folder and its parents up to the
// root, nearest first, at most 64 folders; none for a folder holding a NUL
// byte (can_name_a_file), which is not there.
std::vector<std::filesystem::path> mcp_json_files_above(const std::string& folder);

// One entry as the screens get it (keys in their fixed order) from a
// member of `mcpServers`.
Json mcp_server_entry(const std::string& name, const std::string& scope, const std::optional<std::string>& folder,
                      const Json& definition);

// The checks that run at once in one collection.
inline constexpr std::size_t kMcpChecksAtOnce = 6;

// The answer of GET /api/mcp: the members of `head`, then {servers,
// configFile, checked, problems}. `problems` names a file of the host-kept
// servers that did not read (they are those last read whole), each of
// Claude Code's files passed over, whole or in part, as the folder view
// names it (sessions/run_mcp.hpp read_mcp_file: one past what the host
// reads of one, not JSON, no JSON object, not UTF-8, servers that are no
// objects), and,
// with the checks, a listing of `claude mcp list` past what is read of one. With
// `check`, each entry of Claude Code's files gets its status and detail
// from check_mcp_server (an entry whose folder is gone "unknown"), at most
// kMcpChecksAtOnce at a time; the servers `claude mcp list` reports in the
// home folder that no entry names follow with scope "other" and their
// reported status (source "plugin", the assistant's site for its
// connectors, else "other").
//
// The entries of Claude Code's files are made from the trees of those
// files as the reader takes the answer, a piece at a time on the blocking
// pool (common/answer_pieces.hpp): a file of many servers costs its tree,
// never an answer's tree of every entry beside it.
Task<Answer> machine_mcp_servers_answer(const McpAccountContext& context, std::filesystem::path data_dir,
                                        std::vector<std::string> folders, bool check, Json head);

}  // namespace ax
