// State files of the data folder that are there but do not read.
//
// Such a file is never written over unread. Found (at start or by a
// reader), it is noted: logged once with its name and why it did not read,
// and that sentence kept as the file's notice, for the status the person
// sees (the models' problems, the browser's, connectors' and event link's
// status). Before anything replaces it, it is set aside under
// "<stem>.unreadable-<ms><extension>" beside it (common/files.hpp
// move_unreadable_aside), the move logged and the notice changed to say
// where it is. When it cannot be moved, the failure is logged and handed
// back: the caller then writes nothing over it.
//
// Thread safety: free functions; the notices are kept under a lock of
// their own. The file functions block (call them on the blocking pool).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace ax {

// Why the JSON state file at `path` does not read as an object: a read
// that failed, text that is not JSON or nests past the readers' limit, a
// member twice when `strict`, a root of another kind. None when it reads,
// is missing, or is not a regular file (a folder in its place is nothing
// to move aside: a write over it fails on its own).
std::optional<std::string> json_state_file_problem(const std::filesystem::path& path, bool strict = false);

// Logs (once per file and problem) "<name> could not be read (<problem>):
// what it holds is not used, and it is kept aside before the next change is
// saved." and keeps that as its notice.
void note_unreadable_state_file(const std::filesystem::path& path, std::string_view problem);
// Both: a file that does not read is noted. True when it was.
bool note_if_unreadable(const std::filesystem::path& path, bool strict = false);

// Moves the file aside, logs "<name> could not be read: kept as <aside
// name> (<problem>)." and keeps that as its notice. Fails with
// move_unreadable_aside's error (logged): the file stays where it was.
Result<std::filesystem::path> set_unreadable_aside(const std::filesystem::path& path, std::string_view problem);

// Both: a file that does not read is set aside. Fails only when it had to
// be moved and could not; nothing may replace the file then.
Status set_aside_if_unreadable(const std::filesystem::path& path, bool strict = false);

// The newest notice of the file at `path`; none when this process found
// nothing wrong with it.
std::optional<std::string> set_aside_notice(const std::filesystem::path& path);

}  // namespace ax
