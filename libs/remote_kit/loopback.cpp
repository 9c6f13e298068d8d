#include "remote_kit/loopback.hpp"

#include <algorithm>
#include <array>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/encoding.hpp"
#include "common/random.hpp"
#include "common/text.hpp"

namespace ax::remote_kit {

namespace {

constexpr std::array<std::string_view, 12> kDroppedNames = {
    "connection", "content-length", "host",    "http2-settings", "keep-alive", "proxy-authenticate",
    "proxy-authorization", "proxy-connection", "te", "trailer", "transfer-encoding", "upgrade"};

// No control character but tab, and none of U+007F to U+009F.
bool is_clean_value(std::string_view value) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto c = static_cast<unsigned char>(value[i]);
    if ((c < 32 && c != '\t') || c == 127) return false;
    if (c == 0xC2 && i + 1 < value.size()) {
      auto next = static_cast<unsigned char>(value[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

std::string_view trim_chars(std::string_view text, std::string_view chars) {
  while (!text.empty() && chars.find(text.front()) != std::string_view::npos) text.remove_prefix(1);
  while (!text.empty() && chars.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
  return text;
}

// Letters, digits and "-._~" as they are; every other byte "%XX".
std::string percent_encode_name(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string without_trailing_slashes(std::string base) {
  while (base.ends_with('/')) base.pop_back();
  return base;
}

bool passable_code(std::uint16_t code) { return code >= 1000 && code <= 4999 && code != 1005 && code != 1006; }

}  // namespace

const std::string* HeaderList::find(std::string_view name) const {
  for (const auto& [k, v] : pairs_) {
    if (k == name) return &v;
  }
  return nullptr;
}

HeaderVerdict add_header(HeaderList& list, std::string_view raw_name, std::string_view raw_value) {
  std::string name = to_lower_ascii(trim_chars(raw_name, " \t\r\n\f\v"));
  if (name.empty() || name.size() > kHeaderNameBytes || !is_http_token(name)) return HeaderVerdict::bad_name;
  if (std::find(kDroppedNames.begin(), kDroppedNames.end(), name) != kDroppedNames.end()) return HeaderVerdict::dropped;
  std::string_view value = trim_chars(raw_value, " \t");
  if (value.size() > kHeaderValueBytes || !is_clean_value(value)) return HeaderVerdict::bad_value;
  auto it = std::find_if(list.pairs_.begin(), list.pairs_.end(), [&](const auto& p) { return p.first == name; });
  if (it == list.pairs_.end()) {
    if (list.pairs_.size() >= kHeaderNames) return HeaderVerdict::too_many_names;
    std::size_t total = list.bytes_ + name.size() + value.size();
    if (total > kHeaderTotalBytes) return HeaderVerdict::too_large;
    list.bytes_ = total;
    list.pairs_.emplace_back(std::move(name), std::string(value));
    return HeaderVerdict::added;
  }
  std::size_t total = list.bytes_ - it->second.size() + value.size();
  if (total > kHeaderTotalBytes) return HeaderVerdict::too_large;
  list.bytes_ = total;
  it->second = std::string(value);
  return HeaderVerdict::added;
}

std::optional<std::string> take_content_type(HeaderList& list) {
  auto it = std::find_if(list.pairs_.begin(), list.pairs_.end(), [](const auto& p) { return p.first == "content-type"; });
  if (it == list.pairs_.end()) return std::nullopt;
  std::string value = std::move(it->second);
  list.bytes_ -= it->first.size() + value.size();
  list.pairs_.erase(it);
  return value;
}

bool header_allowed(const std::vector<std::string>& allow, std::string_view name) {
  for (const std::string& entry : allow) {
    if (entry.ends_with('*')) {
      if (name.starts_with(std::string_view(entry).substr(0, entry.size() - 1))) return true;
    } else if (entry == name) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> default_request_headers() {
  return {"accept",   "accept-language",     "cache-control", "content-type",        "if-match",
          "if-modified-since", "if-none-match", "if-range",      "if-unmodified-since", "range"};
}

std::vector<std::string> default_answer_headers() {
  return {"accept-ranges", "cache-control", "content-disposition", "content-language", "content-range",
          "etag",          "expires",       "last-modified",       "retry-after",      "vary"};
}

RelayedAnswer error_answer(std::uint16_t status, std::string_view code, std::string_view message) {
  RelayedAnswer out;
  out.status = status;
  out.content_type = "application/json";
  out.body = dump_compact(Json{{"error", code}, {"message", message}});
  return out;
}

RequestStart RequestHandler::start_request(RelayedRequest request, HeaderList headers, Screen screen) {
  return handle_request_with_headers(std::move(request), std::move(headers), std::move(screen));
}

Task<RelayedAnswer> RequestHandler::handle_request_without_headers(RelayedRequest request, Screen screen) {
  RelayedAnswer answer = co_await handle_request_with_headers(std::move(request), HeaderList{}, std::move(screen));
  answer.headers = HeaderList{};
  co_return answer;
}

HeaderPairs build_identity_headers(const LoopbackConfig& config, const Screen& screen, const LoopbackTarget& target) {
  HeaderPairs out;
  if (target.token) {
    if (config.token_header) {
      out.emplace_back(to_lower_ascii(*config.token_header), *target.token);
    } else {
      out.emplace_back("authorization", "Bearer " + *target.token);
    }
  }
  if (!config.screen_header.empty()) out.emplace_back(to_lower_ascii(config.screen_header), screen.id);
  if (config.screen_name_header) {
    out.emplace_back(to_lower_ascii(*config.screen_name_header),
                     percent_encode_name(cut_chars(screen.name, 200)));
  }
  for (const auto& [name, value] : config.extra_headers) out.emplace_back(to_lower_ascii(name), value);
  if (config.header_source) {
    for (const auto& [name, value] : config.header_source(screen)) out.emplace_back(to_lower_ascii(name), value);
  }
  std::erase_if(out, [](const auto& p) {
    if (!is_http_token(p.first)) return true;
    return std::any_of(p.second.begin(), p.second.end(), [](char ch) {
      auto c = static_cast<unsigned char>(ch);
      return (c < 32 && c != '\t') || c == 127;
    });
  });
  return out;
}

bool relayed_request_allowed(const LoopbackConfig& config, std::string_view method, std::string_view path) {
  // Without a leading "/" the path would run into an address's authority
  // ("@elsewhere/x").
  return path.starts_with('/') && (!config.remote_allowed || config.remote_allowed(method, path));
}

HeaderPairs relayed_request_headers(const LoopbackConfig& config, HeaderList headers, const Screen& screen,
                                    std::optional<std::string> token, bool with_body, bool binary) {
  HeaderPairs out = build_identity_headers(config, screen, LoopbackTarget{{}, std::move(token)});
  const std::size_t identity = out.size();
  std::optional<std::string> content_type = take_content_type(headers);
  for (auto& [name, value] : headers.pairs()) {
    if (!header_allowed(config.request_headers, name)) continue;
    bool named = std::any_of(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(identity),
                             [&](const auto& p) { return p.first == name; });
    if (!named) out.emplace_back(name, value);
  }
  if (with_body) {
    std::string type = content_type && header_allowed(config.request_headers, "content-type") ? *content_type
                       : binary                                                             ? "application/octet-stream"
                                                                                            : "application/json";
    out.emplace_back("content-type", std::move(type));
  }
  return out;
}

RelayedAnswer relayed_answer_head(const LoopbackConfig& config, std::uint16_t status, const HeaderPairs& headers) {
  RelayedAnswer answer;
  answer.status = status;
  bool typed = false;  // the first content type was looked at
  for (const auto& [raw_name, value] : headers) {
    std::string name = to_lower_ascii(raw_name);
    if (name == "content-type") {
      bool visible = std::all_of(value.begin(), value.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 32 && c <= 126);
      });
      if (!std::exchange(typed, true) && visible) answer.content_type = value;
      continue;
    }
    if (!header_allowed(config.answer_headers, name) || !is_valid_utf8(value)) continue;
    const std::string* held = answer.headers.find(name);
    if (held && !held->empty()) {
      (void)add_header(answer.headers, name, *held + ", " + std::string(trim_chars(value, " \t")));
    } else {
      (void)add_header(answer.headers, name, value);
    }
  }
  return answer;
}

Task<RelayedSocket> open_relayed_websocket(const LoopbackConfig& config, std::string path, Screen screen) {
  if (!relayed_request_allowed(config, "GET", path)) co_return RelayedSocket::refused(4403, "Not allowed.");
  LoopbackTarget target = config.target ? config.target() : LoopbackTarget{};
  if (target.base.empty()) co_return RelayedSocket::refused(1011, std::string(kNoTargetText));
  std::string base = without_trailing_slashes(target.base);
  if (base.starts_with("http")) base = "ws" + base.substr(4);
  HeaderPairs identity = build_identity_headers(config, screen, target);
  // Read a few pieces ahead of the channel side at most.
  auto opened = co_await connect_websocket(base + path, std::move(identity), {}, kSocketLimit, kPipeRoomBytes);
  if (!opened) co_return RelayedSocket::refused(1011, clip_close_reason(opened.error()));

  auto ex = co_await boost::asio::this_coro::executor;
  auto to_channel = std::make_shared<SocketQueue>(ex);
  auto from_channel = std::make_shared<SocketQueue>(ex);
  RelayedSocket out;
  out.to_local = SocketSender(from_channel);
  out.from_local = SocketReceiver(to_channel);
  boost::asio::co_spawn(ex, run_socket_pump(std::move(*opened), SocketSender(to_channel), SocketReceiver(from_channel)),
                        boost::asio::detached);
  co_return out;
}

namespace {

// Whether the queue, which only the pump fills, holds kPipeRoomBytes at
// most; when it does not, it is asked once to ring `bell` when it does.
bool pipe_room(const SocketSender& queue, bool& asked, const std::shared_ptr<Doorbell>& bell) {
  const bool room = queue.queued_bytes() <= kPipeRoomBytes;
  if (!room && !asked) queue.ring_on_room(kPipeRoomBytes, bell);
  asked = !room;
  return room;
}

}  // namespace

Task<void> run_socket_pump(OpenedSocket local, SocketSender to_channel, SocketReceiver from_channel) {
  // One bell for both queues: the pump waits on it alone.
  auto bell_ex = co_await boost::asio::this_coro::executor;
  auto bell = std::make_shared<Doorbell>(bell_ex);
  local.incoming.also_ring(bell);
  from_channel.also_ring(bell);
  bool channel_asked = false, socket_asked = false;  // the bell rings once that side has room
  for (;;) {
    // Each side is read while the other holds a few pieces at most, and
    // whichever is looked at first is chosen afresh each time, so neither
    // can starve the other.
    const bool room = pipe_room(to_channel, channel_asked, bell);
    const bool socket_room = pipe_room(local.sender, socket_asked, bell);
    bool local_first = room && (!socket_room || (make_random_bytes(1)[0] & 1) != 0);
    std::optional<SocketMessage> from_local;
    std::optional<SocketMessage> from_screen;
    if (local_first) {
      from_local = local.incoming.try_take();
      if (!from_local && socket_room) from_screen = from_channel.try_take();
    } else if (socket_room) {
      from_screen = from_channel.try_take();
      if (!from_screen && room) from_local = local.incoming.try_take();
    }
    if (from_local) {
      if (from_local->is_close()) {
        std::uint16_t code = from_local->code && passable_code(*from_local->code) ? *from_local->code : 1000;
        to_channel.send(SocketMessage::close(code, std::move(from_local->data)));
        co_return;
      }
      to_channel.send(std::move(*from_local));
      continue;
    }
    if (from_screen) {
      bool close = from_screen->is_close();
      local.sender.send(std::move(*from_screen));
      if (close) co_return;
      continue;
    }
    if (room && local.incoming.ended()) {
      to_channel.send(SocketMessage::close(1000, ""));
      co_return;
    }
    if (socket_room && from_channel.ended()) {
      local.sender.send(SocketMessage::close(1000, ""));
      co_return;
    }
    co_await bell->wait();
  }
}

}  // namespace ax::remote_kit
