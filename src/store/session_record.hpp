// The session record: a JSON object stored in `sessions.data`. The JSON
// object is the record; writers change it key by key (session_rows.hpp) so
// unknown keys and the field clock `clock` survive. `Session` is a
// read-only view, read leniently: old, partial and malformed objects read
// with defaults, and only a few faults make a record unreadable.
//
// Thread safety: plain values and free functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/agent_choice.hpp"
#include "common/json.hpp"
#include "common/space_ref.hpp"

namespace ax {

struct SecretSessionContext;  // common/connection_secrets.hpp

struct Session {
  std::string id;
  std::optional<SpaceRef> space;  // none: the personal space (common/space_ref.hpp)
  std::string title;
  bool title_auto = true;
  std::string machine_id;
  std::string folder;
  AgentChoice choice;
  std::string identity;
  std::optional<std::string> profile_label;
  std::optional<std::string> claude_session_id;
  std::string status = "idle";
  std::optional<std::string> error;
  std::int64_t created_at = 0;
  std::int64_t last_activity_at = 0;
  std::optional<std::int64_t> pinned_at;    // none or 0: not pinned
  std::optional<std::int64_t> archived_at;  // none or 0: not archived
  std::optional<std::string> archived_by;
  std::string preview;
  std::optional<Json> handed_over_by;
  std::optional<std::vector<Json>> handovers;
  std::optional<std::string> seed;
  std::optional<std::string> owner;
  std::optional<Json> connections;

  bool is_pinned() const { return pinned_at && *pinned_at != 0; }
  bool is_archived() const { return archived_at && *archived_at != 0; }
  friend bool operator==(const Session&, const Session&) = default;
};

// Reads an object by member name or an array of up to 23 elements by
// position (id first, connections last), through the record's one member
// list (session_record.cpp). Fails (code "bad_session") for any other
// value, `titleAuto` not a boolean, `status` not a text, `handovers` neither
// null nor an array, or an array longer than 23.
Result<Session> read_session_record(const Json& value);


// The record's members in their list order: how many, and each one's name.
std::size_t session_member_count();
std::string_view session_member_name(std::size_t index);

// read_session_record on a copy; none when it does not read.
std::optional<Session> session_from_json(const Json& value);

// The one rule for a record the screens are shown (the list, a session's
// own answer and its stream's summary) and the store's listings count: a
// JSON object (its text read within the readers' depth) that reads as a
// Session whose `id` is its row's. Any other record is damaged: shown
// nowhere and left in the store as it is. The Session read, or none.
std::optional<Session> shown_session(const Json& record, std::string_view row_id);

// The session read, or a default one (texts empty, optional fields absent,
// `titleAuto` false, default choice) when it did not read.
Session session_or_default(const std::optional<Session>& session);

// The session as the secret vault's rules see it: id, title, space and who
// handed it over (null: nobody).
SecretSessionContext secret_context_of(const Session& session);

// True for the run states that the idle sweep leaves alone.
inline bool is_active_status(std::string_view status) { return status == "running" || status == "needs_you"; }

}  // namespace ax
