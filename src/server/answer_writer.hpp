// Writing the front door's answers to a connection: the head as HTTP's
// serializer writes it, then the body, at once where the socket has room
// for it; an answer in pieces (common/answer_pieces.hpp) a piece at a time,
// each written before the next is made; one held whole and larger than
// 1 MiB a piece at a time too, counted in the output cap while it is
// written (screen_output.hpp), which closes the connection of a reader
// that stopped taking it once the readers together hold more than the
// cap; one larger than the whole cap is answered 507 "too_large" instead.
// Every write is bounded by kWriteTimeout (connection_ends.hpp).
//
// Thread safety: on the connection's strand.
#pragma once

#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>

#include "common/blocking.hpp"
#include "server/http_types.hpp"

namespace ax {

class ConnectionDeadline;  // server/connection_ends.hpp
class ScreenOutputCap;     // server/screen_output.hpp

// What a connection's answers go out through: its socket, its deadline and
// the room an answer's head is written in, kept from one answer to the
// next.
struct AnswerWire {
  boost::asio::ip::tcp::socket& socket;
  ConnectionDeadline& deadline;
  std::string& head;
};

// False when the connection cannot go on; `keep_alive` turns false when the
// answer's end is the connection's. Its writes are bounded by the write
// timeout; once it is done, no deadline is set.
Task<bool> write_answer(AnswerWire& wire, HttpAnswer answer, const IncomingRequest& req, bool& keep_alive,
                        ScreenOutputCap* cap = nullptr);

// The refusal of a request that could not be read: 431 for a head past
// its limit, else 400; the connection ends after it.
Task<void> refuse_unparsed(AnswerWire& wire, const boost::beast::error_code& why);

}  // namespace ax
