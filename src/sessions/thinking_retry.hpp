// The repair of a resumed session whose model refuses the conversation's
// thinking blocks. Thinking blocks are signed by the service that wrote
// them; another provider (a custom model profile) answers a resumed
// conversation that still carries them with an HTTP 400 about an invalid
// thinking block or its signature.
//
// The watcher sees every event of a run that resumes a Claude Code session.
// On the first failed result that reads like that refusal it starts the
// repair once: a note to the session, the run stopped and awaited, the
// transcript copied to "<name>.vq-thinking-<ms>.bak" and rewritten without
// thinking blocks (the shared core in transcripts/thinking_blocks.hpp, which
// relinks the records of dropped lines), the person's unanswered last
// message cut off, a new run on the repaired transcript, and the message
// sent to it again. The new run is not watched again.
//
// Thread safety: the watcher runs inside the run's event delivery and only
// tests strings, flips an atomic flag and spawns the repair task; the
// repair's file work runs on the blocking pool.
#pragma once

#include <atomic>
#include <memory>

#include "common/blocking.hpp"
#include "common/json.hpp"
#include "sessions/run_preparation.hpp"

namespace ax {

// A run event that is the refusal: a "result" whose "ok" is false and
// whose text mentions "thinking" or "signature" and also "400" or
// "invalid" (any case).
bool is_thinking_refusal(const Json& event);

// One watched run: the kept request its repair restarts with, the run held
// weakly, the routes' context held weakly, and the one-shot flag.
struct ThinkingWatch {
  RunRequest request;
  std::weak_ptr<SessionRun> run;
  std::weak_ptr<SessionsContext> context;
  std::atomic<bool> fired{false};
};

// For each event of the watched run: starts the repair at most once.
void watch_for_thinking_refusal(const std::shared_ptr<ThinkingWatch>& watch, const Json& event);

// Subscribes the watcher to a run that resumes a Claude Code session, with
// a copy of the request the run was made with.
void attach_thinking_watch(const std::shared_ptr<SessionsContext>& context, const std::shared_ptr<SessionRun>& run,
                           const RunRequest& request);

// The repair task. Reports only through the run's events: the "note"
// before it changes anything, an "error" ("The thinking blocks could not be
// taken out: <reason>") when the transcript could not be rewritten (the
// session then stays stopped). Ends quietly when the run is no longer the
// session's live run, or the transcript holds no thinking block.
Task<void> repair_thinking_transcript(RunRequest request, std::shared_ptr<SessionsContext> context,
                                      std::shared_ptr<SessionRun> run);

}  // namespace ax
