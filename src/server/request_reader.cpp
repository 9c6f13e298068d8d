#include "server/request_reader.hpp"

#include <algorithm>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "server/answers.hpp"
#include "server/connection_ends.hpp"
#include "server/drained_read.hpp"
#include "server/http_connection.hpp"

namespace ax {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

auto with_ec(beast::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// A connection keeps the room of its last request's texts for the next
// one, up to these sizes.
constexpr std::size_t kKeptTextRoom = 1u << 10;
constexpr std::size_t kKeptHeaders = 64;

void assign_kept(std::string& to, std::string_view from) {
  if (to.capacity() > kKeptTextRoom && from.size() <= kKeptTextRoom) to = std::string(from);
  else to.assign(from.data(), from.size());
}

}  // namespace

void RequestReader::on_request_impl(http::verb, beast::string_view method, beast::string_view target, int version,
                                    beast::error_code&) {
  assign_kept(into_.method, method);
  assign_kept(into_.target, target);
  into_.version = static_cast<unsigned>(version);
  if (into_.headers.capacity() > kKeptHeaders) HeaderList().swap(into_.headers);
}

void RequestReader::on_field_impl(http::field, beast::string_view name, beast::string_view value,
                                  beast::error_code&) {
  if (is_header_done()) {
    trailer_bytes_ += name.size() + value.size() + 4;
    return;
  }
  if (fields_ == into_.headers.size()) into_.headers.emplace_back();
  assign_kept(into_.headers[fields_].first, name);
  assign_kept(into_.headers[fields_].second, value);
  ++fields_;
}

void RequestReader::on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
  if (!length) return;
  if (*length > body_.max_size()) {
    ec = http::error::buffer_overflow;
    return;
  }
  // A body that comes from a socket takes room as it comes.
  if (arriving_ == nullptr) body_.reserve(static_cast<std::size_t>(*length));
}

std::size_t RequestReader::take(beast::string_view piece, beast::error_code& ec) {
  const std::size_t held = arriving_ != nullptr ? arriving_->size() : body_.size();
  if (piece.size() > body_.max_size() - held) {
    ec = http::error::buffer_overflow;
    return 0;
  }
  if (arriving_ != nullptr) arriving_->append(std::string_view(piece.data(), piece.size()));
  else body_.append(piece.data(), piece.size());
  return piece.size();
}

namespace {

// One step of a request's read: what `buffer` holds is parsed, and when the
// parser needs more the socket is read once (up to 64 KiB); a read that
// emptied the socket makes the next one wait for the socket's readiness
// instead of asking the kernel first and hearing that nothing has come.
// Sets `ec` to the parser's error, the read's, or end_of_stream for a peer
// that closed before a byte; gives the bytes parsed.
Task<std::size_t> read_request_some(tcp::socket& socket, beast::flat_buffer& buffer, RequestReader& parser,
                                    beast::error_code& ec) {
  ec = {};
  std::size_t used = 0;
  if (buffer.size() != 0) {
    used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec != http::error::need_more) co_return used;
    ec = {};
  }
  const std::size_t size = beast::read_size(buffer, 65536);
  if (size == 0) {
    ec = http::error::buffer_overflow;
    co_return used;
  }
  const std::size_t n = co_await async_read_some_drained(socket, buffer.prepare(size), with_ec(ec));
  buffer.commit(n);
  if (ec != asio::error::eof) co_return used;
  ec = {};
  if (!parser.got_some()) ec = http::error::end_of_stream;
  // A request cut short by the peer's close.
  else parser.put_eof(ec);
  co_return used;
}

// The time from now to `until`, none once it passed.
std::chrono::milliseconds left_until(std::chrono::steady_clock::time_point until) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
}

}  // namespace

Task<std::size_t> read_request_head(tcp::socket& socket, beast::flat_buffer& buffer, RequestReader& parser,
                                    beast::error_code& ec) {
  std::size_t head_bytes = 0;
  do head_bytes += co_await read_request_some(socket, buffer, parser, ec);
  while (!ec && !parser.is_header_done());
  co_return head_bytes;
}

Task<Result<std::string>> SocketBody::read(std::size_t limit) {
  if (parser_.is_done()) co_return std::move(parser_.body());
  // A declared length over the limit is refused before a byte is read;
  // chunked bodies are counted as they arrive.
  if (auto declared = parser_.content_length(); declared && *declared > limit) {
    failed_ = true;
    co_return fail("too_large");
  }
  parser_.body_limit(limit);
  deadline_.expires_after(kBodyTimeout);
  const auto until = std::chrono::steady_clock::now() + kBodyTimeout;
  beast::error_code ec;
  // A client that waits to be asked for its body (curl with a large one)
  // is asked now: its head was accepted. One refused before this was
  // answered at once and never sent it.
  if (wants_continue()) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    co_await asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()), with_ec(ec));
    if (ec) {
      deadline_.expires_never();
      failed_ = true;
      co_return fail("bad_request", "The request's body could not be read.");
    }
  }
  Status kept = co_await read_rest(ec, until);
  Result<std::string> whole = std::unexpected(Error{});
  if (kept && !ec) whole = co_await arriving_.take(left_until(until));
  deadline_.expires_never();
  if (kept && !ec && whole) co_return std::move(*whole);
  failed_ = true;
  if (!kept) co_return std::unexpected(std::move(kept.error()));
  if (!ec) co_return std::unexpected(std::move(whole.error()));
  co_return std::unexpected(refusal(ec));
}

Task<Status> SocketBody::read_rest(beast::error_code& ec, std::chrono::steady_clock::time_point until) {
  const std::size_t unbounded = buffer_.max_size();
  buffer_.max_size(std::max(buffer_.size(), kRequestHeadLimit));
  parser_.eager(true);
  parser_.arrive_into(&arriving_);
  Status kept;
  // Each step ends with bytes of the body: the connection that sends them
  // is idle from then on, as one moving bytes, and not while the host
  // makes room for them.
  bool moving = false;
  do {
    {
      IdleMembership::Wait waiting(idle_, IdleMembership::For::body, moving);
      moving = co_await read_request_some(socket_, buffer_, parser_, ec) > 0;
    }
    if (!ec && arriving_.unsettled()) kept = co_await arriving_.settle(left_until(until));
  } while (kept && !ec && !parser_.is_done());
  parser_.arrive_into(nullptr);
  buffer_.max_size(unbounded);
  if (!ec && head_bytes_ + parser_.trailer_bytes() > kRequestHeadLimit) ec = http::error::buffer_overflow;
  co_return kept;
}

Error SocketBody::refusal(const beast::error_code& ec) {
  if (ec == http::error::buffer_overflow) {
    head_too_large_ = true;
    return Error{"too_large", std::string(kHeadTooLarge)};
  }
  if (ec == http::error::body_limit) return Error{"too_large", ""};
  // Shed for a newcomer while it had stopped coming.
  if (idle_.shed()) return Error{"busy", std::string(kShedBodySentence)};
  // A malformed chunk, a cut-off body, a body that came too slowly.
  return Error{"bad_request", "The request's body could not be read."};
}

bool SocketBody::wants_continue() const {
  const IncomingRequest& head = parser_.request();
  const std::string* expect = head.header("expect");
  return head.version >= 11 && expect != nullptr && beast::iequals(*expect, "100-continue");
}

bool has_unknown_transfer_coding(const IncomingRequest& request) {
  int codings = 0;
  bool other = false;
  for (const auto& [name, value] : request.headers) {
    if (!beast::iequals(name, "transfer-encoding")) continue;
    http::token_list list(value);
    if (list.begin() == list.end()) other = true;
    for (auto coding : list) {
      ++codings;
      other = other || !beast::iequals(coding, "chunked");
    }
  }
  return other || codings > 1;
}

RequestReading read_request_bytes(std::string_view bytes) {
  RequestReading out;
  IncomingRequest head;
  RequestReader parser(head);
  parser.header_limit(kRequestHeadLimit);
  parser.body_limit(boost::none);
  parser.eager(false);
  beast::error_code ec;
  std::size_t used = parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec || !parser.is_header_done()) {
    out.head_error = ec ? ec.message() : "the head is incomplete";
    return out;
  }
  out.head = head;
  std::string_view target = out.head->target;
  const std::size_t limit = body_limit_for_path(target.substr(0, target.find('?')));
  if (auto declared = parser.content_length(); declared && *declared > limit) {
    out.body_error = "too_large";
    return out;
  }
  parser.body_limit(limit);
  parser.eager(true);
  const std::size_t head_bytes = used;
  while (!parser.is_done() && used < bytes.size()) {
    // At most the head's limit of bytes not yet parsed, as a connection
    // holds them.
    const std::size_t window = std::min(bytes.size() - used, kRequestHeadLimit);
    std::size_t n = parser.put(asio::buffer(bytes.data() + used, window), ec);
    used += n;
    if (ec == http::error::need_more) {
      ec = {};
      if (n > 0) continue;
      if (window == kRequestHeadLimit && used < bytes.size()) {
        out.body_error = "head_too_large";
        return out;
      }
      break;
    }
    if (ec || n == 0) break;
  }
  if (!ec && !parser.is_done()) parser.put_eof(ec);
  if (!ec && head_bytes + parser.trailer_bytes() > kRequestHeadLimit) {
    out.body_error = "head_too_large";
    return out;
  }
  if (ec) {
    out.body_error = ec == http::error::body_limit ? "too_large" : ec.message();
    return out;
  }
  out.body = std::move(parser.body());
  auto text = body_text(*out.body);
  if (!text) return out;
  out.text = std::move(*text);
  if (auto json = parse_json_body(*out.text)) out.json = std::move(*json);
  return out;
}

}  // namespace ax
