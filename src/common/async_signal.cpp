#include "common/async_signal.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ax {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

struct Doorbell::Impl {
  explicit Impl(asio::any_io_executor ex) : channel(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

Doorbell::Doorbell(asio::any_io_executor ex) : impl_(std::make_unique<Impl>(ex)) {}
Doorbell::~Doorbell() = default;

void Doorbell::ring() { impl_->channel.try_send(boost::system::error_code{}); }

Task<bool> Doorbell::wait(std::optional<std::chrono::milliseconds> limit) {
  boost::system::error_code ec;
  if (!limit) {
    co_await impl_->channel.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    co_return true;
  }
  if (limit->count() <= 0) {
    bool got = impl_->channel.try_receive([](boost::system::error_code) {});
    co_return got;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(*limit);
  auto raced = co_await (impl_->channel.async_receive(asio::redirect_error(asio::use_awaitable, ec)) ||
                         timer.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
  co_return raced.index() == 0;
}

Task<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace ax
