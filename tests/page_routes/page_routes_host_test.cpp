// A page's own routes through the built ax-host against the stand-in relay:
// rename (the head pushed for an uploaded page), delete of an own page (a
// hidden tombstone while the relay cannot take it), leaving a page shared
// with the person, and resolving a page known by its id only.
#include <gtest/gtest.h>

#include "page_routes/pages_host.hpp"
#include "support/fake_relay.hpp"

namespace ax {
namespace {

using namespace std::chrono_literals;
using test::page_id;
using test::test_page;

// The requests the relay saw for one page path (method and path).
std::vector<std::string> relay_calls(const test::FakeRelay& relay, const std::string& prefix) {
  std::vector<std::string> out;
  for (const Json& r : relay.requests()) {
    const std::string path = r.value("path", "");
    if (path.starts_with(prefix)) out.push_back(r.value("method", "") + " " + path);
  }
  return out;
}

class PageRoutesHost : public ::testing::Test {
 protected:
  void SetUp() override {
    relay.set_people(Json{{"t-me", "u-me"}});
    host.sign_in("u-me", "t-me");
    host.seed([](PageStore& store) {
      for (int n : {1, 2, 3}) {
        ASSERT_TRUE(put_page(store, test_page(page_id(n), "Own " + std::to_string(n), 100 + n)));
        test::put_test_version(store, page_id(n), 1, "one", "<p>one</p>");
      }
      Page view = test_page(page_id(4), "Look only", 90, "u-ann");
      view.access = "view";
      view.holder = "u-me";
      ASSERT_TRUE(put_page(store, view));
      Page edit = view;
      edit.id = page_id(5);
      edit.access = "edit";
      edit.at_relay = true;
      ASSERT_TRUE(put_page(store, edit));
      Page local = view;
      local.id = page_id(6);
      local.access = "edit";
      ASSERT_TRUE(put_page(store, local));
    });
    host.start(relay.url());
    // The own pages go up to the team service.
    auto synced = host.call("POST", "/api/pages/sync");
    ASSERT_EQ(synced.status, 200) << synced.body;
    for (int n : {1, 2, 3}) {
      ASSERT_TRUE(test::poll_until([&] { return host.call("GET", page(n)).body["page"]["synced"] == true; }, 60s))
          << n;
    }
  }
  std::string page(int n, const std::string& rest = {}) { return "/api/pages/" + page_id(n) + rest; }

  test::FakeRelay relay;
  test::PagesHost host;
};

TEST_F(PageRoutesHost, RenameChecksTheTitleAndWhoMayAndPushesTheHead) {
  test::expect_page_answers(host, "PATCH", "", {
      {1, R"({"title":"   "})", 400, Json{{"error", "bad_title"}, {"message", "Give the page a name."}}},
      {1, R"({"title":7})", 400, Json{{"error", "bad_title"}, {"message", "Give the page a name."}}},
      {4, R"({"title":"Mine now"})", 403,
       Json{{"error", "forbidden"}, {"message", "This page is shared with you to view only."}}},
      {99, R"({"title":"Nobody's"})", 404, Json{{"error", "not_found"}}},
  });
  relay.clear_requests();
  auto renamed = host.call("PATCH", page(1), R"({"title":"  Plans for May  "})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(renamed.body["page"]["title"], "Plans for May");
  // (A sync pass running meanwhile may read the page; only the rename
  // writes its head.)
  EXPECT_EQ(relay_calls(relay, "/v1/pages/" + page_id(1) + "/head"),
            (std::vector<std::string>{"PUT /v1/pages/" + page_id(1) + "/head"}));
  EXPECT_EQ(host.call("GET", page(1)).body["page"]["title"], "Plans for May");
}

TEST_F(PageRoutesHost, DeletingAnUploadedOwnPageWaitsAsAHiddenTombstoneWhileTheRelayFails) {
  relay.set_modes(Json::array({Json{{"method", "DELETE"}, {"path", "^/v1/pages/" + page_id(1) + "$"}, {"status", 500}},
                               Json{{"method", "DELETE"}, {"path", "^/v1/pages/" + page_id(2) + "$"}, {"status", 404}}}));
  auto queued = host.call("DELETE", page(1));
  EXPECT_EQ(queued.status, 200);
  EXPECT_EQ(queued.body, Json({{"ok", true}, {"queued", true}}));
  auto forgotten = host.call("DELETE", page(2));
  EXPECT_EQ(forgotten.body, Json({{"ok", true}}));

  // Neither is shown any more; the tombstone is still kept.
  for (int n : {1, 2}) {
    EXPECT_EQ(host.call("GET", page(n)).status, 404) << n;
    EXPECT_EQ(host.call("PATCH", page(n), R"({"title":"Back"})").status, 404) << n;
    EXPECT_EQ(host.call("DELETE", page(n)).status, 404) << n;
  }
  std::vector<std::string> listed;
  const Json list = host.call("GET", "/api/pages").body;
  for (const Json& p : list["pages"]) listed.push_back(p["id"]);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), page_id(1)), 0);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), page_id(3)), 1);
  auto store = open_pages_store(host.data);
  ASSERT_TRUE(store);
  auto tomb = get_page(**store, page_id(1));
  ASSERT_TRUE(tomb);
  EXPECT_TRUE(tomb->deleted);
  EXPECT_FALSE(get_page(**store, page_id(2)));

  // Once the relay takes it, a later pass ends the page here too.
  relay.set_modes(Json::array());
  EXPECT_TRUE(test::poll_until([&] { return !get_page(**store, page_id(1)); }, 60s));
  EXPECT_EQ(relay.page(page_id(1)).value("deleted", false), true);
}

TEST_F(PageRoutesHost, LeavingAPageSharedWithMe) {
  // Not at the team service: gone here at once.
  EXPECT_EQ(host.call("DELETE", page(6)).body, Json({{"ok", true}, {"left", true}}));
  EXPECT_EQ(host.call("GET", page(6)).status, 404);

  const std::string leave = "^/v1/pages/" + page_id(5) + "/leave$";
  relay.set_modes(Json::array({Json{{"method", "POST"}, {"path", leave}, {"status", 409}, {"times", 1}}}));
  auto refused = host.call("DELETE", page(5));
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.body, Json({{"error", "relay"}, {"message", "The relay answered 409."}}));
  EXPECT_EQ(host.call("GET", page(5)).status, 200);

  relay.set_modes(Json::array({Json{{"method", "POST"}, {"path", leave}, {"status", 200}, {"body", Json::object()}}}));
  EXPECT_EQ(host.call("DELETE", page(5)).body, Json({{"ok", true}, {"left", true}}));
  EXPECT_EQ(host.call("GET", page(5)).status, 404);
}

TEST(PageResolveHost, SignedOutItAsksNobody) {
  test::FakeRelay relay;
  test::PagesHost host;
  host.start(relay.url());
  relay.clear_requests();
  auto r = host.call("POST", "/api/pages/" + page_id(7) + "/resolve");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, Json({{"error", "not_shared"}, {"message", "This page isn't shared with you — ask its owner."}}));
  EXPECT_EQ(relay_calls(relay, "/v1/pages/" + page_id(7)), std::vector<std::string>{});
}

TEST_F(PageRoutesHost, ResolveFetchesAPageNotHereYet) {
  relay.clear_requests();
  auto unknown = host.call("POST", page(7, "/resolve"));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body["error"], "not_shared");
  EXPECT_EQ(relay_calls(relay, "/v1/pages/" + page_id(7)), (std::vector<std::string>{"GET /v1/pages/" + page_id(7)}));
  // One that is here already is answered from here.
  relay.clear_requests();
  auto known = host.call("POST", page(3, "/resolve"));
  ASSERT_EQ(known.status, 200) << known.body;
  EXPECT_EQ(known.body["page"]["id"], page_id(3));
  EXPECT_EQ(relay_calls(relay, "/v1/pages/" + page_id(3)), std::vector<std::string>{});
}

}  // namespace
}  // namespace ax
