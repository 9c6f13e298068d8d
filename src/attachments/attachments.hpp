// Files that screens attach to messages: checking and de-duplicating what a
// request body carries, saving it under `attachments/<owner>/` in the data
// folder with content-derived names, the message content Claude Code gets
// (inline images as image blocks, one "- attached file: " line per other
// file), splitting those lines off a stored prompt again, re-encoding for a
// message forwarded to another machine, and reading a saved file back.
//
// Saved files are named "<first 16 hex digits of the SHA-256>-<safe name>"
// and written through a temporary file and a rename, so a reader never sees
// half a file.
//
// Thread safety: free functions; the patterns are compiled once and shared.
// Concurrent saves of the same attachment write the same bytes to the same
// name and the last rename wins.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/answer.hpp"
#include "common/answer_pieces.hpp"
#include "common/encoding.hpp"
#include "common/folder_open.hpp"
#include "common/json.hpp"

namespace ax {

// One decoded attachment, kept in the order of the request.
struct Attachment {
  std::string sha;   // 64 lower-case hex digits of the bytes' SHA-256
  std::string name;  // cleaned: never empty, at most 120 UTF-16 units
  std::string type;  // never empty
  Bytes data;
  std::uint64_t size = 0;
};

template <class T>
using AttachmentResult = std::expected<T, ApiError>;

inline constexpr std::size_t kMessageMaxFiles = 10;
inline constexpr std::uint64_t kMessageMaxBytes = 31'457'280;  // 30 MiB
inline constexpr std::size_t kUploadMaxFiles = 1000;
inline constexpr std::uint64_t kUploadMaxBytes = 50'331'648;  // 48 MiB
inline constexpr std::uint64_t kFileMaxBytes = 20'971'520;    // 20 MiB
inline constexpr std::uint64_t kInlineImageMaxBytes = 5'242'880;

// `value` is the body's `attachments` member (nullptr when absent).
// Absent or null: no attachments. Failures: 400 bad_attachments, 413
// too_many_files / file_too_large / attachments_too_large. The count limit
// applies to the array as sent, the byte limit to the records kept (a file
// sent twice is kept once).
AttachmentResult<std::vector<Attachment>> decode_message_attachments(const Json* value, std::size_t max_files,
                                                                     std::uint64_t max_total);

// Writes the files into the owner's folder (created 0700), skipping a file
// already there with the same size, and gives the message content: the
// text as a JSON string when there are no attachments (nothing touched),
// else the image blocks and one text block. Failures: 400 bad_session for
// an owner that is not 1 to 80 of [A-Za-z0-9_-], 500 attach_failed with
// the system's reason; files written before a failure stay.
AttachmentResult<Json> save_message_attachments(const std::filesystem::path& data_dir, std::string_view owner,
                                                std::string_view text, const std::vector<Attachment>& attachments);

bool is_attachment_owner(std::string_view owner);
// data_dir/attachments/<owner>, not created; 400 bad_session "Not a session."
AttachmentResult<std::filesystem::path> attachment_folder(const std::filesystem::path& data_dir,
                                                          std::string_view owner);
// The owner under which a message body's files are kept: its `attachTo`
// text when that is a valid owner, else "loose".
std::string attachment_folder_name(const Json& body);

struct AttachmentLines {
  std::string text;
  std::vector<std::string> images;
  std::vector<std::string> files;
};
// The prompt without the "- attached image: " / "- attached file: " lines
// at its end, and the paths they name in the order they stand.
AttachmentLines split_attachment_lines(std::string_view text);

// {"attachments":[{"name","type","data"}...],"attachTo":owner}, or {} for
// none: the members a message forwarded to another machine carries.
Json encode_attachments_for_forwarding(std::string_view owner, const std::vector<Attachment>& attachments);

// Helpers of the above.
std::string clean_attachment_name(const Json* value);
std::string attachment_mime_type(std::string_view name, const Json* type);
std::string format_megabytes(std::uint64_t bytes);
// Letters, digits, "-", "." and "_" kept; each run of anything else is one
// "_". Cut to 200 bytes at a character boundary (an extension of up to 16
// bytes kept), so a stored name fits the file system's 255-byte limit
// whatever the script; the display name is not cut this way.
std::string safe_attachment_name(std::string_view name);

// A saved attachment as the fetch route gives it, {name, mime, size,
// data}: the members before "data" and the open file whose bytes go there
// in base64 (json_with_file_pieces, common/answer_pieces.hpp).
struct SavedAttachment {
  Json head = Json::object();  // {name, mime, size}
  UniqueFd file;
  FileIdentity identity;  // the version whose digest was checked
};
// `digest` is 16 to 64 hex digits of the SHA-256 (the saved name's 16, the
// full 32 or 64). Every file of the owner's folder whose name starts with
// the first 16 is a candidate; the first whose contents' digest starts with
// `digest` is given, open; only regular files reached without a link count
// (a named pipe or a link there is passed over without waiting). nullopt
// when the owner or digest is invalid or no candidate matches. Reads the
// file through once (for its digest) without holding it.
std::optional<SavedAttachment> open_saved_attachment(const std::filesystem::path& data_dir, std::string_view owner,
                                                     std::string_view digest);

// Removes the owner's folder with everything in it; never fails.
void remove_attachment_folder(const std::filesystem::path& data_dir, std::string_view owner);

}  // namespace ax
