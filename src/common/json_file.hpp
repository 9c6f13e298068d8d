// Reading JSON files, and JSON text with a say in what is kept, through
// the depth-limited reader of common/json.hpp.
//
// Every JSON text the host reads, from a request, a socket, a peer, its
// data folder or a folder of the person's, goes through parse_strict,
// parse_lenient or the readers here; nothing else calls nlohmann's parser,
// so a value nested far past the limit is refused as damaged text is,
// never copied or compared until the stack runs out.
//
// Thread safety: free functions without state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/json.hpp"

namespace ax {

// A JSON file (at most `max_bytes`) as its value; nullopt when it is
// missing, unreadable, larger, not JSON or nested past the readers' limit.
std::optional<Json> read_json_file(const std::filesystem::path& path, std::uint64_t max_bytes = 64u << 20);

// As parse_lenient, with nlohmann's parser callback deciding what is kept
// (it sees every event with its depth, and a false leaves that element
// out). The callback must not throw.
std::optional<Json> parse_lenient_keeping(std::string_view text, const Json::parser_callback_t& keep,
                                          int max_depth = kMaxJsonDepth);

}  // namespace ax
