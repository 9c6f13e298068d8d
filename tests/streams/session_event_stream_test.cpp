/*
 * Runs stream_session_socket on a real store and real session hubs and reads what reaches a
 * FakeSocket. A stream begins with a snapshot: the session, its history and its tasks, then the
 * hub's run and machine values if they are set. After that it passes on store changes and hub
 * broadcasts. A broadcast reaches just the watchers registered at that moment, so a test waits for
 * the hub to count the stream before it sends one. A session that may not be shown gives an error
 * and a close instead.
 */
#include "streams/session_event_stream.hpp"

#include <gtest/gtest.h>

#include "hubs/session_hubs.hpp"
#include "store/session_entries.hpp"
#include "store/session_rows.hpp"
#include "store/session_store.hpp"
#include "streams/fake_socket.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;
using test::FakeSocket;

constexpr const char* kId = "11111111-2222-4333-8444-555555555555";

struct Host {
  test::TempDir dir;
  std::shared_ptr<SessionStore> store = *open_session_store(dir.path(), "dev1");
  std::shared_ptr<SessionHubs> hubs;

  // Returns once the stream is started, not once it watches the hub, so a caller that wants to
  // broadcast has to wait for watcher_count first. The default account matches the owner "acct-1"
  // used in the records.
  Task<std::shared_ptr<FakeSocket>> open(std::string id, std::string account = "acct-1",
                                         std::function<Json(const Json&)> summarize = {}) {
    auto ex = co_await boost::asio::this_coro::executor;
    // The hubs need the executor of the running coroutine, so they cannot be built with Host. Hubs
    // that a test has set beforehand are kept.
    if (!hubs) hubs = std::make_shared<SessionHubs>(ex, nullptr, nullptr, 50ms);
    auto socket = std::make_shared<FakeSocket>(ex);
    SessionStreamServices services{store, hubs, [account] { return account; }, std::move(summarize)};
    test::start_on_strand(ex, [socket, id, services]() -> Task<void> {
      co_await stream_session_socket(socket, id, services);
    });
    co_return socket;
  }
};

// Entry i has n equal to i, so n shows which part of the history was sent: numbered_entries(2500)
// runs from 0 to 2499.
std::vector<Json> numbered_entries(int n) {
  std::vector<Json> out;
  for (int i = 0; i < n; ++i) out.push_back(Json{{"uuid", "e" + std::to_string(i)}, {"n", i}});
  return out;
}

TEST(SessionEventStream, SnapshotThenLiveMessages) {
  Host h;
  create_session_record(*h.store, Json{{"id", kId}, {"title", "First"}, {"owner", "acct-1"}});
  append_session_entry(*h.store, kId, numbered_entries(2500), false);
  test::run_task([&]() -> Task<void> {
    auto s = co_await h.open(kId);
    Json first = co_await s->next();
    EXPECT_EQ(first["t"], "session");
    EXPECT_EQ(first["session"]["title"], "First");
    Json history = co_await s->next();
    EXPECT_EQ(history["t"], "history");
    // The newest 2000 of the 2500 entries are sent, n from 500 to 2499, and "earlier" counts the
    // 500 left out.
    EXPECT_EQ(history["entries"].size(), 2000u);
    EXPECT_EQ(history["entries"][0]["n"], 500);
    EXPECT_EQ(history["entries"][1999]["n"], 2499);
    EXPECT_EQ(history["earlier"], 500);
    EXPECT_EQ(dump_compact(co_await s->next()), R"({"t":"tasks","tasks":[],"lost":null})");

    // Registered as a watcher once the hub counts it.
    auto hub = h.hubs->find_session_hub(kId);
    // The hub may not exist yet when it is first looked up, so the loop asks for it again on each
    // turn.
    while (!hub || hub->watcher_count() == 0) {
      co_await sleep_for(5ms);
      hub = h.hubs->find_session_hub(kId);
    }
    s->screen_sends(R"({"t":"answer","id":"x"})");  // dropped
    hub->broadcast(Json{{"t", "entries"}, {"entries", Json::array({Json{{"uuid", "note"}}})}});
    // The next message is the broadcast itself, so the screen's answer before it brought no reply.
    EXPECT_EQ((co_await s->next())["t"], "entries");

    patch_session_record(*h.store, kId, Json{{"title", "Renamed"}});
    Json renamed = co_await s->next_of("session");
    EXPECT_EQ(renamed["session"]["title"], "Renamed");
    delete_session(*h.store, kId);
    EXPECT_EQ(dump_compact(co_await s->next_of("deleted")), R"({"t":"deleted"})");
    // The deletion does not end the stream: a hub message sent afterwards still arrives, and it is
    // the screen that closes.
    hub->broadcast(Json{{"t", "machine"}, {"reachable", false}});  // still open
    EXPECT_EQ((co_await s->next_of("machine"))["reachable"], false);
    // The wait that follows ends when the closed stream has left the hub; one that stayed
    // registered would hang the test.
    s->screen_closes();
    while (hub->watcher_count() != 0) co_await sleep_for(5ms);
  }());
}

// The session is deleted while the screen's snapshot is being read (the
// summary is made in the middle of that read): the screen still hears it.
TEST(SessionEventStream, ADeletionWhileTheSnapshotIsReadReachesTheScreen) {
  Host h;
  create_session_record(*h.store, Json{{"id", kId}, {"title", "First"}, {"owner", "acct-1"}});
  // summarize may run more than once, and the flag lets just the first call delete the session. It
  // is declared outside the coroutine because the callback holds a reference to it.
  bool deleted = false;
  auto summarize = [&h, &deleted](const Json& stored) {
    if (!deleted) {
      deleted = true;
      delete_session(*h.store, kId);
    }
    // Hands back the record as it was read before the deletion, so the session message still goes
    // out with the title "First" and "deleted" comes after it.
    return stored;
  };
  test::run_task([&]() -> Task<void> {
    auto s = co_await h.open(kId, "acct-1", summarize);
    EXPECT_EQ((co_await s->next())["session"]["title"], "First");
    EXPECT_EQ(dump_compact(co_await s->next_of("deleted")), R"({"t":"deleted"})");
    s->screen_closes();
  }());
  EXPECT_TRUE(deleted);
}

TEST(SessionEventStream, RunAndReachabilityFromTheHub) {
  Host h;
  create_session_record(*h.store, Json{{"id", kId}});
  test::run_task([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    // Made before open, so that the run and machine values are already in the hub when the stream
    // takes its snapshot.
    h.hubs = std::make_shared<SessionHubs>(ex, nullptr, nullptr, 50ms);
    auto hub = h.hubs->get_or_make_session_hub(kId);
    hub->set_run_value(Json{{"state", "busy"}});
    hub->set_reachable(true);
    auto s = co_await h.open(kId);
    std::vector<std::string> kinds;
    // Two messages more than the first test's snapshot, whose hub had neither a run value nor a
    // reachability.
    for (int i = 0; i < 5; ++i) kinds.push_back((co_await s->next())["t"]);
    EXPECT_EQ(kinds, (std::vector<std::string>{"session", "history", "tasks", "run", "machine"}));
    s->screen_closes();
  }());
}

TEST(SessionEventStream, SessionsItMayNotShowGetNotFoundAnd4404) {
  Host h;
  create_session_record(*h.store, Json{{"id", kId}, {"owner", "someone-else"}});
  const char* gone = "99999999-2222-4333-8444-555555555555";
  create_session_record(*h.store, Json{{"id", gone}});
  delete_session(*h.store, gone);
  // One session of another owner, one deleted and one that was never created. All three must get
  // the same answer, so a screen cannot tell a hidden session from a missing one.
  for (std::string id : {std::string(kId), std::string(gone), std::string("00000000-0000-4000-8000-000000000000")}) {
    test::run_task([&]() -> Task<void> {
      auto s = co_await h.open(id);
      EXPECT_EQ(dump_compact(co_await s->next()),
                R"({"t":"error","code":"not_found","message":"No such session."})")
          << id;
      // next_text gives the raw text, in which FakeSocket shows the close and its code.
      EXPECT_EQ(co_await s->next_text(), "close 4404");
    }());
  }
}

}  // namespace
}  // namespace ax
