// The connectors a session run is handed, and the Claude Code configuration
// made from them for that run.
//
// A handed connector is one of the person's or team's connections (service
// "connection") or one of the maker's products reached through its reserved
// server name ("otrn", "vlch"). Its Claude Code entry never carries the
// token: Claude Code fetches the headers from the helper program's
// `mcp-headers` command, and a PreToolUse hook sends every call of its tools
// through its `conn-hook` command to the running host, which answers allow
// or deny. Both command lines carry the run's reference (never its token:
// any user of the computer can read a command line), so they are made
// afresh for every run.
//
// Thread safety: pure over the arguments (the default program is
// helper_program_path()).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/helper_program.hpp"
#include "common/json.hpp"
#include "common/process.hpp"

namespace ax {

struct HandedConnector {
  std::string server;   // the MCP server's name in the session
  std::string service;  // "connection", "ostrinadb" or "vellichord"
  std::string resource;  // the server's address, the resource of its token
  std::vector<std::pair<std::string, std::string>> headers;  // connections only, in order
  std::optional<std::string> access_token;
  std::int64_t expires_at = 0;  // Unix milliseconds
  std::string space = "personal";
  std::string space_name;
  std::string connection;  // the connection's id; empty for products
  bool operator==(const HandedConnector&) const = default;
};

// A JSON text of at most 300 characters that is an https address, or an
// http address of 127.0.0.1 or localhost.
bool is_usable_resource_url(const Json& value);

// The record from its JSON form (`server`, `kind`, `resource`, `headers`,
// `accessToken`, `expiresAt`, `space`, `spaceName`, `connection`); nothing
// when a check fails. Without `expiresAt` the token counts as valid for
// five minutes from `now_ms`.
std::optional<HandedConnector> parse_handed_connector(const Json& object, std::int64_t now_ms);
std::optional<HandedConnector> parse_handed_connector(const Json& object);

// The JSON form back, in the key order above (`kind` is "connection" or
// the product's service; `accessToken` only when there is one), so that
// parse_handed_connector reads it back to the same record.
Json handed_connector_json(const HandedConnector& connector);

// {"type":"http","url":<resource>,"headersHelper":"<program> mcp-headers
// <data folder> --connector <run reference> <server>"}, the program, the
// folder and the reference quoted for a POSIX shell.
Json connector_mcp_entry(const HandedConnector& connector, const std::filesystem::path& data_dir,
                         std::string_view run_reference, std::string_view program = helper_program_path());

// The value of `hooks` in the session's Claude Code settings: one
// PreToolUse group matching the tools of the named servers, running
// "<program> conn-hook <data folder> <run reference>" with a 900 s timeout.
// The caller adds it only when there are server names.
Json connector_hook_settings(const std::filesystem::path& data_dir, std::string_view run_reference,
                             const std::vector<std::string>& server_names,
                             std::string_view program = helper_program_path());

}  // namespace ax
