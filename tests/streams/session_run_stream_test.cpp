/*
 * Runs stream_session_run_socket on a transcript file and a FakeRun and reads the messages from a
 * FakeSocket. The stream opens with the history, then the run or "norun", then "external". Later
 * it sends lines appended to the file, the whole history again when the file is replaced, and a
 * run that appears, found on a tick or a wake-up. Run events pass through FakeRun's watchers to
 * the screen, and the screen's answers come back through the RunLink. The services hold pointers
 * to Host and FakeRun, so both must outlive the stream.
 */
#include "streams/session_run_stream.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "streams/fake_socket.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;
using test::FakeSocket;

constexpr const char* kId = "11111111-2222-4333-8444-555555555555";

// The file is closed on return, so the text is on its way to readers before the next step. Binary
// mode keeps the byte count and the newlines as given.
void append(const std::filesystem::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::app);
  out << text;
}

// The newline belongs to the returned text, so a test can cut the line anywhere and append the
// parts one after the other.
std::string user_line(std::string uuid, std::string text) {
  return dump_compact(Json{{"type", "user"}, {"uuid", uuid}, {"message", {{"content", text}}}}) + "\n";
}

// A run as the stream sees it, with its watchers and pending questions.
struct FakeRun {
  std::mutex mu;
  std::vector<std::pair<std::uint64_t, std::function<void(const Json&, const OnceText&)>>> watchers;
  // Ids start at 1 and are not used twice, so unsubscribing with an old id cannot remove a later
  // watcher.
  std::uint64_t counter = 0;
  std::set<std::string> pending{"q1"};
  std::vector<Json> answers;
  std::optional<std::string> claude_session_id;

  // The watchers are called with mu held. One that subscribed, unsubscribed or answered from
  // inside its call would deadlock, as those take the same mutex. One OnceText serves all watchers
  // of the event.
  void publish(const Json& e) {
    std::lock_guard lock(mu);
    OnceText text(e);
    for (auto& w : watchers) w.second(e, text);
  }
  std::size_t watcher_count() {
    std::lock_guard lock(mu);
    return watchers.size();
  }
  // Each call builds a new link, but identity stays the address of this run, so two links can be
  // recognised as the same run. claude_session_id is copied as it stands at the call.
  RunLink link() {
    RunLink l;
    l.identity = this;
    l.descriptor = Json{{"state", "busy"}};
    l.claude_session_id = claude_session_id;
    l.subscribe = [this](std::function<void(const Json&, const OnceText&)> f) {
      std::lock_guard lock(mu);
      watchers.emplace_back(++counter, std::move(f));
      return counter;
    };
    l.unsubscribe = [this](std::uint64_t id) {
      std::lock_guard lock(mu);
      std::erase_if(watchers, [id](const auto& w) { return w.first == id; });
    };
    l.answer = [this](const Json& m) {
      std::lock_guard lock(mu);
      // erase gives 1 for a pending id and 0 after that, so just the first answer to a question is
      // recorded.
      if (pending.erase(m.value("id", ""))) answers.push_back(m);
    };
    return l;
  }
};

struct Host {
  test::TempDir dir;
  std::filesystem::path transcript = dir / "t.jsonl";
  std::shared_ptr<RunStreamWatchers> watchers = std::make_shared<RunStreamWatchers>();
  std::mutex mu;
  // Points to a run that the test owns; null means that no run is live. mu guards it, because a
  // test changes it while a stream is open.
  FakeRun* run = nullptr;
  bool has_file = true;

  void set_run(FakeRun* r) {
    std::lock_guard lock(mu);
    run = r;
  }

  // Returns without waiting for the stream's first message or its subscription. Tests read the
  // opening messages or watch watcher_count to know how far it has come.
  Task<std::shared_ptr<FakeSocket>> open(std::chrono::milliseconds tick = 200ms) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto socket = std::make_shared<FakeSocket>(ex);
    RunStreamServices services;
    services.find_live_run = [this](const std::string&) -> std::optional<RunLink> {
      std::lock_guard lock(mu);
      if (!run) return std::nullopt;
      return run->link();
    };
    services.find_transcript = [this](const std::string&) -> std::optional<std::filesystem::path> {
      if (!has_file || !std::filesystem::exists(transcript)) return std::nullopt;
      return transcript;
    };
    // A null record is what shows up as "running":null in the external messages.
    services.external_record = [](const std::string&) { return Json(nullptr); };
    services.watchers = watchers;
    services.tick = tick;
    test::start_on_strand(ex, [socket, services]() -> Task<void> {
      co_await stream_session_run_socket(socket, kId, services);
    });
    co_return socket;
  }
};

TEST(SessionRunStream, WithoutTranscriptOrRun) {
  Host h;
  test::run_task([&]() -> Task<void> {
    auto s = co_await h.open();
    EXPECT_EQ(dump_compact(co_await s->next()), R"({"t":"history","entries":[]})");
    EXPECT_EQ(dump_compact(co_await s->next()), R"({"t":"norun"})");
    EXPECT_EQ(dump_compact(co_await s->next()), R"({"t":"external","running":null})");
    EXPECT_EQ(dump_compact(co_await s->next()), R"({"t":"external","running":null})");  // the tick
    s->screen_sends(std::string("\x01\x02", 2));  // binary: ignored
    // The next message is again the tick's, so the binary text got no reply and did not end the
    // stream.
    EXPECT_EQ((co_await s->next())["t"], "external");
    s->screen_closes();
  }());
}

TEST(SessionRunStream, HistoryThenAppendedLinesOnceThenARewrite) {
  Host h;
  append(h.transcript, user_line("u1", "one"));
  test::run_task([&]() -> Task<void> {
    auto s = co_await h.open(5s);
    Json history = co_await s->next();
    EXPECT_EQ(history["t"], "history");
    EXPECT_EQ(history["entries"].size(), 1u);
    EXPECT_EQ(history["entries"][0]["content"], "one");
    EXPECT_EQ((co_await s->next())["t"], "norun");
    EXPECT_EQ((co_await s->next())["t"], "external");

    std::string line = user_line("u2", "two");
    // Ten bytes are not yet a whole line. The pause gives the stream time to come across the torn
    // part, which must neither be sent nor be lost: u2 has to come once, when the rest is there.
    append(h.transcript, line.substr(0, 10));
    co_await sleep_for(300ms);
    append(h.transcript, line.substr(10));
    Json entries = co_await s->next_of("entries");
    EXPECT_EQ(entries["entries"].size(), 1u);
    EXPECT_EQ(entries["entries"][0]["uuid"], "u2");
    append(h.transcript, R"({"type":"system","subtype":"init"})" "\n");  // gives no entry
    append(h.transcript, user_line("u3", "three"));
    Json next = co_await s->next_of("entries");
    EXPECT_EQ(next["entries"][0]["uuid"], "u3");  // u2 came once

    // The file is replaced (written aside, renamed over): a wake-up sends
    // the history again from the new file.
    test::write_text(h.dir / "new.jsonl", user_line("n1", "new"));
    // The rename puts a finished file in place in one step, so the stream does not meet a
    // half-written one under this path.
    std::filesystem::rename(h.dir / "new.jsonl", h.transcript);
    h.watchers->wake(kId);
    Json again = co_await s->next_of("history");
    // Just n1 is left: entries of the old file must not be carried over into the new history.
    EXPECT_EQ(again["entries"].size(), 1u);
    EXPECT_EQ(again["entries"][0]["uuid"], "n1");
    s->screen_closes();
  }());
}

TEST(SessionRunStream, ARewriteIsFoundByTheTickToo) {
  Host h;
  append(h.transcript, user_line("u1", "one"));
  test::run_task([&]() -> Task<void> {
    auto s = co_await h.open(200ms);
    co_await s->next_of("history");
    test::write_text(h.dir / "new.jsonl", user_line("n1", "new") + user_line("n2", "more"));
    std::filesystem::rename(h.dir / "new.jsonl", h.transcript);
    // The opening history was read above and no wake-up is sent, so this second one has to come
    // from a tick that noticed the new file.
    Json again = co_await s->next_of("history");
    EXPECT_EQ(again["entries"].size(), 2u);
    s->screen_closes();
  }());
}

TEST(SessionRunStream, ARunIsPickedUpItsEventsForwardedAndAnswersDelivered) {
  Host h;
  // Declared outside the coroutine, because the links given to the stream hold its address.
  FakeRun run;
  run.claude_session_id = "99999999-2222-4333-8444-555555555555";
  test::run_task([&]() -> Task<void> {
    auto s = co_await h.open(500ms);
    // Reading "norun" first makes sure that the run is found by a later tick and not at the
    // opening.
    co_await s->next_of("norun");
    h.set_run(&run);
    Json got = co_await s->next_of("run", 2s + 500ms);  // within one tick
    EXPECT_EQ(dump_compact(got), R"({"t":"run","run":{"state":"busy"}})");
    // The stream's tick may send its own message in between.
    EXPECT_EQ(dump_compact(co_await s->next_of("moved")),
              R"({"t":"moved","session":"99999999-2222-4333-8444-555555555555"})");
    while (run.watcher_count() == 0) co_await sleep_for(5ms);
    // Published after the wait for a watcher; an event sent earlier would reach nobody, as FakeRun
    // keeps none for later.
    run.publish(Json{{"t", "partial"}, {"text", "hi"}});
    EXPECT_EQ(dump_compact(co_await s->next_of("partial")), R"({"t":"partial","text":"hi"})");
    // A state event with a new session id is passed on as it is and then followed by a second
    // "moved" with that id.
    run.publish(Json{{"t", "state"}, {"sessionId", "aaaaaaaa-2222-4333-8444-555555555555"}});
    co_await s->next_of("state");
    EXPECT_EQ((co_await s->next_of("moved"))["session"], "aaaaaaaa-2222-4333-8444-555555555555");

    // The first answer uses up q1, so the result after it is dropped. The number 7 is not a valid
    // id and the last text is not JSON, which leaves one recorded answer.
    s->screen_sends(R"({"t":"answer","id":"q1","error":"no thanks"})");
    s->screen_sends(R"({"t":"answer","id":"q1","result":{"a":1}})");
    s->screen_sends(R"({"t":"answer","id":7})");
    s->screen_sends("not json");
    // A later tick shows the stream still serves; the run is not sent again.
    co_await s->next_of("external");
    co_await s->next_of("external");
    // The wait that follows lets the stream unsubscribe before the test reads answers without the
    // lock and run is destroyed.
    s->screen_closes();
    while (run.watcher_count() != 0) co_await sleep_for(5ms);
  }());
  ASSERT_EQ(run.answers.size(), 1u);
  EXPECT_EQ(run.answers[0]["error"], "no thanks");
}

TEST(SessionRunStream, AWakeUpBringsTheRunAtOnce) {
  Host h;
  FakeRun run;
  test::run_task([&]() -> Task<void> {
    // With a tick of 60 s and a wait of 10 s for the run, the wake-up is the only thing that can
    // bring it in time.
    auto s = co_await h.open(60s);
    // "external" closes the opening messages, so the stream has already looked for a run and found
    // none.
    co_await s->next_of("external");
    h.set_run(&run);
    h.watchers->wake(kId);
    EXPECT_EQ((co_await s->next(10s))["t"], "run");
    s->screen_closes();
  }());
}

// The history's pieces: its first entries as "history", the rest as
// "entries", each within its bytes but for an entry longer than that
// alone; an empty history is one empty "history".
TEST(SessionRunStream, TheHistoryGoesInPiecesWithinTheirBytes) {
  const std::vector<Json> entries = {Json{{"uuid", "a"}}, Json{{"uuid", "b"}}, Json{{"uuid", std::string(60, 'c')}},
                                     Json{{"uuid", "d"}}};
  // a and b are 12 bytes each, and their whole message is 53, within the 60. The third entry is 71
  // bytes by itself; it is sent alone and uncut, and d starts a new piece.
  EXPECT_EQ(history_pieces(entries, 60),
            (std::vector<std::string>{R"({"t":"history","entries":[{"uuid":"a"},{"uuid":"b"}]})",
                                      R"({"t":"entries","entries":[{"uuid":")" + std::string(60, 'c') + R"("}]})",
                                      R"({"t":"entries","entries":[{"uuid":"d"}]})"}));
  // Without a byte count the default applies, which is large enough for these four entries in one
  // piece.
  EXPECT_EQ(history_pieces(entries), (std::vector<std::string>{dump_compact(Json{{"t", "history"}, {"entries", entries}})}));
  EXPECT_EQ(history_pieces({}), (std::vector<std::string>{R"({"t":"history","entries":[]})"}));
}

}  // namespace
}  // namespace ax
