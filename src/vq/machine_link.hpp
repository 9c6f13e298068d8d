// The link of a followed session to the host that runs it: one WebSocket
// per session hub to that host's /ws/sessions/<claudeSessionId> (this
// computer's host over loopback with its own token, a machine's through
// its tunnel), whose messages the session mirror applies one at a time,
// the screens told {"t":"machine","reachable":true|false}, a new attempt
// 3 s after a failure while somebody needs the session, and the close
// once nobody does. A session whose machine was removed is linked no more:
// its screens are told so once, in the words of the removal's note.
//
// The reader takes text messages, and binary ones as UTF-8 with invalid
// sequences replaced; text that is not JSON is dropped. Each is read
// within the host's budget for trees (json_budget.hpp): one that finds no
// room waits for it, the socket read no further meanwhile, so nothing the
// other host sent is passed over; one that found none in time closes the
// socket (1013 with why) and the link is made again as after any end, the
// other host sending the session anew. One whose tree would pass its
// share is never the cause of a new link, which would only be sent it
// again: a history (or entries) too large to read whole, as a host of an
// earlier release sends its whole history, is read a piece of its entries
// at a time, an entry that can never be read said once in the log and
// passed over; any other such message is said once and passed over, the
// stream going on. Only the reader
// of the hub's current link generation acts: after a restart or a close
// an older reader ends without a word.
//
// Thread safety: every function may be called from any thread; the work
// runs as tasks on the service's executor, the store's on the blocking
// pool. The hub's lock is never held across a wait.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/blocking.hpp"
#include "common/json.hpp"

namespace ax {

class VqState;
class SessionHub;
class WebSocketConnection;

inline constexpr std::chrono::seconds kLinkRetryDelay{3};

// Puts the link's hooks into the session hubs: `start_link` starts a
// connection task, `working` is the rule that keeps a session's link.
void install_machine_links(const std::shared_ptr<VqState>& vq);

// Whether the session still needs its link without a screen: its status
// is live or it has a running background task (blocks).
bool session_keeps_link(VqState& vq, const std::string& session_id);

void start_machine_link(const std::shared_ptr<VqState>& vq, const std::shared_ptr<SessionHub>& hub);
Task<void> connect_machine_link(std::weak_ptr<VqState> vq, std::shared_ptr<SessionHub> hub);
void schedule_machine_link_retry(const std::shared_ptr<VqState>& vq, const std::shared_ptr<SessionHub>& hub);
// Reads the socket of link generation `generation`, opened for the host
// session `stream_id`, until it ends.
Task<void> read_host_session_stream(std::weak_ptr<VqState> vq, std::shared_ptr<SessionHub> hub,
                                    std::shared_ptr<WebSocketConnection> socket, std::string stream_id,
                                    std::uint64_t generation);
// One JSON value as a text message on the link; dropped without one.
void send_to_machine_link(SessionHub& hub, const Json& value);
// The session's machine was removed: its link is dropped for good and its
// screens are told once, {"t":"machine","reachable":false,"message":
// <note>} (a screen that joins later is told so as it joins); nothing
// links again.
void tell_machine_removed(SessionHub& hub, std::string note);

}  // namespace ax
