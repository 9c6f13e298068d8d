// The check every operation on a session's waits runs first: the host is
// still running, the session is here, and its team is still the person's.
//
// Thread safety: any number at once; reads the sessions store and the
// account on the blocking pool.
#pragma once

#include <memory>
#include <string>

#include "common/blocking.hpp"
#include "common/error.hpp"
#include "store/session_record.hpp"

namespace ax {

class SharedState;

struct EventSession {
  std::shared_ptr<SharedState> shared;
  Session session;
};

// Fails (code "events", the sentence for the session): "Pelorcast is
// stopping.", "There is no such session here.", or "This session's team is
// no longer yours: it can't wait for events.".
Task<Result<EventSession>> check_session_team_for_events(std::weak_ptr<SharedState> shared, std::string session_id);

}  // namespace ax
