// The session list of a space (GET /api/vq/sessions), recent folders
// (GET /api/vq/folders), the orders of the session and machine lists, and
// the debounced refresh of the lists that screens show.
//
// The list: ownerless sessions are given to the signed-in person first;
// the person sees sessions without an owner or of their own; the asked
// space chooses among them ("personal" or none: without a space; "former":
// of teams the person has left; else a team's id), the view chooses
// archived or active ones, a search text keeps those it finds; newest
// activity first, equal times in store order.
//
// Thread safety: free functions. list_space_sessions and
// list_recent_folders read the store and the account provider (blocking
// pool); schedule_session_list_refresh and schedule_list_release never
// block.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/account_provider.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "store/session_record.hpp"

namespace ax {

class VqState;

// Days the list shows, and the store's sweep applies.
inline constexpr int kArchiveAfterDays = 7;
inline constexpr int kDeleteAfterDays = 60;
inline constexpr int kPinnedDeleteAfterDays = 90;
inline constexpr std::size_t kRecentFolderLimit = 12;

struct StoredSession {
  Json stored;  // the record as the store keeps it
  Session session;
};

// Whether the person sees a session of this owner: absent, empty or this
// user id (empty: nobody signed in).
inline bool is_visible_to(std::optional<std::string_view> owner, std::string_view user_id) {
  return !owner || owner->empty() || *owner == user_id;
}
inline bool is_visible_to(const Session& session, std::string_view user_id) {
  return is_visible_to(session.owner ? std::optional<std::string_view>(*session.owner) : std::nullopt, user_id);
}

// Greatest `lastActivityAt` first; equal times keep their order.
void order_sessions_by_activity(std::vector<StoredSession>& sessions);

// The texts `member` picks from the records, in order, each text once, at
// most `count` of them.
template <class Record, class Member>
std::vector<std::string> first_distinct_texts(const std::vector<Record>& records, std::size_t count, Member member) {
  std::vector<std::string> out;
  for (const Record& r : records) {
    if (out.size() >= count) break;
    const std::string& text = std::invoke(member, r);
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
  }
  return out;
}

// Machine entries (objects with `isThis` and `name`): this computer first,
// then by the names lower-cased (Unicode), then by the names as they are,
// both compared as UTF-8 bytes; equal entries keep their order.
void order_machines(std::vector<Json>& entries);

struct SessionListQuery {
  std::string view = "active";       // "archived", else active
  std::optional<std::string> q;      // a search text
  std::optional<std::string> space;  // none or "personal", "former", a team id
};

// How the list reads the sessions: from their fields where these give each
// record back exactly (the list's own road, store/session_listing.hpp), or
// every session from its record text, as a row without fields is read.
// Both give the same bytes.
enum class SessionListRoad { fields, records };

// How long the list's kept text, and the store's list reader with its
// cache, stay after the last list.
inline constexpr std::chrono::milliseconds kListKeptFor{3000};

// {sessions, counts{active, archived}, retention{archiveAfterDays,
// deleteAfterDays, pinnedDeleteAfterDays}, formerTeams[{name, sessions}]}
// as compact JSON text, the items written without a tree, each as the store
// reads its text, into a text taken from the service's kept ones
// (VqState::list_texts; the caller gives it back once written out).
// `counts` are of the asked space, whatever the view and search. The
// store's "read_failed" when it could not be read.
Result<std::string> list_space_sessions(VqState& vq, const AccountSnapshot& account, const SessionListQuery& query,
                                        SessionListRoad road = SessionListRoad::fields);

// Once no list has come for kListKeptFor: lets the kept texts and the
// store's list reader go (store/session_listing.hpp), so that an idle host
// holds what it held before the lists. Call after each list and each give
// back; a later call makes an earlier one do nothing.
void schedule_list_release(const std::shared_ptr<VqState>& vq);

// The folders of the newest sessions of a machine (empty: none given) and,
// when given, of a space ("personal" or a team id), owned by nobody or the
// signed-in person: each folder once, at the place of its newest session,
// at most 12.
std::vector<std::string> list_recent_folders(VqState& vq, const AccountSnapshot& account,
                                             const std::string& machine_id, const std::optional<std::string>& space);

// Asks for a refresh of the screens' session lists of a space (none: of
// every space, kept as "*"). Requests for one name within 300 ms of each
// other lead to one refresh, 300 ms after the last; names do not hold each
// other back. The refresh is VqStateDeps::refresh_lists, else
// refresh_session_lists.
void schedule_session_list_refresh(const std::shared_ptr<VqState>& vq, std::optional<std::string> name);

// The refresh itself, for a space id, "personal" or "*" (every space).
// Each stored session of that space is checked with is_session_run_live:
// one stored as running or waiting for the person ("running",
// "needs_you") whose run has ended (settle_ended_run) is written "idle".
// Then one "session" notice goes under the id of each of those sessions
// that a screen follows (it has a hub), so that screen gets the session's
// fresh summary, and last one under the name, which every window's list
// follows. Gives the number of sessions announced. Blocks.
std::size_t refresh_session_lists(const VqState& vq, const std::string& name);

// Writes the session "idle" (and no error) when it is stored as running or
// waiting for the person while its run is no longer live; true when it
// was written. A session without its run's id yet (being started) is left.
bool settle_ended_run(const VqState& vq, const Session& session);

}  // namespace ax
