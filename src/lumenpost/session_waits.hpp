// A session's waits and subscriptions, as the event tools and the screens
// reach them: listing them (the host's records set right against what the
// service still has), cancelling one, resuming one the loop guard paused,
// and the background clean-up that cancels the waits of sessions deleted
// from the sessions store.
//
// Each operation first runs `check_session_team_for_events`; its failures
// and the service's refusals come back as Error{"events", sentence}.
//
// Thread safety: any number of calls at once; the link state's tables'
// lock is held only for short steps, never across a request to the
// service, so a record may go between the lookup and the update (the
// update then skips it).
#pragma once

#include <memory>
#include <string>

#include "common/blocking.hpp"
#include "common/broadcast.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "lumenpost/event_link_state.hpp"
#include "store/session_store.hpp"

namespace ax {

inline constexpr std::string_view kNoSuchWait = "There is no such wait or subscription in this session.";

// {subs (oldest first), notes, wakes, connected, space, spaceName, socket,
// paused, sourcesUrl}. The service is asked for the session's
// subscriptions while the space is connected: the session's records it no
// longer has are removed and its own records of this host ("pelorcast"
// agents) stored; without a 200 answer the listing is the records alone
// and `paused` is null.
Task<Result<Json>> list_session_waits(std::shared_ptr<EventLinkState> state, std::string session_id);

// The session's record of that id in the session's space, cancelled at
// the service (a 404 counts as already gone) and removed: {"ok":true}.
// The record stays when the service could not be asked or refused.
Task<Result<Json>> cancel_session_wait(std::shared_ptr<EventLinkState> state, std::string session_id,
                                       std::string wait_id);

// The session's record of that id resumed at the service; on its 200 the
// record (when still there) is "armed" with no `pausedReason`:
// {"ok":true}.
Task<Result<Json>> resume_session_wait(std::shared_ptr<EventLinkState> state, std::string session_id,
                                       std::string wait_id);

// For every "session" notice of the store whose session has records and
// no longer exists: each record's subscription deleted in its own space
// (whatever the outcome) and the record removed, the file saved once and
// each space's stream told what is still held. Notices missed while it
// fell behind are passed over. Ends once the state or the host's sessions
// store is gone.
Task<void> cancel_waits_of_deleted_sessions(std::weak_ptr<EventLinkState> state,
                                            BroadcastReceiver<ChangeNotice> changes);

}  // namespace ax
