// This computer's sessions after a restart.
//
// Settling, before the cross-machine routes answer: a host that ended
// without its stop (killed, crashed, the power gone) leaves sessions
// "running" or "needs_you" that no claude runs any more, and background
// tasks recorded as running. Every recorded running task of this
// computer's sessions that no run drives is closed as lost with the reason
// "restart"; a session with a live status and no run becomes idle, with
// the note a plain quit leaves (none when its lost tasks say it already),
// below what its history lacks: what claude's transcript holds that the
// session's stream had not brought, then the messages kept for its next
// turn (those the start found sent that the transcript lacks among them,
// transcripts/kept_messages.hpp).
// The idle sweep then treats it as any idle session. A session whose host
// came back without its run (a machine's host that crashed under its turn)
// is settled the same way by its mirror, with the same reason.
//
// Resuming after a restart for an update: the stop remembered the working
// sessions in `resume.json` (working_sessions.hpp), or in `resume.kept.json`
// while an earlier one there did not read (main/stop_host.hpp); the next
// start reads each file once and deletes it (one whose read does not finish
// is left as it is for a later start; a damaged one, cut short or not what
// the stop writes, is set aside as "<stem>.unreadable-<ms>.json" and named
// in the log, common/state_file.hpp), and sends each remembered session (the
// later file's, when both remember it) a message
// the host writes itself (the version installed, what was interrupted,
// "check where you were and continue"), as an ordinary turn wherever the
// session lives. Nothing is retried; every outcome is one standard-error
// line.
//
// Thread safety: settling blocks (the store): call it on the blocking pool.
// Resuming is one task per start; it holds the host's state only weakly
// while it waits.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/blocking.hpp"
#include "store/session_record.hpp"
#include "vq/working_sessions.hpp"

namespace ax {

class SharedState;
class VqState;

inline constexpr std::int64_t kResumeMostAgeMs = 86'400'000;
inline constexpr std::int64_t kResumeMostAheadMs = 60'000;

// The message a remembered session gets.
std::string resume_message(const std::string& version, const Working& working);
// A task's text on one line (white space runs as single spaces), at most
// 200 characters.
std::string resume_task_line(std::string_view text);

struct ResumeDeps {
  std::filesystem::path data_dir;
  std::function<std::int64_t()> now;       // none: the wall clock
  std::function<void(std::string_view)> say;  // none: standard error
  std::chrono::milliseconds first_wait{300};
};

// One session that no run drives any more: its recorded running
// background tasks closed as lost with `reason`; a live status made idle,
// with the quit note unless its lost tasks tell it already. With `note`
// that note is written in its place whenever a live status was made idle
// (what ended the run, told whatever the tasks say). Blocks.
struct SettledSession {
  bool idle = false;          // made idle
  bool tasks_closed = false;  // running tasks were closed
};
SettledSession settle_unrun_session(VqState& vq, const Session& session, const std::string& reason,
                                    const std::optional<std::string>& note = std::nullopt);

// Why a session whose machine was removed runs nowhere any more: the
// refusal of what is sent to it and the note its cut turn gets. A machine
// without a name is "Its machine".
std::string removed_machine_text(std::string_view machine_name);
// Those words when the machine was removed (its row is kept marked
// deleted); none for this computer, a machine that is there, or one never
// known. Blocks (the store).
std::optional<std::string> removed_machine_note(VqState& vq, std::string_view machine_id);

// What settling changed.
struct SettledSessions {
  std::vector<std::string> idle;          // sessions made idle
  std::vector<std::string> tasks_closed;  // sessions whose running tasks were closed
};
// `has_run` says whether a run of this host drives the Claude Code session
// of that id. Blocks.
SettledSessions settle_sessions_after_restart(VqState& vq,
                                              const std::function<bool(const std::string& claude_session_id)>& has_run);

Task<void> resume_sessions_after_restart(std::weak_ptr<SharedState> state, ResumeDeps deps);

}  // namespace ax
