// The host's ordered stop, run once after serving has ended: what the
// sessions keep (resume.json, or the sessions a plain quit leaves to settle
// once their runs have ended), then every long-lived service wound down in
// a fixed order, and the processes of the live runs put on the quit list
// for the caller to end. A service absent from the shared state skips its
// own step.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/blocking.hpp"
#include "vq/working_sessions.hpp"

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

// What the stop keeps of the working sessions, for settle_quit_sessions.
struct KeptAtStop {
  std::vector<QuitSession> sessions;
  // The file an update's stop remembered them in (resume.json, or
  // resume.kept.json beside it) and what it wrote there; none when it
  // wrote nothing.
  std::optional<std::filesystem::path> resume_file;
  Remembered remembered;
};

// Gives the sessions to settle with settle_quit_sessions once the runs'
// processes have ended. From its start no run takes a message.
Task<KeptAtStop> stop_host(std::shared_ptr<SharedState> state);

// What the working sessions keep, when the cross-machine service is there:
// each session of this computer whose live run is mid-turn or has running
// background tasks. While the desktop app is installing an update or
// restarting, it becomes idle (its run ends with the host), its tasks are
// lost with "update" and it is remembered in `resume.json` (0600; the file
// is deleted when none is). A resume.json there whose read does not finish
// (an earlier stop's, not resumed) is neither written over nor deleted: the
// stop's go to `resume.kept.json` beside it, which the next start resumes
// too (vq/session_resume.hpp), and are not remembered when that is there
// as well. The file is written before any run's process ends, so a host
// that ends before settle_quit_sessions still leaves every session whose
// turn the stop cut; it is brought to what was cut there. Either way the
// session is given back to settle later, and the messages its run has in
// hand are kept for it. So are those of every other busy run with a Claude
// Code session id, one whose session has no record of this computer here
// (this host runs it for another computer that reached it over SSH, or it
// was started through the host's own session routes): they stay sent on
// the disk through the stop, for settle_quit_sessions to keep where the
// transcript lacks them, and the session is not settled here. A plain quit logs "Quit: <n> working session(s)
// stopped", an update's "Install and restart: <n> working session(s)
// remembered, resumed after the restart". Blocks.
KeptAtStop keep_working_sessions(SharedState& state, const std::filesystem::path& data_dir);

// After the runs' processes ended (their transcripts are whole): what an
// update's stop remembered tells what the stop cut, as the plain quit's
// note does: a session's `midTurn` says whether its turn was still under
// way as its process ended; one whose turn ended whole, that had no
// running task and for which no message is kept (below) is left out, and
// with none left the file is deleted. One for which messages are kept
// stays, `midTurn` false: its resume hands them to claude. The
// file is written again only when that changed something (logged
// "Install and restart: once the runs ended, <n> working session(s)
// remembered (<k> turn(s) ended whole since the stop began)"); a write
// that fails leaves it as the stop wrote it, logged. Then each session
// takes what its transcript holds that the session's stream had
// not brought, then every message its run had taken that the transcript
// lacks (claude had not read it, or had only queued it), in the order they
// came, and becomes idle. On a plain quit it then loses its tasks with
// "quit" and, when none was tracked, gets the quit note, below all it
// holds: that its turn was interrupted only when the turn was still under
// way as its process ended (one that ended whole since the stop listed the
// working sessions was not cut), and none when no turn was cut and no task
// ran. What the runs had in hand is sent no more; any other message still
// sent (transcripts/kept_messages.hpp: one a run of no session here had in
// hand, or whose route had it saved as the stop closed the runs) is kept
// where its transcript lacks it. A transcript that is there and does not
// read leaves its session's sent messages sent (only those of its run that
// were never sent are kept), for the next start to check. A host killed
// before this leaves them live and their messages sent, and the next
// start settles them so. Blocks.
void settle_quit_sessions(SharedState& state, const KeptAtStop& kept);

}  // namespace ax
