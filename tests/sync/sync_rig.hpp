// A sync state over a sessions store of a temporary data folder, the
// stand-in relay as its log, an account the test switches, and an
// io_context on two threads that runs its tasks.
#pragma once

#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "store/session_store.hpp"
#include "support/fake_relay.hpp"
#include "support/test_support.hpp"
#include "sync/sync_state.hpp"

namespace ax::test {

// Gives a test a running sync state and what it needs around it. The constructor opens the store
// and starts the threads, make() builds the SyncState over the store, the key file and the
// account, and run() hands a task to the io threads and blocks the test until it ends. The account
// is read on those threads while the test may switch it, hence its mutex. make() must come before
// round() and status(), which dereference sync.
struct TestAccount {
  mutable std::mutex mu;
  std::optional<SyncAccount> account = SyncAccount{"t-1", "u-1"};
  std::optional<SyncAccount> get() const {
    std::lock_guard lock(mu);
    return account;
  }
  void set(std::optional<SyncAccount> a) {
    std::lock_guard lock(mu);
    account = std::move(a);
  }
};

struct SyncRig {
  // A shared relay lets several rigs write to one log under different device names; own_relay then
  // stays null.
  explicit SyncRig(std::string device = "dev-a", FakeRelay* shared_relay = nullptr)
      : own_relay(shared_relay ? nullptr : std::make_unique<FakeRelay>()),
        relay(shared_relay ? shared_relay : own_relay.get()),
        relay_env_("PELORCAST_RELAY", relay->url()) {
    auto opened = open_session_store(dir / "data", device);
    if (!opened) throw std::runtime_error(opened.error().message);
    store = *opened;
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~SyncRig() {
    // The threads run code that uses this rig, so they are joined before a member goes away.
    // io.stop() makes run() return even when tasks are still pending.
    if (sync) sync->stop();
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }

  // Makes the sync state (once the test has changed what it needs).
  SyncState& make(std::function<void(SyncDeps&)> adjust = {}) {
    SyncDeps deps;
    deps.store = store;
    deps.key_store = FileKeyStore{dir / "data" / "sessions-key.json"};
    deps.account = [this]() -> Task<std::optional<SyncAccount>> { co_return account.get(); };
    // An hour outlasts a test, so the interval adds no rounds to those a test counts. adjust runs
    // afterwards and can replace a default.
    deps.interval = std::chrono::hours(1);
    if (adjust) adjust(deps);
    sync = std::make_shared<SyncState>(std::move(deps), io.get_executor());
    return *sync;
  }

  template <class T>
  T run(Task<T> task) {
    auto fut = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    // A stuck task fails the test by an exception instead of hanging it. The task itself is not
    // cancelled.
    if (fut.wait_for(std::chrono::seconds(120)) != std::future_status::ready) throw std::runtime_error("timed out");
    return fut.get();
  }
  void round() { run(sync->run_sync_round()); }
  Json status() { return run(sync->read_sync_status()); }

  // Members are built in this order: relay reads own_relay, and relay_env_ reads relay.
  TempDir dir;
  std::unique_ptr<FakeRelay> own_relay;
  FakeRelay* relay = nullptr;
  ScopedEnv relay_env_;
  std::shared_ptr<SessionStore> store;
  TestAccount account;
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
  std::shared_ptr<SyncState> sync;
};

// Polls `done` every 20 ms for up to `limit`.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look, for a condition that came true during the final sleep.
  return done();
}

}  // namespace ax::test
