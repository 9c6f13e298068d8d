#include "remote_kit/streams.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/random.hpp"
#include "remote_kit/loopback.hpp"

namespace ax::remote_kit {

namespace {

constexpr std::string_view kRemoved = "This screen was removed on the computer.";
constexpr std::string_view kTooManyStreams = "This screen has too many streams open on this computer.";
constexpr std::string_view kNoRoom = "This computer has no room for another stream now: try again in a moment.";
constexpr std::uint16_t kTryAgainLater = 1013;

std::uint32_t sid_of(const Json& message) {
  auto it = message.find("sid");
  if (it == message.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned()) return static_cast<std::uint32_t>(it->get<std::uint64_t>());
  std::int64_t n = it->get<std::int64_t>();
  return n < 0 ? 0 : static_cast<std::uint32_t>(n);
}

std::string text_of(const Json& message, std::string_view key) {
  auto it = message.find(key);
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A screen's close code: 1000 unless it is one that may be sent.
std::uint16_t close_code_of(const Json& message) {
  auto it = message.find("code");
  if (it == message.end() || !it->is_number_integer()) return 1000;
  if (!it->is_number_unsigned() && it->get<std::int64_t>() < 0) return 1000;
  auto code = static_cast<std::uint16_t>(it->get<std::uint64_t>());
  return code >= 1000 && code <= 4999 && code != 1005 && code != 1006 ? code : 1000;
}

Json close_message(std::uint32_t sid, std::uint16_t code, std::string_view reason) {
  return Json{{"t", "close"}, {"sid", sid}, {"code", code}, {"reason", clip_close_reason(reason)}};
}

bool is_current(ScreenChannel& channel, std::uint32_t sid, std::uint64_t generation) {
  std::lock_guard lock(channel.streams_mutex);
  auto it = channel.streams.find(sid);
  return it != channel.streams.end() && it->second.generation == generation;
}

// Removes the stream when it is still this generation's; true then.
bool remove_if_current(ScreenChannel& channel, std::uint32_t sid, std::uint64_t generation) {
  std::lock_guard lock(channel.streams_mutex);
  auto it = channel.streams.find(sid);
  if (it == channel.streams.end() || it->second.generation != generation) return false;
  channel.streams.erase(it);
  return true;
}

struct StreamTask {
  std::shared_ptr<RemoteHost> host;
  std::shared_ptr<ScreenChannel> channel;
  Screen screen;
  std::uint32_t sid = 0;
  std::uint64_t generation = 0;
  std::string path;
  std::shared_ptr<const void> place;  // among the screen's streams, and every screen's
  std::shared_ptr<StreamWindow> window;  // none: the screen asked for none
  std::shared_ptr<StreamCredits> credits;  // of the screen's bytes, within the window it was given
};

// Why the screen may open no more streams now: it has its own share open,
// or every screen together has what this computer gives them; none when
// it may.
std::optional<std::string_view> stream_refusal(const ScreenChannel& channel) {
  const ReaderHold& streams = *channel.load->streams;
  if (streams.held() >= streams.limit()) return kTooManyStreams;
  if (streams.full()) return kNoRoom;
  return std::nullopt;
}

Task<void> run_channel_stream(StreamTask s, SocketReceiver from_screen) {
  RelayedSocket local = RelayedSocket::refused(1011, "The computer is starting.");
  if (s.host->config.handler) local = co_await s.host->config.handler->open_websocket(s.path, s.screen);
  RemoteHost& host = *s.host;
  ScreenChannel& channel = *s.channel;
  if (local.refusal) {
    if (remove_if_current(channel, s.sid, s.generation))
      send_channel_message(host, channel, close_message(s.sid, local.refusal->first, local.refusal->second));
    co_return;
  }
  if (!is_current(channel, s.sid, s.generation)) {
    local.to_local.send(SocketMessage::close(1000, ""));
    co_return;
  }
  // A screen that keeps within a window is given one for its own bytes.
  Json opened{{"t", "opened"}, {"sid", s.sid}};
  if (s.window) opened["w"] = kStreamWindow;
  send_channel_message(host, channel, opened);
  // One bell for both queues and the windows: the task waits on it alone.
  auto bell_ex = co_await boost::asio::this_coro::executor;
  auto bell = s.window ? s.window->bell : std::make_shared<Doorbell>(bell_ex);
  from_screen.also_ring(bell);
  local.from_local.also_ring(bell);
  StreamCredits* credits = s.credits.get();
  // To a screen that keeps to a window, a piece at a time.
  LocalPieces local_pieces;
  auto next_local = [&]() { return s.window ? local_pieces.next(local.from_local) : local.from_local.try_take(); };
  for (;;) {
    if (credits) {
      if (auto taken = credits->taken(local.to_local, bell))
        send_channel_message(host, channel, more_message(s.sid, *taken));
    }
    // The local side is read while the screen's window has room.
    const bool may_send = !s.window || s.window->has_room();
    bool screen_first = (make_random_bytes(1)[0] & 1) != 0;
    std::optional<SocketMessage> screen_item, local_item;
    if (screen_first || !may_send) {
      screen_item = from_screen.try_take();
      if (!screen_item && may_send) local_item = next_local();
    } else {
      local_item = next_local();
      if (!local_item) screen_item = from_screen.try_take();
    }
    if (screen_item) {
      bool close = screen_item->is_close();
      const std::size_t bytes = screen_item->is_binary() ? screen_item->data.size() : 0;
      local.to_local.send(std::move(*screen_item));
      if (credits) credits->received(bytes);
      if (close) co_return;
      continue;
    }
    if (local_item && local_item->is_text()) {
      send_channel_message(host, channel, Json{{"t", "text"}, {"sid", s.sid}, {"d", std::move(local_item->data)}});
      continue;
    }
    if (local_item && local_item->is_binary()) {
      if (s.window) s.window->sent(local_item->data.size());
      send_channel_pieces(host, channel, split_stream_data(s.sid, local_item->data));
      // The next piece is sealed once the relay connection has room for it.
      (void)co_await channel_room(host, channel);
      continue;
    }
    if (local_item || (!local_pieces.under_way() && local.from_local.ended())) {
      std::uint16_t code = local_item && local_item->code ? *local_item->code : 1000;
      std::string reason = local_item ? std::move(local_item->data) : std::string();
      if (remove_if_current(channel, s.sid, s.generation))
        send_channel_message(host, channel, close_message(s.sid, code, reason));
      co_return;
    }
    if (from_screen.ended()) {
      local.to_local.send(SocketMessage::close(1001, ""));
      co_return;
    }
    co_await bell->wait();
  }
}

void on_open(RemoteHost& host, const std::shared_ptr<ScreenChannel>& channel, const Json& message) {
  std::uint32_t sid = sid_of(message);
  std::string path = text_of(message, "p");
  auto screen = find_screen(host, channel->device);
  if (!screen) {
    send_channel_message(host, *channel, close_message(sid, 4403, kRemoved));
    return;
  }
  if (path.size() >= 8 && std::string_view(path).substr(0, 8) == "/_remote") {
    send_channel_message(host, *channel, close_message(sid, 4404, "No such stream."));
    return;
  }
  if (!host.executor) return;
  if (auto refusal = stream_refusal(*channel)) {
    // An older stream of the id ends with it: the screen is told the id is
    // closed, and it is.
    SocketSender ended;
    {
      std::lock_guard lock(channel->streams_mutex);
      if (auto it = channel->streams.find(sid); it != channel->streams.end()) {
        ended = std::move(it->second.sender);
        channel->streams.erase(it);
      }
    }
    ended.reset();
    send_channel_message(host, *channel, close_message(sid, kTryAgainLater, *refusal));
    return;
  }
  std::uint64_t generation = ++host.stream_generation;
  auto queue = std::make_shared<SocketQueue>(host.executor);
  std::shared_ptr<StreamWindow> window;
  std::shared_ptr<StreamCredits> credits;
  if (auto w = window_of(message)) {
    window = std::make_shared<StreamWindow>(*w, std::make_shared<Doorbell>(host.executor));
    credits = std::make_shared<StreamCredits>();
  }
  SocketSender replaced;
  {
    std::lock_guard lock(channel->streams_mutex);
    auto& entry = channel->streams[sid];
    replaced = std::move(entry.sender);
    entry = ScreenChannel::Stream{generation, SocketSender(queue), window, credits};
  }
  // The older stream's queue ends with its last sender: its task closes its
  // local socket 1001 and, no longer current, tells the screen nothing.
  replaced.reset();
  StreamTask task{host.shared_from_this(), channel, std::move(*screen), sid, generation, std::move(path),
                  channel->load->streams->hold(1), std::move(window), std::move(credits)};
  boost::asio::co_spawn(host.executor, run_channel_stream(std::move(task), SocketReceiver(queue)),
                        boost::asio::detached);
}

void push_to_stream(ScreenChannel& channel, std::uint32_t sid, SocketMessage message) {
  std::lock_guard lock(channel.streams_mutex);
  auto it = channel.streams.find(sid);
  if (it != channel.streams.end()) it->second.sender.send(std::move(message));
}

}  // namespace

bool handle_stream_message(RemoteHost& host, const std::shared_ptr<ScreenChannel>& channel, const Json& message) {
  const std::string t = text_of(message, "t");
  if (t == "open") {
    on_open(host, channel, message);
  } else if (t == "text") {
    push_to_stream(*channel, sid_of(message), SocketMessage::text(text_of(message, "d")));
  } else if (t == "more") {
    std::shared_ptr<StreamWindow> window;
    {
      std::lock_guard lock(channel->streams_mutex);
      if (auto it = channel->streams.find(sid_of(message)); it != channel->streams.end()) window = it->second.window;
    }
    if (window) window->credit(message);
  } else if (t == "close") {
    SocketSender sender;
    {
      std::lock_guard lock(channel->streams_mutex);
      auto it = channel->streams.find(sid_of(message));
      if (it == channel->streams.end()) return true;
      sender = std::move(it->second.sender);
      channel->streams.erase(it);
    }
    sender.send(SocketMessage::close(close_code_of(message), text_of(message, "reason")));
  } else {
    return false;
  }
  return true;
}

void handle_stream_piece(RemoteHost& host, ScreenChannel& channel, std::string_view piece) {
  if (piece.size() < 4) return;
  std::uint32_t sid = 0;
  for (int i = 0; i < 4; ++i) sid = (sid << 8) | static_cast<std::uint8_t>(piece[i]);
  const std::string_view bytes = piece.substr(4);
  {
    std::lock_guard lock(channel.streams_mutex);
    auto it = channel.streams.find(sid);
    if (it == channel.streams.end()) return;
    if (!it->second.credits || it->second.credits->admit(bytes.size())) {
      it->second.sender.send(SocketMessage::binary(std::string(bytes)));
      return;
    }
  }
  // Past its window and one more: the piece goes, and so does the stream.
  close_stream(host, channel, sid, kOverrunCode, kOverrunReason);
}

void close_stream(RemoteHost& host, ScreenChannel& channel, std::uint32_t sid, std::uint16_t code,
                  std::string_view reason) {
  SocketSender closed;
  {
    std::lock_guard lock(channel.streams_mutex);
    auto it = channel.streams.find(sid);
    if (it == channel.streams.end()) return;
    closed = std::move(it->second.sender);
    channel.streams.erase(it);
  }
  closed.send(SocketMessage::close(code, std::string(reason)));
  send_channel_message(host, channel, close_message(sid, code, reason));
}

void close_channel_streams(ScreenChannel& channel, std::string_view reason) {
  std::map<std::uint32_t, ScreenChannel::Stream> streams;
  {
    std::lock_guard lock(channel.streams_mutex);
    streams.swap(channel.streams);
  }
  for (auto& [sid, stream] : streams) stream.sender.send(SocketMessage::close(1001, std::string(reason)));
}

std::vector<std::string> split_stream_data(std::uint32_t sid, std::string_view bytes) {
  std::string head(1, '\x02');
  for (int i = 0; i < 4; ++i) head += static_cast<char>(sid >> (24 - 8 * i));
  std::vector<std::string> out;
  std::size_t at = 0;
  do {
    std::size_t n = std::min(kPieceLimit, bytes.size() - at);
    out.push_back(head + std::string(bytes.substr(at, n)));
    at += n;
  } while (at < bytes.size());
  return out;
}

}  // namespace ax::remote_kit
