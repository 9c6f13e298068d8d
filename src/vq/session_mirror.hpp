// The mirror of a session that its host runs (this computer's host over
// loopback, or a machine's through its tunnel): every JSON message of the
// host's /ws/sessions/<claudeSessionId> stream, applied one at a time and
// in order, keeps the stored record's status, error, claudeSessionId,
// lastActivityAt and preview in step, stores the session's entries, tasks
// and MCP status here, keeps the hub's run status, and relays to the
// session's screens what they need.
//
// The run's streaming text ("partial", the whole text so far) changes
// nothing stored: `relay_run_partial` hands it to the hub, which keeps the
// newest for the screens, and the link's reader calls it without the store
// read (its link generation stands in for the record check). The hub lets
// it go when a reply's entry lands and when a new turn begins.
//
// A person's Stop holds the session "stopped" for the turn it cut and no
// other, the turn told by its host, not by when its reports land: the
// host answers the Stop saying whether it cut a turn under way, and marks
// that turn's end `stopped`. From the stop's write until that end (or the
// run's) every report leaves the session stopped, the late end of a turn
// before it and the cut turn's own late first "busy" among them; after it
// the next turn, a message that waited in the host's queue handed to
// claude with no idle between, shows running and ends as it ends. While
// the stop is under way, before its write, a turn's end is "stopped"
// unless the cut turn's end or a later turn's start came first; and the
// stop writes nothing once the cut turn's end is mirrored (or, with
// nothing to cut, once a turn began since). A turn's end the host marks
// `stopped` (a Stop pressed on another computer) is "stopped" too; one it
// marks `nextTurn` (it handed claude what waited in its queue at once)
// leaves the session "running", not idle for a moment between. A run
// that goes idle with no end of the turn it showed begun (it only waited
// for messages claude had not taken, which came back) leaves the session
// as that last turn's own end did. Each message is applied under the
// hub's status hold, so the stop's write never falls between the mirror's
// read of the record and its write. A "norun" clears the hub's run and
// its live text; when the record still says a turn is live (the host
// ended without its stop under it) and no message has gone since the link
// began opening, the session is settled as after a restart
// (session_resume.hpp: idle, the quit note, its tasks lost with
// "restart"); otherwise its running tasks are lost with "exited".
//
// A message for a session no longer stored, for another host session id
// than the record follows, or for a session whose machine was removed, is
// dropped; missing keys count as null and a
// value of the wrong kind as missing.
//
// Thread safety: blocks (the store); call it from the blocking pool, one
// message of a session at a time.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace ax {

class VqState;
class SessionHub;

inline constexpr std::size_t kMirrorPreviewUnits = 200;

// `text` is the text `message` was read from, when it is valid UTF-8
// (empty when unknown): the entries it holds as dump_compact writes them
// are stored as they came.
void apply_machine_stream_message(VqState& vq, const std::shared_ptr<SessionHub>& hub, const std::string& stream_id,
                                  const Json& message, std::string_view text = {});

// The sessions of a machine removed here, whose host this computer
// reaches no more: each hub's link dropped (nothing that host still sends
// is applied), what the person sent that was answered 200 and that host's
// stream never brought back stored (sent_messages.hpp), and each session
// settled as one whose host ended without its stop under its turn (idle,
// its tasks lost with "restart"), with the note that its machine was
// removed (removed_machine_text, the words a message to it is refused
// with) after those, its screens told. Blocks.
void settle_sessions_of_removed_machine(VqState& vq, const std::string& machine_id);
// The screens of the sessions of a machine removed here told so at once
// (tell_machine_removed): nothing links to its host again. Blocks.
void tell_screens_of_removed_machine(VqState& vq, const std::string& machine_id);

// The entries of the session's host (a JSON list, each with its `uuid`)
// stored after those the session has, those stored before skipped; the
// record's preview and activity follow the last one stored, the person's
// among them are the messages sent that came back (SentMessages::echoed),
// and the hub's screens, when there is a hub, are sent them. Blocks.
// `texts` as append_session_entry's, one for each of `entries` or none.
void store_host_entries(VqState& vq, const std::shared_ptr<SessionHub>& hub, const std::string& id,
                        const Json& entries, std::span<const std::string_view> texts = {});

// Entries the store refuses are kept (unstored_entries_of) and shown
// to the screens; each later append of the session writes them first, and
// a retry on the service's executor writes them once the store takes them.
// The retry's pass: writes every session's kept entries, false when the
// store still refuses (blocks). Also the stop's last try.
bool write_unstored_entries(VqState& vq);
// Starts the retry unless it runs (never blocks).
void schedule_unstored_entries_retry(VqState& vq);

// Never blocks.
void relay_run_partial(SessionHub& hub, const Json& message);
bool is_run_partial(const Json& message);

// The preview an entry gives: its content's text cut to 200 UTF-16 units
// without splitting a character.
std::string mirror_entry_preview(const Json& entry);

}  // namespace ax
