/*
 * Drives the host's end of the line link to the desktop app, plus the link parser, window labels
 * and window registry it relies on. A fixture gives the link a writer that stores each outgoing
 * line and a broadcast channel that stands for the screens, so a test feeds app lines in with
 * handle_app_line and then looks at the stored lines, the broadcast events or the link's own
 * state. Requests run as coroutines and end with an answer that names their id, or with an error.
 * Tests that expect a broadcast subscribe before the input, because an open event without a
 * listener is kept in the link instead.
 */
#include "shell/app_link.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "support/test_support.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;

// The lines the host wrote, as the app would read them.
struct Written {
  // Guards lines: in the request test the writer runs on the io_context's thread while the test
  // thread polls.
  std::mutex mu;
  std::vector<std::string> lines;
  // The returned writer holds this, so a Written must not move and must outlive the link that
  // writes through it.
  ShellLineWriter writer() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    };
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    // Leaves the list empty, so a later take or wait_json counts from the lines written after this
    // one.
    return std::exchange(lines, {});
  }
  // Polls up to 500 times, 10 ms apart, so a line that does not come costs about five seconds and
  // gives nullopt instead of a hang.
  std::optional<Json> wait_json(std::size_t index) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mu);
        // Skips the prefix: PELORCAST_SHELL is 15 characters and the space makes 16, so the parser
        // sees just the JSON.
        if (lines.size() > index) return parse_lenient(std::string_view(lines[index]).substr(16));
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }
};

struct LinkFixture {
  BroadcastChannel<Json> events{16};
  Written out;
  // Declared last on purpose of order: members are built top down and destroyed bottom up, so
  // events and out exist before the link and are still there when it goes.
  AppLink link;
  explicit LinkFixture(bool shell = true) : link(shell, events, out.writer()) {}
};

TEST(AppLink, RequestsAreNumberedAndAnswersFindTheirRequester) {
  LinkFixture f;
  boost::asio::io_context io(1);
  // The caller's own "id" must not get through: the link's number s1 replaces "mine", or the
  // answer could not be matched.
  auto first = boost::asio::co_spawn(io, f.link.ask_app("pdf", Json{{"url", "u"}, {"id", "mine"}}, 20s),
                                     boost::asio::use_future);
  auto second = boost::asio::co_spawn(io, f.link.ask_app("save", Json::object(), 20s), boost::asio::use_future);
  // Both coroutines are queued before the thread starts, so they are numbered in the order of
  // spawning. run returns when neither has work left, which is what lets the join below end.
  std::thread runner([&] { io.run(); });

  auto l1 = f.out.wait_json(0);
  auto l2 = f.out.wait_json(1);
  ASSERT_TRUE(l1 && l2);
  EXPECT_EQ((*l1)["id"], "s1");
  EXPECT_EQ((*l1)["op"], "pdf");
  EXPECT_EQ((*l1)["url"], "u");
  EXPECT_EQ((*l2)["id"], "s2");
  // Looks at the raw text, since the parsed object would show neither the prefix nor that id and
  // op come before the caller's fields.
  EXPECT_TRUE(f.out.take().front().starts_with("PELORCAST_SHELL {\"id\":\"s1\",\"op\":\"pdf\""));

  // Answers in the other order; a repeat of an answer is dropped.
  f.link.handle_app_line(R"(VQ_SHELL {"re":"s2","cancelled":true})");
  f.link.handle_app_line(R"(VQ_SHELL {"re":"s1","path":"/tmp/a.pdf"})");
  f.link.handle_app_line(R"(VQ_SHELL {"re":"s1","path":"/tmp/other.pdf"})");
  runner.join();
  auto a1 = first.get();
  auto a2 = second.get();
  ASSERT_TRUE(a1 && a2);
  EXPECT_EQ((*a1)["path"], "/tmp/a.pdf");
  EXPECT_EQ((*a2)["cancelled"], true);
  EXPECT_EQ(f.link.pending_requests(), 0u);
}

TEST(AppLink, NoAnswerInTimeFailsAndForgetsTheRequest) {
  LinkFixture f;
  auto r = test::run_task(f.link.ask_app("update-install", Json::object(), 50ms));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "The Pelorcast app did not answer.");
  EXPECT_EQ(f.link.pending_requests(), 0u);
  f.link.handle_app_line(R"(VQ_SHELL {"re":"s1"})");  // late: ignored
}

TEST(AppLink, WithoutTheAppNothingIsWritten) {
  LinkFixture f(false);
  auto r = test::run_task(f.link.ask_app("update-check", Json::object(), 10s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Only the Pelorcast app can do that.");
  f.link.send_shell_line("badge", Json{{"count", 1}});
  EXPECT_TRUE(f.out.take().empty());
  EXPECT_EQ(f.link.app_update_status(), Json({{"supported", false}}));
}

TEST(AppLink, UpdateStatusFromTheApp) {
  LinkFixture f;
  auto screen = f.events.subscribe();
  EXPECT_EQ(f.link.app_update_status(), Json({{"supported", true}, {"state", "idle"}}));
  // An "update" that is a string and not an object is dropped whole: the state stays idle and no
  // event goes out.
  f.link.handle_app_line(R"(VQ_SHELL {"op":"update","update":"ready"})");
  EXPECT_EQ(f.link.app_update_status()["state"], "idle");
  EXPECT_FALSE(screen.try_recv());

  f.link.handle_app_line(R"(VQ_SHELL {"op":"update","update":{"state":"ready","version":"2"}})");
  // The app's object replaces the status instead of being merged into it, so "supported" is no
  // longer there.
  EXPECT_EQ(f.link.app_update_status(), Json({{"state", "ready"}, {"version", "2"}}));
  auto got = screen.try_recv();
  ASSERT_TRUE(got && got->value);
  EXPECT_EQ((*got->value)["kind"], "app-update");
  EXPECT_EQ((*got->value)["update"]["state"], "ready");
}

TEST(AppLink, StrayInputIsIgnored) {
  LinkFixture f;
  // Covers a bare prefix, broken JSON, a JSON array, a prefix in the wrong case, an open without a
  // url, an unknown op, a numeric "re" and a url that is not UTF-8. A link that did open would
  // write a focus-window line, so an empty output shows that none was acted on.
  for (std::string_view line : {"", "VQ_SHELL", "VQ_SHELL not json", "VQ_SHELL [1]", "vq_shell {\"op\":\"open\"}",
                                "VQ_SHELL {\"op\":\"open\"}", "VQ_SHELL {\"op\":\"other\"}", "VQ_SHELL {\"re\":5}",
                                "PELORCAST_READY x", "VQ_SHELL {\"op\":\"open\",\"url\":\"\xff\"}"}) {
    f.link.handle_app_line(line);
  }
  EXPECT_TRUE(f.out.take().empty());
}

TEST(AppLink, LinkParsing) {
  // 32 hex digits in both cases plus "-123" make 36 characters. The parser takes it although the
  // dash is not where a UUID has one: the cases below pin down length and alphabet, with 35
  // characters failing and 36 with a "g" failing too.
  const std::string id = "0123456789abcdef0123456789ABCDEF-123";
  ASSERT_EQ(id.size(), 36u);
  struct Case {
    std::string link;
    std::optional<Json> event;
  };
  // A page's v is a number only if it reads as one: "v=3" gives 3, while "v=x" and no v at all
  // both give null. One slash after the id is accepted, and web links need http or https and the
  // /p/ path.
  const Case cases[] = {
      {"pelorcast://session/" + id, Json{{"kind", "open-session"}, {"sessionId", id}}},
      {"pelorcast://session/" + id + "/", Json{{"kind", "open-session"}, {"sessionId", id}}},
      {"pelorcast://session/" + id.substr(1), std::nullopt},
      {"pelorcast://session/" + id.substr(1) + "g", std::nullopt},
      {"pelorcast://page/" + id + "?v=3", Json{{"kind", "open-page"}, {"pageId", id}, {"v", 3}}},
      {"https://example.test/p/" + id + "?v=3", Json{{"kind", "open-page"}, {"pageId", id}, {"v", 3}}},
      {"http://127.0.0.1:4630/p/" + id + "/?v=x", Json{{"kind", "open-page"}, {"pageId", id}, {"v", nullptr}}},
      {"http://127.0.0.1:4630/p/" + id, Json{{"kind", "open-page"}, {"pageId", id}, {"v", nullptr}}},
      {"https://example.test/q/" + id, std::nullopt},
      {"ftp://example.test/p/" + id, std::nullopt},
      {"pelorcast://other/" + id, std::nullopt},
      {"not a link", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_app_link(c.link), c.event) << c.link;
}

TEST(AppLink, WindowLabels) {
  // A label is "main" or a "w" with one to four digits: w9999 passes and w12345 does not.
  for (std::string_view yes : {"main", "w0", "w1", "w9999"}) EXPECT_TRUE(is_window_label(yes)) << yes;
  for (std::string_view no : {"w12345", "w", "wx", "Main", "", "w-1", "w1 "}) EXPECT_FALSE(is_window_label(no)) << no;
}

TEST(AppLink, LatestAssignmentOfEachWindowWins) {
  WindowRegistry r;
  r.set(1, "w1", "A");
  r.set(2, "w2", "B");
  // Window w1 now has two assignments, under 1 and 3. The later one counts and also sets its place
  // in the list, after w2.
  r.set(3, "w1", "C");
  EXPECT_EQ(r.window_spaces(), (std::vector<WindowSpace>{{"w2", "B"}, {"w1", "C"}}));
  // Removing 3 brings back the assignment under 1, so the older one must be kept while it is
  // hidden.
  r.remove(3);
  EXPECT_EQ(r.window_spaces(), (std::vector<WindowSpace>{{"w1", "A"}, {"w2", "B"}}));
}

TEST(AppLink, OpeningALinkChoosesAWindow) {
  const std::string session = "pelorcast://session/00000000-0000-0000-0000-000000000001";
  struct Case {
    std::vector<WindowSpace> windows;
    std::optional<std::string> space;  // the event's space
    std::optional<std::string> front;
    // Empty if there is no window to choose; the broadcast event then has no "window" field.
    std::optional<std::string> chosen;
    // The window named in the focus line, which is written even when none was chosen.
    std::string focused;
  };
  // The front window wins if it shows the event's space or the event has none; otherwise a window
  // showing that space is taken. With neither, main is preferred to the first in the list, and
  // without main the first one (w3) is used. With no windows registered, the focus goes to the
  // front label, or to main.
  const Case cases[] = {
      {{{"w1", "A"}, {"main", "B"}}, "B", "w1", "main", "main"},
      {{{"w1", "A"}, {"main", "B"}}, std::nullopt, "w1", "w1", "w1"},
      {{{"w1", "A"}, {"main", "B"}}, "A", "main", "w1", "w1"},
      {{{"w1", "A"}, {"w2", "A"}}, "A", "w2", "w2", "w2"},
      {{{"w1", "A"}, {"main", "B"}}, "Z", std::nullopt, "main", "main"},
      {{{"w3", "A"}, {"w1", "B"}}, std::nullopt, std::nullopt, "w3", "w3"},
      {{}, std::nullopt, std::nullopt, std::nullopt, "main"},
      {{}, std::nullopt, "w4", std::nullopt, "w4"},
  };
  for (const auto& c : cases) {
    LinkFixture f;
    std::uint64_t n = 0;
    for (const auto& w : c.windows) f.link.windows().set(++n, w.window, w.space);
    f.link.set_space_lookup([&](const Json&) { return c.space; });
    // Without this subscription the event would be kept as pending and the last check of the loop
    // would fail.
    auto screen = f.events.subscribe();
    EXPECT_EQ(f.link.open_link_in_app(session, c.front), c.chosen);
    auto lines = f.out.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "PELORCAST_SHELL {\"op\":\"focus-window\",\"window\":\"" + c.focused + "\"}");
    auto got = screen.try_recv();
    ASSERT_TRUE(got && got->value);
    EXPECT_EQ(got->value->contains("window"), c.chosen.has_value());
    EXPECT_FALSE(f.link.pending_open_event());  // a screen was listening
  }
}

TEST(AppLink, AnOpenEventNobodyHearsIsKept) {
  LinkFixture f;
  // "bad label" is not a valid window label, so it is not used as the front window and the focus
  // falls back to main.
  f.link.handle_app_line(
      R"(VQ_SHELL {"op":"open","url":"pelorcast://session/00000000-0000-0000-0000-000000000001","front":"bad label"})");
  auto lines = f.out.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], R"(PELORCAST_SHELL {"op":"focus-window","window":"main"})");
  auto kept = f.link.pending_open_event();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->first["sessionId"], "00000000-0000-0000-0000-000000000001");
}

TEST(AppLink, SpacesListSentOnlyWhenItChanges) {
  LinkFixture f;
  Json list = Json::array({Json{{"id", "a"}}});
  f.link.report_spaces(list);
  f.link.report_spaces(list);
  f.link.report_spaces(Json::array());
  auto lines = f.out.take();
  // Three reports give two lines: the repeat is held back, but the change to an empty list is
  // still sent.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"(PELORCAST_SHELL {"op":"spaces","spaces":[{"id":"a"}]})");
}

}  // namespace
}  // namespace ax
