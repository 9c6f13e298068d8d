// The running sessions of a space brought up to date on their hosts
// (`apply_session_mcp`, session_extras.hpp) 300 ms after the last change
// to the space's connections: every session of that space whose turn runs
// (`schedule_space_mcp_refresh`). Sessions of a team the person has left
// are left alone.
//
// Thread safety: free functions; the work runs as tasks on the service's
// executor, the store's on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/blocking.hpp"
#include "common/json.hpp"
#include "store/session_record.hpp"

namespace ax {

class VqState;

inline constexpr std::chrono::milliseconds kMcpRefreshDelay{300};

// The space key of a session: its team's id, "personal" without one.
std::string session_space_key(const Session& session);

// The context a refresh speaks with: the editor of the session's live run
// ({"device", "deviceName": its name or "Pelorcast"}), else the host's own
// {"device":"pelorcast","deviceName":"Pelorcast"}.
Json refresh_context_of(const std::optional<Json>& run_value);

// Raises the space's generation and starts the refresh that acts once no
// later request for the space came within the delay. Never blocks.
void schedule_space_mcp_refresh(const std::shared_ptr<VqState>& vq, const std::string& space_key);
// For a change that concerns every space: each space key of the stored
// sessions. Blocks (the store).
void schedule_every_space_mcp_refresh(const std::shared_ptr<VqState>& vq);

// What the cross-machine service does after a change of a space's
// connections (none: of every space): the space's running sessions take
// them, and the space's session lists are refreshed (what they show of
// the event service's waits goes with its connector). Never blocks.
void note_space_connections_changed(const std::shared_ptr<VqState>& vq, const std::optional<std::string>& space_id);

Task<void> refresh_space_sessions_mcp(std::weak_ptr<VqState> vq, std::string space_key, std::uint64_t generation);
Task<void> refresh_session_mcp_task(std::weak_ptr<VqState> vq, Session session);

}  // namespace ax
