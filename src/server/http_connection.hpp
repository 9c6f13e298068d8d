// Serving one accepted TCP connection: requests are read one after another
// on the same connection (keep-alive), each handed to the front door with
// its body read only when the front door asks for it and only up to the
// limit it names; answers are written back in order; a request the front
// door upgrades becomes a WebSocket served by the handler it chose.
//
// Thread safety: one task per connection; the connection's socket runs on
// a strand of its own, so the WebSocket's reader and writer never overlap.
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

// Ends when the peer closes, a read times out or fails, or a request cannot
// be parsed (answered 400 first). Never throws.
Task<void> serve_http_connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<HostView> host);

// One request read from bytes already in memory by the connection's parser
// with its limits, as far as it goes: the head the front door receives,
// then the body under its path's limit, its text and its JSON value. For
// replaying captured requests and for the fuzz targets.
struct RequestReading {
  std::optional<IncomingRequest> head;
  std::string head_error;  // empty when the head was read
  std::optional<std::string> body;
  std::string body_error;  // "too_large", the parser's reason, or empty
  std::optional<std::string> text;
  std::optional<Json> json;
};
RequestReading read_request_bytes(std::string_view bytes);

}  // namespace ax
