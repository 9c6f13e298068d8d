// A TCP socket's read that knows when it emptied the socket, so the next
// read waits for the reactor's word that more has come instead of first
// asking the kernel and hearing "nothing yet".
//
// Asio's reactor reads speculatively: a read started after any readiness
// event first calls recv(), and only when that says EAGAIN does it wait.
// A keep-alive connection that answered a request and reads for the next
// one thus makes a recv() for every request that finds nothing. This read
// is Asio's own read of some bytes into one buffer, with one difference:
// on a socket that `note_drained_reads` set up, each read learns from the
// kernel (TCP_INQ) what is left to read after it, and when nothing is
// (neither bytes nor the peer's end, which the kernel counts as something
// left), the reactor is told so in the same step as the read, under the
// descriptor's lock, as it is told for a read that saw the peer's end.
// The next read on the socket, this one or any other (Beast's, a
// WebSocket's), then waits for the next readiness event without a
// speculative recv(); the event that any later byte or the peer's end
// brings sets speculation on again, as before. Where the kernel tells
// nothing (no TCP_INQ), every read is as Asio's.
//
// Where the kernel or Asio's reactor is another (not Linux, not epoll),
// the read is the socket's own async_read_some and the setup does nothing.
//
// Thread safety: as the socket's own async_read_some (one read at a time,
// on the socket's executor).
#pragma once

#include <cstddef>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/version.hpp>

// The read reaches into the reactor's own operations, whose shape changes
// between Boost releases: it is built for the release it was written
// against, and any other has the socket's plain read.
#if defined(__linux__) && defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT) && \
    BOOST_VERSION / 100 == 1081
#define AX_DRAINED_READS 1
#endif

#if defined(AX_DRAINED_READS)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/query.hpp>
#endif

namespace ax {

#if defined(AX_DRAINED_READS)

namespace drained_read_detail {

namespace asio = boost::asio;
namespace detail = boost::asio::detail;
using ErrorCode = boost::system::error_code;

// The socket's reactor state (its descriptor and the reactor's record of
// it), which Asio keeps in the socket object.
struct SocketAccess : asio::ip::tcp::socket {
  static auto& implementation(asio::ip::tcp::socket& s) {
    return (s.*(&SocketAccess::impl_)).get_implementation();
  }
};

template <typename Handler, typename IoExecutor>
class ReceiveOp : public detail::reactor_op {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(ReceiveOp);

  ReceiveOp(detail::socket_type socket, asio::mutable_buffer buffer, Handler& handler, const IoExecutor& io_ex)
      : detail::reactor_op(ErrorCode(), &ReceiveOp::do_perform, &ReceiveOp::do_complete),
        socket_(socket),
        buffer_(buffer),
        handler_(std::move(handler)),
        work_(handler_, io_ex) {}

  // As Asio's non-blocking receive of a stream, through recvmsg for the
  // kernel's word of what is left.
  static status do_perform(detail::reactor_op* base) {
    auto* o = static_cast<ReceiveOp*>(base);
    iovec piece{o->buffer_.data(), o->buffer_.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    for (;;) {
      msghdr message{};
      message.msg_iov = &piece;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(o->socket_, &message, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return not_done;
        o->ec_ = ErrorCode(errno, boost::asio::error::get_system_category());
        o->bytes_transferred_ = 0;
        return done;
      }
      o->ec_ = ErrorCode();
      o->bytes_transferred_ = static_cast<std::size_t>(n);
      // The peer's end: nothing more will come.
      if (n == 0) {
        o->ec_ = boost::asio::error::eof;
        return done_and_exhausted;
      }
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_TCP || c->cmsg_type != TCP_CM_INQ) continue;
        int left = 0;
        std::memcpy(&left, CMSG_DATA(c), sizeof left);
        if (left == 0) return done_and_exhausted;
      }
      return done;
    }
  }

  // As Asio's own receive operation completes.
  static void do_complete(void* owner, detail::operation* base, const ErrorCode&, std::size_t) {
    auto* o = static_cast<ReceiveOp*>(base);
    ptr p = {std::addressof(o->handler_), o, o};
    detail::handler_work<Handler, IoExecutor> w(std::move(o->work_));
    detail::binder2<Handler, ErrorCode, std::size_t> handler(o->handler_, o->ec_, o->bytes_transferred_);
    p.h = std::addressof(handler.handler_);
    p.reset();
    if (owner) {
      detail::fenced_block b(detail::fenced_block::half);
      w.complete(handler, handler.handler_);
    }
  }

 private:
  detail::socket_type socket_;
  asio::mutable_buffer buffer_;
  Handler handler_;
  detail::handler_work<Handler, IoExecutor> work_;
};

// A read's own cancellation, as Asio's reads have it.
class Cancellation {
 public:
  Cancellation(detail::reactor* reactor, detail::reactor::per_descriptor_data* data, detail::socket_type socket)
      : reactor_(reactor), data_(data), socket_(socket) {}
  void operator()(asio::cancellation_type_t type) {
    if (!!(type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                   asio::cancellation_type::total)))
      reactor_->cancel_ops_by_key(socket_, *data_, detail::reactor::read_op, this);
  }

 private:
  detail::reactor* reactor_;
  detail::reactor::per_descriptor_data* data_;
  detail::socket_type socket_;
};

template <typename Handler>
void start(asio::ip::tcp::socket& socket, asio::mutable_buffer buffer, Handler&& handler) {
  using Plain = std::decay_t<Handler>;
  using Executor = asio::ip::tcp::socket::executor_type;
  using Op = ReceiveOp<Plain, Executor>;
  Plain& h = handler;
  auto& impl = SocketAccess::implementation(socket);
  auto& reactor =
      asio::use_service<detail::reactor>(asio::query(socket.get_executor(), asio::execution::context));
  const bool is_continuation = boost_asio_handler_cont_helpers::is_continuation(h);
  auto slot = asio::get_associated_cancellation_slot(h);
  typename Op::ptr p = {std::addressof(h), Op::ptr::allocate(h), nullptr};
  p.p = new (p.v) Op(impl.socket_, buffer, h, socket.get_executor());
  if (slot.is_connected())
    p.p->cancellation_key_ = &slot.template emplace<Cancellation>(&reactor, &impl.reactor_data_, impl.socket_);
  detail::reactor_op* op = p.p;
  p.v = p.p = nullptr;
  // A read of nothing is done at once, as Asio's is on a stream.
  if (buffer.size() != 0 && ((impl.state_ & detail::socket_ops::non_blocking) ||
                             detail::socket_ops::set_internal_non_blocking(impl.socket_, impl.state_, true, op->ec_))) {
    reactor.start_op(detail::reactor::read_op, impl.socket_, impl.reactor_data_, op, is_continuation, true);
    return;
  }
  reactor.post_immediate_completion(op, is_continuation);
}

}  // namespace drained_read_detail

// Has the kernel tell each read of the socket what is left after it
// (TCP_INQ), which async_read_some_drained needs to know that a read
// emptied the socket. False where the kernel cannot (its reads are then
// as Asio's).
inline bool note_drained_reads(boost::asio::ip::tcp::socket& socket) {
  const int on = 1;
  return ::setsockopt(socket.native_handle(), SOL_TCP, TCP_INQ, &on, sizeof on) == 0;
}

// Reads some bytes into `buffer` as socket.async_read_some does (the
// handler gets the error, eof at the peer's end, and the bytes read); a
// read after which the kernel has nothing left makes the socket's next
// read wait for readiness without a speculative recv().
template <typename Token>
auto async_read_some_drained(boost::asio::ip::tcp::socket& socket, boost::asio::mutable_buffer buffer,
                             Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
      [&socket, buffer](auto&& handler) {
        drained_read_detail::start(socket, buffer, std::forward<decltype(handler)>(handler));
      },
      token);
}

#else

inline bool note_drained_reads(boost::asio::ip::tcp::socket&) { return false; }

template <typename Token>
auto async_read_some_drained(boost::asio::ip::tcp::socket& socket, boost::asio::mutable_buffer buffer,
                             Token&& token) {
  return socket.async_read_some(buffer, std::forward<Token>(token));
}

#endif

}  // namespace ax
