// Reading a file of a session folder for the viewer (text, image or
// "binary") and a file's diff: its content now and before, the earlier
// side from the last commit or from the copy kept before a session's edit
// tool changed it. Whole contents are sent, never a patch.
//
// Both block: run them on the blocking pool. Each answers a status with a
// JSON body to send as it stands, but for an image, whose bytes go from the
// open file in pieces (Answer::pieces), and a text longer than its first
// read (kNulScan), which goes so too, decoded as it goes.
//
// Both answers name the file by `path`, and by `escapedPath` beside it when
// its bytes are not UTF-8 (files/paths.hpp).
//
// Thread safety: free functions; no lock of their own.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "common/answer.hpp"
#include "common/regular_file.hpp"

namespace ax::files {

namespace fs = std::filesystem;

inline constexpr std::size_t kNulScan = 8192;
inline constexpr std::uint64_t kTextLimit = 2'097'152;
inline constexpr std::uint64_t kImageLimit = 8'388'608;

// Raw reads and diffs refuse a file of a special kind
// (common/regular_file.hpp special_file_kind) with 400 "not_a_file":
// reading a FIFO would wait for a writer for good.

// A NUL among the first 8192 bytes.
bool looks_binary(std::string_view bytes);
bool has_nul(std::string_view bytes);

// The viewer's media type: source files as text/plain, .ico and .bmp, else
// by extension.
std::string viewer_mime(const fs::path& path);

// GET /api/files/raw.
Answer read_file_answer(const fs::path& folder, std::string_view path);
// POST /api/files/diff. A file history that did not read
// (files/touch_records.hpp) gives mode "none" with its sentence as `note`.
Answer diff_answer(const fs::path& records_folder, const fs::path& folder, std::string_view path, const Json* tools);

inline constexpr std::string_view kNoCopyNote =
    "Pelorcast has no copy of this file from before this session changed it.";
inline constexpr std::string_view kNoCommitNote =
    "This file is not in the last commit and Pelorcast has no copy of it from before this session changed it.";

}  // namespace ax::files
