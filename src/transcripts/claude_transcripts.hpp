// Reading Claude Code's own files on this computer: which configuration
// folders there are, where a session's transcript lies, a short summary of
// each transcript (title, last text, folder, branch, time), the newest
// sessions of the default folder, and which sessions a `claude` process
// runs right now. Nothing here writes Claude Code's files.
//
// Everything that cannot be read is left out; only summarize_transcript
// reports an error.
//
// Thread safety: free functions that read files. list_claude_sessions
// keeps one process-wide summary cache behind a mutex, held for a whole
// listing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/json_record.hpp"

namespace ax {

// CLAUDE_CONFIG_DIR when set and not empty, else ~/.claude.
std::filesystem::path claude_config_dir();
// Where the Claude accounts document lives: PELORCAST_ACCOUNTS_FILE, else
// ~/.ambrodyn/claude-accounts.json.
std::filesystem::path claude_accounts_file();
// The Claude accounts document at `path` (claude_accounts_file() when not
// given); a missing or broken file gives {}, and the object always has a
// `teams` object.
Json read_claude_accounts_document(const std::filesystem::path& path);
Json read_claude_accounts_document();
// The same document from the file's text (none: no file).
Json claude_accounts_document_of(const std::optional<std::string>& text);
// The accounts' configuration folders in document order (duplicates kept).
std::vector<std::string> account_config_dirs(const Json& document);
// The default folder, the accounts' folders, then `profile_dirs` (the model
// profiles' own folders); empty and repeated texts dropped.
std::vector<std::string> claude_config_dirs(const std::vector<std::string>& profile_dirs = {});

// The newest transcript of the session in any of claude_config_dirs.
std::optional<std::filesystem::path> find_transcript(std::string_view session_id,
                                                     const std::vector<std::string>& profile_dirs = {});

struct RunningClaudeSession {
  std::uint32_t pid = 0;
  std::string status;
  std::optional<std::string> entrypoint, kind, name;
  std::optional<Json> since;
};
constexpr auto json_members(std::type_identity<RunningClaudeSession>) {
  using R = RunningClaudeSession;
  return std::tuple{json_field("pid", &R::pid),         json_field("status", &R::status),
                    json_field("entrypoint", &R::entrypoint), json_field("kind", &R::kind),
                    json_field("name", &R::name),       json_field("since", &R::since)};
}
Json running_claude_session_json(const RunningClaudeSession& running);

struct ClaudeSessionSummary {
  std::string id;
  std::string project;
  std::string title;
  std::string last_text;
  std::optional<std::string> cwd, entrypoint, branch;
  std::int64_t last_at = 0;
  std::int64_t size = 0;
  std::optional<RunningClaudeSession> running;
};
constexpr auto json_members(std::type_identity<ClaudeSessionSummary>) {
  using S = ClaudeSessionSummary;
  return std::tuple{json_field("id", &S::id),           json_field("project", &S::project),
                    json_field("cwd", &S::cwd),         json_field("title", &S::title),
                    json_field("lastText", &S::last_text), json_field("lastAt", &S::last_at),
                    json_field("entrypoint", &S::entrypoint), json_field("branch", &S::branch),
                    json_field("size", &S::size),       json_field("running", &S::running)};
}
// Keys id, project, cwd, title, lastText, lastAt, entrypoint, branch, size,
// running; absent values as null.
Json claude_session_summary_json(const ClaudeSessionSummary& summary);

// Reads at most the first 128 KiB and the last 512 KiB of the file.
// "read_failed" when either read fails.
Result<ClaudeSessionSummary> summarize_transcript(const std::filesystem::path& path, std::int64_t size,
                                                  std::int64_t modified_ms);

std::optional<std::string> prompt_text_of_line(const Json& line);
bool is_notice_text(std::string_view text);
std::string content_text(const Json* content);

// session id -> the `claude` process that runs it, from <folder>/sessions/<n>.json;
// the processes `left_out` accepts (given their pid) are not among them,
// another process of the same session then listed in their place.
std::map<std::string, RunningClaudeSession> read_running_sessions(
    const std::filesystem::path& config_folder, const std::function<bool(std::int32_t pid)>& left_out = {});
// Those of the default folder, in their JSON form.
Json running_sessions_json();

// The list item of one transcript file (claude_session_summary_json, with
// the running record of the default folder); null when it cannot be read.
Json claude_session_item(const std::filesystem::path& transcript);

// The newest `limit` transcripts of the default folder's projects, newest
// first, as summary JSON items with their running process.
std::vector<Json> list_claude_sessions(std::uint64_t limit);

}  // namespace ax
