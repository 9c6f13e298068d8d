/*
 * Creates and accepts TCP sockets with raw system calls, so that close-on-exec is set in the same
 * step that makes the descriptor, then hands them to Asio objects. Once assign succeeds the Asio
 * object owns the descriptor; if it fails, the function closes it itself.
 */
#include "common/tcp_accept.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace ax {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

boost::system::error_code open_cloexec_listener(tcp::acceptor& acceptor, const tcp::endpoint& endpoint,
                                                bool reuse_address) {
  boost::system::error_code ec;
  const int family = endpoint.protocol() == tcp::v6() ? AF_INET6 : AF_INET;
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {errno, boost::system::system_category()};
  acceptor.assign(endpoint.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return ec;
  }
  // accept_cloexec relies on this: with no connection waiting, accept4 gives EAGAIN instead of
  // blocking.
  acceptor.native_non_blocking(true, ec);
  // Must come before bind to have an effect on it. The first error skips the remaining steps and
  // is returned.
  if (!ec && reuse_address) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(tcp::socket::max_listen_connections, ec);
  return ec;
}

boost::system::error_code accept_cloexec(tcp::acceptor& acceptor, tcp::socket& socket) {
  int fd;
  while ((fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (fd < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) return asio::error::would_block;
    return {errno, boost::system::system_category()};
  }
  boost::system::error_code ec;
  socket.assign(tcp::v4(), fd, ec);
  if (ec) ::close(fd);
  return ec;
}

}  // namespace ax
