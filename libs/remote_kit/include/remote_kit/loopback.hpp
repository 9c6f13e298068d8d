// Relayed requests and WebSockets as the host receives them.
//
// A paired screen's "req" becomes a `RelayedRequest` with the `HeaderList`
// of the headers that may cross the channel; the remote host hands it to
// its `RequestHandler` (`start_request`, which may answer at once, or
// gives the task that answers), whose host implementation answers it on its own
// front door under the screen's identity: the request carries the
// headers `relayed_request_headers` gives (the host's token as bearer,
// the screen's id in the configured screen header, the screen's headers
// that may pass), and its answer comes back as a `RelayedAnswer` of the
// status, content type and headers `relayed_answer_head` lets cross. A
// stream "open" becomes a local WebSocket (`open_relayed_websocket`)
// pumped message by message between two unbounded queues
// (`run_socket_pump`).
//
// Safety: a path that does not begin with "/" is never opened (over
// loopback it would change the address's authority); the configuration's
// `remote_allowed` decides the rest.
//
// Thread safety: a `LoopbackConfig` is read-only once made and shared by
// every request; each pump runs in a task of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/answer_pieces.hpp"
#include "common/blocking.hpp"
#include "remote_kit/socket.hpp"
#include "remote_kit/state.hpp"

namespace ax::remote_kit {

// --- headers that cross a channel -------------------------------------------

enum class HeaderVerdict { added, dropped, bad_name, bad_value, too_many_names, too_large };

inline constexpr std::size_t kHeaderNameBytes = 64;
inline constexpr std::size_t kHeaderValueBytes = 4096;
inline constexpr std::size_t kHeaderNames = 32;
inline constexpr std::size_t kHeaderTotalBytes = 8192;
inline constexpr std::size_t kHeaderMembers = 64;  // members of a "req"'s "h"

// Ordered (name, value) pairs, names in lower case, filled by `add_header`.
class HeaderList {
 public:
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const Pairs& pairs() const { return pairs_; }
  bool empty() const { return pairs_.empty(); }
  // The value of `name` (lower case), or null.
  const std::string* find(std::string_view name) const;

 private:
  friend HeaderVerdict add_header(HeaderList& list, std::string_view name, std::string_view value);
  friend std::optional<std::string> take_content_type(HeaderList& list);
  Pairs pairs_;
  std::size_t bytes_ = 0;  // names and values together
};

// Name: trimmed, lower-cased, 1-64 token characters; the hop-by-hop and
// framing names are dropped. Value: spaces and tabs trimmed, at most 4096
// bytes, no control character but tab. The same name again replaces the
// value in place. At most 32 names and 8192 bytes. A refusal leaves the
// list as it was.
HeaderVerdict add_header(HeaderList& list, std::string_view name, std::string_view value);
// Removes "content-type" and gives its value.
std::optional<std::string> take_content_type(HeaderList& list);
// An entry ending in "*" admits every name it begins; others one name.
bool header_allowed(const std::vector<std::string>& allow, std::string_view name);

// --- requests, answers, configuration ---------------------------------------

struct RelayedAnswer {
  std::uint16_t status = 200;
  std::optional<std::string> content_type;
  HeaderList headers;
  std::string body;
  // When set, the body is these pieces, asked for one at a time as the
  // channel takes them (and `body` stays empty).
  std::shared_ptr<AnswerPieces> pieces;
};

struct RelayedRequest {
  std::string method = "GET";
  std::string path;  // with its query
  std::optional<std::string> body;
  bool binary = false;  // the body came base64-encoded
};

// {"error": code, "message": message} as application/json.
RelayedAnswer error_answer(std::uint16_t status, std::string_view code, std::string_view message);

// Where relayed sockets go; an empty `base` (the host is gone) is never
// opened: sockets get 1011 and requests 502 "host", both with
// kNoTargetText.
struct LoopbackTarget {
  std::string base;  // "http://127.0.0.1:4630"
  std::optional<std::string> token;
};
inline constexpr std::string_view kNoTargetText = "This computer's host is stopping.";

// The local side of a stream: the two queue ends of its pump, or the
// refusal (a close code and its reason).
struct RelayedSocket {
  SocketSender to_local;
  SocketReceiver from_local;
  std::optional<std::pair<std::uint16_t, std::string>> refusal;

  static RelayedSocket refused(std::uint16_t code, std::string reason) {
    RelayedSocket out;
    out.refusal.emplace(code, std::move(reason));
    return out;
  }
};

std::vector<std::string> default_request_headers();
std::vector<std::string> default_answer_headers();

struct LoopbackConfig {
  std::string screen_header = "X-Remote-Screen";
  HeaderPairs extra_headers;
  std::vector<std::string> request_headers = default_request_headers();
  std::vector<std::string> answer_headers = default_answer_headers();
  std::optional<std::string> screen_name_header;
  // Absent: the token goes as "authorization: Bearer <token>".
  std::optional<std::string> token_header;
  std::function<LoopbackTarget()> target;
  // May a screen reach this method and path? Empty: every path.
  std::function<bool(std::string_view method, std::string_view path)> remote_allowed;
  std::function<HeaderPairs(const Screen&)> header_source;
};

// What a relayed request's start gives: its answer when the host made it
// at once, needing no wait, or the task that makes it.
using RequestStart = std::variant<RelayedAnswer, Task<RelayedAnswer>>;

// The library's door to the host: every relayed request that is not for
// "/_remote", and every stream.
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  // Called on the relay connection's thread as the request is read: what
  // needs no waiting is decided here, and must take no longer than the
  // host's own checks of a request do; the task, when one is given, runs
  // on a connection thread. By default, the task of
  // handle_request_with_headers.
  virtual RequestStart start_request(RelayedRequest request, HeaderList headers, Screen screen);
  // With an empty header list; the answer's headers dropped.
  virtual Task<RelayedAnswer> handle_request_without_headers(RelayedRequest request, Screen screen);
  virtual Task<RelayedAnswer> handle_request_with_headers(RelayedRequest request, HeaderList headers,
                                                          Screen screen) = 0;
  virtual Task<RelayedSocket> open_websocket(std::string path, Screen screen) = 0;
};

// The identity pairs of one request: the token, the screen id, the
// screen's name, the fixed and computed extras; pairs whose name or value
// could not be sent are left out.
HeaderPairs build_identity_headers(const LoopbackConfig& config, const Screen& screen, const LoopbackTarget& target);

// Whether the screen may reach the method and path: a path from its "/"
// that `remote_allowed` (when set) lets through.
bool relayed_request_allowed(const LoopbackConfig& config, std::string_view method, std::string_view path);
// The headers of a relayed request: the identity pairs with `token`, the
// screen's headers the configuration lets through (none that an identity
// pair names), and for a body its content type: the screen's when it may
// pass, else application/octet-stream for a base64 body, else
// application/json.
HeaderPairs relayed_request_headers(const LoopbackConfig& config, HeaderList headers, const Screen& screen,
                                    std::optional<std::string> token, bool with_body, bool binary);
// The answer's status, content type and the headers that may cross (names
// in any case; a name repeated is joined with ", "), as the screen gets
// them; no body.
RelayedAnswer relayed_answer_head(const LoopbackConfig& config, std::uint16_t status, const HeaderPairs& headers);
// 4403 "Not allowed." for a path the screen may not reach, 1011 with the
// client's text when the local socket does not open. The local socket is
// read a few pieces ahead at most (kPipeRoomBytes).
Task<RelayedSocket> open_relayed_websocket(const LoopbackConfig& config, std::string path, Screen screen);
// Moves messages between a local socket and the channel side's two queues
// until either ends, taking from each side while the other holds at most
// kPipeRoomBytes; a local close without a usable code reaches the channel
// side as 1000.
Task<void> run_socket_pump(OpenedSocket local, SocketSender to_channel, SocketReceiver from_channel);

}  // namespace ax::remote_kit
