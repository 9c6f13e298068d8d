// Reading a background task's output a piece at a time: a shell task's plain
// output file, or a subagent's own transcript. The screen asks again with
// the `end` of the last answer and appends what comes back.
//
// Fresh reads are bounded (the last 64 KiB of shell output, the last 2 MiB
// of a transcript, each of its lines as parse_jsonl_values reads one); a
// continuing transcript read is bounded to 2 MiB too,
// cut at the last complete line, so a screen that fell far behind catches
// up over several answers; a single line longer than that is passed over
// (with `truncated`) once it is complete. Answers hold at most 400 entries and at most
// 8000 characters per text.
//
// The readers never fail: a missing file is answered as missing, a read
// error as an empty piece. They block on the file system: call them from
// the blocking pool. Thread safety: free functions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace ax {

inline constexpr std::uint64_t kShellOutputWindow = 65536;
inline constexpr std::uint64_t kAgentOutputWindow = 2097152;
inline constexpr std::size_t kAgentOutputEntries = 400;
inline constexpr std::size_t kAgentTextChars = 8000;

// Whether `path` ends in <folder>/tasks/<task>.output: its last three
// components compared exactly. Touches no file.
bool is_task_output_path(const std::filesystem::path& path, std::string_view folder, std::string_view task);

// At most `length` bytes from `offset` (fewer at the end of the file).
Result<std::string> read_file_range(const std::filesystem::path& path, std::uint64_t offset, std::uint64_t length);

// {"kind":"shell","text","end","append","truncated","missing"}
Json read_shell_task_output(const std::filesystem::path& path, std::uint64_t from);

// The transcript entry of one JSON line of a transcript, or nothing for a
// line that shows nothing (the transcript reader supplies it).
using TranscriptEntryOf = std::function<std::optional<Json>(const Json& line)>;

// {"kind":"agent","entries","end","append","truncated"[,"missing"]}
Json read_agent_task_output(const std::filesystem::path& path, std::uint64_t from, const TranscriptEntryOf& entry_of);

// <transcript without its extension>/subagents/agent-<task id>.jsonl, or
// nothing when the task id is not 1 to 64 of [A-Za-z0-9_-].
std::optional<std::filesystem::path> agent_transcript_path(const std::filesystem::path& transcript,
                                                           std::string_view task_id);

// The JSON values of the complete lines of a JSONL text, each read within
// kTranscriptLineBound (common/json_file.hpp); lines that are not JSON are
// skipped, and so is a line past the bound, with "A line of <file> is
// passed over: it is larger than 64 MiB, or what it holds would take more
// memory than a line may." logged once for the file (`file`: what the
// text was read from).
std::vector<Json> parse_jsonl_values(std::string_view text, const std::filesystem::path& file = {});
// Logs that sentence once for `file` (empty: "a transcript").
void note_line_passed_over(const std::filesystem::path& file);
// The sentence itself.
std::string line_passed_over_text(const std::filesystem::path& file);

// Cuts `text` to `max_chars` Unicode scalar values followed by "…" when longer.
std::string cut_chars_marked(std::string_view text, std::size_t max_chars);

}  // namespace ax
