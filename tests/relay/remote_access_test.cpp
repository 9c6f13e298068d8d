// The sign-in rule of the relay connection and the host-name refresh, on a
// context made by hand over an in-memory remote host.
#include "relay/remote_access.hpp"

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "remote_kit/relay.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

// Starts a remote host on a new MemoryStore for each call, so no state passes from one case to the
// next. The context gets the directory where sign_in() puts account.json.
std::shared_ptr<RelayContext> context_in(const test::TempDir& dir, bool disabled) {
  remote_kit::RemoteHostConfig config;
  config.store = std::make_shared<remote_kit::MemoryStore>();
  config.computer_name = "first";
  auto host = remote_kit::start_remote_host(config);
  EXPECT_TRUE(host);
  {
    // The setting goes straight into the state, under the mutex that guards it, so nothing of the
    // sign-in rule has run before a test calls it.
    std::lock_guard lock((*host)->state.mutex);
    (*host)->state.value.disabled = disabled;
  }
  auto context = std::make_shared<RelayContext>();
  context->data_dir = dir.path();
  context->host = *host;
  return context;
}

void sign_in(const test::TempDir& dir) {
  test::write_text(dir / "account.json",
                   dump_compact(Json{{"token", "acct-1"}, {"user", {{"id", "user-1"}, {"email", "pat@example.com"}}}}));
}

// Asks the link's own view whether it is meant to run, so the rule can be checked without a relay
// to connect to.
bool stopped(RelayContext& c) { return remote_kit::relay_link_view(*c.host).stopped; }

TEST(RemoteAccessRule, RunsOnlyWhileOnAndSignedIn) {
  struct Case {
    bool disabled;
    bool signed_in;
    bool runs;
  } cases[] = {{false, true, true}, {false, false, false}, {true, true, false}, {true, false, false}};
  for (const auto& c : cases) {
    test::TempDir dir;
    if (c.signed_in) sign_in(dir);
    auto context = context_in(dir, c.disabled);
    ASSERT_TRUE(stopped(*context));  // every start begins stopped
    // Passing true is not enough to start the link. In the second case there is no account.json,
    // and the link must stay stopped although remote access is on.
    on_sign_in_changed(*context, true);
    EXPECT_EQ(!stopped(*context), c.runs) << c.disabled << c.signed_in;
    on_sign_in_changed(*context, false);
    EXPECT_TRUE(stopped(*context));
  }
  // The in-memory host of a start whose remote.json did not load stays off.
  test::TempDir dir;
  sign_in(dir);
  auto context = context_in(dir, false);
  // The host is signed in and not disabled, which in the first case above was enough to run, so
  // only this flag can keep the link stopped.
  context->in_memory = true;
  resume_relay_if_signed_in(*context);
  EXPECT_TRUE(stopped(*context));
}

TEST(RemoteAccessRule, HostNameFollowsTheComputersName) {
  test::TempDir dir;
  auto context = context_in(dir, false);
  // The name is read on the io thread while the test changes it, so both sides take this mutex.
  std::mutex mu;
  std::string name = "studio";
  context->computer_name = [&] {
    std::lock_guard lock(mu);
    return name;
  };
  boost::asio::io_context io;
  // Keeps run() from returning while there is no work yet, since the thread may start before the
  // coroutine is spawned.
  auto work = boost::asio::make_work_guard(io);
  std::thread thread([&] { io.run(); });
  boost::asio::co_spawn(io, refresh_host_name(context, std::chrono::milliseconds(20)), boost::asio::detached);
  EXPECT_TRUE(test::poll_until([&] { return remote_kit::current_computer_name(*context->host) == "studio"; }));
  {
    std::lock_guard lock(mu);
    name = "";
  }
  // About five refresh intervals of 20 ms, so the empty name has been offered several times before
  // the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(remote_kit::current_computer_name(*context->host), "studio");  // an empty name is not taken
  {
    std::lock_guard lock(mu);
    name = "workshop";
  }
  EXPECT_TRUE(test::poll_until([&] { return remote_kit::current_computer_name(*context->host) == "workshop"; }));
  context.reset();  // the refresh ends with its context
  // The order matters: the refresh ends once the context is gone, then run() can return because
  // the guard is gone, and only then does join() come back. Joining also ends the use of name and
  // mu before they are destroyed.
  work.reset();
  thread.join();
}

}  // namespace
}  // namespace ax
