// Serving one accepted TCP connection: requests are read one after another
// on the same connection (keep-alive), each handed to the front door with
// its body read only when the front door asks for it and only up to the
// limit it names (a client that sent "Expect: 100-continue" is answered
// "100 Continue" then, and not at all when the request is refused before
// its body is wanted); answers are written back in order; a request the front
// door upgrades becomes a WebSocket served by the handler it chose.
//
// What a connection holds is its own: it reads no request while an answer
// is going out, so it holds one answer at most. An answer given in pieces
// (a file's, common/answer_pieces.hpp) holds one piece; one held whole and
// larger than 1 MiB counts, while it is written, in the output cap with
// the screens' queues (screen_output.hpp), which closes the readers that
// have gone longest without taking a piece when the readers together hold
// more than it. No answer is refused for what other readers hold.
//
// Thread safety: one task per connection; the connection's socket runs on
// a strand of its own or on a thread of its own, so the WebSocket's reader
// and writer never overlap.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "common/blocking.hpp"
#include "common/json.hpp"
#include "server/host_view.hpp"
#include "server/http_types.hpp"

namespace ax {

class IdleConnections;  // server/connection_ends.hpp
class ScreenOutputCap;  // server/screen_output.hpp

// A connection has 10 s to send a whole request head until it has sent one
// with the access token, then 120 s between requests; after 4 requests
// without the token it is closed, and so it is after the first answer it
// writes once the host stops, which says "Connection: close" (one that
// went out kept alive before the stop leaves it open for the next
// request). One timer per connection bounds its waits, moved for each
// without being armed again.
//
// Ends when the peer closes, a read times out or fails, a request cannot
// be parsed (answered 400 first, or 431 "too_large" with a sentence for a
// head past kRequestHeadLimit), a chunked body's trailer does not fit in
// that limit beside its head (431 the same, whatever the route made of
// the body it could not read), or its body comes in a transfer coding
// other than chunked alone (answered 501 first: the parser would leave
// such a body to be read as the next request). Never throws. While it waits for a request
// head, or for the rest of a body the front door reads, it is listed in
// `idle` (when given), and so is the WebSocket it becomes while it waits
// for its peer's next message: shed there, the socket is closed 1013 with
// a sentence, and a body is answered 503 "busy" with one
// (connection_ends.hpp says which are shed first, and every other reason
// a connection ends). Its bodies and the WebSocket's messages come within
// the host's room for what is still coming in (arriving_text.hpp). A large
// answer it writes, and a WebSocket it
// becomes, count their unsent output in `output` (when given), and an
// answer held whole that is larger than that cap is answered 507
// "too_large" with a sentence instead. With `own_thread` the socket's
// executor runs on one thread only (a connection thread,
// connection_threads.hpp), which keeps the connection's tasks apart as a
// strand would; else the connection makes a strand of its own.
Task<void> serve_http_connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<HostView> host,
                                 std::shared_ptr<IdleConnections> idle = nullptr,
                                 std::shared_ptr<ScreenOutputCap> output = nullptr, bool own_thread = false);

// One request read from bytes already in memory by the connection's parser
// with its limits, as far as it goes: the head the front door receives,
// then the body under its path's limit, its text and its JSON value. For
// replaying captured requests and for the fuzz targets.
struct RequestReading {
  std::optional<IncomingRequest> head;
  std::string head_error;  // empty when the head was read
  std::optional<std::string> body;
  std::string body_error;  // "too_large", "head_too_large" (a trailer past the head's limit), the parser's reason, or empty
  std::optional<std::string> text;  // none for a body that is not UTF-8
  std::optional<Json> json;
};
RequestReading read_request_bytes(std::string_view bytes);

}  // namespace ax