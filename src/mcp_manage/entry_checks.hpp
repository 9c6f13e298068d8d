// The one check every MCP server a person types into a form or pastes
// passes before claude is given it: the flat check form in, the object
// claude stores for the server out (its OAuth client secret kept apart),
// or one sentence for the person about the first wrong field. Also the
// cleaning of a claude run's terminal output, which the management runs
// and the sign-in share.
//
// Thread safety: free functions; the patterns are compiled once and shared.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace ax {

// 1 to 64 characters: the first a letter, digit or "_", the others
// letters, digits, "_" or "-".
bool is_valid_mcp_server_name(std::string_view name);

struct CheckedMcpServer {
  std::string name;
  Json config;  // what `claude mcp add-json` is given
  std::optional<std::string> client_secret;  // never inside `config`
};

// A string as it is, a number as its shortest text, anything else "".
// Refused: a line break or NUL ("{label} can't contain line breaks."), more
// than `limit` UTF-16 units ("{label} is too long."). Not trimmed.
std::expected<std::string, std::string> read_text_field(const Json& value, std::string_view label,
                                                        std::size_t limit);

// An object's members (names trimmed, an empty one kept) or an array's
// objects by `key`, else `name` (an element whose name is empty is
// skipped); values as text, null as "".
std::vector<std::pair<std::string, std::string>> read_name_value_pairs(const Json& value);

// The check form: name, transport, command, args, env, url, headers,
// clientId, clientSecret, callbackPort (all optional).
std::expected<CheckedMcpServer, std::string> check_mcp_server_entry(const Json& form);

// The members of a pasted "mcpServers" object in order, each turned into a
// check form (its type guessed from `url` when missing) and checked; the
// first refusal ends it. `name`, when given, replaces every key.
std::expected<std::vector<CheckedMcpServer>, std::string> read_pasted_mcp_servers(
    const std::vector<std::pair<std::string, Json>>& pairs, const std::optional<std::string>& name);

// Terminal output made readable: OSC sequences, CSI sequences, other
// two-character escapes and carriage returns removed.
std::string strip_terminal_escapes(std::string_view text);

}  // namespace ax
