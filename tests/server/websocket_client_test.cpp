// The client socket behind the front door's socket interface: a writer's
// wait for room ends when the library's writer takes what is queued, or
// when nothing takes it any more.
#include "server/websocket_client.hpp"

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "remote_kit/socket.hpp"
#include "support/io_threads.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;
using remote_kit::SocketMessage;

TEST(ClientSocketRoom, EndsWhenTheQueueIsTakenOrNobodyTakesIt) {
  test::IoThreads io;
  for (bool drop_the_taker : {false, true}) {
    auto out = std::make_shared<remote_kit::SocketQueue>(io.executor());
    auto in = std::make_shared<remote_kit::SocketQueue>(io.executor());
    auto taker = std::make_optional<remote_kit::SocketReceiver>(out);
    auto socket = queued_client_socket(remote_kit::OpenedSocket{remote_kit::SocketSender(out), remote_kit::SocketReceiver(in)});
    for (int i = 0; i < 4; ++i) socket->send_binary(std::string(1000, 'x'));
    ASSERT_EQ(socket->queued_bytes(), 4000u);

    auto waiting = io.start(socket->room(1500));
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout) << "room while 4000 bytes wait";
    if (drop_the_taker) {
      taker.reset();
    } else {
      ASSERT_TRUE(taker->try_take());
      EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout) << "room while 3000 bytes wait";
      ASSERT_TRUE(taker->try_take());
      ASSERT_TRUE(taker->try_take());
    }
    EXPECT_EQ(waiting.wait_for(30s), std::future_status::ready) << (drop_the_taker ? "taker gone" : "1000 left");
  }
}

}  // namespace
}  // namespace ax
