// The host's ordered stop, run once after serving has ended: what the
// sessions keep (resume.json, or the sessions a plain quit leaves to settle
// once their runs have ended), then every long-lived service wound down in
// a fixed order, and the processes of the live runs put on the quit list
// for the caller to end. A service absent from the shared state skips its
// own step.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/blocking.hpp"

namespace ax {

class SharedState;

// A working session of this computer that a plain quit ends under.
struct QuitSession {
  std::string id;
  std::string claude_session_id;
  bool mid_turn = false;
  bool had_tasks = false;
};

// Gives the sessions to settle with settle_quit_sessions once the runs'
// processes have ended.
Task<std::vector<QuitSession>> stop_host(std::shared_ptr<SharedState> state);

// What the working sessions keep, when the cross-machine service is there:
// each session of this computer whose live run is mid-turn or has running
// background tasks. While the desktop app is installing an update or
// restarting, it becomes idle (its run ends with the host), its tasks are
// lost with "update" and it is remembered in `resume.json` (0600; the file
// is deleted when none is). On a plain quit it is given back to settle
// later. Blocks.
std::vector<QuitSession> keep_working_sessions(SharedState& state, const std::filesystem::path& data_dir);

// After the runs' processes ended (their transcripts are whole): each
// session takes what its transcript holds that the session's stream had
// not brought, becomes idle, loses its tasks with "quit" and, when none
// was tracked, gets the quit note, below all it holds. A host killed
// before this leaves them live, and the next start settles them so.
// Blocks.
void settle_quit_sessions(SharedState& state, const std::vector<QuitSession>& sessions);

}  // namespace ax
