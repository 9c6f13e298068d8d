#include "server/answer_writer.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include "common/answer_pieces.hpp"
#include "common/log.hpp"
#include "server/answer_head.hpp"
#include "server/answers.hpp"
#include "server/connection_ends.hpp"
#include "server/screen_output.hpp"

namespace ax {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// An answer's body larger than this is written in pieces and, while it
// is, counted among what the readers hold (the output cap): a reader that
// stops taking it is closed once the readers together hold more than the
// cap and it has gone longest without taking a piece. Smaller answers go
// out in one write, as they come.
constexpr std::size_t kSmallAnswer = 1u << 20;

auto with_ec(beast::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// A large answer's body counted in the output cap while it is written:
// each piece the reader takes is progress; the cap's close ends the
// connection (on its strand, while the answer is still being written).
class HeldAnswer {
 public:
  HeldAnswer(ScreenOutputCap* cap, tcp::socket& socket, std::size_t bytes) : cap_(cap) {
    if (cap_ == nullptr) return;
    alive_ = std::make_shared<tcp::socket*>(&socket);
    auto executor = socket.get_executor();
    ticket_ = cap_->join([executor, alive = std::weak_ptr<tcp::socket*>(alive_)] {
      asio::post(executor, [alive] {
        if (auto s = alive.lock()) {
          log_line("a reader stopped taking its answer: closed its connection");
          beast::error_code ignored;
          (*s)->close(ignored);
        }
      });
    });
    cap_->queued(ticket_, bytes);
  }
  ~HeldAnswer() {
    if (cap_ != nullptr) cap_->leave(ticket_);
  }
  HeldAnswer(const HeldAnswer&) = delete;
  HeldAnswer& operator=(const HeldAnswer&) = delete;

  void progressed() {
    if (cap_ != nullptr) cap_->wrote(ticket_, 0);
  }

 private:
  ScreenOutputCap* cap_;
  std::uint64_t ticket_ = 0;
  std::shared_ptr<tcp::socket*> alive_;  // on the connection's strand only
};

// A head room that grew past this is let go once written.
constexpr std::size_t kKeptHeadRoom = 16u << 10;

template <class Body>
void fill_response(http::response<Body>& res, const HttpAnswer& answer, unsigned version, bool keep_alive) {
  res.version(version);
  res.result(answer.status);
  for (const auto& [name, value] : answer.headers) res.insert(name, value);
  res.keep_alive(keep_alive);
}

// The head alone, then the body as its pieces come, each written before
// the next is asked for. A body of unknown length goes chunked, or to an
// HTTP/1.0 reader until the connection closes (`keep_alive` turns false).
// A piece that cannot be made ends the answer short.
Task<bool> write_pieces(AnswerWire& wire, HttpAnswer& answer, const IncomingRequest& req, bool& keep_alive) {
  AnswerPieces& pieces = *answer.pieces;
  const std::optional<std::uint64_t> length = pieces.length();
  const bool chunked = !length && req.version >= 11;
  if (!length && !chunked) keep_alive = false;
  http::response<http::empty_body> res;
  fill_response(res, answer, req.version, keep_alive);
  if (length) res.content_length(*length);
  if (chunked) res.chunked(true);
  beast::error_code ec;
  http::response_serializer<http::empty_body> head(res);
  co_await http::async_write_header(wire.socket, head, with_ec(ec));
  if (ec) co_return false;
  std::string piece;
  std::uint64_t sent = 0;
  for (;;) {
    // The writes are bounded, not the making of the next piece.
    wire.deadline.expires_never();
    Status made = co_await pieces.next(piece);
    if (!made) {
      log_once("answer_pieces", "an answer was cut short: " + made.error().message);
      co_return false;
    }
    if (piece.empty()) break;
    sent += piece.size();
    // Never past the length the head gave: the reader would read the rest
    // as the next answer.
    if (length && sent > *length) co_return false;
    wire.deadline.expires_after(kWriteTimeout);
    if (chunked) co_await asio::async_write(wire.socket, http::make_chunk(asio::buffer(piece)), with_ec(ec));
    else co_await asio::async_write(wire.socket, asio::buffer(piece), with_ec(ec));
    if (ec) co_return false;
  }
  if (length) co_return sent == *length;
  if (chunked) {
    wire.deadline.expires_after(kWriteTimeout);
    co_await asio::async_write(wire.socket, http::make_chunk_last(), with_ec(ec));
  }
  co_return !ec;
}

// The head, then the held body in pieces, each taken a sign to the cap
// that the reader still reads.
Task<bool> write_large(AnswerWire& wire, HttpAnswer& answer, const IncomingRequest& req, bool keep_alive,
                       ScreenOutputCap* cap) {
  const std::string& body = answer.body;
  HeldAnswer held(cap, wire.socket, body.size());
  http::response<http::empty_body> res;
  fill_response(res, answer, req.version, keep_alive);
  res.content_length(body.size());
  beast::error_code ec;
  co_await http::async_write(wire.socket, res, with_ec(ec));
  for (std::size_t at = 0; !ec && at < body.size(); at += kAnswerPieceBytes) {
    wire.deadline.expires_after(kWriteTimeout);
    const std::size_t n = std::min(kAnswerPieceBytes, body.size() - at);
    co_await asio::async_write(wire.socket, asio::buffer(body.data() + at, n), with_ec(ec));
    held.progressed();
  }
  if (answer.after_written) answer.after_written(std::move(answer.body));
  co_return !ec;
}

// What an answer held whole that could never fit in the readers' cap is
// answered with: 507, the sentence naming both sizes.
HttpAnswer larger_than_the_cap(std::size_t bytes, std::size_t limit) {
  auto mib = [](std::size_t n) { return (n + (1u << 20) - 1) >> 20; };
  return send_json_error(507, "too_large",
                         fmt::format("That answer ({} MiB) is more than the {} MiB this host holds for all its readers "
                                     "at once (PELORCAST_SCREEN_OUTPUT_MB).",
                                     mib(bytes), limit >> 20));
}

}  // namespace

// False when the connection cannot go on; `keep_alive` turns false when the
// answer's end is the connection's. Its writes are bounded by the write
// timeout; once it is done, no deadline is set.
Task<bool> write_answer(AnswerWire& wire, HttpAnswer answer, const IncomingRequest& req, bool& keep_alive,
                        ScreenOutputCap* cap) {
  beast::error_code ec;
  wire.deadline.expires_after(kWriteTimeout);
  if (req.method == "HEAD") {
    http::response<http::empty_body> res;
    fill_response(res, answer, req.version, keep_alive);
    if (!answer.pieces) res.content_length(answer.body.size());
    else if (auto length = answer.pieces->length()) res.content_length(*length);
    co_await http::async_write(wire.socket, res, with_ec(ec));
  } else if (answer.pieces) {
    const bool written = co_await write_pieces(wire, answer, req, keep_alive);
    wire.deadline.expires_never();
    co_return written;
  } else if (answer.body.size() > kSmallAnswer && cap != nullptr && answer.body.size() > cap->limit()) {
    // It would close its own reader as it began: refused before any of it
    // is counted or sent, its text let go first.
    HttpAnswer refusal = larger_than_the_cap(answer.body.size(), cap->limit());
    if (answer.after_written) answer.after_written(std::move(answer.body));
    answer = HttpAnswer{};
    co_return co_await write_answer(wire, std::move(refusal), req, keep_alive);
  } else if (answer.body.size() > kSmallAnswer) {
    const bool written = co_await write_large(wire, answer, req, keep_alive, cap);
    wire.deadline.expires_never();
    co_return written;
  } else {
    // The head written out as the serializer writes it, then one write of
    // it and the body: two buffers for the socket. What the socket has
    // room for goes at once, without a wait (the socket is non-blocking);
    // the rest, if any, as it takes it.
    write_answer_head(wire.head, answer, req.version, keep_alive, answer.body.size());
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(wire.head), asio::buffer(answer.body)};
    const std::size_t sent = wire.socket.write_some(buffers, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
    if (!ec && sent < wire.head.size() + answer.body.size()) {
      beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(buffers);
      rest.consume(sent);
      co_await asio::async_write(wire.socket, rest, with_ec(ec));
    }
    if (wire.head.capacity() > kKeptHeadRoom) std::string().swap(wire.head);
    if (answer.after_written) answer.after_written(std::move(answer.body));
    // As the serializer ends an answer that closes its connection.
    if (!ec && !keep_alive) ec = http::error::end_of_stream;
  }
  wire.deadline.expires_never();
  co_return !ec;
}

Task<void> refuse_unparsed(AnswerWire& wire, const beast::error_code& why) {
  HttpAnswer a = why == http::error::header_limit ? head_too_large_answer() : send_json_error(400, "bad_request");
  IncomingRequest r;
  bool keep_alive = false;
  co_await write_answer(wire, std::move(a), r, keep_alive);
}

}  // namespace ax
