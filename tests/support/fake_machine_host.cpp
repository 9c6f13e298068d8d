/*
 * Serves the WebSocket side of the fake machine host, with one thread per accepted socket.
 * take_socket records the upgrade request, gets its steps from the script and starts serve_socket,
 * which does the handshake, runs the steps and logs what it reads. mu_ guards the state these
 * threads share with the test. The destructor shuts the sockets down so that blocked reads return,
 * then joins the threads.
 */
#include "support/fake_machine_host.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace ax::test {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// For "GET /ws/port/80 HTTP/1.1" the spaces are at 3 and 15, so the 11 characters from 4 are
// taken. Without a space the result is empty.
std::string request_path(const std::string& request) {
  auto from = request.find(' ');
  auto to = request.find(' ', from + 1);
  return from == std::string::npos ? std::string() : request.substr(from + 1, to - from - 1);
}

}  // namespace

FakeMachineHost::~FakeMachineHost() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (int fd : socket_fds_) ::shutdown(fd, SHUT_RDWR);
    // Joined only after the lock is released, since a serving thread takes mu_ in note and
    // forget_socket before it ends.
    threads.swap(socket_threads_);
  }
  for (auto& t : threads) t.join();
}

void FakeMachineHost::forget_socket(int fd) {
  std::lock_guard lock(mu_);
  std::erase(socket_fds_, fd);
}

bool FakeMachineHost::take_socket(int fd, const std::string& request) {
  std::lock_guard lock(mu_);
  requests_.push_back(request);
  if (stopping_) return false;
  std::vector<SocketStep> steps;
  // The script runs with mu_ held, so it must not call this host's locking methods, such as
  // requests().
  if (script_) steps = script_(request.substr(0, request.find("\r\n")));
  socket_fds_.push_back(fd);
  socket_threads_.emplace_back([this, fd, request, steps = std::move(steps)] { serve_socket(fd, request, steps); });
  return true;
}

void FakeMachineHost::serve_socket(int fd, std::string request, std::vector<SocketStep> steps) {
  const std::string path = request_path(request);
  asio::io_context io;
  tcp::socket socket(io);
  beast::error_code ec;
  socket.assign(tcp::v4(), fd, ec);
  if (ec) {
    forget_socket(fd);
    ::close(fd);
    return;
  }
  websocket::stream<tcp::socket> ws(std::move(socket));
  // Out of the list before the socket closes its descriptor: the number
  // may be reused at once.
  struct Forget {
    FakeMachineHost* self;
    int fd;
    ~Forget() { self->forget_socket(fd); }
  } forget{this, fd};
  ws.read_message_max(64u << 20);
  // The handshake's bytes were already read, so they are handed over here.
  ws.accept(asio::buffer(request), ec);
  if (ec) return;
  auto read_one = [&]() -> bool {
    beast::flat_buffer buffer;
    ws.read(buffer, ec);
    if (!ec) {
      note(path + " " + beast::buffers_to_string(buffer.data()));
      return true;
    }
    if (ec == websocket::error::closed)
      note(path + " closed " + std::to_string(ws.reason().code) + " " +
           std::string(ws.reason().reason.data(), ws.reason().reason.size()));
    else
      note(path + " ended");
    return false;
  };
  for (const auto& step : steps) {
    if (step.delay.count() > 0) std::this_thread::sleep_for(step.delay);
    if (step.hold) step.hold();
    switch (step.kind) {
      case SocketStep::Kind::send:
      case SocketStep::Kind::binary:
        // The stream keeps this mode, so it is set before each message.
        ws.binary(step.kind == SocketStep::Kind::binary);
        ws.write(asio::buffer(step.text), ec);
        if (ec) return;
        break;
      case SocketStep::Kind::receive:
        if (!read_one()) return;
        break;
      case SocketStep::Kind::close: {
        websocket::close_reason why;
        why.code = step.code;
        why.reason = step.text;
        // Waits for the peer's close frame and discards messages that come before it, so those are
        // not logged.
        ws.close(why, ec);
        return;
      }
      case SocketStep::Kind::drop:
        ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
        ws.next_layer().close(ec);
        return;
    }
  }
  while (read_one()) {
  }
}

}  // namespace ax::test
