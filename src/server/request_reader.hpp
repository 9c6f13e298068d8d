// Reading requests off a connection: HTTP's parser (Beast's) writing each
// head straight into the request the front door receives, the read of a
// whole head off the socket, and the body left on the socket until the
// front door asks for it (SocketBody, read within the limit it names and
// the body timeout).
//
// Thread safety: each belongs to one connection, on its strand.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>

#include "common/blocking.hpp"
#include "server/arriving_text.hpp"
#include "server/http_types.hpp"
#include "server/request_body.hpp"

namespace ax {

class ConnectionDeadline;  // server/connection_ends.hpp
class IdleMembership;

// HTTP's parser (Beast's) with the head written straight into the request
// the front door receives: `into`, on a connection its last request, whose
// texts keep their room. The body goes into a text of its own as a string
// body's reader fills it. Fields after the body (a chunked body's trailer)
// are not the head's: they are counted, each as its line is sent, and
// passed over.
class RequestReader final : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestReader(IncomingRequest& into) : into_(into) {}

  const IncomingRequest& request() const { return into_; }
  std::string& body() { return body_; }
  std::size_t trailer_bytes() const { return trailer_bytes_; }
  // The body's bytes go to `into` from now on, instead of body().
  void arrive_into(ArrivingText* into) { arriving_ = into; }

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view method, boost::beast::string_view target, int version,
                       boost::beast::error_code&) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(boost::beast::http::field, boost::beast::string_view name, boost::beast::string_view value, boost::beast::error_code&) override;
  void on_header_impl(boost::beast::error_code&) override { into_.headers.resize(fields_); }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) override;
  std::size_t on_body_impl(boost::beast::string_view piece, boost::beast::error_code& ec) override { return take(piece, ec); }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view piece, boost::beast::error_code& ec) override {
    return take(piece, ec);
  }
  void on_finish_impl(boost::beast::error_code&) override {}

  std::size_t take(boost::beast::string_view piece, boost::beast::error_code& ec);

  IncomingRequest& into_;
  std::size_t fields_ = 0;
  std::size_t trailer_bytes_ = 0;
  std::string body_;
  ArrivingText* arriving_ = nullptr;
};

// Reads until the parser has a whole request head, as Beast's read of a
// header does: what `buffer` holds is parsed first, then the socket is
// read (up to 64 KiB at a time) for as long as the parser needs more; a
// read that emptied the socket makes the next one (the next request's,
// after the answer) wait for the socket's readiness instead of asking the
// kernel first and hearing that nothing has come. Sets
// `ec` to the parser's error, the read's, or end_of_stream for a peer
// that closed before a byte of the head; gives the bytes the head took.
// A body is read the same way, a step at a time (SocketBody).
Task<std::size_t> read_request_head(boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer, RequestReader& parser,
                                    boost::beast::error_code& ec);

// The body stays on the socket until the front door asks for it, and
// comes within the host's room for what is still coming in
// (arriving_text.hpp): a body that waits for room there reads no more,
// and one refused for it is refused "busy".
// While it comes the connection is among the idle ones, idle from the last
// bytes of it that came: a body that stopped coming holds a descriptor as
// an idle connection does, and one shed for it is refused "busy" with
// kShedBodySentence (the connection answers and ends).
//
// The fields of a trailer after a chunked body count within the head's
// limit (kRequestHeadLimit) with the head's `head_bytes`: the bytes not
// yet parsed are held within that limit while the body comes (the parser
// takes a trailer only once it has come whole), and a trailer that does
// not fit beside the head fails the read, the connection answering 431.
class SocketBody final : public RequestBody {
 public:
  SocketBody(boost::asio::ip::tcp::socket& socket, ConnectionDeadline& deadline, boost::beast::flat_buffer& buffer, RequestReader& parser,
             IdleMembership& idle, std::size_t head_bytes)
      : socket_(socket), deadline_(deadline), buffer_(buffer), parser_(parser), idle_(idle), head_bytes_(head_bytes) {}

  Task<Result<std::string>> read(std::size_t limit) override;
  // The next request can be read from this connection.
  bool consumed() const { return !failed_ && parser_.is_done(); }
  // The trailer did not fit beside the head: the request is answered 431,
  // whatever its route made of the failed read.
  bool head_too_large() const { return head_too_large_; }

 private:
  bool wants_continue() const;
  // Reads until the body has come whole; `ec` as the read of a head sets
  // it, buffer_overflow for a trailer that does not fit beside the head.
  Task<Status> read_rest(boost::beast::error_code& ec, std::chrono::steady_clock::time_point until);
  Error refusal(const boost::beast::error_code& ec);

  boost::asio::ip::tcp::socket& socket_;
  ConnectionDeadline& deadline_;
  boost::beast::flat_buffer& buffer_;
  RequestReader& parser_;
  IdleMembership& idle_;
  const std::size_t head_bytes_;
  ArrivingText arriving_{"a request's body"};
  bool failed_ = false;
  bool head_too_large_ = false;
};

// A transfer coding other than chunked alone ("gzip", "foo", "chunked,
// chunked"): the parser reads no body for it, so the bytes that follow the
// head would be read as the next request.
bool has_unknown_transfer_coding(const IncomingRequest& request);

}  // namespace ax
