// Carrying a Claude Code session's transcript between configuration folders.
//
// Claude Code keeps a session as <config folder>/projects/<project>/<id>.jsonl
// with an optional companion folder <id>/ beside it. The host runs `claude`
// with several configuration folders (the default one, Claude accounts,
// model profiles), so before a run resumes a session under a folder, the
// newest copy of its transcript is brought there (only what is missing or
// older), and then cleaned of the thinking blocks the next run's model
// service cannot take (thinking_blocks.hpp).
//
// Thread safety: free functions that do blocking file work and take no
// locks; the caller must not carry one session twice at the same time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "transcripts/thinking_blocks.hpp"

namespace ax {

// The 36 characters of [0-9a-f-] of a Claude Code session id.
bool is_claude_session_id(std::string_view id);

// Both paths name the same folder: each made canonical (links resolved),
// else absolute, then compared.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);
// The file's modification time in Unix milliseconds (links followed); 0
// when it is unknown or before 1970.
std::int64_t modified_ms(const std::filesystem::path& path);

// The newest <folder>/projects/*/<id>.jsonl over the folders, in order; on
// equal times the first one met wins. None for an id of another shape.
std::optional<std::filesystem::path> newest_transcript_in(const std::vector<std::string>& folders,
                                                          std::string_view session_id);

// Copies `from` over `to` when `to` is missing or older, in one rename.
// Gives whether it copied; errors (code "copy_failed") carry
// "<path>: <reason>".
Result<bool> copy_if_newer(const std::filesystem::path& from, const std::filesystem::path& to);

struct CarryDone {
  std::filesystem::path source_folder;  // the configuration folder it came from
  std::filesystem::path transcript;     // the transcript inside the target folder
  std::uint64_t copied = 0;             // files copied (transcript and companions)
  std::uint64_t unchanged = 0;          // files already up to date
  std::uint64_t removed = 0;            // thinking blocks removed
};
struct CarryNotFound {};
struct CarryNoTarget {
  std::filesystem::path folder;
};
struct CarryFailed {
  std::string message;
};
using CarryOutcome = std::variant<CarryDone, CarryNotFound, CarryNoTarget, CarryFailed>;

// Finds the newest transcript among `known_folders` and the target, copies
// it and its companion files into `target_folder` unless it lies there
// already, then strips the thinking blocks by `rule`.
CarryOutcome carry_session_transcript(const std::vector<std::string>& known_folders,
                                      const std::filesystem::path& target_folder, std::string_view session_id,
                                      const ThinkingRule& rule);

}  // namespace ax
