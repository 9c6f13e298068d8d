#include "remote_kit/channel.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "common/heap_trim.hpp"
#include "common/json_budget.hpp"
#include "common/json_scan.hpp"
#include "common/random.hpp"
#include "common/text.hpp"
#include "remote_kit/relay.hpp"
#include "remote_kit/push.hpp"
#include "remote_kit/screen_routes.hpp"
#include "remote_kit/streams.hpp"

namespace ax::remote_kit {

namespace {

constexpr std::string_view kBadFrame = "A frame failed to decrypt.";
constexpr std::string_view kTooDeep = "The message nests deeper than this computer reads.";
constexpr std::string_view kTooManyChannels = "This screen has too many connections to this computer.";
constexpr std::string_view kTooManyConnecting = "Too many screens are connecting to this computer: try again in a moment.";
constexpr std::string_view kHandshakeTimedOut = "The handshake timed out.";
constexpr std::string_view kMessageTooLarge =
    "The message is too large: this computer takes a screen's messages of at most 65 MiB in 4,096 pieces.";
static_assert(kMessageBytesLimit == 65u << 20 && kPendingPieceLimit == 4096, "the sentence names both limits");

std::string text_member(const Json& message, std::string_view key) {
  auto it = message.find(key);
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void send_kick(RemoteHost& host, std::uint32_t cid, std::string_view reason) {
  send_relay_json(host, Json{{"op", "kick"}, {"cid", cid}, {"reason", reason}});
}

std::shared_ptr<ScreenChannel> channel_of(RemoteHost& host, std::uint32_t cid) {
  std::lock_guard lock(host.link.mutex);
  auto it = host.link.value.channels.find(cid);
  return it == host.link.value.channels.end() ? nullptr : it->second;
}

std::string clean_field(const Json& message, std::string_view key, std::size_t chars, std::string_view absent) {
  auto it = message.find(key);
  if (it == message.end() || !it->is_string()) return std::string(absent);
  const std::string& raw = it->get_ref<const std::string&>();
  return std::string(cut_chars(trim_unicode(raw), chars));
}

std::optional<PublicKeyBytes> read_screen_key(const Json& message) {
  auto it = message.find("pk");
  if (it == message.end() || !it->is_string()) return std::nullopt;
  auto raw = decode_base64url(it->get<std::string>());
  if (!raw) return std::nullopt;
  auto key = parse_public_key(*raw);
  if (!key) return std::nullopt;
  return key->bytes;
}

// Takes the request out of the list under the link lock.
std::optional<PendingPairing> take_pending(RelayLink& link, std::string_view id, bool revealed_only) {
  auto it = std::find_if(link.pending.begin(), link.pending.end(), [&](const PendingPairing& p) {
    return p.id == id && (!revealed_only || p.code.has_value());
  });
  if (it == link.pending.end()) return std::nullopt;
  PendingPairing out = std::move(*it);
  link.pending.erase(it);
  return out;
}

void publish_ended(RemoteHost& host, const PendingPairing& p, std::string_view outcome) {
  HostEvent event{HostEvent::Kind::pairing_ended, {}, std::nullopt, {}};
  event.detail = Json{{"id", p.id}, {"device", p.device}, {"outcome", outcome}};
  host.events.send(std::move(event));
}

void on_pair(RemoteHost& host, const Json& message, std::uint32_t cid) {
  auto key = read_screen_key(message);
  if (!key) {
    send_relay_json(host, Json{{"op", "pair-denied"}, {"cid", cid}, {"reason", "Bad device key."}});
    return;
  }
  std::string device = text_member(message, "device");
  std::string name = clean_field(message, "name", 60, "A screen");
  std::string platform = clean_field(message, "platform", 20, "");
  {
    std::lock_guard lock(host.link.mutex);
    auto& link = host.link.value;
    if (!link.channels.contains(cid)) return;
    if (link.pending.size() >= host.config.pending_limit) {
      link.sender.send(SocketMessage::text(dump_compact(
          Json{{"op", "pair-denied"}, {"cid", cid}, {"reason", "Too many pairing requests. Try again later."}})));
      return;
    }
  }
  Bytes nonce = make_random_bytes(32);
  std::shared_ptr<ScreenChannel> channel = channel_of(host, cid);
  if (!channel) return;
  std::uint64_t log_id = add_log_entry(host, "pairing", device, name, channel->info);
  {
    std::lock_guard lock(channel->log_mutex);
    channel->pairing_logs.push_back(log_id);
  }
  PendingPairing p;
  p.id = encode_base64url(make_random_bytes(9));
  p.device = device;
  p.name = name;
  p.platform = platform;
  p.screen_key = *key;
  p.host_nonce = nonce;
  p.requested_at = host.now();
  p.expires_at = p.requested_at + std::chrono::duration_cast<std::chrono::milliseconds>(host.config.pairing_timeout).count();
  p.log_id = log_id;
  p.cid = cid;
  Digest commit = pairing_commit(host.key.pub, *key, nonce);
  {
    std::lock_guard lock(host.link.mutex);
    host.link.value.pending.push_back(std::move(p));
  }
  send_relay_json(host, Json{{"op", "pair-commit"},
                             {"cid", cid},
                             {"pk", encode_base64url(host.key.pub)},
                             {"commit", encode_base64url(commit)}});
}

void on_pair_nonce(RemoteHost& host, const Json& message, std::uint32_t cid) {
  std::optional<PendingPairing> cancelled;
  std::optional<Json> view;
  {
    std::lock_guard lock(host.link.mutex);
    auto& link = host.link.value;
    auto it = std::find_if(link.pending.begin(), link.pending.end(),
                           [&](const PendingPairing& p) { return p.cid == cid && !p.code; });
    if (it == link.pending.end()) return;
    auto n = decode_base64url(text_member(message, "n"));
    if (!n || n->size() != 32) {
      cancelled = std::move(*it);
      link.pending.erase(it);
      link.sender.send(SocketMessage::text(
          dump_compact(Json{{"op", "pair-denied"}, {"cid", cid}, {"reason", "Bad pairing message."}})));
    } else {
      it->code = short_auth_code(it->screen_key, host.key.pub, *n, it->host_nonce);
      link.sender.send(SocketMessage::text(dump_compact(
          Json{{"op", "pair-reveal"}, {"cid", cid}, {"n", encode_base64url(it->host_nonce)}})));
      view = pairing_view(*it);
    }
  }
  if (cancelled) {
    end_log_entry(host, cancelled->log_id, "cancelled", false);
    publish_ended(host, *cancelled, "cancelled");
    return;
  }
  HostEvent event{HostEvent::Kind::pairing_requested, {}, std::nullopt, {}};
  event.detail = std::move(*view);
  host.events.send(std::move(event));
}

// The screen's load, made when none of its channels keeps one, its
// streams within the host's. Under the link lock.
std::shared_ptr<ScreenLoad> load_of_screen(RemoteHost& host, RelayLink& link, const std::string& device) {
  std::erase_if(link.screen_loads, [](const auto& entry) { return entry.second.expired(); });
  std::weak_ptr<ScreenLoad>& slot = link.screen_loads[device];
  std::shared_ptr<ScreenLoad> load = slot.lock();
  if (!load) {
    load = std::make_shared<ScreenLoad>();
    load->streams = std::make_shared<ReaderHold>(kStreamsPerScreen, host.streams);
    load->parked = std::make_shared<ReaderHold>(kScreenParkedBytesLimit, host.parked);
    slot = load;
  }
  return load;
}

// Closes the oldest of the channels `order` counts (their order; 0 for
// those it does not count) past `limit`, each kicked with `why`. Under
// the link lock.
void close_oldest_past(RemoteHost& host, RelayLink& link, std::size_t limit, std::string_view why,
                       const std::function<std::uint64_t(const ScreenChannel&)>& order) {
  std::vector<std::pair<std::uint64_t, std::uint32_t>> counted;  // (order, cid)
  for (const auto& [cid, channel] : link.channels) {
    if (std::uint64_t n = order(*channel); n != 0) counted.emplace_back(n, cid);
  }
  if (counted.size() <= limit) return;
  std::sort(counted.begin(), counted.end());
  for (std::size_t i = 0; i + limit < counted.size(); ++i) {
    const std::uint32_t cid = counted[i].second;
    link.sender.send(SocketMessage::text(dump_compact(Json{{"op", "kick"}, {"cid", cid}, {"reason", why}})));
    close_channel(host, link, cid, "too many connections");
  }
}

// Closes the oldest of the device's proven channels past
// kChannelsPerScreen. Under the link lock.
void close_extra_channels(RemoteHost& host, RelayLink& link, const std::string& device) {
  close_oldest_past(host, link, kChannelsPerScreen, kTooManyChannels, [&](const ScreenChannel& c) {
    return c.device == device ? c.proven_order : 0;
  });
}

bool pairing_waits(const RelayLink& link, std::uint32_t cid) {
  return std::any_of(link.pending.begin(), link.pending.end(), [&](const PendingPairing& p) { return p.cid == cid; });
}

// The channel is not proven yet, and no pairing request of its own waits
// for the person. Under the link lock.
bool unshaken(const RelayLink& link, const ScreenChannel& channel) {
  return channel.proven_order == 0 && !pairing_waits(link, channel.cid);
}

// A channel of `device` opened: the oldest channels not yet shaken go past
// kChannelsPerScreen of the device, then past the pairing requests' limit
// of those whose id no screen in `paired` has. Under the link lock.
void close_extra_unshaken(RemoteHost& host, RelayLink& link, const std::string& device,
                          const std::vector<std::string>& paired) {
  close_oldest_past(host, link, kChannelsPerScreen, kTooManyChannels, [&](const ScreenChannel& c) {
    return c.device == device && unshaken(link, c) ? c.opened : 0;
  });
  auto is_paired = [&](const std::string& id) { return std::find(paired.begin(), paired.end(), id) != paired.end(); };
  if (is_paired(device)) return;
  close_oldest_past(host, link, host.config.pending_limit, kTooManyConnecting, [&](const ScreenChannel& c) {
    return unshaken(link, c) && !is_paired(c.device) ? c.opened : 0;
  });
}

// The channel's first frame after its handshake opened: it is the screen's
// own now, its newest, and counts among its channels; its connection is
// logged, the screen was seen now, and its screens are told it connected.
// A channel that only claims the device id (any peer of the relay may)
// closes none of them and records nothing, however often it shakes hands.
void prove_channel(RemoteHost& host, ScreenChannel& channel) {
  const std::optional<Screen> screen = find_screen(host, channel.device);  // none: removed meanwhile
  std::uint64_t log_id = 0;
  {
    std::lock_guard lock(host.link.mutex);
    RelayLink& link = host.link.value;
    auto it = link.channels.find(channel.cid);
    if (it == link.channels.end() || it->second.get() != &channel) return;  // closed meanwhile
    channel.proven_order = ++link.channels_proven;
    {
      // From now on it parks in its screen's allowance.
      std::lock_guard parked_lock(channel.parked_mutex);
      channel.parked_proven = true;
    }
    close_extra_channels(host, link, channel.device);
    if (!screen) return;
    // Under the link lock, so that a close of the channel ends the entry.
    log_id = add_log_entry(host, "channel", screen->id, screen->name, channel.info);
    std::lock_guard log_lock(channel.log_mutex);
    channel.log_id = log_id;
  }
  {
    std::lock_guard lock(host.state.mutex);
    for (auto& s : host.state.value.screens) {
      if (s.id == screen->id) s.last_seen = host.now();
    }
  }
  save_host_state(host);
  HostEvent event{HostEvent::Kind::screen_connected, {}, std::nullopt, {}};
  event.detail = Json{{"screen", screen->id}, {"logId", log_id}};
  host.events.send(std::move(event));
}

std::vector<std::string> paired_screen_ids(RemoteHost& host) {
  std::lock_guard lock(host.state.mutex);
  std::vector<std::string> out;
  for (const auto& s : host.state.value.screens) out.push_back(s.id);
  return out;
}

void on_open(RemoteHost& host, const Json& message, std::uint32_t cid) {
  auto channel = std::make_shared<ScreenChannel>();
  channel->cid = cid;
  channel->device = text_member(message, "device");
  if (auto it = message.find("info"); it != message.end()) channel->info = *it;
  channel->prove_by = host.now() + kHandshakeLimit.count();
  const std::vector<std::string> paired = paired_screen_ids(host);
  std::lock_guard lock(host.link.mutex);
  RelayLink& link = host.link.value;
  // A number still live is the older connection's no more: that channel
  // ends (its streams, its waiting requests, what it holds) before the new
  // one takes the number.
  close_channel(host, link, cid, "reopened");
  channel->load = load_of_screen(host, link, channel->device);
  channel->held = std::make_shared<ReaderHold>(kChannelHeldLimit, channel->load->held);
  channel->parked_held = std::make_shared<ReaderHold>(kParkedBytesLimit, channel->load->parked);
  channel->unproven_parked = std::make_shared<ReaderHold>(kUnprovenParkedBytesLimit, host.unproven_parked);
  channel->opened = ++link.channels_opened;
  const std::string device = channel->device;
  link.channels[cid] = std::move(channel);
  close_extra_unshaken(host, link, device, paired);
}

void on_hs1(RemoteHost& host, const Json& message, std::uint32_t cid) {
  auto channel = channel_of(host, cid);
  if (!channel) return;
  auto screen = find_screen(host, channel->device);
  if (!screen) {
    send_relay_json(host, Json{{"op", "unpaired"}, {"cid", cid}});
    return;
  }
  KeyPair ephemeral = generate_key_pair();
  Bytes nonce = make_random_bytes(16);
  Json peer = Json{{"e", text_member(message, "e")}, {"n", text_member(message, "n")}};
  auto screen_pub = decode_base64url(screen->pub);
  KitResult<ChannelKeys> keys = kit_fail("bad public key");
  if (screen_pub) {
    std::string id = host_id(host).value_or("");
    keys = derive_channel_keys(ChannelKeyInputs{host.key, *screen_pub, ephemeral, nonce, peer, id, channel->device, true});
  }
  if (!keys) {
    send_kick(host, cid, "Handshake failed.");
    return;
  }
  {
    std::lock_guard keys_lock(channel->key_mutex);
    channel->keys = std::move(*keys);
    channel->greeted = false;
    std::lock_guard pieces_lock(channel->pieces_mutex);
    channel->pieces.clear();
    channel->pieces_bytes = 0;
  }
  send_relay_json(host, Json{{"op", "hs2"},
                             {"cid", cid},
                             {"e", encode_base64url(ephemeral.pub)},
                             {"n", encode_base64url(nonce)}});
  // The connection the earlier keys made is over; the new one is logged
  // once the screen proves it (prove_channel).
  std::optional<std::uint64_t> previous;
  {
    std::lock_guard lock(channel->log_mutex);
    previous = std::exchange(channel->log_id, std::nullopt);
  }
  if (previous) end_log_entry(host, *previous, "closed", true);
}

void dispatch_channel_message(RemoteHost& host, const std::shared_ptr<ScreenChannel>& channel, const Json& message,
                              RequestBatch* batch) {
  if (!message.is_object()) return;
  auto t = message.find("t");
  if (t == message.end() || !t->is_string()) return;
  if (*t == "ping") {
    send_channel_message(host, *channel, Json{{"t", "pong"}});
  } else if (handle_stream_message(host, channel, message)) {
    return;
  } else if (*t == "req") {
    auto checked = read_relayed_request(host, *channel, message);
    if (auto* refusal = std::get_if<RelayedAnswer>(&checked)) {
      auto id = message.find("id");
      auto rb64 = message.find("rb64");
      send_relayed_answer(host, *channel, id == message.end() ? Json(nullptr) : *id, *refusal,
                          rb64 != message.end() && *rb64 == true);
      return;
    }
    start_relayed_request(host.shared_from_this(), channel, std::move(std::get<RelayedCall>(checked)), batch);
  }
}

// A message that does not read, and why, with what of it could be read:
// its members that are no array or object; a request is answered with the
// status and code, a stream closed with the close code.
struct UnreadMessage {
  Json members;
  std::string why;
  int status = 400;
  std::string code = "bad_json";
  std::uint16_t close_code = 1007;
  bool refused = false;  // for room: past its share, or no room in time
};

// The members of a message that is not UTF-8 (read with each bad part as
// U+FFFD) or nests past the readers' limit, with why; nullopt for any other
// text that is not a message.
std::optional<UnreadMessage> read_unread_message(std::string_view text) {
  if (auto bad = first_invalid_utf8(text)) {
    auto members = json_object_scalars(decode_utf8_lossy(text));
    if (!members) return std::nullopt;
    return UnreadMessage{std::move(*members), fmt::format("The message is not UTF-8 at byte {}.", *bad)};
  }
  if (json_nesting_within(text, kMaxJsonDepth)) return std::nullopt;
  auto members = json_object_scalars(text);
  if (!members) return std::nullopt;
  return UnreadMessage{std::move(*members), std::string(kTooDeep)};
}

// A message its reading refused: past its share of the host's budget for
// trees, or when the budget had no room for it.
std::optional<UnreadMessage> refused_message(std::string_view text, const Error& refusal) {
  // Skimmed: a refused message may be large, and this is the relay
  // connection's thread.
  auto members = skim_json_members(text, {"t", "id", "rb64", "sid"});
  if (!members) return std::nullopt;
  if (refusal.code == "too_large")
    return UnreadMessage{std::move(*members), "That is too much to send at once.", 413, "too_large", 1009, true};
  return UnreadMessage{std::move(*members), refusal.message, 503, "busy", 1013, true};
}

// A message that does not read: a request is answered as the front door
// answers such a body, a stream that asked to open is closed with why, and
// so is a stream whose message was refused for room; anything else is
// dropped as any unreadable message. False when it was dropped so.
bool refuse_unread_message(RemoteHost& host, ScreenChannel& channel, const UnreadMessage& unread) {
  const Json& members = unread.members;
  const std::string t = text_member(members, "t");
  if (t == "req") {
    auto id = members.find("id");
    auto rb64 = members.find("rb64");
    send_relayed_answer(host, channel, id == members.end() ? Json(nullptr) : *id,
                        error_answer(unread.status, unread.code, unread.why), rb64 != members.end() && *rb64 == true);
  } else if (auto sid = members.find("sid"); t == "open" && sid != members.end() && sid->is_number_unsigned()) {
    send_channel_message(host, channel,
                         Json{{"t", "close"}, {"sid", *sid}, {"code", unread.close_code}, {"reason", unread.why}});
  } else if (unread.refused && t == "text" && sid != members.end() && sid->is_number_unsigned()) {
    // A stream's message that could not be read for room closes it, so
    // that neither end takes the stream for whole.
    close_stream(host, channel, sid->get<std::uint32_t>(), unread.close_code, unread.why);
  } else {
    return false;
  }
  return true;
}

// Why a message that did not read is refused, from what of it can be
// read; none when it is dropped.
std::optional<UnreadMessage> unread_of(std::string_view text, const Error& why) {
  return why.code == "bad_json" ? read_unread_message(text) : refused_message(text, why);
}

// A whole message once it was read: dispatched, or refused as one that
// does not read or found no room.
void settle_read(RemoteHost& host, const std::shared_ptr<ScreenChannel>& channel, std::string_view text,
                 const Result<BudgetedJson>& read, RequestBatch* batch) {
  if (read) {
    dispatch_channel_message(host, channel, read->value, batch);
    return;
  }
  if (auto unread = unread_of(text, read.error())) refuse_unread_message(host, *channel, *unread);
}

// Closes the channel, if it is still the one of its number.
void close_this_channel(RemoteHost& host, const std::shared_ptr<ScreenChannel>& channel, std::string_view reason) {
  std::lock_guard lock(host.link.mutex);
  RelayLink& link = host.link.value;
  if (auto it = link.channels.find(channel->cid); it != link.channels.end() && it->second == channel)
    close_channel(host, link, channel->cid, reason);
}

// What came past what the channel parks, refused as one that found no
// room: stream bytes close their stream, a request, a stream's "open" or
// "text" are refused in their own terms, and anything else, which has
// none, kicks the channel with why (a text of the relay past all that a
// channel not proven may park, as one too large to read).
void refuse_past_parked(RemoteHost& host, const std::shared_ptr<ScreenChannel>& channel, char kind,
                        std::string_view bytes) {
  if (kind == 2) {
    if (bytes.size() < 4) return;
    std::uint32_t sid = 0;
    for (int i = 0; i < 4; ++i) sid = (sid << 8) | static_cast<std::uint8_t>(bytes[i]);
    close_stream(host, *channel, sid, 1013, kTreeBusyText);
    return;
  }
  if (kind == 3) {
    // What a channel not proven may park is small: a text past it all is
    // one too large for such a channel, whatever room there is.
    bool proven = false;
    {
      std::lock_guard lock(channel->parked_mutex);
      proven = channel->parked_proven;
    }
    const bool too_large = !proven && bytes.size() > kUnprovenParkedBytesLimit;
    send_kick(host, channel->cid, too_large ? kMessageTooLargeText : kParkedFullText);
    close_this_channel(host, channel, too_large ? "too large" : "sent too much");
    return;
  }
  auto unread = refused_message(bytes, Error{"busy", std::string(kTreeBusyText)});
  if (unread && refuse_unread_message(host, *channel, *unread)) return;
  send_kick(host, channel->cid, kParkedFullText);
  close_this_channel(host, channel, "sent too much");
}

// A text of the relay about the channel once it was read: run, or, refused
// for room, the channel kicked with why; one that is not JSON is dropped,
// as the relay connection drops such a text.
void settle_relay_text(RemoteHost& host, const std::shared_ptr<ScreenChannel>& channel,
                       const Result<BudgetedJson>& read) {
  if (read) {
    run_remote_host_session(host, read->value);
    return;
  }
  if (read.error().code == "bad_json") return;
  send_kick(host, channel->cid, close_for_refusal(read.error()).reason);
  close_this_channel(host, channel, "sent too much");
}

// How a message came on a channel's line: it did not (no task reads it),
// it joined the line, it started it (a task is to read it), or it was
// refused past the line's bounds.
enum class Parking { not_parked, parked, started, refused };

// Whether `bytes` more may be parked on the channel now: in its screen's
// allowance once a screen proved it, one more while it is not full, else
// only what fits in the allowance of those not proven. Under parked_mutex.
bool parking_room(const ScreenChannel& channel, std::size_t bytes) {
  // What waits behind the one read first counts, those read ahead of their
  // turn included.
  const std::size_t behind = channel.parked.size() + std::max<std::size_t>(channel.parked_in_flight, 1) - 1;
  if (behind >= kParkedMessagesLimit) return false;
  return channel.parked_proven ? !channel.parked_held->full() : channel.unproven_parked->fits(bytes);
}

// What comes on a channel whose task reads what it parked joins the end of
// its line, within its bounds; `start`: a message that the task is to read
// (a large one, or one that found no room), which starts the line (and
// the task) when none runs. `owned`, when given, holds the bytes, which
// are moved out of it once parked.
Parking park(ScreenChannel& channel, char kind, std::string_view bytes, bool start, std::string* owned = nullptr) {
  std::lock_guard lock(channel.parked_mutex);
  if (!start && !channel.parked_reading) return Parking::not_parked;
  // A channel that closed meanwhile keeps nothing, as the rest of its state.
  if (channel.parked_closed) return Parking::parked;
  if (!parking_room(channel, bytes.size())) return Parking::refused;
  const auto& allowance = channel.parked_proven ? channel.parked_held : channel.unproven_parked;
  std::shared_ptr<const void> held = allowance->hold(bytes.size());
  channel.parked.push_back(
      ScreenChannel::Parked{kind, owned ? std::move(*owned) : std::string(bytes), std::move(held)});
  if (channel.parked_bell) channel.parked_bell->ring();
  return std::exchange(channel.parked_reading, true) ? Parking::parked : Parking::started;
}

// One of a line's messages taken out to be read, and what its reading
// gave once `done`.
struct LineReading {
  ScreenChannel::Parked parked;
  std::optional<Result<BudgetedJson>> read;
  std::optional<UnreadMessage> unread;
  std::atomic<bool> done{false};
};

// Reads one message of a line (stream bytes need no reading) waiting for
// its room as long as a reading does (kTreeRoomWait); a large one is read
// on the blocking pool, and so is what can be read of it when it does not
// read, so the relay connection's thread goes on with every other channel
// meanwhile. Rings `bell` once done.
Task<void> read_line_message(std::shared_ptr<LineReading> r, std::shared_ptr<Doorbell> bell) {
  const ScreenChannel::Parked& p = r->parked;
  if (p.kind != 2) r->read = co_await read_json_in_budget_on_pool(p.bytes);
  if (p.kind == 0 && !*r->read) {
    auto job = [&] { return unread_of(p.bytes, r->read->error()); };
    if (TreeBudget::host().room_for(p.bytes.size()) == TreeBudget::Room::large) {
      r->unread = co_await run_blocking(std::move(job));
    } else {
      r->unread = job();
    }
  }
  r->done.store(true, std::memory_order_release);
  bell->ring();
}

// A message of the line once read, handed on: dispatched, refused, or run
// as the relay's text; stream bytes to their stream.
void settle_line_message(RemoteHost& host, const std::shared_ptr<ScreenChannel>& channel, const LineReading& r) {
  const ScreenChannel::Parked& p = r.parked;
  if (p.kind == 3) {
    settle_relay_text(host, channel, *r.read);
  } else if (r.read && r.read->has_value()) {
    settle_read(host, channel, p.bytes, *r.read, nullptr);
  } else if (r.read) {
    if (r.unread) refuse_unread_message(host, *channel, *r.unread);
  } else {
    handle_stream_piece(host, *channel, p.bytes);
  }
}

// The channel's task: reads what it parked, up to kLineReadings messages
// at once, and hands each on in the order they came, until the line is
// empty or the channel closed.
Task<void> read_parked(std::weak_ptr<RemoteHost> weak, std::shared_ptr<ScreenChannel> channel) {
  const auto ex = co_await boost::asio::this_coro::executor;
  const auto bell = std::make_shared<Doorbell>(ex);
  std::deque<std::shared_ptr<LineReading>> reading;  // in their order
  for (;;) {
    std::vector<std::shared_ptr<LineReading>> started;
    {
      std::lock_guard lock(channel->parked_mutex);
      channel->parked_bell = bell;
      if (channel->parked_closed || (reading.empty() && channel->parked.empty())) {
        channel->parked_reading = false;
        channel->parked_in_flight = 0;
        channel->parked_bell.reset();
        co_return;
      }
      while (reading.size() < kLineReadings && !channel->parked.empty()) {
        auto r = std::make_shared<LineReading>();
        r->parked = std::move(channel->parked.front());
        channel->parked.pop_front();
        ++channel->parked_in_flight;
        reading.push_back(r);
        started.push_back(std::move(r));
      }
    }
    for (auto& r : started) boost::asio::co_spawn(ex, read_line_message(std::move(r), bell), boost::asio::detached);
    if (!reading.front()->done.load(std::memory_order_acquire)) {
      (void)co_await bell->wait();
      continue;
    }
    const std::shared_ptr<LineReading> next = std::move(reading.front());
    reading.pop_front();
    {
      std::lock_guard lock(channel->parked_mutex);
      --channel->parked_in_flight;
      if (channel->parked_closed) continue;
    }
    auto host = weak.lock();
    if (!host) co_return;
    settle_line_message(*host, channel, *next);
  }
}

// What the channel's task is to read (a large message, or one that found
// no room), on the channel's line: refused past its bounds; a line it
// starts first lets the requests gathered before it, of this channel too,
// go, then its task starts. `owned` as for park.
Task<void> read_on_line(RemoteHost& host, const std::shared_ptr<ScreenChannel>& channel, char kind,
                        std::string_view bytes, std::string* owned, RequestBatch* batch) {
  switch (park(*channel, kind, bytes, true, owned)) {
    case Parking::refused:
      refuse_past_parked(host, channel, kind, bytes);
      break;
    case Parking::started:
      if (batch && !batch->empty()) batch->hand_over(host.shared_from_this());
      boost::asio::co_spawn(co_await boost::asio::this_coro::executor, read_parked(host.weak_from_this(), channel),
                            boost::asio::detached);
      break;
    case Parking::not_parked:
    case Parking::parked:
      break;
  }
}

// The connection number a text of the relay names, skimmed.
std::optional<std::uint32_t> cid_member(const std::optional<Json>& members) {
  if (!members) return std::nullopt;
  auto cid = members->find("cid");
  if (cid == members->end() || !cid->is_number_unsigned() || cid->get<std::uint64_t>() > 0xffffffffu)
    return std::nullopt;
  return cid->get<std::uint32_t>();
}

}  // namespace

std::shared_ptr<const void> hold_channel_bytes(const ScreenChannel& channel, std::size_t bytes) {
  return channel.held->hold(bytes);
}

std::optional<Screen> find_screen(RemoteHost& host, std::string_view id) {
  std::lock_guard lock(host.state.mutex);
  for (const auto& s : host.state.value.screens) {
    if (s.id == id) return s;
  }
  return std::nullopt;
}

std::optional<Json> pairing_view(const PendingPairing& p) {
  if (!p.code) return std::nullopt;
  return Json{{"id", p.id},
              {"device", p.device},
              {"name", p.name},
              {"platform", p.platform},
              {"code", *p.code},
              {"fingerprint", fingerprint_groups(p.screen_key)},
              {"fingerprintDigits", fingerprint_digits(p.screen_key)},
              {"requestedAt", p.requested_at}};
}

Json host_greeting(RemoteHost& host) {
  return Json{{"t", "host"}, {"name", current_computer_name(host)}, {"platform", host.config.platform}};
}

std::vector<std::string> online_screen_ids(RemoteHost& host) {
  std::vector<std::shared_ptr<ScreenChannel>> channels;
  {
    std::lock_guard lock(host.link.mutex);
    for (auto& [cid, channel] : host.link.value.channels) channels.push_back(channel);
  }
  std::vector<std::string> out;
  for (auto& channel : channels) {
    std::lock_guard lock(channel->key_mutex);
    if (channel->keys && channel->greeted) out.push_back(channel->device);
  }
  return out;
}

void greet_open_channels(RemoteHost& host) {
  std::vector<std::shared_ptr<ScreenChannel>> channels;
  {
    std::lock_guard lock(host.link.mutex);
    for (auto& [cid, channel] : host.link.value.channels) channels.push_back(channel);
  }
  Json greeting = host_greeting(host);
  for (auto& channel : channels) send_channel_message(host, *channel, greeting);
}

bool run_channel_op(RemoteHost& host, std::string_view op, const Json& message, std::uint32_t cid) {
  if (op == "open") {
    on_open(host, message, cid);
  } else if (op == "close") {
    std::lock_guard lock(host.link.mutex);
    close_channel(host, host.link.value, cid, "closed");
  } else if (op == "hs1") {
    on_hs1(host, message, cid);
  } else if (op == "pair") {
    on_pair(host, message, cid);
  } else if (op == "pair-nonce") {
    on_pair_nonce(host, message, cid);
  } else {
    return false;
  }
  return true;
}

void close_channel(RemoteHost& host, RelayLink& link, std::uint32_t cid, std::string_view reason) {
  auto it = link.channels.find(cid);
  if (it == link.channels.end()) return;
  std::shared_ptr<ScreenChannel> channel = std::move(it->second);
  link.channels.erase(it);
  std::size_t dropped = 0;
  std::vector<std::weak_ptr<Doorbell>> room_waits;
  {
    std::lock_guard lock(channel->parked_mutex);
    channel->parked_closed = true;
    for (const auto& parked : channel->parked) dropped += parked.bytes.size();
    channel->parked.clear();
  }
  {
    std::lock_guard lock(channel->key_mutex);
    channel->keys.reset();
    channel->waiting_messages.clear();
    room_waits.swap(channel->room_waits);
    room_waits.insert(room_waits.end(), channel->turn_waits.begin(), channel->turn_waits.end());
    std::lock_guard pieces_lock(channel->pieces_mutex);
    dropped += std::exchange(channel->pieces_bytes, 0);
    channel->pieces.clear();
  }
  for (const auto& wait : room_waits) {
    if (auto bell = wait.lock()) bell->ring();
  }
  drop_waiting_requests(*channel);
  if (dropped >= kTrimAfterDropBytes) trim_heap_soon();
  close_channel_streams(*channel, reason);
  std::optional<std::uint64_t> log_id;
  {
    std::lock_guard lock(channel->log_mutex);
    log_id = channel->log_id;
  }
  if (log_id) end_log_entry(host, *log_id, reason, true);
  std::vector<PendingPairing> cancelled;
  for (auto p = link.pending.begin(); p != link.pending.end();) {
    if (p->cid == cid) {
      cancelled.push_back(std::move(*p));
      p = link.pending.erase(p);
    } else {
      ++p;
    }
  }
  for (const auto& p : cancelled) {
    end_log_entry(host, p.log_id, "cancelled", true);
    publish_ended(host, p, "cancelled");
  }
}

Task<void> handle_channel_frame(RemoteHost& host, std::string_view bytes, RequestBatch* batch) {
  if (bytes.size() < 4) co_return;
  std::uint32_t cid = 0;
  for (int i = 0; i < 4; ++i) cid = (cid << 8) | static_cast<std::uint8_t>(bytes[i]);
  auto channel = channel_of(host, cid);
  if (!channel) co_return;
  Bytes plain;
  bool greeted = false;
  bool bad = false;
  bool too_large = false;
  {
    std::lock_guard lock(channel->key_mutex);
    if (!channel->keys) co_return;
    auto opened = open_channel_frame(*channel->keys, bytes.substr(4));
    if (opened) {
      plain = std::move(*opened);
      greeted = channel->greeted;
      channel->greeted = true;
    } else {
      bad = true;
    }
  }
  if (!bad && !greeted) prove_channel(host, *channel);
  // The whole message once its last piece came: where it lies in the
  // frame, as most are (one piece), or its pieces joined.
  std::string joined;
  std::optional<std::string_view> whole;
  if (!bad && !plain.empty() && plain[0] == 2) {
    const std::string_view piece(reinterpret_cast<const char*>(plain.data()) + 1, plain.size() - 1);
    switch (park(*channel, 2, piece, false)) {
      case Parking::not_parked: handle_stream_piece(host, *channel, piece); break;
      case Parking::refused: refuse_past_parked(host, channel, 2, piece); break;
      case Parking::parked:
      case Parking::started: break;
    }
  } else if (!bad && !plain.empty() && plain[0] <= 1) {
    std::lock_guard lock(channel->pieces_mutex);
    const std::size_t bytes = plain.size() - 1;
    if (channel->pieces.size() >= kPendingPieceLimit || channel->pieces_bytes + bytes > kMessageBytesLimit) {
      // Too large: what came of it goes, and the screen is cut off below.
      channel->pieces.clear();
      if (std::exchange(channel->pieces_bytes, 0) >= kTrimAfterDropBytes) trim_heap_soon();
      too_large = true;
    } else {
      const std::string_view piece(reinterpret_cast<const char*>(plain.data()) + 1, bytes);
      if (plain[0] != 0 || !channel->pieces.empty()) {
        // The pieces of a longer message are kept until its last.
        channel->pieces.emplace_back(piece);
        channel->pieces_bytes += bytes;
        if (plain[0] == 0) {
          joined.reserve(channel->pieces_bytes);
          for (auto& held : channel->pieces) joined += held;
          channel->pieces.clear();
          channel->pieces_bytes = 0;
          whole = joined;
        }
      } else {
        whole = piece;
      }
    }
  }
  if (bad || too_large) {
    send_kick(host, cid, bad ? kBadFrame : kMessageTooLarge);
    std::lock_guard lock(host.link.mutex);
    close_channel(host, host.link.value, cid, bad ? "bad frame" : "too large");
    co_return;
  }
  if (whole) {
    // Within the host's budget for trees: a small one is read at once with
    // the room there is now; a large one, and one that finds no room, is
    // read by the channel's task on the blocking pool (and what comes
    // after it on the channel joins it there), so the relay connection
    // goes on reading every other channel meanwhile. A lone surrogate
    // escape reads as in a request's body.
    const bool large = TreeBudget::host().room_for(whole->size()) == TreeBudget::Room::large;
    const Parking behind = large ? Parking::not_parked : park(*channel, 0, *whole, false);
    std::string* owned = joined.empty() ? nullptr : &joined;
    if (behind == Parking::refused) {
      refuse_past_parked(host, channel, 0, *whole);
    } else if (behind == Parking::not_parked && large) {
      co_await read_on_line(host, channel, 0, *whole, owned, batch);
    } else if (behind == Parking::not_parked) {
      Result<BudgetedJson> read = co_await read_json_in_budget(*whole, std::chrono::milliseconds(0));
      if (read || read.error().code != "busy") settle_read(host, channel, *whole, read, batch);
      else co_await read_on_line(host, channel, 0, *whole, owned, batch);
    }
  }
  if (!greeted) send_channel_message(host, *channel, host_greeting(host));
}

Task<RelayTextPlace> place_relay_text(RemoteHost& host, std::string_view text) {
  const std::optional<Json> members = skim_json_members(text, {"op", "cid"});
  const std::optional<std::uint32_t> cid = cid_member(members);
  if (!cid) co_return RelayTextPlace::here;
  auto channel = channel_of(host, *cid);
  if (!channel) {
    // Once read it would change nothing: its channel has gone.
    const std::string op = text_member(*members, "op");
    const bool about_gone = op == "close" || op == "hs1" || op == "pair" || op == "pair-nonce";
    co_return about_gone ? RelayTextPlace::dropped : RelayTextPlace::here;
  }
  co_await read_on_line(host, channel, 3, text, nullptr, nullptr);
  co_return RelayTextPlace::parked;
}

bool refuse_relay_text(RemoteHost& host, std::string_view text, const Error& refusal) {
  const std::optional<std::uint32_t> cid = cid_member(skim_json_members(text, {"cid"}));
  if (!cid) return false;
  send_kick(host, *cid, close_for_refusal(refusal).reason);
  std::lock_guard lock(host.link.mutex);
  close_channel(host, host.link.value, *cid, "sent too much");
  return true;
}

std::vector<std::string> split_channel_message(const Json& message) {
  std::string text = dump_compact(message);
  std::vector<std::string> out;
  std::size_t at = 0;
  do {
    std::size_t n = std::min(kPieceLimit, text.size() - at);
    bool last = at + n == text.size();
    std::string piece(1, static_cast<char>(last ? 0 : 1));
    piece.append(text, at, n);
    out.push_back(std::move(piece));
    at += n;
  } while (at < text.size());
  return out;
}

void send_channel_message(RemoteHost& host, ScreenChannel& channel, const Json& message) {
  send_channel_pieces(host, channel, split_channel_message(message));
}

namespace {

SocketSender relay_sender(RemoteHost& host) {
  std::lock_guard lock(host.link.mutex);
  return host.link.value.sender;
}

// Appends the frame of the piece `head` then `rest` to `out`: the counter,
// then the plaintext copied once and sealed where it lies, then its tag.
// The send counter advances; on failure `out` is as it was.
bool append_sealed(ChannelKeys& keys, std::string& out, std::string_view head, std::string_view rest) {
  constexpr std::size_t kTag = 16;
  const std::uint64_t counter = keys.send_counter;
  const std::size_t at = out.size();
  out.reserve(at + 8 + head.size() + rest.size() + kTag);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(counter >> (56 - 8 * i)));
  out.append(head);
  out.append(rest);
  out.append(kTag, '\0');
  std::array<std::uint8_t, 12> nonce{};
  std::copy_n(reinterpret_cast<const std::uint8_t*>(out.data() + at), 8, nonce.begin() + 4);
  std::span<std::uint8_t> text(reinterpret_cast<std::uint8_t*>(out.data() + at + 8), out.size() - at - 8);
  if (!keys.send_context.encrypt_into(keys.send_cipher, nonce, bytes_of(keys.send_label), text)) {
    out.resize(at);
    return false;
  }
  keys.send_counter = counter + 1;
  return true;
}

// Under the key lock, with keys. Each frame is made in the one buffer the
// relay connection sends: the cid, then the sealed piece.
bool seal_and_queue(ScreenChannel& channel, const SocketSender& sender, std::span<const PieceView> pieces) {
  for (const PieceView& piece : pieces) {
    std::string frame(4, '\0');
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>(channel.cid >> (24 - 8 * i));
    if (!append_sealed(*channel.keys, frame, std::string_view(&piece.kind, 1), piece.bytes)) return false;
    SocketMessage message = SocketMessage::binary(std::move(frame));
    message.held = hold_channel_bytes(channel, message.data.size());
    if (!sender.send(std::move(message))) return false;
  }
  return true;
}

std::vector<PieceView> views_of(const std::vector<std::string>& pieces) {
  std::vector<PieceView> out;
  out.reserve(pieces.size());
  for (const std::string& piece : pieces) {
    if (piece.empty()) continue;  // every piece has its kind byte
    out.push_back(PieceView{piece[0], std::string_view(piece).substr(1)});
  }
  return out;
}

bool is_stream_bytes(const std::vector<std::string>& pieces) {
  return !pieces.empty() && !pieces.front().empty() && pieces.front()[0] == 2;
}

}  // namespace

void send_channel_pieces(RemoteHost& host, ScreenChannel& channel, const std::vector<std::string>& pieces) {
  SocketSender sender = relay_sender(host);
  if (!sender) return;
  std::lock_guard lock(channel.key_mutex);
  if (!channel.keys) return;
  if (channel.turn_taken && !is_stream_bytes(pieces)) {
    std::size_t bytes = 0;
    for (const std::string& piece : pieces) bytes += piece.size();
    channel.waiting_messages.push_back(ScreenChannel::WaitingMessage{pieces, hold_channel_bytes(channel, bytes)});
    return;
  }
  (void)seal_and_queue(channel, sender, views_of(pieces));
}

Task<bool> take_channel_turn(ScreenChannel& channel) {
  const auto ex = co_await boost::asio::this_coro::executor;
  std::shared_ptr<Doorbell> bell;
  for (;;) {
    {
      std::lock_guard lock(channel.key_mutex);
      auto& waits = channel.turn_waits;
      // Waits that ended without their turn (their task gone) are passed.
      while (!waits.empty() && waits.front().expired()) waits.pop_front();
      if (!channel.keys) {
        if (bell) std::erase_if(waits, [&](const auto& wait) { return wait.lock() == bell; });
        co_return false;
      }
      const bool next = waits.empty() || (bell && waits.front().lock() == bell);
      if (!channel.turn_taken && next) {
        if (bell) waits.pop_front();
        channel.turn_taken = true;
        co_return true;
      }
      if (!bell) {
        bell = std::make_shared<Doorbell>(ex);
        waits.push_back(bell);
      }
    }
    co_await bell->wait();
  }
}

bool send_turn_pieces(RemoteHost& host, ScreenChannel& channel, std::span<const PieceView> pieces) {
  SocketSender sender = relay_sender(host);
  if (!sender) return false;
  std::lock_guard lock(channel.key_mutex);
  return channel.keys && seal_and_queue(channel, sender, pieces);
}

Task<bool> channel_room(RemoteHost& host, ScreenChannel& channel) {
  const auto ex = co_await boost::asio::this_coro::executor;
  std::shared_ptr<Doorbell> bell;
  for (;;) {
    {
      SocketSender sender = relay_sender(host);
      if (!sender) co_return false;
      {
        std::lock_guard lock(channel.key_mutex);
        if (!channel.keys) co_return false;
        if (sender.queued_bytes() <= kQueueRoomBytes) co_return true;
        if (!bell) {
          bell = std::make_shared<Doorbell>(ex);
          std::erase_if(channel.room_waits, [](const auto& wait) { return wait.expired(); });
          channel.room_waits.push_back(bell);
        }
      }
      // Rung at once when the room came meanwhile; the sender is let go
      // before the wait, so a connection that ends is not kept.
      sender.ring_on_room(kQueueRoomBytes, bell);
    }
    co_await bell->wait();
  }
}

void release_channel_turn(RemoteHost& host, ScreenChannel& channel) {
  SocketSender sender = relay_sender(host);
  std::shared_ptr<Doorbell> next;
  {
    std::lock_guard lock(channel.key_mutex);
    channel.turn_taken = false;
    std::deque<ScreenChannel::WaitingMessage> waiting;
    waiting.swap(channel.waiting_messages);
    if (sender && channel.keys) {
      for (const auto& message : waiting) {
        if (!seal_and_queue(channel, sender, views_of(message.pieces))) break;
      }
    }
    auto& waits = channel.turn_waits;
    while (!waits.empty() && !(next = waits.front().lock())) waits.pop_front();
  }
  if (next) next->ring();
}

KitResult<std::string> seal_channel_frame(ChannelKeys& keys, std::string_view piece) {
  std::string frame;
  if (!append_sealed(keys, frame, piece, {})) return kit_fail("encryption failed");
  return frame;
}

KitResult<Bytes> open_channel_frame(ChannelKeys& keys, std::string_view frame) {
  if (frame.size() < 24) return kit_fail("short frame");
  std::uint64_t counter = 0;
  for (int i = 0; i < 8; ++i) counter = (counter << 8) | static_cast<std::uint8_t>(frame[i]);
  if (counter != keys.recv_counter) return kit_fail("out-of-order frame");
  std::array<std::uint8_t, 12> nonce{};
  std::copy_n(frame.begin(), 8, nonce.begin() + 4);
  auto plain = keys.recv_context.decrypt(keys.recv_cipher, nonce, bytes_of(frame.substr(8)), bytes_of(keys.recv_label));
  if (!plain) return std::unexpected(plain.error());
  keys.recv_counter = counter + 1;
  return plain;
}

bool revoke_screen(RemoteHost& host, std::string_view id, std::optional<std::string_view> by) {
  std::optional<Screen> removed;
  {
    std::lock_guard lock(host.state.mutex);
    auto& screens = host.state.value.screens;
    auto it = std::find_if(screens.begin(), screens.end(), [&](const Screen& s) { return s.id == id; });
    if (it != screens.end()) {
      removed = std::move(*it);
      screens.erase(it);
    }
  }
  if (!removed) return false;
  save_host_state(host);
  std::vector<std::shared_ptr<ScreenChannel>> channels;
  {
    std::lock_guard lock(host.link.mutex);
    for (auto& [cid, channel] : host.link.value.channels) {
      if (channel->device == id) channels.push_back(channel);
    }
  }
  std::string word = !by ? "computer" : *by == id ? "self" : "screen";
  for (auto& channel : channels) send_channel_message(host, *channel, Json{{"t", "revoked"}, {"by", word}});
  {
    std::lock_guard lock(host.link.mutex);
    auto& link = host.link.value;
    for (auto& channel : channels) {
      link.sender.send(SocketMessage::text(dump_compact(
          Json{{"op", "kick"}, {"cid", channel->cid}, {"reason", "This screen was removed on the computer."}})));
      close_channel(host, link, channel->cid, "revoked");
    }
  }
  HostEvent event{HostEvent::Kind::revoked, {}, std::nullopt, {}};
  event.detail = Json{{"screen", screen_to_json(*removed)}, {"by", by ? Json(std::string(*by)) : Json(nullptr)}};
  host.events.send(std::move(event));
  if (host.config.push_notifications) notify_screens(host, "remote.revoked", std::string(id), ScreenFilter::everyone());
  return true;
}

bool allow_pairing(RemoteHost& host, std::string_view id) {
  std::optional<PendingPairing> p;
  {
    std::lock_guard lock(host.link.mutex);
    p = take_pending(host.link.value, id, true);
  }
  if (!p) return false;
  Screen screen;
  screen.id = p->device;
  screen.name = p->name.empty() ? "A screen" : p->name;
  screen.platform = p->platform;
  screen.pub = encode_base64url(p->screen_key);
  screen.paired_at = host.now();
  {
    std::lock_guard lock(host.state.mutex);
    auto& screens = host.state.value.screens;
    std::erase_if(screens, [&](const Screen& s) { return s.id == screen.id; });
    screens.push_back(screen);
  }
  save_host_state(host);
  send_relay_json(host, Json{{"op", "pair-ok"}, {"cid", p->cid}});
  end_log_entry(host, p->log_id, "allowed", false);
  publish_ended(host, *p, "allowed");
  HostEvent event{HostEvent::Kind::paired, {}, std::nullopt, {}};
  event.detail = screen_to_json(screen);
  host.events.send(std::move(event));
  if (host.config.push_notifications)
    notify_screens(host, "remote.paired", screen.id, ScreenFilter::except_ids({screen.id}));
  return true;
}

bool deny_pairing(RemoteHost& host, std::string_view id) {
  std::optional<PendingPairing> p;
  {
    std::lock_guard lock(host.link.mutex);
    p = take_pending(host.link.value, id, false);
  }
  if (!p) return false;
  send_relay_json(host, Json{{"op", "pair-denied"}, {"cid", p->cid}, {"reason", "Not allowed on the computer."}});
  end_log_entry(host, p->log_id, "denied", false);
  publish_ended(host, *p, "denied");
  return true;
}

void expire_unshaken_channels(RemoteHost& host) {
  const std::int64_t now = host.now();
  std::lock_guard lock(host.link.mutex);
  RelayLink& link = host.link.value;
  std::vector<std::uint32_t> late;
  for (const auto& [cid, channel] : link.channels) {
    if (channel->proven_order != 0) continue;
    if (pairing_waits(link, cid)) {
      channel->prove_by = now + kHandshakeLimit.count();
    } else if (channel->prove_by <= now) {
      late.push_back(cid);
    }
  }
  for (std::uint32_t cid : late) {
    link.sender.send(SocketMessage::text(dump_compact(Json{{"op", "kick"}, {"cid", cid}, {"reason", kHandshakeTimedOut}})));
    close_channel(host, link, cid, "timed out");
  }
}

void expire_pairings(RemoteHost& host) {
  std::int64_t now = host.now();
  std::vector<PendingPairing> expired;
  {
    std::lock_guard lock(host.link.mutex);
    auto& pending = host.link.value.pending;
    for (auto p = pending.begin(); p != pending.end();) {
      if (p->expires_at <= now) {
        expired.push_back(std::move(*p));
        p = pending.erase(p);
      } else {
        ++p;
      }
    }
  }
  for (const auto& p : expired) {
    send_relay_json(host, Json{{"op", "pair-denied"}, {"cid", p.cid}, {"reason", "The pairing request timed out."}});
    end_log_entry(host, p.log_id, "expired", true);
    publish_ended(host, p, "expired");
  }
}

}  // namespace ax::remote_kit
