// What the relay connection's tests share: a clock the test moves by hand,
// an io_context on threads of its own, and a remote host pointed at the
// stand-in relay with a ticket the test sets.
#pragma once

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "remote_kit/loopback.hpp"
#include "remote_kit/relay.hpp"
#include "support/fake_relay.hpp"
#include "support/test_support.hpp"

namespace ax::remote_kit {

using std::chrono::milliseconds;

// Time stands still until the test moves it; sleepers wake when it passes
// their deadline.
class ManualClock final : public RelayClock {
 public:
  milliseconds now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  Task<void> sleep_until(milliseconds when) override {
    auto bell = std::make_shared<Doorbell>(co_await boost::asio::this_coro::executor);
    {
      std::lock_guard lock(mu_);
      if (when <= now_) co_return;
      sleepers_.push_back({when, bell});
    }
    co_await bell->wait();
    std::lock_guard lock(mu_);
    std::erase_if(sleepers_, [&](const Sleeper& s) { return s.bell == bell; });
  }
  void advance(milliseconds by) {
    std::vector<std::shared_ptr<Doorbell>> due;
    {
      std::lock_guard lock(mu_);
      now_ += by;
      for (auto& s : sleepers_) {
        if (s.when <= now_) due.push_back(s.bell);
      }
    }
    for (auto& bell : due) bell->ring();
  }
  // The waits under way, as times left, shortest first.
  std::vector<milliseconds> pending() const {
    std::lock_guard lock(mu_);
    std::vector<milliseconds> out;
    for (const auto& s : sleepers_) {
      if (s.when > now_) out.push_back(s.when - now_);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Waits (really) until exactly one wait is under way; gives its length.
  std::optional<milliseconds> single_wait() const {
    std::optional<milliseconds> out;
    test::poll_until([&] {
      auto p = pending();
      if (p.size() != 1) return false;
      out = p.front();
      return true;
    });
    return out;
  }

 private:
  struct Sleeper {
    milliseconds when;
    std::shared_ptr<Doorbell> bell;
  };
  mutable std::mutex mu_;
  milliseconds now_{1'000'000};
  std::vector<Sleeper> sleepers_;
};

// The computer's request handler in tests: `answer` gives each relayed
// request's answer (none: it never answers); the requests are kept.
class ScriptedRequests final : public RequestHandler {
 public:
  using Answer = std::function<std::optional<RelayedAnswer>(const RelayedRequest&)>;
  void set_answer(Answer answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }
  struct Seen {
    RelayedRequest request;
    HeaderList headers;
  };
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  Task<RelayedAnswer> handle_request_with_headers(RelayedRequest request, HeaderList headers, Screen) override {
    std::optional<RelayedAnswer> answer;
    {
      std::lock_guard lock(mu_);
      seen_.push_back(Seen{request, headers});
      answer = answer_ ? answer_(request) : std::optional<RelayedAnswer>(RelayedAnswer{});
    }
    if (!answer) co_await sleep_for(std::chrono::hours(1));
    co_return answer ? std::move(*answer) : RelayedAnswer{};
  }
  // "/ws/echo": every text comes back as "echo:" + text and every binary
  // message reversed; "bye" is answered with a close 4001 "later"; the
  // close the screen sends is kept. "/ws/refuse": refused 4404. Others
  // 4403.
  Task<RelayedSocket> open_websocket(std::string path, Screen) override {
    if (path == "/ws/refuse") co_return RelayedSocket::refused(4404, "No such stream.");
    if (path != "/ws/echo") co_return RelayedSocket::refused(4403, "Not allowed.");
    auto ex = co_await boost::asio::this_coro::executor;
    auto to_local = std::make_shared<SocketQueue>(ex);
    auto from_local = std::make_shared<SocketQueue>(ex);
    RelayedSocket out;
    out.to_local = SocketSender(to_local);
    out.from_local = SocketReceiver(from_local);
    boost::asio::co_spawn(ex, echo(SocketReceiver(to_local), SocketSender(from_local), closes_), boost::asio::detached);
    co_return out;
  }
  std::vector<SocketMessage> closes() const {
    std::lock_guard lock(closes_->mu);
    return closes_->seen;
  }

 private:
  struct Closes {
    std::mutex mu;
    std::vector<SocketMessage> seen;
  };
  // Holds what it keeps by itself: it may outlive the handler.
  static Task<void> echo(SocketReceiver in, SocketSender out, std::shared_ptr<Closes> closes) {
    for (;;) {
      auto message = co_await in.next();
      if (!message) co_return;
      if (message->is_text() && message->data == "bye") {
        out.send(SocketMessage::close(4001, "later"));
        co_return;
      }
      if (message->is_text()) {
        out.send(SocketMessage::text("echo:" + message->data));
      } else if (message->is_binary()) {
        out.send(SocketMessage::binary(std::string(message->data.rbegin(), message->data.rend())));
      } else {
        std::lock_guard lock(closes->mu);
        closes->seen.push_back(*message);
        co_return;
      }
    }
  }

  mutable std::mutex mu_;
  Answer answer_;
  std::vector<Seen> seen_;
  std::shared_ptr<Closes> closes_ = std::make_shared<Closes>();
};

inline RelayedAnswer text_answer(std::string body, std::uint16_t status = 200) {
  RelayedAnswer out;
  out.status = status;
  out.content_type = "text/plain";
  out.body = std::move(body);
  return out;
}

struct IoThreads {
  IoThreads() {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~IoThreads() {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  template <class T>
  T run(Task<T> task) {
    auto fut = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    if (fut.wait_for(std::chrono::seconds(120)) != std::future_status::ready) throw std::runtime_error("timed out");
    return fut.get();
  }
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
};

struct RelayRig {
  RelayRig() { relay.clear_events(); }
  ~RelayRig() { hosts.clear(); }

  void set_ticket(std::optional<std::string> ticket) {
    std::lock_guard lock(mu);
    ticket_ = std::move(ticket);
  }
  RemoteHostConfig config() {
    RemoteHostConfig c;
    c.relay_url = relay.url() + "/v1/remote/";
    c.computer_name = "studio";
    c.store = store;
    c.relay_clock = clock;
    c.ticket_source = [this]() -> Task<TicketAnswer> {
      std::optional<std::string> t;
      {
        std::lock_guard lock(mu);
        t = ticket_;
      }
      co_return t ? TicketAnswer::ticket(*t) : TicketAnswer::none();
    };
    return c;
  }
  // A remote host started on the rig's threads, its connection task begun.
  std::shared_ptr<RemoteHost> start(std::optional<RemoteHostConfig> given = std::nullopt) {
    auto host = start_remote_host(given ? std::move(*given) : config());
    if (!host) throw std::runtime_error(host.error());
    start_relay_connection(*host, io.io.get_executor());
    hosts.push_back(*host);
    return *host;
  }
  std::string ticket = test::FakeRelay::ticket_for("user-1");

  test::FakeRelay relay;
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::mutex mu;
  std::optional<std::string> ticket_ = test::FakeRelay::ticket_for("user-1");
  IoThreads io;
  std::vector<std::shared_ptr<RemoteHost>> hosts;
};

inline bool eventually(const std::function<bool()>& condition) {
  return test::poll_until(condition, std::chrono::seconds(60));
}

}  // namespace ax::remote_kit
