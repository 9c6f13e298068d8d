// The texts made from the event service's record of a wait or
// subscription: the terse one-line summary (`wait_summary_line`, such as
// "kind ci.finished · branch=main · the run of commit 1a2b3c4"), the English
// sentence (`wait_plain_sentence`, such as "CI of commit 1a2b3c4 to finish"),
// the sentence of a note about a subscription itself, and a session's
// space at the event service.
//
// Records are read loosely: a member that is missing or of another type
// counts as absent. None of these fails.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace ax {

struct Session;

// null -> "", a string as it is, an array its elements' texts joined with
// "," (nested arrays the same way), anything else compact JSON.
std::string wait_value_text(const Json& value);
std::vector<std::string> wait_values_text(const Json& values);

// The string elements of an array, in order; others skipped.
std::vector<std::string> json_array_strings(const Json& array);

std::string wait_summary_line(const Json& record);

// "_", ":" and "." become spaces; runs of white space one space.
std::string humanise_name(std::string_view name);

std::string wait_plain_sentence(const Json& record);

// The one-line text of a note about a subscription ("left", "ended",
// "paused", "missed", "cancelled_by"); none for another reason.
std::optional<std::string> subscription_note_text(std::string_view reason, const Json* record, std::int64_t count);

// The session's team id, else "personal".
std::string session_space(const Session& session);
// The session's space as the event texts name it: its team's name, else
// "Personal" (also for a team whose name is empty). The connectors name a
// space by its key instead, from the names they were told, "this team"
// when they know none (connectors/connector_state.hpp).
std::string space_display_name(const Session& session);

}  // namespace ax
