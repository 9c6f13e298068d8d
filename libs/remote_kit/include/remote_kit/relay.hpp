// The relay connection of this computer and the remote-access switch.
//
// `start_relay_connection` starts the one task (`register_with_relay`) that
// keeps the computer reachable through the relay for as long as the remote
// host exists: it asks the ticket source for the person's ticket, makes
// sure the computer is registered with the relay for that person (POST
// "<relay>/hosts" with {"pk","secret"} and the ticket as bearer), opens the
// relay socket ("<relay as ws>/hosts/<id>/connect?role=host" with
// `X-Remote-Host-Secret` and the subprotocols "<product>.v1" and
// "ticket.<ticket>"), installs its sender in the `RelayLink`, pings every
// 30 s and hands each message to the relay session, each text and each
// channel message read within the host's budget for trees (json_budget.hpp):
// a large one, and one about a channel that finds no room, is read on the
// line of the channel it is about, on the blocking pool, while the socket
// is read on (channel.hpp); any other text that finds no room waits for
// it, the socket read no further meanwhile. A text about a channel that
// is refused for room ends that channel alone, kicked with why; any other
// text of the relay refused for room closes the socket, 1009 "The message
// is too large to read." or 1013 with the busy sentence, and the next
// attempt follows as after any end. A failure is kept as a
// sentence in `last_error` and published; the next attempt waits 1 s,
// doubling to 30 s, 1 s again after a socket the relay said "ready" on,
// 30 s while nobody is signed in. The socket's opening and the relay's
// first message take at most 30 s together ("The relay cannot be reached
// (timed out).").
//
// The switch: `set_remote_access` records `disabled` and stops or resumes
// the link; `stop_relay_link` closes the socket (1000 "stopping") and keeps
// the task from trying until `resume_relay_link`.
//
// Thread safety: every function may be called from any thread; the link and
// state locks are held for short steps only, link before state. Saves are
// written behind on the blocking pool (host.hpp): nothing here waits for
// the disk.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "common/json.hpp"
#include "remote_kit/host.hpp"

namespace ax::remote_kit {

// Starts the connection task on `ex`; it holds the host weakly and ends
// once the host is gone.
void start_relay_connection(const std::shared_ptr<RemoteHost>& host, boost::asio::any_io_executor ex);
Task<void> register_with_relay(std::weak_ptr<RemoteHost> host, std::shared_ptr<WakeSignal> wake,
                               std::shared_ptr<RelayClock> clock);

void set_relay_error(RemoteHost& host, std::optional<std::string> error);
// Sends {"op": ...} compactly on the installed relay socket; nothing when
// none is installed.
void send_relay_json(RemoteHost& host, const Json& message);
// Queues a close of the installed relay socket; nothing when none is.
void send_relay_close(RemoteHost& host, std::uint16_t code, std::string reason);
// A copy of the link's flags and texts (without its sender).
struct RelayLinkView {
  bool connected = false;
  bool ready = false;
  bool stopped = false;
  std::uint64_t generation = 0;
  std::optional<std::string> last_error;
};
RelayLinkView relay_link_view(RemoteHost& host);

// A text message of the relay, read: "ready" marks the link ready, clears
// the last error and publishes `Ready`.
void run_remote_host_session(RemoteHost& host, const Json& message);
// Ends what the relay connection carried (its screen channels and pending
// pairings) with a reason word.
void drop_relay_session(RemoteHost& host, RelayLink& link, std::string_view reason);

void set_remote_access(RemoteHost& host, bool on);
void stop_relay_link(RemoteHost& host);
void resume_relay_link(RemoteHost& host);
bool remote_access_disabled(RemoteHost& host);

// The relay base with every trailing "/" removed, and the socket address of
// a registration (a leading "http" becomes "ws").
std::string trim_relay_base(std::string_view url);
std::string relay_socket_url(std::string_view relay, std::string_view host_id);
// "<relay as ws>/hosts/<percent-encoded id>/connect?", the query to follow.
std::string relay_connect_url(std::string_view relay, std::string_view host_id);
// The ticket's "sub"; none when it does not say.
std::optional<std::string> ticket_owner(std::string_view ticket);

}  // namespace ax::remote_kit
