// Small operations of the host's own tools: where a tool's path points,
// whether a file may be shown to the person, sizes and JSON as the model
// reads them, and the page outbox through which an unanswered page_publish
// is kept for the person's Pelorcast.
//
// Thread safety: free functions; the file functions block (call them on
// the blocking pool).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace ax {

inline constexpr std::uint64_t kShowFileLimit = 8388608;  // 8 MB

// "~" and "~/..." below the home folder; any other path joined to the
// session's folder (an absolute one stays); lexically normalised.
std::filesystem::path resolve_session_path(std::string_view path, const std::filesystem::path& session_folder);

// Fills `st` for the file a tool names and gives nothing, or the sentence
// why it cannot: "There is no file at <path>." when nothing is there (or
// the path holds a NUL, which names no file), "Could not read <path>:
// <reason>." when the look itself failed (no right to it, a disk error).
std::optional<std::string> look_at_named_file(const std::filesystem::path& path, struct stat& st);

// Nothing for a regular file of at most 8 MB; else the sentence of
// look_at_named_file, "<path> is not a file.", "<name> is <size>: files up
// to 8.0 MB can be shown.".
std::optional<std::string> check_file_to_show(const std::filesystem::path& path);

// "<n> bytes" under 1024, "<k> KB" under 1 MiB (rounded), else "<m.m> MB".
std::string format_byte_size(std::uint64_t bytes);

// Indented by one space per level, keys in their order; "" when it cannot
// be written.
std::string pretty_json_text(const Json& value);

// The folder "page-outbox" in the data folder.
std::filesystem::path page_outbox_dir(const std::filesystem::path& data_dir);

// What a page request file names of the calling session.
struct PageRequestSession {
  std::optional<std::string> claude_session_id;
  std::string cwd;
};
// Writes <outbox>/<req>.json {req, at, claudeSessionId, cwd, args} (folder
// 0700, file 0600, atomically) and gives its path, or the failure's text.
// `req` must be a request id this host made (a UUID): it names the file.
std::expected<std::filesystem::path, std::string> write_page_outbox_request(const std::filesystem::path& data_dir,
                                                                            const std::string& req,
                                                                            const PageRequestSession& session,
                                                                            const Json& args);

}  // namespace ax
