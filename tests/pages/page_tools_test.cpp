// The page tools as this host answers them from its own pages.
#include "pages/page_tools.hpp"

#include <gtest/gtest.h>

#include "common/relay_address.hpp"
#include "pages/pages_world.hpp"

namespace ax {
namespace {

using test::PagesWorld;
using namespace std::chrono_literals;

// Each test gets a fresh fixture and so its own world: pages, links and request ids from one test
// are not there in the next.
class PageToolsHere : public ::testing::Test {
 protected:
  // Runs the tool on the world's io until it has an answer. The session argument matters beyond
  // the default: authorship, links and the listing all follow the session that called.
  std::expected<Json, std::string> call(const std::string& name, Json args,
                                        PageToolSession session = {"s-1", "Session one", std::nullopt}) {
    return w.io.run(run_page_tool(w.pages, name, std::move(args), std::move(session)));
  }
  PagesWorld w;
};

TEST_F(PageToolsHere, PublishAnswersTheNewPageAndItsLink) {
  // No slug is given, so the page takes its slug from the heading: "# Road map" becomes
  // "road-map".
  auto out = call("page_publish", Json{{"format", "md"}, {"text", "# Road map\n\nSoon."}, {"req", "r-1"},
                                       {"note", "first"}});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ((*out)["ok"], true);
  EXPECT_EQ((*out)["created"], true);
  EXPECT_EQ((*out)["n"], 1);
  const std::string id = (*out)["page"]["id"];
  EXPECT_EQ((*out)["page"]["slug"], "road-map");
  // The link carries the page id, not the slug.
  EXPECT_EQ((*out)["link"], relay_base_url() + "/p/" + id);
  EXPECT_EQ((*out)["ds"]["label"], "Pelorcast (built-in) · v1");
  EXPECT_EQ((*out)["dsNotice"], nullptr);
  auto v = get_page_version(w.store(), id, 1);
  // The session id comes from the call, the user and name from the world's account.
  EXPECT_EQ(v->author, Json::parse(R"({"kind":"agent","session":"s-1","user":"u-me","name":"Mia"})"));
  auto page = get_page(w.store(), id);
  EXPECT_EQ(page->session_id, "s-1");

  // The same request again; a conflict; a format in capitals is HTML.
  EXPECT_EQ(call("page_publish", Json{{"text", "# x"}, {"req", "r-1"}}).error(), "already taken in");
  // Base 1 equals the latest version, so this is accepted as version 2.
  auto v2 = call("page_publish", Json{{"slug", "road-map"}, {"text", "# Road map 2"}, {"base", 1}});
  ASSERT_TRUE(v2);
  EXPECT_EQ((*v2)["n"], 2);
  // Base is still 1 while the latest is now 2. A conflict comes back as a normal answer, not as an
  // error, so the caller can read latest, base and byName from it. byName points at s-1, the
  // session that published version 2.
  auto conflict = call("page_publish", Json{{"slug", "road-map"}, {"text", "# Old"}, {"base", 1}},
                       PageToolSession{"s-2", "Two", std::nullopt});
  ASSERT_TRUE(conflict);
  EXPECT_EQ(dump_compact((*conflict)["conflict"]), "true");
  EXPECT_EQ((*conflict)["latest"], 2);
  EXPECT_EQ((*conflict)["base"], 1);
  EXPECT_EQ((*conflict)["byName"], "Agent in “s-1”");
  // The format match is case-sensitive: "MD" is not "md", so the text is stored as html.
  auto caps = call("page_publish", Json{{"slug", "caps"}, {"format", "MD"}, {"text", "# not markdown"}});
  EXPECT_EQ(get_page_version(w.store(), (*caps)["page"]["id"].get<std::string>(), 1)->format, "html");

  EXPECT_EQ(call("Page_get", Json::object()).error(), "Pelorcast does not know \"Page_get\".");
}

TEST_F(PageToolsHere, GetLinksTheSessionAndListShowsTheSpacesPages) {
  auto made = call("page_publish", Json{{"format", "md"}, {"text", "# Notes"}});
  ASSERT_TRUE(made);
  const std::string id = (*made)["page"]["id"];
  // Read before the gets, so that the poll below waits for a pass counted after this point.
  const std::uint64_t passes = w.pages->passes.load();
  // Three ways to name the same page: by slug, by id in the slug argument, and by the page
  // argument, which wins over a slug that matches nothing.
  for (const Json& args : {Json{{"slug", "notes"}}, Json{{"slug", id}}, Json{{"slug", "x"}, {"page", id}}}) {
    auto got = call("page_get", args, PageToolSession{"s-9", "Nine", std::nullopt});
    ASSERT_TRUE(got) << args << got.error();
    EXPECT_EQ((*got)["n"], 1);
    EXPECT_EQ((*got)["text"], "# Notes");
    EXPECT_EQ((*got)["format"], "md");
    EXPECT_EQ((*got)["page"]["id"], id);
  }
  // Without this flag the checks in the loop would pass unnoticed if no link for s-9 existed.
  bool linked = false;
  for (const PageLink& l : list_page_links(w.store())) {
    if (l.session != "s-9") continue;
    linked = true;
    // The link's base is the version the session read, here 1.
    EXPECT_EQ(l.base, 1);
    EXPECT_TRUE(l.editing_at);
  }
  EXPECT_TRUE(linked);
  // One sync run follows the gets, 500 ms later.
  EXPECT_TRUE(test::poll_until([&] { return w.pages->passes.load() > passes; }, 30s));

  EXPECT_EQ(call("page_get", Json{{"slug", "notes"}, {"version", 4}}).error(), "“Notes” has no v4: the latest is v1.");
  EXPECT_EQ(call("page_get", Json{{"slug", "nothing here"}}).error(),
            "There is no page “nothing here”. page_list shows the pages you can read.");
  EXPECT_EQ(call("page_get", Json{{"page", "nope"}}).error(), "There is no page with that id here.");

  // A page shared to view only links the session without editing.
  Page shared;
  shared.id = "view-1";
  shared.owner = "u-o";
  shared.access = "view";
  shared.slug = "theirs";
  shared.title = "Theirs";
  shared.created_at = shared.updated_at = 2;
  // The row goes straight into the store without a version, so the page is found but has no text
  // to give. That has its own error, different from an unknown page.
  ASSERT_TRUE(put_page(w.store(), shared));
  EXPECT_EQ(call("page_get", Json{{"slug", "theirs"}}).error(),
            "“Theirs” has no version on this device yet (its key may still be on its way).");
  PageVersion v;
  v.page = "view-1";
  v.n = 1;
  v.format = "html";
  ASSERT_TRUE(insert_page_version(w.store(), v, PageTexts{"<p>t</p>", "<p>t</p>"}));
  ASSERT_TRUE(call("page_get", Json{{"slug", "theirs"}}, PageToolSession{"s-v", "V", std::nullopt}));
  for (const PageLink& l : list_page_links(w.store())) {
    if (l.session == "s-v") {
      EXPECT_EQ(l.editing_at, std::nullopt);
    }
  }

  // page_list: the session's space, plus what it touched elsewhere.
  const PageSpace team{"t-1", "Crew", "crew"};
  ASSERT_TRUE(call("page_publish", Json{{"format", "md"}, {"text", "# Team page"}},
                   PageToolSession{"s-t", "Team", team}));
  // s-9 has no space, so "team-page", which was published in the Crew space and never opened by
  // s-9, must not appear.
  auto list = call("page_list", Json::object(), PageToolSession{"s-9", "Nine", std::nullopt});
  ASSERT_TRUE(list);
  std::vector<std::string> slugs;
  for (const Json& e : (*list)["pages"]) slugs.push_back(e["slug"]);
  // Compared as sets, so the order of the listing does not matter.
  EXPECT_EQ(std::set<std::string>(slugs.begin(), slugs.end()), (std::set<std::string>{"notes", "theirs"}));
  for (const Json& e : (*list)["pages"]) {
    if (e["slug"] == "notes") {
      EXPECT_EQ(e["access"], "yours");
      // True because s-9 read "notes" above; "theirs" was opened by other sessions only.
      EXPECT_EQ(e["thisSession"], true);
      EXPECT_EQ(e["owner"], nullptr);
    } else {
      EXPECT_EQ(e["access"], "shared with you, can view");
      EXPECT_EQ(e["thisSession"], false);
    }
    EXPECT_TRUE(e["updated"].get<std::string>().ends_with("Z"));
  }
  // s-other has touched no page: it sees "team-page" through the space alone, and nothing from
  // outside it.
  auto team_list = call("page_list", Json::object(), PageToolSession{"s-other", "O", team});
  ASSERT_EQ((*team_list)["pages"].size(), 1u);
  EXPECT_EQ((*team_list)["pages"][0]["slug"], "team-page");

  auto guide = call("page_guide", Json::object());
  ASSERT_TRUE(guide);
  EXPECT_EQ((*guide)["label"], "Pelorcast (built-in) · v1");
}

// Numbers are cut toward zero and held within the int64 range; a string is not parsed, even when
// it holds digits.
TEST(PageNumberArg, ReadsOnlyNumbers) {
  struct Case {
    Json value;
    std::optional<std::int64_t> read;
  };
  // So -2.7 gives -2, not -3, and 1e30 gives INT64_MAX. The last value is the largest unsigned
  // 64-bit integer, which a plain cast to a signed type would turn into -1.
  for (const Case& c : std::vector<Case>{{4.9, 4},
                                         {-2.7, -2},
                                         {"3", std::nullopt},
                                         {1e30, INT64_MAX},
                                         {-1e30, INT64_MIN},
                                         {Json(18446744073709551615ull), INT64_MAX}}) {
    EXPECT_EQ(page_number_arg(Json{{"base", c.value}}, "base"), c.read) << c.value;
  }
}

}  // namespace
}  // namespace ax
