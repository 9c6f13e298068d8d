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

class SessionRun;
class SharedState;

// A working session of this computer that the host's stop ends under.
struct QuitSession {
  std::string id;
  std::string claude_session_id;
  bool mid_turn = false;
  bool had_tasks = false;
  std::shared_ptr<SessionRun> run;  // whose messages in hand it keeps
  // A plain quit: the session is settled with the quit note (an update's
  // stop remembered it to resume instead).
  bool quit = true;
};

// Gives the sessions to settle with settle_quit_sessions once the runs'
// processes have ended. From its start no run takes a message.
Task<std::vector<QuitSession>> stop_host(std::shared_ptr<SharedState> state);

// What the working sessions keep, when the cross-machine service is there:
// each session of this computer whose live run is mid-turn or has running
// background tasks. While the desktop app is installing an update or
// restarting, it becomes idle (its run ends with the host), its tasks are
// lost with "update" and it is remembered in `resume.json` (0600; the file
// is deleted when none is). A resume.json there whose read does not finish
// (an earlier stop's, not resumed) is neither written over nor deleted: the
// stop's go to `resume.kept.json` beside it, which the next start resumes
// too (vq/session_resume.hpp), and are not remembered when that is there
// as well. Either way it is given back to settle later,
// and the messages its run has in hand are kept for it. A plain quit logs
// "Quit: <n> working session(s) stopped". Blocks.
std::vector<QuitSession> keep_working_sessions(SharedState& state, const std::filesystem::path& data_dir);

// After the runs' processes ended (their transcripts are whole): each
// session takes what its transcript holds that the session's stream had
// not brought, then every message its run had taken that the transcript
// lacks (claude had not read it, or had only queued it), in the order they
// came, and becomes idle. On a plain quit it then loses its tasks with
// "quit" and, when none was tracked, gets the quit note, below all it
// holds: that its turn was interrupted only when the turn was still under
// way as its process ended (one that ended whole since the stop listed the
// working sessions was not cut), and none when no turn was cut and no task
// ran. A host killed before this leaves them live, and the next start
// settles them so. Blocks.
void settle_quit_sessions(SharedState& state, const std::vector<QuitSession>& sessions);

}  // namespace ax
