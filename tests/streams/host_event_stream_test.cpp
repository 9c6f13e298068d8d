/*
 * Runs stream_host_events against a FakeSocket and checks the JSON a screen would read from it.
 * Host holds the store, the broadcast channel, the app link and the hub that an opened stream
 * works with. A test raises a change on one of them, then awaits the message that comes out of the
 * socket. Screen messages go the other way, through the stream to the app link, whose lines Host
 * collects. A stream has to be subscribed before an event is sent, so open returns only after the
 * channel's receiver count has changed.
 */
#include "streams/host_event_stream.hpp"


#include <set>

#include <gtest/gtest.h>

#include "store/session_store.hpp"
#include "streams/fake_socket.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;
using test::FakeSocket;

// Members are built in declaration order and later ones use earlier ones: app takes events and a
// callback that fills lines under lines_mu, and hub takes the address of app. If lines or lines_mu
// moved below app, they would be destroyed while app still held that callback.
struct Host {
  test::TempDir dir;
  std::shared_ptr<SessionStore> store = *open_session_store(dir.path(), "dev1");
  // The clock stands still at 1000000, so ids and times made from it can be compared exactly, as
  // in "open-1000000".
  NowMs now = [] { return std::int64_t{1000000}; };
  BroadcastChannel<Json> events{64};
  std::mutex lines_mu;
  std::vector<Json> lines;  // what went to the desktop app
  AppLink app{true, events, [this](std::string_view line) {
                std::lock_guard lock(lines_mu);
                // The JSON starts after the line's first space. In a line without a space, npos +
                // 1 wraps to 0 and the whole line is parsed. A line that does not parse is left
                // out of lines.
                if (auto v = parse_lenient(line.substr(line.find(' ') + 1))) lines.push_back(*v);
              }};
  std::shared_ptr<HostEventHub> hub = std::make_shared<HostEventHub>(events, &app, now);

  // Takes lines_mu itself, so a caller must not hold it already: the mutex is not recursive. A
  // line without "op" counts as an empty name.
  std::vector<std::string> op_names() {
    std::lock_guard lock(lines_mu);
    std::vector<std::string> out;
    for (auto& l : lines) out.push_back(l.value("op", ""));
    return out;
  }

  // Opens a stream for the window label; the socket stays the test's.
  Task<std::shared_ptr<FakeSocket>> open(std::optional<std::string> window) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto socket = std::make_shared<FakeSocket>(ex);
    // The count has to be read before the stream starts; read later, it could already include the
    // new subscription and the loop would never end. For the same reason streams are opened one
    // after another, since two at once could each take the other's subscription for their own.
    std::size_t before = events.receiver_count();
    test::start_on_strand(ex, [socket, window, store = store, hub = hub]() -> Task<void> {
      co_await stream_host_events(socket, window, store, hub);
    });
    // The screen events are the stream's last subscription.
    while (events.receiver_count() == before) co_await sleep_for(5ms);
    co_return socket;
  }
};

// The first notice has the kind "entries" and the nine after it "session"; the single message
// carries the kind of the first.
TEST(HostEventStream, ABurstOfStoreNoticesGivesOneChanged) {
  Host h;
  test::run_task([&]() -> Task<void> {
    auto s = co_await h.open(std::nullopt);
    // Taken before the first notice, so the measured wait covers the whole delay. The check for
    // 140 ms leaves 10 ms of slack under the 150, while the 10 s limit on the read only allows for
    // a slow machine.
    auto start = std::chrono::steady_clock::now();
    // One burst: ten notices at once, all within the first one's 150 ms
    // however slow a loaded machine makes this thread.
    h.store->notify_change("entries", "a");
    for (int i = 0; i < 9; ++i) h.store->notify_change("session", "b");
    Json changed = co_await s->next(10s);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(dump_compact(changed), R"({"t":"changed","kind":"entries"})");
    EXPECT_GE(waited, 140ms);
    // 400 ms is well past one 150 ms wait, so a second message caused by the nine later notices
    // would show up here.
    EXPECT_EQ(dump_compact(co_await s->next(400ms)), "\"\"");  // nothing more
    s->screen_closes();
  }());
}

TEST(HostEventStream, SignalsAndNotices) {
  Host h;
  test::run_task([&]() -> Task<void> {
    auto s = co_await h.open(std::nullopt);
    // The number sent on account does not appear in the message, whereas the text sent on pages
    // comes back as its "id".
    h.hub->account.send(1);
    EXPECT_EQ(dump_compact(co_await s->next()), R"({"t":"changed","kind":"account"})");
    h.hub->pages.send("p1");
    EXPECT_EQ(dump_compact(co_await s->next()), R"({"t":"changed","kind":"pages","id":"p1"})");
    HostNotices notices(h.events, h.now);
    notices.publish(Json{{"id", "n1"}, {"kind", "x"}});
    notices.publish(Json{{"id", "n1"}, {"kind", "x"}});  // the same id: once
    notices.publish(Json{{"id", "n2"}, {"kind", "y"}});
    EXPECT_EQ(dump_compact(co_await s->next()), R"({"t":"notice","notice":{"id":"n1","kind":"x"}})");
    // Reading n2 straight after n1 shows that the repeated n1 was dropped; otherwise it would be
    // read here.
    EXPECT_EQ((co_await s->next())["notice"]["id"], "n2");
    s->screen_sends("not json");
    s->screen_sends(R"({"t":"window","space":"s1"})");  // no window label: ignored
    // Also proves that the two screen messages above neither ended the stream nor caused a reply.
    // The message kind is "machine", although the signal is called machines.
    h.hub->machines.send(1);
    EXPECT_EQ(dump_compact(co_await s->next()), R"({"t":"changed","kind":"machine"})");
    h.hub->connectors.send(1);
    EXPECT_EQ(dump_compact(co_await s->next()), R"({"t":"changed","kind":"connectors"})");
    s->screen_closes();
  }());
  // This stream has no window label, so its window message must not have reached the app link.
  EXPECT_TRUE(h.op_names().empty());
}

TEST(HostEventStream, OpenEventsGoToTheirWindow) {
  Host h;
  test::run_task([&]() -> Task<void> {
    auto w2 = co_await h.open("w2");
    auto any = co_await h.open(std::nullopt);
    h.events.send(Json{{"kind", "open-page"}, {"window", "w3"}, {"what", 3}});
    h.events.send(Json{{"kind", "open-page"}, {"window", "w2"}, {"what", 2}});
    // The event for w3 was sent first, so a stream that did not filter by window would give 3 here
    // instead of 2.
    Json got = co_await w2->next_of("notice");
    EXPECT_EQ(got["notice"]["what"], 2);
    EXPECT_EQ(got["notice"]["id"], "open-1000000");
    EXPECT_EQ(got["notice"]["at"], 1000000);
    // A stream without a window label gets the events of both windows, in the order they were
    // sent.
    EXPECT_EQ((co_await any->next_of("notice"))["notice"]["what"], 3);
    EXPECT_EQ((co_await any->next_of("notice"))["notice"]["what"], 2);
    w2->screen_closes();
    any->screen_closes();
  }());
}

TEST(HostEventStream, AKeptOpenEventReachesTheFirstStreamOnly) {
  Host h;
  test::run_task([&]() -> Task<void> {
    // No screen listens: the app link keeps the event.
    h.app.open_link_in_app("pelorcast://session/11111111-2222-4333-8444-555555555555", std::nullopt);
    // The order of the two opens decides who gets the kept event: the first stream has subscribed
    // before the second one starts.
    auto first = co_await h.open(std::nullopt);
    auto second = co_await h.open(std::nullopt);
    Json got = co_await first->next_of("notice", 5s);
    EXPECT_EQ(got["notice"]["kind"], "open-session");
    EXPECT_EQ(got["notice"]["id"], "open-1000000");
    // next_of gives null when its time runs out, here after 300 ms without a notice.
    EXPECT_TRUE((co_await second->next_of("notice", 300ms)).is_null());
    first->screen_closes();
    second->screen_closes();
  }());
  auto kept = std::chrono::steady_clock::now();
  // The first argument is when the event was kept, the second the present time. An age of 30 s
  // still counts as fresh and 90 s does not.
  EXPECT_TRUE(is_fresh_open_event(kept - 30s, kept));
  EXPECT_FALSE(is_fresh_open_event(kept - 90s, kept));
}

TEST(HostEventStream, WindowsAndTheirSpaces) {
  Host h;
  test::run_task([&]() -> Task<void> {
    auto main = co_await h.open("main");
    auto w1 = co_await h.open("w1");
    std::string msg = R"({"t":"window","space":"sp-1","name":"Work","spaces":[{"id":"sp-1"}]})";
    main->screen_sends(msg);
    Json seen = co_await w1->next_of("windows");
    EXPECT_EQ(dump_compact(seen), R"({"t":"windows","windows":[{"window":"main","space":"sp-1"}]})");
    // The window that reported its space gets the new list too. It is read off here so that the
    // reads on main below start with later messages.
    co_await main->next_of("windows");
    main->screen_sends(msg);  // the same again: the app hears it, the list is unchanged
    main->screen_sends(R"({"t":"window","space":"bad space"})");
    w1->screen_sends(R"({"t":"window","space":"sp-2"})");
    // A list that still names one window may come before the full one, so the loop reads on until
    // both are in it.
    Json both = co_await main->next_of("windows");
    while (both["windows"].size() < 2) both = co_await main->next_of("windows");
    std::set<std::string> listed;  // the two screens' messages may come in either order
    for (const auto& w : both["windows"]) listed.insert(w.value("window", "") + "=" + w.value("space", ""));
    EXPECT_EQ(listed, (std::set<std::string>{"main=sp-1", "w1=sp-2"}));
    main->screen_closes();
    // Closing main takes its window off the list. Lists that were sent earlier and still name two
    // windows are read past.
    Json after = co_await w1->next_of("windows");
    while (after["windows"].size() != 1) after = co_await w1->next_of("windows");
    EXPECT_EQ(dump_compact(after), R"({"t":"windows","windows":[{"window":"w1","space":"sp-2"}]})");
    w1->screen_closes();
  }());
  // The first message gives "window-space" and "spaces". The same message again gives
  // "window-space" alone, "bad space" gives nothing, and w1's message, which has no spaces, gives
  // the last "window-space".
  EXPECT_EQ(h.op_names(), (std::vector<std::string>{"window-space", "spaces", "window-space", "window-space"}));
  // op_names has released its own lock by now, so reading lines directly needs a new one.
  std::lock_guard lock(h.lines_mu);
  EXPECT_EQ(dump_compact(h.lines[0]), R"({"op":"window-space","window":"main","space":"sp-1","name":"Work"})");
}

// Of these cases, only a text label that differs from the stream's own keeps a notice back. A
// stream without a label, a label that is a number and a notice that is not an object all let it
// through.
TEST(HostEventStream, NoticesMatchWindows) {
  EXPECT_TRUE(notice_matches_window(Json{{"window", "w2"}}, "w2"));
  EXPECT_FALSE(notice_matches_window(Json{{"window", "w3"}}, "w2"));
  EXPECT_TRUE(notice_matches_window(Json{{"window", "w3"}}, std::nullopt));
  EXPECT_TRUE(notice_matches_window(Json{{"window", 3}}, "w2"));
  EXPECT_TRUE(notice_matches_window(Json("x"), "w2"));
}

}  // namespace
}  // namespace ax
