/*
 * Keeps a screen linked to a computer through a relay WebSocket: it pairs the two, agrees on
 * channel keys, then carries requests and byte pipes as sealed frames. A request or pipe first
 * goes through open_link_channel, which connects to the relay and starts a reader task. The reader
 * puts the relay's JSON texts on a LinkEvents queue, drained by the handshake and pairing loops,
 * and opens binary frames itself to answer pending requests or feed pipes. All of them share
 * link.state under one mutex that is not recursive, so work that may lock again is moved out and
 * run after release. Each new relay socket raises the generation, by which tasks of an older
 * socket notice they are stale. close_link ends the pending requests, the pipes and the tasks
 * together.
 */
#include "remote_kit/screen_link.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/encoding.hpp"
#include "common/first_of.hpp"
#include "common/json_budget.hpp"
#include "common/random.hpp"
#include "common/text.hpp"
#include "remote_kit/channel.hpp"
#include "remote_kit/relay.hpp"
#include "remote_kit/streams.hpp"

namespace ax::remote_kit {

namespace {

using std::chrono::milliseconds;

// One limit for opening the socket and getting the relay's "ready" together: a socket that took 12
// s to open leaves 18 s for "ready".
constexpr milliseconds kRelayOpenLimit{30'000};
constexpr milliseconds kPingEvery{25'000};
constexpr std::string_view kNotConnected = "Not connected to the computer.";
constexpr std::string_view kRelayClosed = "The relay closed the connection.";

// Yields an empty string for a missing key, a value of another type or a message that is not an
// object, so callers can compare the result without checking the shape first.
std::string text_field(const Json& message, std::string_view key) {
  if (!message.is_object()) return {};
  auto it = message.find(key);
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A socket end gives an empty op, which matches none of the names the loops compare with; those
// loops test the kind first.
std::string op_of(const LinkEvent& event) {
  return event.kind == LinkEvent::Kind::message ? text_field(event.message, "op") : std::string();
}

// Called once op_of has found "ready", so the message is known to be an object. A name that is not
// a string is shown as its JSON text: 42 becomes "42", while null counts as no name.
std::string name_of_ready(const Json& message) {
  auto it = message.find("name");
  if (it == message.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : dump_compact(*it);
}

LinkError offline_error(const std::string& name) {
  return LinkError{(name.empty() ? std::string("The computer") : name) + " is offline.", "host_offline", std::nullopt};
}

LinkError closed_error(std::string message) { return LinkError{std::move(message), "closed", std::nullopt}; }

// Takes the lock itself, so it must not be called while the link's state is already locked. The
// reason comes back as a copy.
std::string close_reason_of(Link& link) {
  auto lock = lock_link_state(link);
  return link.state.close_reason;
}

// Predicates for phase_watch.wait_until: the handshake wakes on either outcome, pairing on a
// close.
bool is_open_or_closed(LinkPhase p) { return p == LinkPhase::open || p == LinkPhase::closed; }
bool is_closed(LinkPhase p) { return p == LinkPhase::closed; }

// A view that owns nothing: the text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The request id of a "res": a non-negative integer (or its decimal text).
std::optional<std::uint64_t> answer_id(const Json& message) {
  auto it = message.find("id");
  if (it == message.end()) return std::nullopt;
  // Tested before the signed case, since an unsigned value past the signed 64-bit range, such as
  // 18446744073709551615, would turn negative when read as int64.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  if (it->is_string()) {
    const std::string& t = it->get_ref<const std::string&>();
    // Twenty digits are as many as the largest 64-bit number has. A 20-digit text above it, such
    // as 99999999999999999999, makes stoull throw and gives no id; "007" gives 7.
    if (t.empty() || t.size() > 20 || t.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    try {
      return std::stoull(t);
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

LinkAnswer read_answer(const Json& message) {
  LinkAnswer answer;
  // A status that is missing, negative or above 65535 leaves the default of LinkAnswer in place;
  // the range check comes before the cast, which would otherwise wrap 65736 to 200.
  if (auto s = message.find("s"); s != message.end() && s->is_number_integer() && s->get<std::int64_t>() >= 0 &&
                                   s->get<std::int64_t>() <= 65535)
    answer.status = static_cast<std::uint16_t>(s->get<std::int64_t>());
  if (auto b = message.find("b"); b != message.end() && !b->is_null()) {
    if (b->is_string()) {
      answer.body = b->get<std::string>();
      auto flag = message.find("b64");
      if (flag != message.end() && flag->is_boolean() && flag->get<bool>()) {
        // Text marked as base64 that does not decode is kept as it came, so the caller still gets
        // a body.
        if (auto decoded = decode_base64_lenient(answer.body)) answer.body.assign(decoded->begin(), decoded->end());
      }
    } else {
      // A body sent as a JSON value rather than a string is handed on as its compact text, so
      // {"a": 1} arrives as {"a":1}.
      answer.body = dump_compact(*b);
    }
  }
  answer.content_type = text_field(message, "ct");
  // Without a string "ct" the body is taken to be JSON, which fits the bodies that were written
  // out from a JSON value above.
  if (auto ct = message.find("ct"); ct == message.end() || !ct->is_string()) answer.content_type = "application/json";
  if (auto h = message.find("h"); h != message.end() && h->is_object()) answer.headers = *h;
  return answer;
}

// Takes the relay writer out of the link under its lock.
SocketSender take_writer(Link& link) {
  auto lock = lock_link_state(link);
  // The exchange leaves an empty sender behind, so of several callers just one gets the socket to
  // close, and later sends find no writer.
  return std::exchange(link.state.relay_writer, SocketSender());
}

// A new pinger for the channel of `generation`, replacing the previous one.
void start_pinger(Link& link, std::uint64_t generation) {
  // Spawned before the lock is taken. Whether the channel it was made for is still current is
  // settled under the lock below.
  auto pinger = spawn_task(link.executor, run_link_pinger(link.weak_from_this(), generation));
  std::shared_ptr<SpawnedTask> previous;
  {
    auto lock = lock_link_state(link);
    if (link.state.generation != generation || link.state.phase != LinkPhase::open) {
      // The channel was closed or replaced in the meantime, so the new pinger is itself the one to
      // abort and the stored one stays untouched.
      previous = std::move(pinger);
    } else {
      previous = std::exchange(link.state.pinger, std::move(pinger));
    }
  }
  // Aborted once the lock is released, as the pinger takes the same lock.
  if (previous) previous->abort();
}

// The pipe id of a pipe message: a non-negative integer that fits 32 bits
// (0 is never a pipe's).
std::uint32_t pipe_id_of(const Json& message) {
  auto it = message.find("sid");
  if (it == message.end() || !it->is_number_integer()) return 0;
  if (!it->is_number_unsigned() && it->get<std::int64_t>() < 0) return 0;
  // Negative numbers were turned away above, so the unsigned read keeps the value. 4294967296 is
  // one past 32 bits and gives 0, which callers treat as no pipe.
  std::uint64_t n = it->get<std::uint64_t>();
  return n > 0xFFFFFFFFu ? 0 : static_cast<std::uint32_t>(n);
}

// Hands out a copy of the entry as it was under the lock. The senders and shared pointers in it
// stay usable if the pipe is removed meanwhile, but a window set later shows up only after a new
// lookup.
std::optional<LinkPipe> find_pipe(Link& link, std::uint32_t id) {
  auto lock = lock_link_state(link);
  auto it = link.state.pipes.find(id);
  if (it == link.state.pipes.end()) return std::nullopt;
  return it->second;
}

// The flag is set before the bells ring, so a woken forwarder sees it. Both are rung because the
// forwarder may be waiting on either: the bell for data or credit, the room for space on the relay
// socket.
void mark_gone(const LinkPipe& pipe) {
  if (!pipe.signal) return;
  pipe.signal->gone = true;
  pipe.signal->bell->ring();
  pipe.signal->room->ring();
}

Json pipe_close_message(std::uint32_t id, const SocketMessage& close) {
  // A local close without a code, or with one that may not be passed on, goes out as 1000, so the
  // computer gets a code in either case.
  std::uint16_t code = close.code && is_passable_close_code(*close.code) ? *close.code : 1000;
  return Json{{"t", "close"}, {"sid", id}, {"code", code}, {"reason", clip_close_reason(close.data)}};
}

// The computer's side of a pipe: "opened" (with the window it gives, if
// any), "more", "text" and "close" (its code 1000 unless it is one that
// may be passed on).
void handle_pipe_message(Link& link, const std::string& t, const Json& message) {
  // Id 0 stands for a missing or malformed id; add_link_pipe never gives it out, so such messages
  // can be passed over.
  const std::uint32_t id = pipe_id_of(message);
  if (id == 0) return;
  if (t == "close") {
    std::uint16_t code = 1000;
    if (auto c = message.find("code"); c != message.end() && c->is_number_unsigned() && c->get<std::uint64_t>() <= 0xFFFF &&
                                       is_passable_close_code(static_cast<std::uint16_t>(c->get<std::uint64_t>())))
      code = static_cast<std::uint16_t>(c->get<std::uint64_t>());
    close_link_pipe(link, id, code, text_field(message, "reason"));
    return;
  }
  // A message for a pipe already closed here is normal, since both sides may close at once; it is
  // dropped.
  auto pipe = find_pipe(link, id);
  if (!pipe) return;
  if (t == "opened") {
    // A repeated "opened" is ignored, so it cannot put a fresh window in place of one that already
    // has bytes counted against it.
    if (!pipe->signal || pipe->signal->opened.load()) return;
    // The window is in the table before the forwarder learns of the opening.
    if (auto w = window_of(message)) {
      // Looked up again because the pipe above is a copy: the window has to go into the table's
      // entry, and the pipe may have been taken out since.
      auto lock = lock_link_state(link);
      if (auto it = link.state.pipes.find(id); it != link.state.pipes.end())
        it->second.window = std::make_shared<StreamWindow>(*w, pipe->signal->bell);
    }
    // The exchange lets one caller ring even if two got past the check above.
    if (!pipe->signal->opened.exchange(true)) pipe->signal->bell->ring();
  } else if (t == "more") {
    // Credit for a pipe without a window has nothing to count towards and is passed over.
    if (pipe->window) pipe->window->credit(message);
  } else {
    pipe->to_local.send(SocketMessage::text(text_field(message, "d")));
  }
}

// Seals the pieces and queues them on the relay socket under one hold of
// the lock; refused without keys or socket, or, unless `before_open`,
// while the channel is not open.
LinkStatus send_link_pieces(Link& link, const std::vector<std::string>& pieces, bool before_open) {
  auto lock = lock_link_state(link);
  auto& state = link.state;
  if (!state.channel || !state.relay_writer || (!before_open && state.phase != LinkPhase::open))
    return link_fail("closed", std::string(kNotConnected));
  // The lock is held over the whole loop, so pieces of two messages sent at the same time cannot
  // mix on the socket. The receiving code here joins pieces by arrival alone, with no message id
  // to sort them by.
  for (const std::string& piece : pieces) {
    auto frame = seal_channel_frame(*state.channel, piece);
    if (!frame) return link_fail("closed", std::string(kNotConnected));
    state.relay_writer.send(SocketMessage::binary(std::move(*frame)));
  }
  return {};
}

// Routes one decrypted message by its "t". Each branch takes the lock for as short as it can and
// acts afterwards, because the calls it makes take the lock themselves.
void dispatch_channel_message(const std::shared_ptr<Link>& link, const Json& message) {
  if (!message.is_object()) return;
  const std::string t = text_field(message, "t");
  if (t == "res") {
    auto id = answer_id(message);
    if (!id) return;
    std::optional<ReplySender<LinkResult<LinkAnswer>>> slot;
    {
      auto lock = lock_link_state(*link);
      auto it = link->state.pending.find(*id);
      // No slot means the request timed out, was already answered or was never made; a late or
      // second answer ends here.
      if (it == link->state.pending.end()) return;
      // Moved out and erased under the lock, so an answer and a close cannot both use the slot;
      // the answer is sent after the release.
      slot.emplace(std::move(it->second));
      link->state.pending.erase(it);
    }
    slot->send(read_answer(message));
  } else if (t == "ping" || t == "pong") {
    std::optional<std::uint64_t> opened;
    {
      auto lock = lock_link_state(*link);
      // The first ping or pong that could be decrypted shows that both sides hold matching keys,
      // and this is what turns a connecting link into an open one. Later ones find it open and
      // change nothing.
      if (link->state.phase == LinkPhase::connecting) {
        set_link_phase(*link, link->state, LinkPhase::open);
        opened = link->state.generation;
      }
    }
    // start_pinger locks the state and compares the generation, so a link closed since the release
    // gets no running pinger.
    if (opened) start_pinger(*link, *opened);
    if (t == "ping") (void)send_link_message(*link, Json{{"t", "pong"}}, true);
  } else if (t == "host") {
    // A name that is blank after trimming is ignored, leaving the known name in place.
    std::string name(trim_unicode(text_field(message, "name")));
    if (name.empty()) return;
    {
      auto lock = lock_link_state(*link);
      link->state.computer_name = name;
    }
    link->notify_renamed(name);
  } else if (t == "revoked") {
    // The writer is taken before close_link so that the relay socket gets its own close;
    // close_link leaves the writer alone.
    if (SocketSender writer = take_writer(*link)) writer.send(SocketMessage::close(1000, "revoked"));
    close_link(*link, "This screen was removed on the computer.");
    auto by = message.find("by");
    // A missing "by" counts as the computer. A removal that says "self" closes the link without
    // the removed callback.
    std::string who = by != message.end() && by->is_string() ? by->get<std::string>() : "computer";
    if (who != "self") link->notify_removed(who, "host");
  } else if (t == "opened" || t == "more" || t == "text" || t == "close") {
    handle_pipe_message(*link, t, message);
  }
  // Other kinds are not ours.
}

// A message of the computer refused for room: the relay socket is closed
// with why (1009 past its share, 1013 when no room came) and so is the
// link, which its owner makes anew when next asked for.
void refuse_link_message(Link& link, const Error& refusal) {
  // Takes the writer first and closes the link second, both with the same reason.
  const RefusalClose close = close_for_refusal(refusal);
  if (SocketSender writer = take_writer(link)) writer.send(SocketMessage::close(close.code, close.reason));
  close_link(link, close.reason);
}

// One binary relay message of the current socket: a sealed frame.
Task<void> handle_link_frame(std::shared_ptr<Link> link, std::string_view frame) {
  std::optional<std::string> whole;  // a message, its last piece come
  std::optional<std::string> close_with;
  SocketSender kicked;
  SocketSender stream_to;
  std::shared_ptr<PipeSignal> stream_signal;
  bool stream_windowed = false;  // the computer gave the pipe a window: it keeps to ours
  std::uint32_t stream_id = 0;
  std::string stream_bytes;
  {
    auto lock = lock_link_state(*link);
    auto& state = link->state;
    // Without keys a frame cannot be read, so one that comes before the handshake has set the
    // channel, or after a close has reset it, is dropped.
    if (!state.channel) co_return;
    auto plain = open_channel_frame(*state.channel, frame);
    if (!plain) {
      // The lock is held here, so the writer is just taken out; the close with 4000 and close_link
      // follow below, once it is free.
      kicked = std::exchange(state.relay_writer, SocketSender());
      close_with = "The channel failed to decrypt (closed for safety).";
    } else if (!plain->empty() && (*plain)[0] <= 1) {
      // The first byte is 1 for a piece with more to follow and 0 for the last. The limit bounds
      // how many pieces a message that never ends can pile up.
      if (state.pieces.size() >= kPendingPieceLimit) {
        close_with = "A message was too large.";
      } else {
        state.pieces.emplace_back(reinterpret_cast<const char*>(plain->data()) + 1, plain->size() - 1);
        // Pieces join in order of arrival: 1 "ab", 1 "cd", 0 "ef" gives "abcdef". Clearing the
        // list readies it for the next message.
        if ((*plain)[0] == 0) {
          whole.emplace();
          for (auto& piece : state.pieces) *whole += piece;
          state.pieces.clear();
        }
      }
    } else if (!plain->empty() && (*plain)[0] == 2 && plain->size() >= 5) {
      // Stream bytes: the 4-byte pipe id, then the data.
      std::uint32_t id = 0;
      // Most significant byte first: 00 00 01 05 gives 1 * 256 + 5 = 261. The size check above
      // makes sure that all four bytes are there; no data after them is allowed.
      for (std::size_t i = 1; i < 5; ++i) id = (id << 8) | (*plain)[i];
      if (auto it = state.pipes.find(id); it != state.pipes.end()) {
        stream_to = it->second.to_local;
        stream_signal = it->second.signal;
        stream_windowed = it->second.window != nullptr;
        stream_id = id;
        stream_bytes.assign(reinterpret_cast<const char*>(plain->data()) + 5, plain->size() - 5);
      }
    }
  }
  // Only a pipe whose computer gave a window is held to ours; for others the bytes go straight to
  // the queue below.
  if (stream_to && stream_signal && stream_windowed && !stream_signal->credits.admit(stream_bytes.size())) {
    // More than a window past ours: the bytes go, and so does the pipe.
    stream_to.reset();
    // The pipe is taken out of the table first, so later bytes for this id find nothing, and then
    // the computer is told.
    close_link_pipe(*link, stream_id, kOverrunCode, std::string(kOverrunReason));
    (void)send_link_message(*link, pipe_close_message(stream_id, SocketMessage::close(kOverrunCode, std::string(kOverrunReason))),
                            false);
  } else if (stream_to) {
    // Counted once queued, so what the forwarder reckons taken never runs
    // ahead of the local side.
    const std::size_t size = stream_bytes.size();
    // The bytes are moved away here, which is why their size was taken before.
    stream_to.send(SocketMessage::binary(std::move(stream_bytes)));
    if (stream_signal) {
      stream_signal->credits.received(size);
      stream_signal->bell->ring();
    }
  }
  if (kicked) kicked.send(SocketMessage::close(4000, "bad frame"));
  if (close_with) {
    // Done outside the locked block, as close_link takes the same lock.
    close_link(*link, *close_with);
    co_return;
  }
  if (!whole) co_return;
  // Within the host's budget for trees: a message that finds no room waits
  // for it, the relay socket read no further meanwhile.
  Result<BudgetedJson> read = co_await read_json_in_budget(*whole);
  // A whole message that is not JSON is dropped and the link goes on; any other error is a refusal
  // for room and ends it.
  if (read) dispatch_channel_message(link, read->value);
  else if (read.error().code != "bad_json") refuse_link_message(*link, read.error());
}

// The end of a failed channel opening: the failure kept for the waiters,
// the link closed, its socket closed without a code.
LinkStatus fail_opening(Link& link, LinkError error) {
  SocketSender writer;
  {
    auto lock = lock_link_state(link);
    // Callers that queued on open_lock compare this count with the one they saw, and so share this
    // failure instead of each trying again.
    link.state.attempts += 1;
    link.state.last_failure = error;
    set_link_phase(link, link.state, LinkPhase::closed);
    writer = std::exchange(link.state.relay_writer, SocketSender());
  }
  if (writer) writer.send(SocketMessage::close(std::nullopt));
  return std::unexpected(std::move(error));
}

Json request_message(std::uint64_t id, const LinkRequest& request) {
  Json out{{"t", "req"}, {"id", id}, {"m", request.method}, {"p", request.path}};
  if (request.body) {
    // JSON strings must be UTF-8, so a body that is valid goes as it is and any other as base64
    // with "b64" set, the same pair of fields that read_answer understands.
    if (is_valid_utf8(*request.body)) {
      out["b"] = *request.body;
    } else {
      out["b"] = base64_encode(bytes_of(*request.body));
      out["b64"] = true;
    }
  }
  if (request.content_type) out["h"] = Json{{"content-type", *request.content_type}};
  out["rb64"] = true;
  return out;
}

}  // namespace

// --- LinkEvents -------------------------------------------------------------

void LinkEvents::push(LinkEvent event) {
  {
    std::lock_guard lock(mu_);
    // Events after the end are dropped. The count is raised after the lock is released, so a
    // waiter it wakes can take the event at once.
    if (ended_) return;
    items_.push_back(std::move(event));
  }
  ticks_.update([](std::uint64_t& t) { ++t; });
}

void LinkEvents::end() {
  {
    std::lock_guard lock(mu_);
    // A second end changes nothing and wakes nobody.
    if (ended_) return;
    ended_ = true;
  }
  ticks_.update([](std::uint64_t& t) { ++t; });
}

std::optional<LinkEvent> LinkEvents::take() {
  std::lock_guard lock(mu_);
  if (items_.empty()) return std::nullopt;
  LinkEvent out = std::move(items_.front());
  items_.pop_front();
  return out;
}

bool LinkEvents::ended() const {
  std::lock_guard lock(mu_);
  // True only once the queue is drained, so a loop that takes before it asks still sees events
  // pushed ahead of the end.
  return ended_ && items_.empty();
}

Task<void> LinkEvents::changed_since(std::uint64_t version) {
  // Returns at once if the count has already moved. A caller reads version() before it drains:
  // with 7 seen, an event pushed after the drain makes it 8 and the wait does not block.
  auto moved = [version](std::uint64_t t) { return t != version; };
  co_await ticks_.wait_until(moved);
}

// --- Link ---------------------------------------------------------------------

Link::Link(LinkSettings settings)
    : relay_base(std::move(settings.relay_base)),
      host_id(std::move(settings.host_id)),
      identity(std::move(settings.identity)),
      ticket_source(std::move(settings.ticket_source)),
      executor(std::move(settings.executor)),
      clock(settings.clock ? std::move(settings.clock) : steady_relay_clock()) {
  state.peer_key = settings.peer_key;
}

// The callback sits behind a shared pointer so that notify_closed can copy it under the lock and
// run it outside. A callback may therefore set a new one while it runs, and the old one lives
// until it returns. The other two work the same way.
void Link::set_closed_callback(std::function<void(const std::string&)> callback) {
  std::lock_guard lock(closed_mu_);
  on_closed_ = callback ? std::make_shared<std::function<void(const std::string&)>>(std::move(callback)) : nullptr;
}
void Link::set_renamed_callback(std::function<void(const std::string&)> callback) {
  std::lock_guard lock(renamed_mu_);
  on_renamed_ = callback ? std::make_shared<std::function<void(const std::string&)>>(std::move(callback)) : nullptr;
}
void Link::set_removed_callback(
    std::function<void(const std::optional<std::string>&, const std::string&)> callback) {
  std::lock_guard lock(removed_mu_);
  on_removed_ =
      callback ? std::make_shared<std::function<void(const std::optional<std::string>&, const std::string&)>>(
                     std::move(callback))
               : nullptr;
}
void Link::notify_closed(const std::string& reason) {
  std::shared_ptr<std::function<void(const std::string&)>> callback;
  {
    std::lock_guard lock(closed_mu_);
    callback = on_closed_;
  }
  if (callback) (*callback)(reason);
}
void Link::notify_renamed(const std::string& name) {
  std::shared_ptr<std::function<void(const std::string&)>> callback;
  {
    std::lock_guard lock(renamed_mu_);
    callback = on_renamed_;
  }
  if (callback) (*callback)(name);
}
void Link::notify_removed(const std::optional<std::string>& by, const std::string& source) {
  std::shared_ptr<std::function<void(const std::optional<std::string>&, const std::string&)>> callback;
  {
    std::lock_guard lock(removed_mu_);
    callback = on_removed_;
  }
  if (callback) (*callback)(by, source);
}

// A link has to be owned by a shared pointer: the pinger and the pipe forwarders are reached
// through weak_from_this, which gives nothing for a link held otherwise.
std::shared_ptr<Link> create_link(LinkSettings settings) { return std::make_shared<Link>(std::move(settings)); }

std::unique_lock<std::mutex> lock_link_state(Link& link) { return std::unique_lock(link.mutex); }

LinkPhase link_phase(Link& link) {
  auto lock = lock_link_state(link);
  return link.state.phase;
}

// The caller holds the lock and passes the locked state. Field and watch change together, so a
// task woken by the watch reads the same phase.
void set_link_phase(Link& link, LinkState& state, LinkPhase phase) {
  state.phase = phase;
  link.phase_watch.set(phase);
}

// before_open lets the pings and pongs of the handshake out while the phase is still connecting;
// other messages pass false.
LinkStatus send_link_message(Link& link, const Json& message, bool before_open) {
  return send_link_pieces(link, split_channel_message(message), before_open);
}

// Sends plain JSON to the relay itself, not sealed for the computer. Without a writer the text is
// dropped, and the waiting loops learn of the end from their queue or the phase.
void send_relay_text(Link& link, const Json& value) {
  auto lock = lock_link_state(link);
  if (link.state.relay_writer) link.state.relay_writer.send(SocketMessage::text(dump_compact(value)));
}

void deliver_link_incoming(Link& link, std::uint64_t generation, LinkEvent event) {
  std::shared_ptr<LinkEvents> queue;
  {
    auto lock = lock_link_state(link);
    // A reader of an older socket must not put its events in the queue of the new one, where its
    // socket end would fail a healthy connection.
    if (link.state.generation != generation) return;
    queue = link.state.incoming;
  }
  if (queue) queue->push(std::move(event));
}

void report_link_removed(Link& link, const std::optional<std::string>& by, const std::string& source) {
  link.notify_removed(by, source);
}

// Ends whatever hangs on the link, and may be called again. The relay writer is not touched: a
// caller that wants the socket closed with a reason takes it beforehand.
void close_link(Link& link, const std::string& reason) {
  LinkPhase before;
  std::unordered_map<std::uint64_t, ReplySender<LinkResult<LinkAnswer>>> pending;
  std::unordered_map<std::uint32_t, LinkPipe> pipes;
  std::shared_ptr<SpawnedTask> pinger, reader;
  {
    auto lock = lock_link_state(link);
    auto& state = link.state;
    // A closed link is gone through again if requests or pipes were added since, so those are not
    // left waiting.
    if (state.phase == LinkPhase::closed && state.pending.empty() && state.pipes.empty()) return;
    before = state.phase;
    state.close_reason = reason;
    set_link_phase(link, state, LinkPhase::closed);
    pinger = std::move(state.pinger);
    reader = std::move(state.reader);
    state.channel.reset();
    state.pieces.clear();
    // Taken out whole under the lock, so each slot and pipe is ended by one caller. Sending,
    // aborting and the callback wait until the lock is free.
    pending.swap(state.pending);
    pipes.swap(state.pipes);
  }
  if (pinger) pinger->abort();
  if (reader) reader->abort();
  for (auto& [id, slot] : pending) slot.send(std::unexpected(closed_error(reason)));
  for (auto& [id, pipe] : pipes) {
    pipe.to_local.send(SocketMessage::close(1012, reason));
    mark_gone(pipe);
  }
  // While pairing, the result of pair_link_as_screen reports the end, so the closed callback stays
  // silent.
  if (before != LinkPhase::pairing) link.notify_closed(reason);
}

void disconnect_link(Link& link) {
  if (SocketSender writer = take_writer(link)) writer.send(SocketMessage::close(1000, "bye"));
  close_link(link, "closed");
}

// Builds two queues, one for each direction. The caller gets the outer ends, the table keeps the
// sender towards the local side, and from_local with the signal goes to the forwarder.
AddedPipe add_link_pipe(Link& link) {
  auto to_host_queue = std::make_shared<SocketQueue>(link.executor);
  auto from_host_queue = std::make_shared<SocketQueue>(link.executor);
  AddedPipe out;
  out.ends.to_host = SocketSender(to_host_queue);
  out.ends.from_host = SocketReceiver(from_host_queue);
  out.from_local = SocketReceiver(to_host_queue);
  out.signal = std::make_shared<PipeSignal>(link.executor);
  std::optional<LinkPipe> replaced;
  {
    auto lock = lock_link_state(link);
    auto& state = link.state;
    // Ids go up by one and wrap from 0xFFFFFFFF to 1, skipping 0, which means no pipe.
    state.next_pipe_id = state.next_pipe_id == 0xFFFFFFFFu ? 1 : state.next_pipe_id + 1;
    out.ends.id = state.next_pipe_id;
    auto& slot = state.pipes[out.ends.id];
    // After a wrap the id may still be in use. The older pipe is then marked gone so that its
    // forwarder stops instead of sending under an id that is now another's.
    if (slot.to_local) replaced = std::move(slot);
    slot = LinkPipe{SocketSender(from_host_queue), out.signal};
  }
  if (replaced) mark_gone(*replaced);
  return out;
}

// Returns the ends at once, before the channel is open. What the local side sends meanwhile waits
// in the queue, and a failed opening reaches it as a close.
OpenedPipe open_link_pipe(Link& link, std::string_view path) {
  AddedPipe added = add_link_pipe(link);
  if (auto self = link.weak_from_this().lock())
    boost::asio::co_spawn(link.executor,
                          forward_link_pipe(std::string(path), std::move(self), std::move(added.from_local),
                                            added.signal, added.ends.id),
                          boost::asio::detached);
  return std::move(added.ends);
}

namespace {

// Removing the entry under the lock makes one caller the owner of the pipe's end, so the local
// side gets a single close. The forwarder is woken after the release.
std::optional<LinkPipe> take_pipe(Link& link, std::uint32_t id) {
  std::optional<LinkPipe> out;
  {
    auto lock = lock_link_state(link);
    auto it = link.state.pipes.find(id);
    if (it == link.state.pipes.end()) return std::nullopt;
    out = std::move(it->second);
    link.state.pipes.erase(it);
  }
  mark_gone(*out);
  return out;
}

bool has_pipe(Link& link, std::uint32_t id) {
  auto lock = lock_link_state(link);
  return link.state.pipes.contains(id);
}

}  // namespace

void close_link_pipe(Link& link, std::uint32_t id, std::uint16_t code, const std::string& reason) {
  if (auto pipe = take_pipe(link, id)) pipe->to_local.send(SocketMessage::close(code, reason));
}

// For a pipe whose local side has already ended or closed: the entry goes and the forwarder stops,
// with no close sent back.
void forget_link_pipe(Link& link, std::uint32_t id) { (void)take_pipe(link, id); }

namespace {

// Tells the computer of the stream bytes the local side took since the
// last word, a quarter of the window at a time.
void tell_taken(Link& link, std::uint32_t id, PipeSignal& signal) {
  auto pipe = find_pipe(link, id);
  if (!pipe) return;
  // Nothing is sent until enough has been taken to be worth a message; taken() then yields the
  // amount to give back.
  if (auto taken = signal.credits.taken(pipe->to_local, signal.bell))
    (void)send_link_message(link, more_message(id, *taken), false);
}

// Waits while the relay socket holds more than kQueueRoomBytes, until it
// has room or the pipe is gone: the pipe seals no further than that.
Task<void> relay_room(Link& link, PipeSignal& signal) {
  for (;;) {
    SocketSender writer;
    {
      auto lock = lock_link_state(link);
      // Fetched anew on each round, because the link may have lost its socket while this waited.
      writer = link.state.relay_writer;
    }
    if (!writer || signal.gone.load() || writer.queued_bytes() <= kQueueRoomBytes) co_return;
    writer.ring_on_room(kQueueRoomBytes, signal.room);
    // The copy is let go before the wait, so a sleeping forwarder does not hold a sender of the
    // relay socket.
    writer.reset();
    co_await signal.room->wait();
  }
}

}  // namespace

// Carries one pipe from the local side to the computer: it opens the channel, announces the pipe,
// waits for "opened", then forwards until either side ends. The other direction does not pass
// here; handle_link_frame and handle_pipe_message feed the local side.
Task<void> forward_link_pipe(std::string path, std::shared_ptr<Link> link, SocketReceiver from_local,
                             std::shared_ptr<PipeSignal> signal, std::uint32_t id) {
  // Local data rings the same bell as the opening, credit and the pipe's end, so the loops below
  // have one thing to wait on.
  from_local.also_ring(signal->bell);
  auto opened = co_await open_link_channel(link);
  if (!opened) {
    close_link_pipe(*link, id, 1011, opened.error().message);
    co_return;
  }
  // "w" tells the computer how many bytes it may send ahead, the window that handle_link_frame
  // holds it to.
  const Json open{{"t", "open"}, {"sid", id}, {"p", path}, {"w", kStreamWindow}};
  if (auto sent = send_link_message(*link, open, false); !sent) {
    close_link_pipe(*link, id, 1011, sent.error().message);
    co_return;
  }
  // No limit on the computer's "opened": the link's close ends the pipe,
  // and a local side that goes away meanwhile closes it.
  while (!signal->opened.load()) {
    if (signal->gone.load()) co_return;
    if (from_local.ended()) {
      (void)send_link_message(*link, pipe_close_message(id, SocketMessage::close(1000)), false);
      forget_link_pipe(*link, id);
      co_return;
    }
    (void)co_await signal->bell->wait();
  }
  std::shared_ptr<StreamWindow> window;  // none: the computer gave none
  // Safe to read once: the window is stored before the opened flag is set, and a second "opened"
  // does not replace it.
  if (auto pipe = find_pipe(*link, id)) window = pipe->window;
  LocalPieces local_pieces;  // to a computer that gave a window, a piece at a time
  for (;;) {
    // Checked on every round, since the pipe may have been closed while this was suspended.
    if (signal->gone.load() || !has_pipe(*link, id)) co_return;
    tell_taken(*link, id, *signal);
    // The local side is read while the computer's window has room.
    if (window && !window->has_room()) {
      (void)co_await signal->bell->wait();
      continue;
    }
    if (auto item = window ? local_pieces.next(from_local) : from_local.try_take()) {
      if (item->is_text()) {
        (void)send_link_message(*link, Json{{"t", "text"}, {"sid", id}, {"d", std::move(item->data)}}, false);
      } else if (item->is_binary()) {
        // Dropped while the channel is not open; the link's close ends the
        // pipe soon after.
        if (window) window->sent(item->data.size());
        (void)send_link_pieces(*link, split_stream_data(id, item->data), false);
        // Waits after each piece, so one busy pipe cannot fill the relay socket's queue without
        // bound.
        co_await relay_room(*link, *signal);
      } else {
        (void)send_link_message(*link, pipe_close_message(id, *item), false);
        // Forgotten rather than closed, as the close came from the local side itself.
        forget_link_pipe(*link, id);
        co_return;
      }
      continue;
    }
    // Tested after the take above came back empty, so what was queued before the local side went
    // away is still forwarded.
    if (from_local.ended()) {
      if (has_pipe(*link, id)) (void)send_link_message(*link, pipe_close_message(id, SocketMessage::close(1000)), false);
      forget_link_pipe(*link, id);
      co_return;
    }
    (void)co_await signal->bell->wait();
  }
}

// --- the relay socket ---------------------------------------------------------

std::string link_relay_url(std::string_view relay_base, std::string_view host_id, std::string_view device) {
  // relay_connect_url has to end where a query parameter can follow. The device id is encoded, so
  // a character such as & in it cannot start another parameter.
  return relay_connect_url(relay_base, host_id) + "role=client&device=" + form_encode_component(device);
}

Task<LinkResult<RelayReady>> connect_link_to_relay(std::shared_ptr<Link> link) {
  auto ticket = co_await link->ticket_source();
  // A failed ticket returns before the link's state is touched, and the time spent getting it does
  // not count towards the deadline set below.
  if (!ticket) co_return std::unexpected(ticket.error());
  std::string url = link_relay_url(link->relay_base, link->host_id, link->identity->id);
  std::vector<std::string> protocols;
  protocols.push_back("pelorcast.v1");
  protocols.push_back("ticket." + *ticket);
  const milliseconds deadline = link->clock->now() + kRelayOpenLimit;
  HeaderPairs no_headers;
  auto connecting = connect_websocket(std::move(url), std::move(no_headers), std::move(protocols));
  auto timing_out = link->clock->sleep_until(deadline);
  auto raced = co_await first_of(std::move(connecting), std::move(timing_out));
  // Index 1 is the timer: the deadline passed before the socket opened.
  if (raced.index() == 1) co_return link_fail("relay_unreachable", "The relay cannot be reached (timed out).");
  auto& opened = std::get<0>(raced);
  if (!opened) co_return link_fail("relay_unreachable", "The relay cannot be reached.");

  auto events = std::make_shared<LinkEvents>();
  std::uint64_t generation = 0;
  SocketSender replaced;
  std::shared_ptr<LinkEvents> old_events;
  std::shared_ptr<SpawnedTask> old_reader;
  {
    auto lock = lock_link_state(*link);
    auto& state = link->state;
    // From here the old reader counts as stale: its events are refused and its end does not close
    // the link. Keys and half-built messages of the old socket go under the same lock, so the new
    // socket cannot meet them.
    state.generation += 1;
    state.channel.reset();
    state.pieces.clear();
    old_events = std::exchange(state.incoming, events);
    replaced = std::exchange(state.relay_writer, opened->sender);
    old_reader = std::move(state.reader);
    generation = state.generation;
  }
  // The state holds its own sender by now; this copy would otherwise keep the socket's queue in
  // use for as long as this function waits.
  opened->sender.reset();
  if (old_reader) old_reader->abort();
  auto reader = spawn_task(link->executor, run_link_reader(std::move(opened->incoming), link, generation));
  {
    auto lock = lock_link_state(*link);
    // Another connection may have replaced this one while the reader was being spawned; its reader
    // must not be overwritten.
    if (link->state.generation == generation) link->state.reader = std::move(reader);
  }
  // Ended after the new queue is in place, which wakes whoever still waits on the old one.
  if (old_events) old_events->end();
  if (replaced) replaced.send(SocketMessage::close(1000, "replaced"));

  for (;;) {
    // Read before the drain, so an event that comes between the drain and the wait below is not
    // slept through.
    const std::uint64_t seen = events->version();
    while (auto event = events->take()) {
      if (event->kind == LinkEvent::Kind::socket_end) {
        // 4404 becomes "no_host", 4403 "forbidden" and any other code, or none, "relay_closed".
        std::string code = event->code == 4404 ? "no_host" : event->code == 4403 ? "forbidden" : "relay_closed";
        co_return link_fail(code, event->reason.empty() ? std::string(kRelayClosed) : event->reason);
      }
      const std::string op = op_of(*event);
      if (op == "ready") {
        RelayReady ready;
        ready.name = name_of_ready(event->message);
        auto online = event->message.find("online");
        // A missing or non-boolean "online" counts as offline, which callers turn into an error.
        ready.online = online != event->message.end() && online->is_boolean() && online->get<bool>();
        {
          auto lock = lock_link_state(*link);
          link->state.computer_name = ready.name;
        }
        ready.events = events;
        co_return ready;
      }
      if (op == "error") {
        const Json& m = event->message;
        auto error = m.find("error");
        auto text = m.find("message");
        bool has_error = error != m.end() && error->is_string();
        std::string code = has_error ? error->get<std::string>() : "error";
        // Prefers the relay's own text, then its error code: {"op":"error","error":"busy"} gives
        // "busy" as both code and message.
        std::string message = text != m.end() && text->is_string() ? text->get<std::string>()
                              : has_error                          ? error->get<std::string>()
                                                                   : "Relay error";
        co_return link_fail(std::move(code), std::move(message));
      }
    }
    if (events->ended()) co_return link_fail("relay_closed", std::string(kRelayClosed));
    if (link->clock->now() >= deadline) co_return link_fail("relay_unreachable", "The relay cannot be reached (timed out).");
    auto changed = events->changed_since(seen);
    auto slept = link->clock->sleep_until(deadline);
    (void)co_await first_of(std::move(changed), std::move(slept));
  }
}

// Holds the link weakly while it waits on the socket, so an idle reader does not keep a dropped
// link alive. A strong pointer is taken for the handling of one message.
Task<void> run_link_reader(SocketReceiver incoming, std::weak_ptr<Link> weak, std::uint64_t generation) {
  auto current = [&](Link& link) {
    auto lock = lock_link_state(link);
    return link.state.generation == generation;
  };
  for (;;) {
    std::optional<SocketMessage> message = co_await incoming.next();
    // A text is read within the host's budget for trees, waiting for room
    // with the socket read no further meanwhile.
    std::optional<Result<BudgetedJson>> reading;
    if (message && message->is_text()) reading = co_await read_json_in_budget(message->data);
    // Taken after both waits, as the link may have gone during either.
    auto link = weak.lock();
    if (!link) co_return;
    if (!message) {
      if (current(*link)) {
        // The socket ended without a close message, so 1006, the WebSocket code for an abnormal
        // end, is reported in its place.
        deliver_link_incoming(*link, generation, LinkEvent{LinkEvent::Kind::socket_end, nullptr, 1006, {}});
        close_link(*link, "closed");
      }
      co_return;
    }
    // The link moved on to another socket during the wait; what was read belongs to the old one
    // and is dropped.
    if (!current(*link)) co_return;
    if (message->is_text()) {
      if (!*reading) {
        // A text that is not JSON is passed over; one refused for room
        // ends the link.
        if ((*reading).error().code == "bad_json") continue;
        refuse_link_message(*link, (*reading).error());
        co_return;
      }
      Json* json = &(*reading)->value;
      if (json->is_object() && text_field(*json, "op") == "host") {
        auto online = json->find("online");
        if (online != json->end() && online->is_boolean() && !online->get<bool>()) {
          // The relay is still there but the computer is not, so the link closes and the text is
          // not put on the queue.
          close_link(*link, "The computer went offline.");
          continue;
        }
      }
      deliver_link_incoming(*link, generation, LinkEvent{LinkEvent::Kind::message, std::move(*json), std::nullopt, {}});
    } else if (message->is_binary()) {
      // Awaited in place: frames are handled in the order they came, and message->data, which the
      // frame is a view of, stays alive until the call returns.
      co_await handle_link_frame(link, message->data);
    } else {
      std::string reason = message->data;
      // Delivered before close_link, so a loop that drains its queue finds the socket's own code
      // and reason before it looks at the phase.
      deliver_link_incoming(*link, generation, LinkEvent{LinkEvent::Kind::socket_end, nullptr, message->code, reason});
      if (current(*link)) close_link(*link, reason.empty() ? "closed" : reason);
      co_return;
    }
  }
}

// --- the channel ----------------------------------------------------------------

Task<LinkStatus> open_link_channel(std::shared_ptr<Link> link) {
  std::uint64_t attempts_seen = 0;
  {
    auto lock = lock_link_state(*link);
    // The count is read before queuing for the lock. If A and B both see 3 and A fails, the count
    // becomes 4, so B returns A's failure. A later caller sees 4 both times and tries afresh.
    attempts_seen = link->state.attempts;
  }
  // Held until the function returns, so one opening runs at a time and the others wait for its
  // outcome.
  AsyncLock::Guard guard = co_await link->open_lock.lock();
  {
    auto lock = lock_link_state(*link);
    auto& state = link->state;
    // The caller ahead opened the channel while this one waited, so there is nothing left to do.
    if (state.phase == LinkPhase::open) co_return LinkStatus{};
    if (state.attempts != attempts_seen && state.last_failure) co_return std::unexpected(*state.last_failure);
    // A closed link is opened again from scratch: a new relay connection,
    // handshake and keys.
    if (!state.peer_key) co_return link_fail("not_paired", "Pair this screen with the computer first.");
    set_link_phase(*link, state, LinkPhase::connecting);
  }
  auto ready = co_await connect_link_to_relay(link);
  if (!ready) co_return fail_opening(*link, std::move(ready.error()));
  if (!ready->online) co_return fail_opening(*link, offline_error(ready->name));
  std::shared_ptr<LinkEvents> events = ready->events;

  // A new key pair and nonce for each opening; just the public half and the nonce leave in "hs1".
  KeyPair ephemeral = generate_key_pair();
  Bytes nonce = make_random_bytes(16);
  send_relay_text(*link, Json{{"op", "hs1"}, {"e", encode_base64url(ephemeral.pub)}, {"n", encode_base64url(nonce)}});
  const milliseconds deadline = link->clock->now() + kHandshakeLimit;
  for (;;) {
    const std::uint64_t seen = events->version();
    while (auto event = events->take()) {
      if (event->kind == LinkEvent::Kind::socket_end)
        co_return fail_opening(*link, closed_error(event->reason.empty() ? "closed" : event->reason));
      const std::string op = op_of(*event);
      if (op == "hs2") {
        std::optional<LinkError> failed;
        {
          auto lock = lock_link_state(*link);
          auto& state = link->state;
          // Checked again, since the lock was released after the first check.
          if (!state.peer_key) {
            failed = LinkError{"Pair this screen with the computer first.", "not_paired", std::nullopt};
          } else {
            auto keys = derive_channel_keys(ChannelKeyInputs{link->identity->key, *state.peer_key, ephemeral, nonce,
                                                             event->message, link->host_id, link->identity->id,
                                                             false});
            if (!keys) {
              failed = LinkError{keys.error(), "handshake", std::nullopt};
            } else {
              // The keys have to be in place before the ping below, which is sealed with them.
              // Pieces are cleared so that nothing left from before joins the first message.
              state.channel = std::move(*keys);
              state.pieces.clear();
            }
          }
        }
        if (failed) co_return fail_opening(*link, std::move(*failed));
        // The link is not open yet. The computer's first readable ping or pong makes it so, in
        // dispatch_channel_message; until then this loop keeps waiting.
        if (auto sent = send_link_message(*link, Json{{"t", "ping"}}, true); !sent)
          co_return fail_opening(*link, std::move(sent.error()));
      } else if (op == "unpaired") {
        report_link_removed(*link, std::nullopt, "unpaired");
        co_return fail_opening(
            *link, LinkError{"The computer does not know this screen any more. Pair again.", "not_paired", std::nullopt});
      }
    }
    // Read after the queue is drained, so a socket end with its own reason is reported ahead of
    // the general one.
    LinkPhase phase = link_phase(*link);
    if (phase == LinkPhase::open) co_return LinkStatus{};
    if (phase == LinkPhase::closed) co_return fail_opening(*link, closed_error(close_reason_of(*link)));
    if (events->ended()) co_return fail_opening(*link, closed_error(close_reason_of(*link)));
    if (link->clock->now() >= deadline)
      co_return fail_opening(*link, LinkError{"The computer did not answer.", "timeout", std::nullopt});
    auto changed = events->changed_since(seen);
    // The opening arrives in a sealed frame, which changes the phase but puts nothing on the
    // queue, so the phase has to be watched as well.
    auto phased = link->phase_watch.wait_until(is_open_or_closed);
    auto slept = link->clock->sleep_until(deadline);
    (void)co_await first_of(std::move(changed), std::move(phased), std::move(slept));
  }
}

// Opens the channel if need be, then waits for the answer that dispatch_channel_message sends into
// the slot. A close of the link ends the wait early with an error.
Task<LinkResult<LinkAnswer>> request_over_link(std::shared_ptr<Link> link, LinkRequest request,
                                               milliseconds limit) {
  auto opened = co_await open_link_channel(link);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto slot = make_reply_slot<LinkResult<LinkAnswer>>(link->executor);
  std::uint64_t id = 0;
  {
    auto lock = lock_link_state(*link);
    id = ++link->state.last_request_id;
    // Registered before the request is sent, so even an immediate answer finds its slot.
    link->state.pending.emplace(id, std::move(slot.first));
  }
  auto forget = [&] {
    auto lock = lock_link_state(*link);
    link->state.pending.erase(id);
  };
  if (auto sent = send_link_message(*link, request_message(id, request), false); !sent) {
    // Nobody will answer a request that was not sent, so its slot is taken back.
    forget();
    co_return std::unexpected(std::move(sent.error()));
  }
  // The limit counts from here; the time spent opening the channel is not part of it.
  const milliseconds deadline = link->clock->now() + limit;
  auto replied = slot.second.wait();
  auto timing_out = link->clock->sleep_until(deadline);
  auto raced = co_await first_of(std::move(replied), std::move(timing_out));
  if (raced.index() == 0) {
    Reply<LinkResult<LinkAnswer>>& reply = std::get<0>(raced);
    if (reply.end == ReplyEnd::value) co_return std::move(*reply.value);
    // The slot went away without a value, so there is no answer to hand on.
    co_return link_fail("closed", std::string(kNotConnected));
  }
  // Without its slot, an answer that comes after the limit is passed over.
  forget();
  co_return link_fail("timeout", "The computer did not answer in time.");
}

// Belongs to one channel: it stops by itself once the generation has moved on or the link is no
// longer open, even if nobody aborts it.
Task<void> run_link_pinger(std::weak_ptr<Link> weak, std::uint64_t generation) {
  for (;;) {
    std::shared_ptr<RelayClock> clock;
    {
      auto link = weak.lock();
      if (!link) co_return;
      // Just the clock is kept over the sleep, so the pinger does not hold the link alive for 25
      // seconds at a time.
      clock = link->clock;
    }
    co_await clock->sleep_until(clock->now() + kPingEvery);
    auto link = weak.lock();
    if (!link) co_return;
    {
      auto lock = lock_link_state(*link);
      if (link->state.generation != generation || link->state.phase != LinkPhase::open) co_return;
    }
    (void)send_link_message(*link, Json{{"t", "ping"}}, false);
  }
}

// --- pairing --------------------------------------------------------------------

Task<LinkResult<PairedComputer>> pair_link_as_screen(std::shared_ptr<Link> link, std::shared_ptr<PairingControl> control,
                                                     std::function<void(const std::string&)> on_code) {
  {
    auto lock = lock_link_state(*link);
    // This phase keeps close_link from calling the closed callback during pairing.
    set_link_phase(*link, link->state, LinkPhase::pairing);
  }
  const LinkIdentity& me = *link->identity;
  std::optional<PublicKeyBytes> computer_key;
  std::optional<Bytes> commit;
  bool pair_ok = false;
  std::string computer_name;
  Bytes nonce = make_random_bytes(32);

  // Kept as an inner coroutine so that each way out, success or failure, passes through the same
  // clean-up below.
  auto attempt = [&]() -> Task<LinkResult<PairedComputer>> {
    auto ready = co_await connect_link_to_relay(link);
    if (!ready) co_return std::unexpected(std::move(ready.error()));
    if (!ready->online) co_return std::unexpected(offline_error(ready->name));
    computer_name = ready->name;
    std::shared_ptr<LinkEvents> events = ready->events;
    send_relay_text(*link, Json{{"op", "pair"},
                                {"name", device_name_for_platform(me.platform)},
                                {"platform", me.platform},
                                {"pk", encode_base64url(me.key.pub)}});
    for (;;) {
      const std::uint64_t seen = events->version();
      (void)control->wake.take();
      // The wake is cleared before the flags are read: a cancel or confirm that comes after this
      // raises it again and ends the wait below.
      if (control->cancelled.load()) co_return link_fail("cancelled", "Pairing cancelled.");
      // Needs the computer's "pair-ok", the confirmation on this side and a key. The first two may
      // come in either order, as both are kept until the other arrives.
      if (pair_ok && control->confirmed.load() && computer_key) co_return PairedComputer{*computer_key, computer_name};
      bool progressed = false;
      while (auto event = events->take()) {
        progressed = true;
        if (event->kind == LinkEvent::Kind::socket_end)
          co_return link_fail("closed", event->reason.empty() ? "closed" : event->reason);
        const std::string op = op_of(*event);
        const Json& m = event->message;
        if (op == "pair-commit") {
          auto pk = decode_base64url(text_field(m, "pk"));
          if (!pk) co_return link_fail("pairing", pk.error());
          auto c = decode_base64url(text_field(m, "commit"));
          if (!c) co_return link_fail("pairing", c.error());
          auto key = parse_public_key(*pk);
          if (!key) co_return link_fail("pairing", key.error());
          computer_key = key->bytes;
          commit = std::move(*c);
          // Our nonce goes out only once the computer has committed to its own, so it cannot
          // choose its nonce to fit ours.
          send_relay_text(*link, Json{{"op", "pair-nonce"}, {"n", encode_base64url(nonce)}});
        } else if (op == "pair-reveal") {
          // A reveal without a commitment before it has nothing to be checked against and is
          // passed over.
          if (!computer_key || !commit) continue;
          auto n = decode_base64url(text_field(m, "n"));
          if (!n) co_return link_fail("pairing", n.error());
          // Recomputed from both public keys and the revealed nonce; it must equal the earlier
          // commitment byte for byte. The sizes are compared first, because std::equal reads as
          // many bytes of the commitment as the digest has.
          Digest expected = pairing_commit(*computer_key, me.key.pub, *n);
          if (commit->size() != expected.size() || !std::equal(expected.begin(), expected.end(), commit->begin()))
            co_return link_fail("commit_mismatch", "The computer could not be verified. Try again.");
          // The code covers both keys and both nonces and is handed out after the commitment has
          // matched, for the user to compare.
          if (on_code) on_code(short_auth_code(me.key.pub, *computer_key, nonce, *n));
        } else if (op == "pair-ok") {
          pair_ok = true;
        } else if (op == "pair-denied") {
          auto reason = m.find("reason");
          co_return link_fail("denied", reason != m.end() && reason->is_string()
                                            ? reason->get<std::string>()
                                            : std::string("The computer did not allow this screen."));
        }
      }
      // Goes round again without waiting, so that a "pair-ok" just taken is weighed against the
      // confirmation at the top.
      if (progressed) continue;
      if (events->ended()) co_return link_fail("closed", close_reason_of(*link));
      if (link_phase(*link) == LinkPhase::closed) co_return link_fail("closed", close_reason_of(*link));
      auto changed = events->changed_since(seen);
      auto closed = link->phase_watch.wait_until(is_closed);
      auto woken = control->wake.raised();
      (void)co_await first_of(std::move(changed), std::move(closed), std::move(woken));
    }
  };
  LinkResult<PairedComputer> outcome = co_await attempt();

  SocketSender writer;
  std::shared_ptr<LinkEvents> events;
  {
    auto lock = lock_link_state(*link);
    auto& state = link->state;
    // Makes the pairing socket's reader stale, so its end, brought about below, does not close the
    // link that has just been paired.
    state.generation += 1;
    events = std::move(state.incoming);
    if (outcome) {
      // The key and the idle phase are set together. The next open_link_channel finds the key and
      // makes a new relay connection, as the pairing socket is not reused.
      state.peer_key = outcome->key;
      set_link_phase(*link, state, LinkPhase::idle);
    } else {
      set_link_phase(*link, state, LinkPhase::closed);
    }
    writer = std::exchange(state.relay_writer, SocketSender());
  }
  // Queue and socket are ended after the release; the reason tells the relay whether pairing
  // succeeded.
  if (events) events->end();
  if (writer) writer.send(SocketMessage::close(1000, outcome ? "paired" : "pairing ended"));
  co_return outcome;
}

}  // namespace ax::remote_kit
