// Questions other parts of the host ask about a session's run here: is it
// live, does it still have running background tasks, and the coarse
// verdict ("running", "idle", "closed") by which event delivery decides
// whether a session can be woken. A session's hub (hubs/session_hubs.hpp,
// `find_session_hub`) keeps the run value whose `state` these read.
//
// Thread safety: free functions; the VqState forms read the store, so they
// block (the blocking pool).
#pragma once

#include <optional>
#include <string>

#include "common/json.hpp"
#include "store/session_record.hpp"

namespace ax {

class VqState;

// The `state` text of a hub's run value, when it has one.
std::optional<std::string> hub_run_state(const std::optional<Json>& run_value);

// Not live without a Claude session id. Otherwise the hub's run state
// decides when it has a text one ("idle", "busy" or "starting" are live);
// without one the stored status does ("running" or "needs_you").
bool is_session_run_live(const Session& session, const std::optional<std::string>& hub_state);
bool is_session_run_live(const VqState& vq, const Session& session);

// A turn runs: the session has a Claude session id and its hub's run
// state is "busy", or, while the hub knows no state, its stored status is
// "running" or "needs_you".
bool is_session_turn_running(const Session& session, const std::optional<std::string>& hub_state);
bool is_session_turn_running(const VqState& vq, const Session& session);

// The session's stored task record holds a task whose state is "running".
bool session_has_running_tasks(const VqState& vq, const std::string& session_id);

// "closed" without a session; "running" while the hub is busy, or for a
// needs_you session whose hub's state is a text other than "exited";
// "closed" for another needs_you session; "idle" while the hub is idle;
// "closed" otherwise.
std::string session_run_verdict(const std::optional<Session>& session, const std::optional<std::string>& hub_state);
std::string session_run_verdict(const VqState& vq, const std::string& session_id);

}  // namespace ax
