// Changes of pages reach the screens' event stream of the built ax-host:
// one "changed" for pages, with the page's id, for each rename, publish
// or page pulled from the team service.
#include <memory>

#include <gtest/gtest.h>

#include "page_routes/pages_host.hpp"
#include "remote_kit/crypto.hpp"
#include "support/fake_relay.hpp"
#include "support/screen_socket.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;
using test::page_id;

// The next "changed" for pages, skipping every other message; "timeout"
// when none comes within `limit`.
Json next_page_change(test::ScreenSocket& screen, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return Json("timeout");
    const auto left = std::chrono::ceil<std::chrono::seconds>(until - now);
    Json m = screen.next(left);
    if (m.is_string()) return m;
    if (m.value("t", "") == "changed" && m.value("kind", "") == "pages") return m;
  }
}

// A screen on the event stream once the stream surely listens: it names its
// window and waits until it sees itself listed.
std::unique_ptr<test::ScreenSocket> listening_screen(test::PagesHost& host) {
  auto screen = std::make_unique<test::ScreenSocket>(host.host->port(), host.token, "/ws/vq/events?window=w1");
  screen->send(R"({"t":"window","space":"personal"})");
  for (;;) {
    Json m = screen->next_of("windows");
    if (!m.is_object()) {
      ADD_FAILURE() << "the stream never listed its window: " << m;
      return screen;
    }
    for (const Json& w : m.value("windows", Json::array()))
      if (w.value("window", "") == "w1") return screen;
  }
}

TEST(PageChangesHost, ARenameAndAPublishEachGiveTheScreensOneChange) {
  test::PagesHost host;
  host.sign_in("u-me");
  host.seed([](PageStore& store) {
    for (int n : {1, 2}) {
      ASSERT_TRUE(put_page(store, test::test_page(page_id(n), "Page " + std::to_string(n), 100)));
      test::put_test_version(store, page_id(n), 1, "one", "<p>one</p>");
    }
  });
  host.start();
  auto listening = listening_screen(host);
  test::ScreenSocket& screen = *listening;
  auto change_of = [](int n) { return Json{{"t", "changed"}, {"kind", "pages"}, {"id", page_id(n)}}; };

  // Each change comes once: the next one the screen sees is the next
  // operation's.
  auto renamed = host.call("PATCH", "/api/pages/" + page_id(1), R"({"title":"  Second  "})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(renamed.body["page"]["title"], "Second");
  EXPECT_EQ(next_page_change(screen, 30s), change_of(1));

  auto restored = host.call("POST", "/api/pages/" + page_id(2) + "/restore", R"({"n":1})");
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(next_page_change(screen, 30s), change_of(2));

  auto again = host.call("PATCH", "/api/pages/" + page_id(1), R"({"title":"Third"})");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(next_page_change(screen, 30s), change_of(1));
  // Reading gives up after its limit (and the socket with it).
  EXPECT_EQ(next_page_change(screen, 2s), Json("timeout"));
}

// Mia's second computer takes in the page her first one uploaded: the page
// key comes through her sync log, the page from the team service, and the
// screen of the second computer hears of it.
TEST(PageChangesHost, APagePulledFromThePersonsOtherComputerReachesTheScreens) {
  test::FakeRelay relay;
  relay.set_people(Json{{"t-me", "u-me"}});
  test::PagesHost first, second;
  const std::string key = remote_kit::encode_base64url(std::vector<std::uint8_t>(32, 7));
  for (test::PagesHost* h : {&first, &second}) {
    h->sign_in("u-me", "t-me");
    test::put_text(h->data / "sessions-key.json", dump_compact(Json{{"sessions-key", key}}));
  }
  second.start(relay.url());
  auto listening = listening_screen(second);
  test::ScreenSocket& screen = *listening;

  first.seed([](PageStore& store) {
    ASSERT_TRUE(put_page(store, test::test_page(page_id(1), "Travel notes", 100)));
    test::put_test_version(store, page_id(1), 1, "# Notes", "<h1>Notes</h1>", Json{{"kind", "person"}}, "md");
  });
  first.start(relay.url());
  // Uploaded, and its key in the person's log.
  ASSERT_TRUE(test::poll_until([&] {
    first.call("POST", "/api/pages/sync");
    for (const Json& r : relay.log("t-me"))
      if (r["id"] == "k." + page_id(1) && !r.value("deleted", false)) return true;
    return false;
  }, 60s)) << relay.log("t-me");

  ASSERT_TRUE(test::poll_until([&] {
    second.call("POST", "/api/vq/sync/now", "{}");
    return second.call("POST", "/api/pages/" + page_id(1) + "/resolve").status == 200;
  }, 90s)) << second.host->err();
  EXPECT_EQ(next_page_change(screen, 30s), (Json{{"t", "changed"}, {"kind", "pages"}, {"id", page_id(1)}}));
  // The pull stores the page's row before its versions (the screens hear
  // of the row): the version is there once the pull is done.
  Json text;
  EXPECT_TRUE(test::poll_until([&] {
    text = second.call("GET", "/api/pages/" + page_id(1) + "/versions/1/source").body;
    return text != Json({{"error", "not_found"}});
  }, 60s));
  EXPECT_EQ(text, Json({{"text", "# Notes"}, {"format", "md"}}));
}

}  // namespace
}  // namespace ax
