// Each screen's needs preferences: four switches that say whether it is
// told about sessions' needs at all (`on`), about approvals, about
// questions, and, for this computer's own window, only while the person is
// away (`away`). Every switch is on unless stored as false.
//
// Stored in the sessions store's kv table: "needs.prefs" maps a screen's
// name (its X-Pelorcast-Device header, or "here" for this computer's own
// window) to its four switches; "needs.said" holds what the needs table
// already told.
//
// Thread safety: free functions. The store calls block; set_needs_pref's
// read-change-write is one step under a process-wide lock, so overlapping
// changes never lose one another.
#pragma once

#include <string_view>

#include "common/json.hpp"

namespace ax {

class SessionStore;

struct NeedsPrefs {
  bool on = true;
  bool approvals = true;
  bool questions = true;
  bool away = true;
  friend bool operator==(const NeedsPrefs&, const NeedsPrefs&) = default;
};

inline constexpr std::string_view kNeedsPrefsKey = "needs.prefs";
inline constexpr std::string_view kNeedsSaidKey = "needs.said";
// The name of this computer's own window.
inline constexpr std::string_view kHereScreen = "here";

// A switch is false only where the value is an object whose key holds the
// JSON false; anything else reads as true.
NeedsPrefs read_needs_prefs(const Json& value);
// {"on","approvals","questions","away"}, in that order, each a boolean.
Json write_needs_prefs(const NeedsPrefs& prefs);

// "needs.prefs" when it holds a JSON object; else an empty object.
Json load_needs_prefs(SessionStore& store);
// The name's switches; all on when it has none.
NeedsPrefs needs_pref(SessionStore& store, std::string_view name);
// Sets each key of `body` that is one of the four and holds a boolean
// (other keys and values are ignored), stores the four switches under the
// name and gives them. A body that is not an object changes nothing (and
// writes nothing). A write the store refused: its "not_saved", the stored
// switches as they were.
Result<NeedsPrefs> set_needs_pref(SessionStore& store, std::string_view name, const Json& body);
// Writes "needs.said" whole.
void save_needs_said(SessionStore& store, const Json& said);

}  // namespace ax
