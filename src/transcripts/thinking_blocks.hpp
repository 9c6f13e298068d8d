// Removing the model's thinking blocks from a Claude Code transcript.
//
// A transcript is UTF-8 text with one JSON record per line. Thinking blocks
// live in the content of "assistant" records; a service that did not write
// them refuses a conversation that carries them back. The core here takes a
// rule that says, for one assistant record holding thinking blocks, whether
// they go: the carry between configuration folders keeps or strips by the
// next run's model profile (`profile_thinking_rule`), the repair after a
// refusal strips all of them (`strip_every_thinking_block`). Records left
// without content are dropped and the records that followed them are
// re-threaded to the nearest surviving ancestor ("parentUuid" and
// "logicalParentUuid"), so the transcript stays one chain.
//
// Lines the rule does not touch keep their exact text; changed records are
// written as compact JSON with their members in their old order. Line ends
// become "\n", and every line, the last one included, ends with one.
//
// A transcript file is read and rewritten a line at a time, never held
// whole (common/file_lines.hpp): each line is read within
// kTranscriptLineBound, and one past it is kept as it is, a piece at a
// time, with task_output.hpp's sentence ("A line of <file> is passed over:
// …") logged once for the file.
//
// Thread safety: free functions without state. The file functions read
// and replace a file (block: run them on the pool); the caller must not run
// them while a `claude` process of the session writes the transcript.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"
#include "models/model_profiles.hpp"

namespace ax {

// A content block that is an object whose "type" is "thinking" or
// "redacted_thinking".
bool is_thinking_block(const Json& block);

// Given an assistant record whose "/message/content" holds at least one
// thinking block: true when its thinking blocks are to be removed.
using ThinkingRule = std::function<bool(const Json& record)>;

// The carry's rule for the next run's profile: records without a model
// keep their blocks; a "claude-..." model keeps them only under a native
// profile (no base URL); another vendor's model keeps them only under a
// custom profile that names no model or names exactly that model (its
// model or one of its alias models).
ThinkingRule profile_thinking_rule(const ModelProfile& profile);
// Every assistant record loses its thinking blocks.
ThinkingRule strip_every_thinking_block();

struct StrippedText {
  std::size_t removed = 0;  // thinking blocks removed
  std::string text;         // the new transcript; empty when removed == 0
};
// The pure core: never fails; lines that are not JSON pass through.
StrippedText strip_thinking_text(std::string_view text, const ThinkingRule& rule);

// The blocks the rule would remove from the transcript: 0 when there are
// none or the file cannot be read.
std::size_t count_thinking_blocks(const std::filesystem::path& transcript, const ThinkingRule& rule);

// Rewrites the transcript when anything goes, after copying it to
// "<name>.vq-thinking-<unix ms>.bak" beside it. Gives the number of blocks
// removed (0: the file is untouched). Errors (code "strip_failed") carry
// "<path>: <the system's reason>" for the transcript (unreadable, not UTF-8),
// the backup or the write; the transcript is then unchanged.
Result<std::size_t> strip_thinking_blocks(const std::filesystem::path& transcript, const ThinkingRule& rule);

// The person's message that a refused turn left without an answer: the
// last "user" record that is not meta and whose content is a text or a
// list without a tool result, when no real answer follows it (an
// "assistant" record that is no API error message and whose model is not
// "<synthetic>"). Lines that are not JSON count as nothing.
struct UnansweredMessage {
  Json content;             // the record's "/message/content"
  std::string before;       // the lines before the record, each ending with "\n"
};
std::optional<UnansweredMessage> find_unanswered_message(std::string_view text);
// The same for a transcript file, which is rewritten without the message
// and what follows it: the message's content, none when there is none (the
// file untouched). Errors (code "strip_failed") as strip_thinking_blocks
// gives them; the file is then unchanged.
Result<std::optional<Json>> cut_unanswered_message(const std::filesystem::path& transcript);

// "<path>: <reason>", the form of every failure message of the carry.
std::string path_failure(const std::filesystem::path& path, std::string_view reason);

}  // namespace ax
