// The front door on a loopback listener of its own, for tests that talk to
// it over real HTTP.
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fake_host.hpp"
#include "server/http_connection.hpp"

namespace ax::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The front door on a loopback listener of its own, served by two threads.
// `send_buffer`: when not 0, each accepted socket's send buffer in bytes
// (a small one takes an answer's bytes a few at a time).
class Served {
 public:
  explicit Served(int send_buffer = 0)
      : host(std::make_shared<FakeHost>()),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        send_buffer_(send_buffer) {
    port = acceptor_.local_endpoint().port();
    host->listen_port = static_cast<std::uint16_t>(port);
    asio::co_spawn(io_, accept_loop(), asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Served() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  std::shared_ptr<FakeHost> host;
  int port = 0;

 private:
  Task<void> accept_loop() {
    while (true) {
      auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
      if (send_buffer_ > 0) socket.set_option(asio::socket_base::send_buffer_size(send_buffer_));
      asio::co_spawn(io_, serve_http_connection(std::move(socket), host), asio::detached);
    }
  }
  asio::io_context io_;
  tcp::acceptor acceptor_;
  int send_buffer_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace ax::test
