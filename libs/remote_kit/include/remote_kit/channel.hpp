// Pairing and the screens' encrypted channels over the relay connection.
//
// The relay announces each screen connection with "open" (a connection
// number, `cid`, and the screen's device id) and ends it with "close"; an
// "open" under a number still live ends that channel first, as a "close"
// would (its log entry's outcome "reopened"), so no channel outlives its
// number. On
// such a connection a new screen pairs: "pair" (its key) is answered with a
// commitment to this computer's nonce, "pair-nonce" with the nonce itself,
// and both sides then show the same six-digit code; the request waits for
// the person here (`allow_pairing`, `deny_pairing`) or its time-out. A
// paired screen keys the connection with "hs1"/"hs2"; from then on its
// messages travel as sealed binary frames: 4-byte cid, 8-byte counter,
// AES-256-GCM ciphertext and tag of one piece (a kind byte, then JSON text
// or stream bytes). Counters run from 0 with neither gap nor repeat; any
// frame that does not open kicks the screen ("A frame failed to decrypt.")
// and closes the channel ("bad frame").
//
// A message's pieces reach the screen one after another with nothing
// between them but stream bytes (kind 2, which the screen keeps apart), so
// a message that is written as it is made (a relayed answer passed on as
// it comes, answer_stream.hpp) holds the channel's turn from its first
// piece to its last; the messages sent meanwhile wait, in order, and
// follow it.
//
// A received message is held while its pieces come up to 4,096 pieces
// and kMessageBytesLimit bytes (the largest request body the host takes,
// base64-encoded, with room for the rest of the "req"); one that grows
// past either is dropped and the screen kicked with a sentence that says
// so and names both limits, the channel closed "too large". What is held
// of it goes when the channel closes. A message that is not UTF-8
// (read for this with each bad part as U+FFFD) or nests deeper than the
// readers take (common/json.hpp) is refused from what can be read of it: a
// "req" is answered 400 "bad_json", a stream's "open" closed 1007, both
// with the sentence why ("The message is not UTF-8 at byte <n>.").
//
// What the computer holds for a screen and has not yet handed to the
// relay connection (its sealed frames in the socket's queue, the messages
// waiting for the turn, the relayed requests waiting to run) is counted
// as the channel's held bytes (`hold_channel_bytes`, a ReaderHold of its
// own, common/reader_hold.hpp), within the screen's (its `ScreenLoad`,
// which all the channels of one device id share); past kChannelHeldLimit
// for the channel or kScreenHeldLimit for the screen, the screen's newest
// requests are refused "busy" (screen_routes.hpp). A screen keeps at most
// kChannelsPerScreen channels it has proven its own (a frame of theirs
// opened with the keys of its handshake): the one proven past them closes
// the oldest, which is kicked with why. A channel that only claims the
// screen's device id, which any peer of the relay may, closes none.
//
// A channel not yet proven holds the computer only so long and so many:
// one not proven kHandshakeLimit after its "open" is kicked "The
// handshake timed out." and closed "timed out" (`expire_unshaken_channels`,
// every second; while a pairing request of its own waits for the person
// its time is given again, so it runs from that request's end). Each
// device id keeps at most kChannelsPerScreen such channels, and those
// whose id no paired screen has at most the pairing requests' limit
// together (`pending_limit`): the one opened past either closes the
// oldest, kicked "This screen has too many connections to this
// computer." or "Too many screens are connecting to this computer: try
// again in a moment."; a channel whose pairing request waits counts in
// neither. So a flood of such channels under other ids never closes a
// paired screen's, nor one it is shaking hands on, nor a waiting pairing.
// Frames before a handshake are dropped, nothing of them kept.
//
// A large message (past kSmallTreeText, json_budget.hpp), and one whose
// tree finds no room in the host's budget for trees now, is read by a task
// of its channel on the blocking pool: it is parked on the channel, with
// the messages and stream bytes of the channel that come after it, in
// order, and the task reads them as room comes, up to kLineReadings at
// once, and hands each on in the order it came, while the relay
// connection goes on reading every other channel's frames and the relay's
// own messages. So neither a message that waits for room nor
// the reading of a large one holds any other channel. A channel parks at
// most kParkedMessagesLimit messages and, while it holds less than
// kParkedBytesLimit (its screen less than kScreenParkedBytesLimit over
// all its channels, and every screen together less than
// kHostParkedBytesLimit), one more. A channel that no screen has proven
// its own (a stranger's that pairs, or one that only claims a device id)
// parks in an allowance of its own, never in its device id's: only what
// fits within kUnprovenParkedBytesLimit (a text past it is refused as one
// too large to read), and within kAllUnprovenParkedBytesLimit for all such
// channels together. Past that
// what comes is refused as one that found no room: a request answered 503
// "busy", a stream asked for or a stream's text or bytes closed 1013, both
// with the busy sentence, and any other message kicks the channel with
// kParkedFullText. What is parked goes when the channel closes.
//
// A text of the relay about a live channel (a screen's "pair" or "hs1",
// say) that is large or finds no room is parked on that channel the same
// way (`place_relay_text`); one about a channel that has closed is dropped
// unread, as it would be once read. A text about a channel that is
// refused for room, at once or once it waited, ends that channel alone,
// kicked with the refusal's sentence (`refuse_relay_text`), and the relay
// connection and every other channel go on.
//
// A message that holds the turn waits for nothing on a thread: it takes
// the turn, and room in the relay connection's queue before it seals more
// (`channel_room`), as a coroutine waits, and a channel that closes ends
// both waits.
//
// Thread safety: the link lock guards the channel table, the screens'
// loads and the pending requests; a channel's keys and pending pieces
// have their own locks, taken only after the link lock was released or
// inside it, never the other way. The turn's holder and the messages
// waiting for it are under the key lock. The held bytes are counted
// without a lock. A channel's parked line has a lock of its own, taken
// alone or inside the link lock, never around another.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/async_signal.hpp"
#include "common/reader_hold.hpp"
#include "remote_kit/host.hpp"

namespace ax::remote_kit {

struct StreamWindow;  // stream_window.hpp
class StreamCredits;
class RequestBatch;   // screen_routes.hpp

inline constexpr std::size_t kPieceLimit = 0x30000;   // bytes of one piece's payload
inline constexpr std::size_t kPendingPieceLimit = 4096;  // pieces of one received message
// Bytes of one received message: a 48 MiB body in base64 and 1 MiB more.
inline constexpr std::size_t kMessageBytesLimit = (48u << 20) / 3 * 4 + (1u << 20);
// What a channel holds for its screen before new requests are refused,
// and what all the channels of one screen hold together.
inline constexpr std::size_t kChannelHeldLimit = 32u << 20;
inline constexpr std::size_t kScreenHeldLimit = 64u << 20;
// What one channel parks while a message of its own waits for room in the
// host's budget for trees, and what all the channels of a screen park.
inline constexpr std::size_t kParkedMessagesLimit = 256;
// The messages of one channel's line read at once on the blocking pool,
// each handed on in the order it came.
inline constexpr std::size_t kLineReadings = 4;
inline constexpr std::size_t kParkedBytesLimit = kMessageBytesLimit;
inline constexpr std::size_t kScreenParkedBytesLimit = 2 * kMessageBytesLimit;
// What every screen's channels park together: room for one screen's
// whole allowance and another's largest message.
inline constexpr std::size_t kHostParkedBytesLimit = kScreenParkedBytesLimit + kMessageBytesLimit;
// What a channel that no screen has proven its own parks (only what fits),
// and what all such channels park together.
inline constexpr std::size_t kUnprovenParkedBytesLimit = 2u << 20;
inline constexpr std::size_t kAllUnprovenParkedBytesLimit = 16u << 20;
// Why a channel that sent past what it parks is kicked, for a message that
// cannot be refused on its own.
inline constexpr std::string_view kParkedFullText =
    "This screen sent more than this computer holds while it waits for room to read: connect again in a moment.";
// Channels one screen (one device id) keeps open at once.
inline constexpr std::size_t kChannelsPerScreen = 4;
// How long a handshake may take: the screen waits this long for its
// channel after "hs1" (screen_link.hpp), this computer for a channel's
// first frame after its "open".
inline constexpr std::chrono::milliseconds kHandshakeLimit{20'000};
// Streams one screen keeps open at once over all its channels
// (streams.hpp).
inline constexpr std::size_t kStreamsPerScreen = 32;

// A piece to seal: its kind byte and its payload, left where it lies.
struct PieceView {
  char kind = 0;
  std::string_view bytes;
};

struct ScreenChannel;

// What one screen holds and runs over all its channels: the hold every
// channel's sits within, its streams, and under calls_mutex the relayed requests
// running for the screen (screen_routes.hpp) and the runs of those
// waiting for one of them to end, in order, each with its channel and the
// token of the bytes it holds.
struct ScreenLoad {
  std::shared_ptr<ReaderHold> held = std::make_shared<ReaderHold>(kScreenHeldLimit);
  // What the screen's channels park while a message waits for room.
  std::shared_ptr<ReaderHold> parked = std::make_shared<ReaderHold>(kScreenParkedBytesLimit);
  // The screen's streams, one each while its task runs, within those of
  // every screen (RemoteHost::streams).
  std::shared_ptr<ReaderHold> streams = std::make_shared<ReaderHold>(kStreamsPerScreen);
  struct WaitingCall {
    const ScreenChannel* channel;
    std::shared_ptr<const void> held;
    std::move_only_function<Task<void>()> start;
  };
  std::mutex calls_mutex;
  std::size_t calls_running = 0;
  std::deque<WaitingCall> calls_waiting;
};

struct ScreenChannel {
  std::uint32_t cid = 0;
  std::string device;
  Json info;  // null when the relay gave none
  // Under the link lock: when the channel's first frame after its
  // handshake opened, in the order of RelayLink::channels_proven; 0 before.
  std::uint64_t proven_order = 0;
  // Under the link lock: the order the channels opened in
  // (RelayLink::channels_opened), and the host's time (Unix ms) by which
  // it is to be proven.
  std::uint64_t opened = 0;
  std::int64_t prove_by = 0;

  std::mutex key_mutex;
  std::optional<ChannelKeys> keys;

  std::mutex pieces_mutex;
  std::vector<std::string> pieces;
  std::size_t pieces_bytes = 0;  // of `pieces` together

  // The screen's load, shared by its channels, and the bytes held for the
  // screen on this channel (see above); shared with the tokens that count
  // them, which may outlive the channel.
  std::shared_ptr<ScreenLoad> load = std::make_shared<ScreenLoad>();
  std::shared_ptr<ReaderHold> held = std::make_shared<ReaderHold>(kChannelHeldLimit, load->held);
  // Under the load's calls_mutex: no request of the channel starts.
  bool calls_closed = false;

  // Under parked_mutex: the messages (whole texts, kind 0) and stream bytes
  // (kind 2, the sid first) and the relay's texts about the channel (kind
  // 3) that wait, in order, to be read by the channel's task, each counted
  // in `parked_held` (within the load's) until it is handed on;
  // `parked_reading` while the task runs, `parked_in_flight` of them taken
  // out of the line and being read, `parked_bell` (the task's) rung as one
  // joins the line, `parked_closed` once the channel closed.
  struct Parked {
    char kind = 0;
    std::string bytes;
    std::shared_ptr<const void> held;
  };
  std::mutex parked_mutex;
  std::deque<Parked> parked;
  bool parked_reading = false;
  std::size_t parked_in_flight = 0;
  std::shared_ptr<Doorbell> parked_bell;
  bool parked_closed = false;
  std::shared_ptr<ReaderHold> parked_held = std::make_shared<ReaderHold>(kParkedBytesLimit, load->parked);
  // Under parked_mutex: what the channel parks before a screen proved it
  // its own (its first frame opened), within the host's unproven_parked,
  // and whether it has been proven, after which it parks in `parked_held`.
  std::shared_ptr<ReaderHold> unproven_parked = std::make_shared<ReaderHold>(kUnprovenParkedBytesLimit);
  bool parked_proven = false;

  std::mutex log_mutex;
  std::vector<std::uint64_t> pairing_logs;
  std::optional<std::uint64_t> log_id;

  bool greeted = false;  // under key_mutex: the first frame after the handshake came
  // Under key_mutex: a message being written piece by piece holds the
  // turn; the messages that ask for it after wait in order (their bells),
  // and the pieces of the messages sent meanwhile wait here.
  bool turn_taken = false;
  std::deque<std::weak_ptr<Doorbell>> turn_waits;
  struct WaitingMessage {
    std::vector<std::string> pieces;
    std::shared_ptr<const void> held;
  };
  std::deque<WaitingMessage> waiting_messages;
  // Under key_mutex: the bells of the waits for room (channel_room), rung
  // when the channel closes.
  std::vector<std::weak_ptr<Doorbell>> room_waits;

  // The channel's streams by sid (streams.hpp): the generation of each,
  // the sending end of its task's queue and, for a screen that asked for
  // one, its window.
  struct Stream {
    std::uint64_t generation = 0;
    SocketSender sender;
    std::shared_ptr<StreamWindow> window;
    std::shared_ptr<StreamCredits> credits;  // of the screen's bytes, when it keeps to a window
  };
  std::mutex streams_mutex;
  std::map<std::uint32_t, Stream> streams;
};

// Counts `bytes` as held for the channel's screen until the token goes.
std::shared_ptr<const void> hold_channel_bytes(const ScreenChannel& channel, std::size_t bytes);

// The text messages of the relay about screen connections: "open",
// "close", "hs1", "pair", "pair-nonce". False for any other op.
bool run_channel_op(RemoteHost& host, std::string_view op, const Json& message, std::uint32_t cid);
// One binary relay message: a frame for one connection. A request it
// starts joins `batch` when one is given (the relay connection's loop
// hands the batch over), else it is started at once. A message whose tree
// finds no room in the host's budget now is parked on its channel with
// what comes after it there (see above), and completes at once, so the
// caller goes on reading; one refused for room is answered 413 or 503 with
// why when it is a request, and closes its stream (1009 or 1013 with why)
// when it asks for one or is one's text. `bytes` stay as they are until it
// completes.
Task<void> handle_channel_frame(RemoteHost& host, std::string_view bytes, RequestBatch* batch = nullptr);
// Where a text of the relay that is large or found no room in the host's
// budget for trees now is read: `parked` on the live channel its "cid"
// names, behind what that channel parked, and run (run_remote_host_session)
// once read, so the caller goes on reading (past the channel's bounds the
// channel is kicked with kParkedFullText); `dropped` unread when it is
// about a channel that is not here (anything but its "open"); `here` by
// the caller, when it names no channel or opens one. Only the text's
// "op" and "cid" are skimmed; `text` is copied when parked.
enum class RelayTextPlace { parked, dropped, here };
Task<RelayTextPlace> place_relay_text(RemoteHost& host, std::string_view text);
// A text of the relay refused for room (`refusal`, "too_large" or "busy"):
// the channel its "cid" names is kicked with the refusal's sentence
// (close_for_refusal) and closed, whatever it was, a stranger's pairing
// too, and every other channel goes on. False, nothing done, when it
// names no channel (the relay's own).
bool refuse_relay_text(RemoteHost& host, std::string_view text, const Error& refusal);
// Seals and queues a channel message; dropped without a connection or keys.
void send_channel_message(RemoteHost& host, ScreenChannel& channel, const Json& message);
// Seals and queues pieces (each with its kind byte) under one hold of the
// channel's key lock, so they stay together in order; while a message
// holds the turn they wait for it, stream bytes excepted.
void send_channel_pieces(RemoteHost& host, ScreenChannel& channel, const std::vector<std::string>& pieces);
// The turn for one message written piece by piece, once the messages
// that asked before have given it back; false when the channel closed
// (also while waiting).
Task<bool> take_channel_turn(ScreenChannel& channel);
// Seals and queues pieces of the message that holds the turn, each piece
// copied only into its sealed frame; false when the channel or the relay
// connection has gone.
bool send_turn_pieces(RemoteHost& host, ScreenChannel& channel, std::span<const PieceView> pieces);
// Completes once the relay connection's queue holds at most
// kQueueRoomBytes, so more may be sealed; false once the channel or the
// relay connection has gone.
Task<bool> channel_room(RemoteHost& host, ScreenChannel& channel);
// Ends the turn: the messages that waited go out, in order.
void release_channel_turn(RemoteHost& host, ScreenChannel& channel);
// Closes a connection's channel: it leaves the table, its log entry ends
// with the reason, its pending pairings are cancelled. Call under the link
// lock with the link.
void close_channel(RemoteHost& host, RelayLink& link, std::uint32_t cid, std::string_view reason);

// The person's decisions; false when no such (revealed, for allow) request
// waits.
bool allow_pairing(RemoteHost& host, std::string_view id);
bool deny_pairing(RemoteHost& host, std::string_view id);
// Removes a paired screen; its channels are told "revoked" (by
// "computer" when `by` is none, "self" when it is the screen, else
// "screen"), kicked and closed. False when no such screen is paired.
bool revoke_screen(RemoteHost& host, std::string_view id, std::optional<std::string_view> by);
// Ends every request whose time-out has come (by the host's wall clock).
void expire_pairings(RemoteHost& host);
// Closes every channel not proven by its time (by the host's wall clock),
// each kicked with why; a channel whose pairing request waits is given
// kHandshakeLimit again.
void expire_unshaken_channels(RemoteHost& host);

std::optional<Json> pairing_view(const PendingPairing& pending);
// A copy of the paired screen with this id.
std::optional<Screen> find_screen(RemoteHost& host, std::string_view id);
// {"t": "host", "name", "platform"}.
Json host_greeting(RemoteHost& host);
// The ids of the screens with a channel they proved: its first frame
// since its last handshake opened.
std::vector<std::string> online_screen_ids(RemoteHost& host);
// Sends the greeting on every keyed channel (after a name change).
void greet_open_channels(RemoteHost& host);

// The payloads of a channel message's pieces, each with its kind byte.
std::vector<std::string> split_channel_message(const Json& message);

// One piece sealed as a frame: the 8-byte big-endian send counter, then the
// AES-256-GCM ciphertext and tag (nonce: 4 zero bytes and the counter; the
// send label as associated data). The send counter advances.
KitResult<std::string> seal_channel_frame(ChannelKeys& keys, std::string_view piece);
// The piece of a frame whose counter is the next expected one; the receive
// counter advances only when it opens.
KitResult<Bytes> open_channel_frame(ChannelKeys& keys, std::string_view frame);

}  // namespace ax::remote_kit
