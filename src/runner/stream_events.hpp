// The host's understanding of `claude`'s stream-json output: one line at a
// time, in order, from the run's reader task. Each line changes the run's
// state under its lock and produces live events, broadcast after the lock
// is released. Lines that are not JSON objects, and unknown types, are
// ignored. A turn's "result" event is marked `stopped` when the host's
// interrupt cut the turn, and `nextTurn` when the run goes straight on to
// what waited in its queue, with no idle between.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "claude_stream/file_tracking.hpp"
#include "common/json.hpp"
#include "runner/session_run.hpp"

namespace ax {

// The copies of files an editing tool is about to change, which the
// folder's tracker asks for.
using PendingEditCopies = std::vector<RecordingTouchSink::Edit>;

// One line as it came (bytes that are not UTF-8 are read decoded with
// replacement characters: read_stream_line). The tracker's copies are made
// in place, or, when `later` is given, added to it for the caller to make
// (the reader task makes them on the blocking pool before it goes on to
// the next line).
void handle_claude_stream_event(const std::shared_ptr<SessionRun>& run, std::string_view line,
                                PendingEditCopies* later = nullptr);
// Makes the copies; blocks.
void make_edit_copies(SessionRun& run, const PendingEditCopies& copies);

// A complete copy of what the host last gave the running claude of MCP
// servers (taken under its own lock), for a live MCP change.
SessionMcpState copy_session_mcp_state(SessionRun& run);

}  // namespace ax
