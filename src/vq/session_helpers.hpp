// Small operations the /api/vq routes, the session list, the machine
// session mirror and hand-over share: finding a list element by id,
// reading and setting JSON fields, one-line texts, a session's space as
// JSON, the query that asks a machine about a session's folder, counting a
// session's conversation messages, the paths a session touched under its
// folder, and taking a session's entry off the needs table.
//
// Thread safety: plain functions over values, except close_session_needs,
// which changes the needs table (under its own lock).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "store/session_record.hpp"

namespace ax {

class NeedsBoard;

// The first element that is an object whose `id` is this text; null for
// none (and for a value that is not a list).
const Json* find_json_by_id(const Json& list, std::string_view id);

// A copy of the member when the value is an object holding it with a value
// other than null; else the fallback.
Json json_field_or(const Json* object, std::string_view key, const Json& fallback);

// On an object: sets the member, or removes it for none. Other values are
// left as they are.
void json_set_or_remove(Json& value, std::string_view key, const std::optional<Json>& member);

// A message's content as text: a text as it is; for a list, the first text
// block's non-empty `text` without the attachment lines at its end;
// otherwise "".
std::string message_content_text(const Json& content);

// The first line (split at line feeds) that is not blank, trimmed; "" for
// none.
std::string first_nonempty_line(std::string_view text);

// The text when it has at most 120 characters; else its first 119 with the
// white space at their end removed, then "…".
std::string ellipsize_120(std::string_view text);

// "ostrinadb" for "otrn", "vellichord" for "vlch"; none for other names.
std::optional<std::string> service_for_reserved_mcp_name(std::string_view name);

// {"id","name"} of a team space; {"id":"personal","name":"Personal"} for
// none.
Json space_label_json(const std::optional<SpaceRef>& space);
// {"id","name","slug"} of a team space; null for none.
Json session_space_json(const std::optional<SpaceRef>& space);

// One object with the members of every value that is an object, value
// after value; a member met again takes the later value and keeps its
// first place. Values that are not objects add nothing.
Json merge_json_objects(std::initializer_list<Json> values);

// The form-encoded query (without "?") that names the session's folder to
// its machine's host: folder, profile, then space, spaceName, spaceSlug of
// a team space or space=personal, then fresh=1 and wait=1 as asked.
std::string session_folder_query(const Session& session, bool fresh, bool wait);

// Entries that are objects of kind "user" or "assistant", not `meta` true,
// whose content is a non-blank text or a list holding a text block with a
// non-blank `text`.
std::size_t count_conversation_messages(const std::vector<Json>& entries);

// For each entry (in order) whose `path` lies under the base folder (the
// base without its trailing separators, then one "/" or "\"), the rest with
// every "\" made "/"; an empty rest, or one with a ".." part, gives nothing.
std::vector<std::string> relative_paths_under(const std::vector<Json>& entries, std::string_view base);

// Takes the session's need off the table and announces its
// "needs-resolved" with the reason (nothing for a session without one),
// then forgets what was told about it ("needs.said" is written only when
// it held the session). Gives whether there was a need. Blocks.
bool close_session_needs(NeedsBoard& board, const std::string& session_id, std::string_view reason,
                         std::int64_t now);

}  // namespace ax
