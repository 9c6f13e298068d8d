/*
 * Strips the thinking blocks a rule selects from a transcript of JSON lines, and finds or cuts the
 * person's last message when no real answer follows it. Changing a transcript takes two passes
 * over its lines: the first only reads and gathers what the second needs (the parents of records
 * to be dropped, or the offset to stop at), the second writes the lines out. The passes are
 * templates over the line source, so a text in memory and a file on disk go through the same code.
 * A reader is used up by its pass, so the second pass starts with a fresh one, and both passes
 * must be given the same rule.
 */
#include "transcripts/thinking_blocks.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/file_lines.hpp"
#include "common/files.hpp"
#include "common/json_file.hpp"
#include "common/text.hpp"
#include "tasks/task_output.hpp"

namespace ax {

namespace {

// Bounds the walk in relink_member, which would not end if removed records named each other as
// parents in a circle.
constexpr int kMaxRelinkSteps = 10000;

bool is_claude_model(std::string_view model) { return model.size() >= 7 && model.starts_with("claude-"); }

// Gives nullopt for a record with no message, no model or a model that is not a string. The
// callers read that differently: a profile's rule keeps such a record's blocks, is_real_answer
// counts it as an answer.
std::optional<std::string> record_model(const Json& record) {
  const Json* message = record.is_object() ? json_member(record, "message") : nullptr;
  const Json* model = message && message->is_object() ? json_member(*message, "model") : nullptr;
  if (!model || !model->is_string()) return std::nullopt;
  return model->get<std::string>();
}

// The pointer leads into `record` itself, so writing through it edits the record. A content that
// is a plain string gives null and is left alone.
Json* record_content(Json& record) {
  if (!record.is_object() || record.value("type", Json()) != "assistant") return nullptr;
  auto message = record.find("message");
  if (message == record.end() || !message->is_object()) return nullptr;
  auto content = message->find("content");
  if (content == message->end() || !content->is_array()) return nullptr;
  return &*content;
}

using ParentTable = std::unordered_map<std::string, Json>;

// A text's lines as a file's reader hands them (common/file_lines.hpp):
// every line whole, however long.
class TextLines {
 public:
  // Holds a view, not a copy: the text must outlive the reader and the lines it hands out.
  explicit TextLines(std::string_view text) : text_(text) {}
  Result<std::optional<FileLines::Line>> next() {
    // A final newline does not produce one more empty line: "a\nb\n" gives "a" at 0 and "b" at 2,
    // then the position is 4, the size, and the reading ends.
    if (at_ >= text_.size()) return std::nullopt;
    const std::size_t nl = text_.find('\n', at_);
    const std::size_t stop = nl == std::string_view::npos ? text_.size() : nl;
    // A last line without its newline is marked like the others, so what is written from it gains
    // one.
    FileLines::Line line{text_.substr(at_, stop - at_), true, true, at_};
    at_ = nl == std::string_view::npos ? text_.size() : nl + 1;
    return line;
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

// A line's text without the "\r" before its "\n".
std::string_view without_cr(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// Removes the blocks the rule lets go; nullopt when the line stays as read.
std::optional<Json> stripped_record(std::string_view line, const ThinkingRule& rule, std::size_t& removed) {
  // A cheap search that spares parsing most work on lines that cannot matter here; lines that do
  // not parse stay as read too.
  if (line.find("thinking") == std::string_view::npos) return std::nullopt;
  auto record = parse_line_within(line);
  if (!record) return std::nullopt;
  Json* content = record_content(*record);
  if (!content) return std::nullopt;
  bool any = false;
  for (const Json& block : *content) any = any || is_thinking_block(block);
  // A record without any thinking block is never returned, even if its content was empty from the
  // start. Both passes rely on this: empty content in a returned record means that the removal
  // emptied it.
  if (!any || !rule(*record)) return std::nullopt;
  Json kept = Json::array();
  for (Json& block : *content) {
    if (is_thinking_block(block)) {
      ++removed;
    } else {
      kept.push_back(std::move(block));
    }
  }
  *content = std::move(kept);
  return std::move(*record);
}

// Follows the table from a removed record to the first surviving ancestor.
bool relink_member(Json& record, const char* key, const ParentTable& table) {
  // With b and c removed, the table holds c -> b and b -> a. A record whose parent is c first gets
  // b, then a, and stops there because a is not in the table. If b had been a root, its null ends
  // the walk and the record becomes a root itself.
  auto member = record.find(key);
  if (member == record.end() || !member->is_string()) return false;
  auto hit = table.find(member->get<std::string>());
  if (hit == table.end()) return false;
  Json value = hit->second;
  for (int step = 1; step < kMaxRelinkSteps && value.is_string(); ++step) {
    auto next = table.find(value.get<std::string>());
    if (next == table.end()) break;
    value = next->second;
  }
  *member = std::move(value);
  return true;
}

// A line the rule leaves as it is, its parents followed past the records
// removed.
void write_kept_line(std::string_view text, const ParentTable& table, const PutBytes& put) {
  // Two searches are needed: the capital P in "logicalParentUuid" keeps the first from matching
  // inside it.
  bool names_parent = text.find("parentUuid") != std::string_view::npos ||
                      text.find("logicalParentUuid") != std::string_view::npos;
  if (!table.empty() && names_parent) {
    auto record = parse_line_within(text);
    bool changed = false;
    if (record && record->is_object()) {
      changed = relink_member(*record, "parentUuid", table);
      // The call stands before `|| changed` so that it runs even when the first member was
      // relinked; the other way round it would be skipped.
      changed = relink_member(*record, "logicalParentUuid", table) || changed;
    }
    if (changed) {
      put(dump_compact(*record));
      put("\n");
      return;
    }
  }
  // Without a relinked parent the text goes out as it was read rather than dumped again, so its
  // formatting and member order stay.
  put(text);
  put("\n");
}

// The first pass: the blocks the rule removes, and where each record left
// without content pointed. Lines past the bound are passed over (logged for
// `file`); a line that is not UTF-8 fails the pass when `utf8` is asked.
template <class Lines>
Result<std::size_t> scan_thinking(Lines& lines, const ThinkingRule& rule, ParentTable& parents,
                                  const std::filesystem::path& file, bool utf8) {
  std::size_t removed = 0;
  std::string carried;  // of a long line's pieces: a character cut short
  for (;;) {
    auto next = lines.next();
    if (!next) return std::unexpected(std::move(next.error()));
    if (!*next) return removed;
    const FileLines::Line& line = **next;
    if (!line.whole) {
      if (utf8) {
        carried += line.text;
        // A piece may end inside a character. If a two-byte character is split, its first byte
        // stays in `carried` and is checked together with the next piece. At the line's end
        // nothing may be left over, so the tail counts as 0 and a cut character fails.
        const std::size_t tail = line.ends ? 0 : incomplete_utf8_tail(carried);
        if (!is_valid_utf8(std::string_view(carried).substr(0, carried.size() - tail)))
          return fail("not_utf8", "not valid UTF-8 text");
        carried.erase(0, carried.size() - tail);
      }
      if (line.ends) note_line_passed_over(file);
      continue;
    }
    if (utf8 && !is_valid_utf8(line.text)) return fail("not_utf8", "not valid UTF-8 text");
    auto record = stripped_record(without_cr(line.text), rule, removed);
    if (!record || !(*record)["message"]["content"].empty()) continue;
    auto uuid = record->find("uuid");
    // A record with no parentUuid is stored with null, so its children become roots. One without a
    // uuid needs no entry, as no record can name it.
    if (uuid != record->end() && uuid->is_string()) parents[uuid->template get<std::string>()] = record->value("parentUuid", Json());
  }
}

// The second pass: every line again, written to `put` without the blocks
// the rule removes, records left without content dropped, the others
// relinked past them; lines past the bound as they are.
template <class Lines>
Status write_without_thinking(Lines& lines, const ThinkingRule& rule, const ParentTable& parents,
                              const PutBytes& put) {
  // Only there because stripped_record counts into it; the number reported comes from the first
  // pass.
  std::size_t removed = 0;
  for (;;) {
    auto next = lines.next();
    if (!next) return std::unexpected(std::move(next.error()));
    if (!*next) return {};
    const FileLines::Line& line = **next;
    if (!line.whole) {
      // The pieces are put one after another with no newline between them, which joins the long
      // line again.
      put(line.ends ? without_cr(line.text) : line.text);
      if (line.ends) put("\n");
      continue;
    }
    const std::string_view text = without_cr(line.text);
    auto record = stripped_record(text, rule, removed);
    if (!record) {
      write_kept_line(text, parents, put);
      continue;
    }
    // The same records the first pass emptied; those with a uuid are in `parents`, so their
    // children are led past them.
    if ((*record)["message"]["content"].empty()) continue;
    if (record->is_object()) {
      relink_member(*record, "parentUuid", parents);
      relink_member(*record, "logicalParentUuid", parents);
    }
    put(dump_compact(*record));
    put("\n");
  }
}

std::int64_t now_unix_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace

bool is_thinking_block(const Json& block) {
  if (!block.is_object()) return false;
  auto type = block.find("type");
  return type != block.end() && type->is_string() && (*type == "thinking" || *type == "redacted_thinking");
}

ThinkingRule profile_thinking_rule(const ModelProfile& profile) {
  // No base URL, or an empty one, means the profile talks to Claude's own models.
  bool native = !profile.base_url || profile.base_url->empty();
  std::vector<std::string> names;
  auto add = [&](const std::optional<std::string>& name) {
    if (name && !name->empty()) names.push_back(*name);
  };
  add(profile.model);
  if (profile.models) {
    add(profile.models->opus);
    add(profile.models->sonnet);
    add(profile.models->haiku);
  }
  // Captures copies, so the rule may outlive the profile. With a base URL and the one name "m1",
  // blocks of "claude-x" and "m2" go and those of "m1" stay. Without a base URL, "claude-x" stays
  // and the other two go.
  return [native, names](const Json& record) {
    auto model = record_model(record);
    if (!model) return false;
    if (is_claude_model(*model)) return !native;
    if (native) return true;
    // A profile with a base URL that names no model gives nothing to compare with, so blocks of
    // models other than Claude's stay.
    if (names.empty()) return false;
    return std::find(names.begin(), names.end(), *model) == names.end();
  };
}

ThinkingRule strip_every_thinking_block() {
  return [](const Json&) { return true; };
}

StrippedText strip_thinking_text(std::string_view text, const ThinkingRule& rule) {
  StrippedText result;
  if (text.find("thinking") == std::string_view::npos) return result;
  ParentTable parents;
  TextLines scan(text);
  // Reading from memory without the UTF-8 check has no way to fail, so the fallback hides no
  // error.
  result.removed = scan_thinking(scan, rule, parents, {}, false).value_or(0);
  // The text is left empty here: a caller must look at `removed` and go on using its own input
  // when that is 0.
  if (result.removed == 0) return result;
  result.text.reserve(text.size());
  TextLines lines(text);
  (void)write_without_thinking(lines, rule, parents, [&](std::string_view bytes) {
    result.text += bytes;
    return true;
  });
  return result;
}

namespace {

const Json* message_content(const Json& record) {
  const Json* message = json_member(record, "message");
  return message && message->is_object() ? json_member(*message, "content") : nullptr;
}

bool is_person_message(const Json& record) {
  if (!record.is_object() || record.value("type", Json()) != "user" || record.value("isMeta", Json()) == true) {
    return false;
  }
  const Json* content = message_content(record);
  if (!content) return false;
  if (content->is_string()) return true;
  if (!content->is_array()) return false;
  // One tool result makes the whole record a tool's reply. An empty array holds none and so counts
  // as a person's message.
  return std::none_of(content->begin(), content->end(), [](const Json& block) {
    return block.is_object() && block.value("type", Json()) == "tool_result";
  });
}

bool is_real_answer(const Json& record) {
  if (!record.is_object() || record.value("type", Json()) != "assistant") return false;
  if (record.value("isApiErrorMessage", Json()) == true) return false;
  // A record without a model differs from "<synthetic>" as well, so it counts as a real answer.
  return record_model(record) != std::optional<std::string>("<synthetic>");
}

}  // namespace

namespace {

// Where the person's unanswered last message starts, and its content.
struct LastMessage {
  std::uint64_t at = 0;
  Json content;
};

// One record at a time: a person's message is the last one until another
// comes, and a real answer after it leaves none.
template <class Lines>
Result<std::optional<LastMessage>> last_unanswered(Lines& lines) {
  // For the lines user A, answer, user B, user C this ends with C, and B belongs to what comes
  // before it. An API error or a synthetic reply after C does not clear it.
  std::optional<LastMessage> found;
  for (;;) {
    auto next = lines.next();
    if (!next) return std::unexpected(std::move(next.error()));
    if (!*next) return found;
    const FileLines::Line& line = **next;
    if (!line.whole) continue;
    auto record = parse_line_within(without_cr(line.text));
    if (!record) continue;
    if (is_real_answer(*record)) found.reset();
    else if (is_person_message(*record)) found = LastMessage{line.at, *message_content(*record)};
  }
}

// The lines before `at`, each ending with "\n".
template <class Lines>
Status write_lines_before(Lines& lines, std::uint64_t at, const PutBytes& put) {
  for (;;) {
    auto next = lines.next();
    if (!next) return std::unexpected(std::move(next.error()));
    // `at` is the offset where the message's line starts, so that line and everything after it is
    // left out, error replies included.
    if (!*next || (*next)->at >= at) return {};
    const FileLines::Line& line = **next;
    put(line.ends ? without_cr(line.text) : line.text);
    if (line.ends) put("\n");
  }
}

Result<FileLines> open_transcript(const std::filesystem::path& transcript) {
  auto lines = FileLines::open(transcript, kTranscriptLineBound.max_bytes);
  if (lines) return lines;
  // Every failure to open becomes "strip_failed"; only the wording tells a missing file from one
  // that could not be read.
  const bool missing = lines.error().code == "not_found";
  return fail("strip_failed", path_failure(transcript, missing ? "No such file or directory" : lines.error().message));
}

}  // namespace

std::optional<UnansweredMessage> find_unanswered_message(std::string_view text) {
  TextLines lines(text);
  auto found = last_unanswered(lines).value_or(std::nullopt);
  if (!found) return std::nullopt;
  UnansweredMessage out;
  out.content = std::move(found->content);
  TextLines again(text);
  (void)write_lines_before(again, found->at, [&](std::string_view bytes) {
    out.before += bytes;
    return true;
  });
  return out;
}

Result<std::optional<Json>> cut_unanswered_message(const std::filesystem::path& transcript) {
  auto lines = open_transcript(transcript);
  if (!lines) return std::unexpected(std::move(lines.error()));
  auto found = last_unanswered(*lines);
  if (!found) return fail("strip_failed", path_failure(transcript, found.error().message));
  // An empty optional is a success with nothing to cut, and the transcript has not been written
  // to.
  if (!*found) return std::optional<Json>();
  auto again = open_transcript(transcript);
  if (!again) return std::unexpected(std::move(again.error()));
  const std::uint64_t at = (*found)->at;
  Status written = rewrite_file_keep_mode_with(
      transcript, [&](const PutBytes& put) { return write_lines_before(*again, at, put); });
  if (!written) return fail("strip_failed", path_failure(transcript, written.error().message));
  return std::optional<Json>(std::move((*found)->content));
}

std::size_t count_thinking_blocks(const std::filesystem::path& transcript, const ThinkingRule& rule) {
  auto lines = FileLines::open(transcript, kTranscriptLineBound.max_bytes);
  if (!lines) return 0;
  ParentTable parents;
  // A transcript that cannot be opened or read also gives 0. The UTF-8 check is off here, so a
  // count above 0 does not promise that strip_thinking_blocks will succeed on the file.
  return scan_thinking(*lines, rule, parents, transcript, false).value_or(0);
}

std::string path_failure(const std::filesystem::path& path, std::string_view reason) {
  return path.string() + ": " + std::string(reason);
}

Result<std::size_t> strip_thinking_blocks(const std::filesystem::path& transcript, const ThinkingRule& rule) {
  auto lines = open_transcript(transcript);
  if (!lines) return std::unexpected(std::move(lines.error()));
  ParentTable parents;
  // UTF-8 is checked in this pass, before the copy is made or the transcript is rewritten, so a
  // file that fails the check is left untouched.
  auto removed = scan_thinking(*lines, rule, parents, transcript, true);
  if (!removed) return fail("strip_failed", path_failure(transcript, removed.error().message));
  if (*removed == 0) return std::size_t{0};
  std::filesystem::path backup = transcript;
  // For "a.jsonl" at 1700000000000 ms the copy is "a.jsonl.vq-thinking-1700000000000.bak", beside
  // the transcript. It is made only when there are blocks to remove, it stays after a successful
  // rewrite, and a failed copy stops the work before the transcript changes.
  backup += ".vq-thinking-" + std::to_string(now_unix_ms()) + ".bak";
  std::error_code ec;
  std::filesystem::copy_file(transcript, backup, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return fail("strip_failed", path_failure(backup, ec.message()));
  auto again = open_transcript(transcript);
  if (!again) return std::unexpected(std::move(again.error()));
  Status written = rewrite_file_keep_mode_with(
      transcript, [&](const PutBytes& put) { return write_without_thinking(*again, rule, parents, put); });
  if (!written) return fail("strip_failed", path_failure(transcript, written.error().message));
  return *removed;
}

}  // namespace ax
