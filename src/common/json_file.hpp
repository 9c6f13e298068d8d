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

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/json.hpp"

namespace ax {

// How much of a file another program writes (Claude Code's files, a work
// folder's .mcp.json and settings, OstrinaDB's) the host reads: at most
// `max_bytes` of text, whose tree, as the bounded reader counts what it
// builds (json_bounded.hpp), takes at most `max_tree_bytes` and
// `tree_per_text_byte` times the text more. A file past either is not
// read, and its readers name it with the reader's sentence.
struct FileReadBound {
  std::uint64_t max_bytes;
  std::size_t max_tree_bytes;
  std::size_t tree_per_text_byte = 0;
  // What the tree of a text of `text_bytes` may take.
  std::size_t tree_bytes_for(std::size_t text_bytes) const { return max_tree_bytes + tree_per_text_byte * text_bytes; }
};
// A settings file, a .mcp.json, another program's record: room for some
// 15,000 servers as they are written (10,000 take 8 MiB), and for far more
// than any such file holds.
inline constexpr FileReadBound kToolFileBound{4u << 20, 12u << 20};
// Claude Code's user file, which keeps every project's history beside the
// servers: read keeping only the members its readers take, so its tree is
// theirs and the reader's copies of its longest text (twice the text at
// most) beside them.
inline constexpr FileReadBound kClaudeUserFileBound{64u << 20, 16u << 20, 2};
// One line of a transcript (a message with its attachments is the
// largest), whose tree takes three times the line and 16 MiB more at
// most; a transcript is read a line at a time.
inline constexpr FileReadBound kTranscriptLineBound{64u << 20, 16u << 20, 3};

// The JSON value of the file at `path` read within `bound` (`keep`, when
// given, deciding what is kept, as parse_lenient_keeping's callback does);
// none when the file does not exist. Errors: "too_large" with "<path> is
// not read: it is larger than <n> MiB." or "<path> is not read: what it
// holds would take more than <n> MiB of memory."; "bad_json" with "<path>
// is not JSON."; a read that failed with read_file's code and sentence.
Result<std::optional<Json>> read_json_file_within(const std::filesystem::path& path, FileReadBound bound,
                                                  const Json::parser_callback_t* keep = nullptr);
// "too_large" with "<path> is not read: it is larger than <n> MiB.": a
// read of the file at `path` within `bound.max_bytes` refused for its size.
Error file_larger_than(const std::filesystem::path& path, FileReadBound bound);
// As read_json_file_within, for the text read from the file `shown`.
Result<Json> parse_file_text_within(std::string_view text, const std::filesystem::path& shown, FileReadBound bound,
                                    const Json::parser_callback_t* keep = nullptr);

// One line of a file another program writes, read within `bound`. Errors:
// "too_large" (without a sentence: the caller names the file), "bad_json".
Result<Json> parse_line_within(std::string_view line, FileReadBound bound = kTranscriptLineBound);

// A JSON file read within kToolFileBound as its value; nullopt when it is
// missing, unreadable, past the bound (logged once with its sentence), not
// JSON or nested past the readers' limit.
std::optional<Json> read_json_file(const std::filesystem::path& path);

// As parse_lenient, with nlohmann's parser callback deciding what is kept
// (it sees every event with its depth, and a false leaves that element
// out). The callback must not throw.
std::optional<Json> parse_lenient_keeping(std::string_view text, const Json::parser_callback_t& keep,
                                          int max_depth = kMaxJsonDepth);

}  // namespace ax
