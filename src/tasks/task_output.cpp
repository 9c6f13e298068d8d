/*
 * Reads the output files of tasks in bounded windows for a caller that polls by byte offset. Each
 * answer gives `end`, the offset to pass as `from` next time, and `append`, which tells whether
 * the piece continues what the caller has or replaces it. Shell text is cut near a character
 * boundary and agent transcripts after a line feed, with the remainder left for the next read.
 * Nothing is remembered between calls: an offset of 0 or past the end of the file starts again
 * from its tail.
 */
#include "tasks/task_output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/json_file.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace ax {

namespace fs = std::filesystem;

namespace {

std::optional<std::uint64_t> size_of_file(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// The longest of the last five prefix lengths that is valid UTF-8, so a
// character cut at the end of a piece is left for the next read.
std::size_t whole_utf8_prefix(std::string_view bytes) {
  std::size_t n = bytes.size();
  for (std::size_t drop = 0; drop <= 4; ++drop) {
    // Reached when the piece is shorter than the bytes to drop; nothing is taken and the whole
    // piece waits for the next read.
    if (drop > n) return 0;
    if (is_valid_utf8(bytes.substr(0, n - drop))) return n - drop;
  }
  // The bytes are not UTF-8 even without their tail, so waiting would not help; taking them lets
  // the offset move on, and the lossy decoding deals with them.
  return n - 4;
}

void cut_text_member(Json& object, const char* key) {
  Json* v = object.is_object() && object.contains(key) ? &object[key] : nullptr;
  if (v && v->is_string()) *v = cut_chars_marked(v->get_ref<const std::string&>(), kAgentTextChars);
}

// The offset just after the next line feed at or after `from`, read a
// piece at a time; nothing when the file has none yet.
std::optional<std::uint64_t> end_of_line_after(const fs::path& path, std::uint64_t from) {
  constexpr std::uint64_t kPiece = 65536;
  for (;;) {
    auto piece = read_file_range(path, from, kPiece);
    if (!piece || piece->empty()) return std::nullopt;
    // The offset is absolute: a piece read from 1000 with its line feed at index 5 gives 1006.
    if (auto nl = piece->find('\n'); nl != std::string::npos) return from + nl + 1;
    from += piece->size();
  }
}

}  // namespace

// Allocates `length` bytes up front, so callers must bound it. Reaching the end of the file early
// is no error: the result is just shorter.
Result<std::string> read_file_range(const fs::path& path, std::uint64_t offset, std::uint64_t length) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("read_failed", std::strerror(errno));
  std::string out;
  out.resize(static_cast<std::size_t>(length));
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because `close` may overwrite `errno`.
      int e = errno;
      ::close(fd);
      return fail("read_failed", std::strerror(e));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

Json read_shell_task_output(const fs::path& path, std::uint64_t from) {
  std::uint64_t start = 0, length = 0;
  bool append = false;
  if (auto size = size_of_file(path)) {
    // Continues only when the unread part fits the window. With size 5000 and `from` 4000 it reads
    // 1000 bytes; `from` equal to the size gives an empty append.
    if (from >= 1 && from <= *size && *size - from <= kShellOutputWindow) {
      start = from;
      length = *size - from;
      append = true;
    } else {
      start = *size < kShellOutputWindow ? 0 : *size - kShellOutputWindow;
      length = *size - start;
    }
  }
  std::string bytes;
  // A failed read counts as no bytes, so `end` stays at `start`.
  if (length > 0) bytes = read_file_range(path, start, length).value_or(std::string());
  std::size_t take = whole_utf8_prefix(bytes);
  Json a = Json::object();
  a["kind"] = "shell";
  a["text"] = decode_utf8_lossy(std::string_view(bytes).substr(0, take));
  // Counted in bytes of the file, since lossy decoding can change the length of the text.
  a["end"] = start + take;
  a["append"] = append;
  a["truncated"] = start != 0 && !append;
  a["missing"] = !size_of_file(path).has_value();
  return a;
}

std::vector<Json> parse_jsonl_values(std::string_view text, const fs::path& file) {
  std::vector<Json> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a line feed is still parsed, and the empty rest then ends the loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    auto v = parse_line_within(line);
    if (v) {
      // A line that fails to parse for another reason is skipped without a note.
      out.push_back(std::move(*v));
    } else if (v.error().code == "too_large") {
      note_line_passed_over(file);
    }
  }
  return out;
}

std::string line_passed_over_text(const fs::path& file) {
  const std::string shown = file.empty() ? std::string("a transcript") : file.string();
  return "A line of " + shown + " is passed over: it is larger than " +
         std::to_string(kTranscriptLineBound.max_bytes >> 20) +
         " MiB, or what it holds would take more memory than a line may.";
}

// The key holds the file name, so each file gets its own notice.
void note_line_passed_over(const fs::path& file) {
  const std::string shown = file.empty() ? std::string("a transcript") : file.string();
  log_once("line-past-bound:" + shown, line_passed_over_text(file));
}

// Counts characters, not bytes, and adds the mark only when something is cut: with a limit of 3,
// "abc" stays whole and "abcd" becomes "abc" plus the ellipsis.
std::string cut_chars_marked(std::string_view text, std::size_t max_chars) {
  std::size_t pos = 0, count = 0;
  while (pos < text.size()) {
    if (count == max_chars) return std::string(text.substr(0, pos)) + "\u2026";
    next_scalar(text, pos);
    ++count;
  }
  return std::string(text);
}

Json read_agent_task_output(const fs::path& path, std::uint64_t from, const TranscriptEntryOf& entry_of) {
  Json a = Json::object();
  a["kind"] = "agent";
  auto size = size_of_file(path);
  if (!size || *size == 0) {
    a["entries"] = Json::array();
    a["end"] = 0;
    a["append"] = from != 0;
    a["truncated"] = false;
    a["missing"] = !size_of_file(path).has_value();
    return a;
  }
  bool continuing = from >= 1 && from <= *size;
  std::uint64_t start = continuing ? from : (*size < kAgentOutputWindow ? 0 : *size - kAgentOutputWindow);
  // A continuing read is bounded like a fresh one; it stops at the last
  // complete line, so the rest comes with the next answer.
  std::uint64_t length = std::min<std::uint64_t>(*size - start, kAgentOutputWindow);
  std::string bytes = read_file_range(path, start, length).value_or(std::string());
  auto last_nl = bytes.rfind('\n');
  if (continuing && last_nl == std::string::npos && bytes.size() == kAgentOutputWindow) {
    // One line longer than a whole answer would hold the screen at this
    // offset for ever: it is passed over once it is complete.
    Json skipped = Json::object();
    skipped["kind"] = "agent";
    skipped["entries"] = Json::array();
    // The search starts after the bytes already read, which hold no line feed. While the line is
    // unfinished `end` stays at `start`, so the next poll tries it again.
    skipped["end"] = end_of_line_after(path, start + bytes.size()).value_or(start);
    skipped["append"] = true;
    skipped["truncated"] = skipped["end"] != start;
    return skipped;
  }
  // Keeps everything up to the last line feed. With start 100 and that line feed at index 39,
  // `end` becomes 140; without one, nothing is taken and `end` stays at `start`.
  bytes.resize(last_nl == std::string::npos ? 0 : last_nl + 1);
  a["end"] = start + bytes.size();
  std::string text = decode_utf8_lossy(bytes);
  std::string_view body = text;
  // A tail window can begin inside a line, so everything up to its first line feed is dropped.
  // `end` is already fixed and does not move.
  if (!continuing && start > 0) {
    auto first_nl = body.find('\n');
    body = first_nl == std::string_view::npos ? std::string_view() : body.substr(first_nl + 1);
  }
  Json entries = Json::array();
  for (const auto& line : parse_jsonl_values(body)) {
    auto entry = entry_of(line);
    if (!entry) continue;
    if (entry->is_object() && entry->contains("content") && (*entry)["content"].is_array()) {
      // Long texts are shortened in each content element and one level further down, where an
      // element's own `content` is a list.
      for (auto& el : (*entry)["content"]) {
        cut_text_member(el, "text");
        cut_text_member(el, "content");
        if (el.is_object() && el.contains("content") && el["content"].is_array())
          for (auto& inner : el["content"]) cut_text_member(inner, "text");
      }
    }
    entries.push_back(std::move(*entry));
  }
  // Must come before the erase below, which would hide the excess. A fresh read from byte 0 is
  // truncated only when it has too many entries, a fresh tail always, a continuing read never.
  bool truncated = (!continuing && start == 0) ? entries.size() > kAgentOutputEntries : !continuing;
  if (entries.size() > kAgentOutputEntries)
    entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(entries.size() - kAgentOutputEntries));
  Json out = Json::object();
  out["kind"] = "agent";
  out["entries"] = std::move(entries);
  out["end"] = a["end"];
  out["append"] = continuing;
  out["truncated"] = truncated;
  return out;
}

// The id becomes part of a file name, so only letters, digits, "-" and "_" pass; a slash or a dot
// gives nothing. Transcript "/x/abc.jsonl" with id "t1" gives "/x/abc/subagents/agent-t1.jsonl".
std::optional<fs::path> agent_transcript_path(const fs::path& transcript, std::string_view task_id) {
  if (task_id.empty() || task_id.size() > 64) return std::nullopt;
  for (char c : task_id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return std::nullopt;
  }
  fs::path base = transcript;
  base.replace_extension();
  return base / "subagents" / ("agent-" + std::string(task_id) + ".jsonl");
}

// Compares the last three names of the path without touching the file system: folder "f" and task
// "t1" match "/x/f/tasks/t1.output".
bool is_task_output_path(const fs::path& path, std::string_view folder, std::string_view task) {
  const fs::path tasks = path.parent_path();
  return path.filename().native() == std::string(task) + ".output" && tasks.filename() == "tasks" &&
         tasks.parent_path().filename().native() == folder;
}

}  // namespace ax
