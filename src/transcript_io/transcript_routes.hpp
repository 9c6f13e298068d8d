// Claude Code transcripts moved between hosts and removed: the export of a
// session's JSON lines with what another host must not get left out, the
// import of such lines as a new Claude Code session for a working folder on
// this computer (written as `projects/<dashed folder>/<new id>.jsonl` of
// the chosen configuration folder), and the removal of a transcript with
// the session's own attachment and browser folders (never the shared
// "loose" attachments).
//
// Finding a transcript, releasing a running turn and choosing the profile
// of an import are the callers'; what is here works on paths and bodies
// and blocks on the file system (call it from the blocking pool).
//
// Thread safety: free functions; two imports never share a file (each makes
// a new session id).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/answer.hpp"
#include "common/json.hpp"
#include "models/model_profiles.hpp"

namespace ax {

// Each line without `requestId`, `message.id` and thinking blocks; an
// assistant line left without content is dropped; compact JSON, each line
// ended by "\n" ("" for no lines).
std::string clean_transcript_lines(const std::vector<Json>& lines);

// The project folder Claude Code keeps a working folder's sessions in:
// every character but an ASCII letter or digit becomes "-" (two for a
// character outside the Basic Multilingual Plane).
std::string project_folder_name(std::string_view folder);

// Import lines: a non-object becomes {}; `sessionId` set (kept in place when
// present); a `cwd` text replaced by the folder; compact JSON.
std::vector<std::string> rewrite_import_lines(const std::vector<Json>& lines, std::string_view session_id,
                                              std::string_view folder);

// The configuration folder an import writes into: the profile the request
// named (`found`) when it has no base URL, else the first of the space's
// profiles; that profile's `configDir`, else the default folder.
std::filesystem::path import_config_dir(const std::optional<ModelProfile>& found,
                                        const std::vector<ModelProfile>& space_profiles,
                                        const std::filesystem::path& default_dir);

// GET /api/sessions/<id>/jsonl with the transcript found (or none): 404
// {"error":"not_found"}, else 200 {"jsonl": <cleaned lines>}, as the
// transcript was when it was opened. The transcript is read a line at a
// time as the reader takes the answer (common/file_lines.hpp), each line's
// text within kTranscriptLineBound and its tree within the host's budget
// for trees (waiting for its room, as long as that takes), each written
// as it is escaped: a line past either is passed over, and the
// answer ends with "problems": ["A line of <file> is passed over: …"]
// (task_output.hpp's sentence). A transcript that is not there gives
// {"jsonl":""}; one that does not open for another reason 500
// "read_failed" with "The transcript could not be read: Could not read
// <file>: <reason>."; a read that fails once the answer has begun ends
// the body cut short (common/answer_pieces.hpp), never as a whole export.
// `kept`: the messages kept for the session's next turn (a list as
// transcripts/kept_messages.hpp writes them), after the lines as "kept"
// when there are any: they go with the session to the host that imports it.
Answer export_transcript(const std::optional<std::filesystem::path>& transcript, const Json& kept = Json::array());

// POST /api/sessions/import into `config_dir`: 201 {"session","cwd"}, or
// 400 bad_cwd / import_failed (an empty transcript, a folder that could
// not be made), or 500 not_saved ("The imported session could not be
// saved: …") when the transcript's folder or file could not be written.
// The body's "kept" messages (as the export gives them) are kept for the
// new session's next turn (the host's own kept_messages, saved): when
// that save fails, nothing of the import stays and it answers 500
// not_saved.
Answer import_transcript(const Json& body, const std::filesystem::path& config_dir);

// The file part of DELETE /api/sessions/<id>/transcript, after the caller
// has released a running turn: removes the transcript found (or none) and,
// when the body's `attachTo` names a session owner, that owner's
// attachment and browser folders. An `attachTo` that is no owner name, and
// the shared owner "loose", remove nothing. 200 {"deleted": <a transcript
// was found>}.
Answer remove_transcript(const std::optional<std::filesystem::path>& transcript, const Json& body,
                         const std::filesystem::path& data_dir);

// Removes browser/sessions/<name> of the data folder when the name is
// non-empty ASCII letters, digits, "-" and "_"; failures ignored.
void remove_session_browser_folder(const std::filesystem::path& data_dir, std::string_view name);

}  // namespace ax
