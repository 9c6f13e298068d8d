// This computer as a screen of another computer (its "agent host") through
// the relay: the `Link` to one such computer and the screen's side of the
// relay protocol over it.
//
// A Link opens one relay socket in the screen role
// ("<relay>/hosts/<id>/connect?role=client&device=<this device>", the
// subprotocols "pelorcast.v1" and "ticket.<ticket>"), waits for the relay's
// "ready" (the computer's name and whether it is online), and then either
// pairs (`pair_link_as_screen`: "pair"/"pair-commit"/"pair-nonce"/
// "pair-reveal" and the six-digit code the person compares) or opens the
// encrypted channel (`open_link_channel`: "hs1"/"hs2", the first ping or
// pong opens it) and carries requests (`request_over_link`, "req"/"res")
// as sealed frames. One reader task per relay socket (`run_link_reader`)
// hands relay texts to the connection's consumer as `LinkEvent`s and
// channel frames to the channel, each text and channel message read within
// the host's budget for trees (json_budget.hpp): one that finds no room
// waits for it, the relay socket read no further meanwhile, and one
// refused for room closes the socket (1009 "The message is too large to
// read." or 1013 with the busy sentence) and the link. A pinger keeps an
// open channel alive.
//
// Phases: idle → connecting → open, or pairing → idle (paired) / closed;
// any failure, a revoke, a bad frame or the relay going away ends in
// closed through `close_link`. A closed Link is never reopened: its owner
// makes a new one. `generation` rises at each relay socket and at the end
// of a pairing, so what a stale reader or pinger does is dropped.
//
// Waits run on the link's `RelayClock` (the steady clock unless the test
// gives its own): the relay socket's opening and first answer 30 s, the
// channel's handshake 20 s, a request its own limit (90 s by default).
//
// Thread safety: every field under `state` is read and written under
// `mutex` only, never held across a wait; callbacks, answer slots and pipe
// queues are driven after it is released. Each callback slot has its own
// lock. Channel openings are serialised by `open_lock`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/async_signal.hpp"
#include "common/blocking.hpp"
#include "common/reply_slot.hpp"
#include "common/spawned_task.hpp"
#include "remote_kit/crypto.hpp"
#include "remote_kit/link.hpp"
#include "remote_kit/socket.hpp"
#include "remote_kit/stream_window.hpp"

namespace ax::remote_kit {

enum class LinkPhase : std::uint8_t { idle = 0, connecting = 1, pairing = 2, open = 3, closed = 4 };

// A failure of a link: a sentence, a code (absent for a few of the
// registry's), an HTTP status (absent: the front door answers 502).
struct LinkError {
  std::string message;
  std::optional<std::string> code;
  std::optional<std::uint16_t> status;
};
template <class T>
using LinkResult = std::expected<T, LinkError>;
using LinkStatus = std::expected<void, LinkError>;

inline std::unexpected<LinkError> link_fail(std::string code, std::string message) {
  return std::unexpected(LinkError{std::move(message), std::move(code), std::nullopt});
}

// This computer as the screens of its agent hosts know it.
struct LinkIdentity {
  std::string id;
  std::string platform;
  KeyPair key;
};

// A request to the computer and its answer. A body that is not UTF-8 goes
// as base64 ("b64"); the answer may come back as base64 too ("rb64").
struct LinkRequest {
  std::string method;
  std::string path;  // with its query
  std::optional<std::string> body;
  std::optional<std::string> content_type;
};
struct LinkAnswer {
  std::uint16_t status = 502;
  std::string content_type;
  std::string body;  // the bytes
  Json headers = Json::object();
};

// What the relay said on the current socket: one of its text messages, or
// the end of the socket with its close code and reason.
struct LinkEvent {
  enum class Kind { message, socket_end };
  Kind kind = Kind::message;
  Json message;
  std::optional<std::uint16_t> code;
  std::string reason;
};

// An unbounded queue of events with one consumer; `end` (its sender gone)
// lets the consumer take what is queued, then tells it the end.
class LinkEvents {
 public:
  // Dropped once the queue has ended.
  void push(LinkEvent event);
  void end();
  std::optional<LinkEvent> take();
  // Ended and nothing left.
  bool ended() const;
  std::uint64_t version() const { return ticks_.get(); }
  // Completes once something was pushed or the queue ended after `version`.
  Task<void> changed_since(std::uint64_t version);

 private:
  mutable std::mutex mu_;
  std::deque<LinkEvent> items_;
  bool ended_ = false;
  Watch<std::uint64_t> ticks_{0};
};

// The screen's side of a pairing, steered by the person: the code they
// confirmed, or gave up; `wake` after either changed.
struct PairingControl {
  std::atomic<bool> confirmed{false};
  std::atomic<bool> cancelled{false};
  WakeSignal wake;
};

// The ticket for one relay socket (the signed-in account's), or the
// failure the connection gives back unchanged.
using LinkTicketSource = std::function<Task<LinkResult<std::string>>()>;

// What a pipe's forwarder waits on: the computer's "opened", the pipe
// leaving the table, the computer's stream bytes that came (`credits`),
// (through `bell`) the local side's messages and takes and the computer's
// "more", and (through `room`) room on the relay socket.
struct PipeSignal {
  explicit PipeSignal(const boost::asio::any_io_executor& ex)
      : bell(std::make_shared<Doorbell>(ex)), room(std::make_shared<Doorbell>(ex)) {}
  std::atomic<bool> opened{false};
  std::atomic<bool> gone{false};
  StreamCredits credits;
  std::shared_ptr<Doorbell> bell;
  std::shared_ptr<Doorbell> room;
};

struct LinkPipe {
  SocketSender to_local;  // the pipe's local side
  std::shared_ptr<PipeSignal> signal;
  // The window the computer's "opened" gave for the local side's bytes;
  // none when it gave none.
  std::shared_ptr<StreamWindow> window;
};

struct LinkState {
  LinkPhase phase = LinkPhase::idle;
  std::uint64_t generation = 0;
  std::uint64_t attempts = 0;  // failed channel openings
  std::optional<LinkError> last_failure;
  std::optional<PublicKeyBytes> peer_key;
  std::string computer_name;
  std::string close_reason;
  std::optional<ChannelKeys> channel;
  std::vector<std::string> pieces;  // of the message being received
  SocketSender relay_writer;
  std::shared_ptr<LinkEvents> incoming;  // the current socket's consumer
  std::unordered_map<std::uint64_t, ReplySender<LinkResult<LinkAnswer>>> pending;
  std::uint64_t last_request_id = 0;
  std::unordered_map<std::uint32_t, LinkPipe> pipes;
  std::uint32_t next_pipe_id = 0;
  std::shared_ptr<SpawnedTask> pinger;
  std::shared_ptr<SpawnedTask> reader;
};

struct LinkSettings {
  std::string relay_base;  // the relay's remote mount (".../v1/remote")
  std::string host_id;
  std::shared_ptr<const LinkIdentity> identity;
  LinkTicketSource ticket_source;
  std::optional<PublicKeyBytes> peer_key;  // the paired computer's key, when known
  boost::asio::any_io_executor executor;   // where the link's tasks run
  std::shared_ptr<RelayClock> clock;       // steady when empty
};

class Link : public std::enable_shared_from_this<Link> {
 public:
  explicit Link(LinkSettings settings);

  const std::string relay_base;
  const std::string host_id;
  const std::shared_ptr<const LinkIdentity> identity;
  const LinkTicketSource ticket_source;
  const boost::asio::any_io_executor executor;
  const std::shared_ptr<RelayClock> clock;

  AsyncLock open_lock;
  Watch<LinkPhase> phase_watch{LinkPhase::idle};

  std::mutex mutex;
  LinkState state;

  // The owner's notifications, each optional and replaceable; called
  // outside the state lock.
  void set_closed_callback(std::function<void(const std::string& reason)> callback);
  void set_renamed_callback(std::function<void(const std::string& name)> callback);
  void set_removed_callback(
      std::function<void(const std::optional<std::string>& by, const std::string& source)> callback);
  void notify_closed(const std::string& reason);
  void notify_renamed(const std::string& name);
  void notify_removed(const std::optional<std::string>& by, const std::string& source);

 private:
  std::mutex closed_mu_, renamed_mu_, removed_mu_;
  std::shared_ptr<std::function<void(const std::string&)>> on_closed_;
  std::shared_ptr<std::function<void(const std::string&)>> on_renamed_;
  std::shared_ptr<std::function<void(const std::optional<std::string>&, const std::string&)>> on_removed_;
};

// --- the Link's own operations -------------------------------------------

std::shared_ptr<Link> create_link(LinkSettings settings);
std::unique_lock<std::mutex> lock_link_state(Link& link);
LinkPhase link_phase(Link& link);
// Call with the state lock held: the phase in the state and the watch.
void set_link_phase(Link& link, LinkState& state, LinkPhase phase);
// Seals and queues one channel message; refused ("closed", "Not connected
// to the computer.") without keys or relay socket, or, unless
// `before_open`, while the channel is not open.
LinkStatus send_link_message(Link& link, const Json& message, bool before_open);
// A plain relay text (pairing and connection messages); nothing without a
// socket.
void send_relay_text(Link& link, const Json& value);
// Queued for the current socket's consumer only.
void deliver_link_incoming(Link& link, std::uint64_t generation, LinkEvent event);
void report_link_removed(Link& link, const std::optional<std::string>& by, const std::string& source);
// Closed: pending requests fail "closed" with the reason, pipes end 1012
// with it, the pinger and the reader stop, the keys go, and unless the
// link was pairing the closed callback gets the reason. Nothing the second
// time. The relay socket is left as it is.
void close_link(Link& link, const std::string& reason);
// The relay socket closed 1000 "bye", then closed with "closed".
void disconnect_link(Link& link);
// A pipe for a WebSocket to the computer: its id (1, 2, ...; never 0, after
// 0xFFFFFFFF comes 1), the sender towards the computer and the receiver of
// what comes back.
struct OpenedPipe {
  std::uint32_t id = 0;
  SocketSender to_host;
  SocketReceiver from_host;
};
// The pipe's table entry and queues, and what its forwarder takes: the
// local side's messages and the pipe's signal. open_link_pipe starts the
// forwarder on them.
struct AddedPipe {
  OpenedPipe ends;
  SocketReceiver from_local;
  std::shared_ptr<PipeSignal> signal;
};
AddedPipe add_link_pipe(Link& link);
// A pipe to the WebSocket at `path` on the computer (the forwarder opens
// the channel when needed and announces it with "open"). What the local
// side sends waits for the computer's "opened"; a failure to open or
// announce it closes the local side 1011 with the sentence, a refusal
// with the computer's code, the link's close 1012. The computer sends
// at most kStreamWindow of stream bytes beyond what the local side has
// taken, so a local side that stops taking holds the computer's end back;
// a computer that gave a window itself and sends more than a window past
// that has the pipe closed 1008 (to the local side and to it) and its
// bytes past it dropped. The local side is read within the window the
// computer's "opened" gives (stream_window.hpp), a long binary message a
// piece at a time, and as the relay socket has room, so a computer's end
// that stops taking holds the local side back.
OpenedPipe open_link_pipe(Link& link, std::string_view path);
// The local side closed with `code` and `reason` (nothing when the pipe is
// gone); its forwarder stops.
void close_link_pipe(Link& link, std::uint32_t id, std::uint16_t code, const std::string& reason);
// The pipe gone without a word; its forwarder stops.
void forget_link_pipe(Link& link, std::uint32_t id);
// The forwarder of one pipe: "open" with the path and the window, then
// the local side's text ({"t":"text"}), binary (stream pieces) and close
// ({"t":"close"}, 1000 without a code), and what the local side took of
// the computer's bytes ({"t":"more"}), until the pipe leaves the table.
// After each binary message (each piece of one, to a computer that gave a
// window) it waits while the relay socket holds more than kQueueRoomBytes.
Task<void> forward_link_pipe(std::string path, std::shared_ptr<Link> link, SocketReceiver from_local,
                             std::shared_ptr<PipeSignal> signal, std::uint32_t id);

// --- the protocol ----------------------------------------------------------

// "ws(s)://.../hosts/<id>/connect?role=client&device=<device>".
std::string link_relay_url(std::string_view relay_base, std::string_view host_id, std::string_view device);

struct RelayReady {
  std::string name;
  bool online = false;
  std::shared_ptr<LinkEvents> events;
};
// A new relay socket for the link (replacing the previous one, closed 1000
// "replaced"), its reader started, up to the relay's "ready". Errors: the
// ticket's; "relay_unreachable"; the relay's "error"; "no_host" (4404),
// "forbidden" (4403), "relay_closed".
Task<LinkResult<RelayReady>> connect_link_to_relay(std::shared_ptr<Link> link);
Task<void> run_link_reader(SocketReceiver incoming, std::weak_ptr<Link> link, std::uint64_t generation);

// Opens the encrypted channel unless it is open. Errors: "closed" (the
// link was closed before), "not_paired", "host_offline", the relay's,
// "handshake", "timeout" ("The computer did not answer." 20 s after hs1).
// Waiters behind a failed opening get its failure without trying again.
Task<LinkStatus> open_link_channel(std::shared_ptr<Link> link);
inline constexpr std::chrono::milliseconds kLinkRequestLimit{90'000};
// The channel opened when needed, the request sent, its answer within
// `limit` ("timeout", "The computer did not answer in time.").
Task<LinkResult<LinkAnswer>> request_over_link(std::shared_ptr<Link> link, LinkRequest request,
                                               std::chrono::milliseconds limit = kLinkRequestLimit);
// A ping every 25 s while the link's generation is the one given.
Task<void> run_link_pinger(std::weak_ptr<Link> link, std::uint64_t generation);

// The computer as pairing found it.
struct PairedComputer {
  PublicKeyBytes key{};
  std::string name;  // as the relay said
};
// Pairs the link as a screen. `on_code` gets the six-digit code to compare;
// success needs the computer's "pair-ok" and the person's confirmation.
// The link ends idle with the computer's key (success) or closed; the
// pairing socket is closed 1000 "paired" or "pairing ended". Errors: the
// relay connection's, "host_offline", "cancelled", "pairing" (a field that
// is not base64url or not a key), "commit_mismatch", "denied", "closed".
Task<LinkResult<PairedComputer>> pair_link_as_screen(std::shared_ptr<Link> link,
                                                     std::shared_ptr<PairingControl> control,
                                                     std::function<void(const std::string& code)> on_code);

}  // namespace ax::remote_kit
