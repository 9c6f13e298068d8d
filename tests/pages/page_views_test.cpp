// What versions and drafts show, comparing them, discarding drafts,
// holding pages and marking them seen.
#include "pages/page_views.hpp"

#include <gtest/gtest.h>

#include "pages/pages_world.hpp"

namespace ax {
namespace {

using test::PagesWorld;

// Builds one page with an md version 1, an html version 2 and a conflict draft based on version 1,
// then checks what viewing, comparing, discarding, holding and marking seen do to it and to other
// pages. Each test gets its own fixture and so a fresh store. Answers are checked first and the
// stored rows after them. The checks in a test change the store as they go, so their order
// matters.
class PageViews : public ::testing::Test {
 protected:
  void SetUp() override {
    Page p;
    p.id = "p";
    p.owner = "u-me";
    p.holder = "u-me";
    p.slug = "p";
    p.title = "P";
    p.created_at = p.updated_at = 1;
    ASSERT_TRUE(put_page(w.store(), p));
    for (int n = 1; n <= 2; ++n) {
      PageVersion v;
      v.page = "p";
      v.n = n;
      v.format = n == 1 ? "md" : "html";
      v.title = "v" + std::to_string(n);
      ASSERT_TRUE(insert_page_version(w.store(), v, PageTexts{"src" + std::to_string(n), "html" + std::to_string(n)}));
    }
    PageDraft d;
    d.id = "11111111-1111-4111-8111-111111111111";
    d.page = "p";
    // Base 1 while the latest is 2: the draft shows as 1 + 1 = 2, the same number as the latest
    // version, so it is the text ("dhtml" against "html2") that tells the two apart.
    d.base = 1;
    d.format = "md";
    d.title = "draft";
    d.state = "conflict";
    ASSERT_TRUE(put_page_draft(w.store(), d, PageTexts{"dsrc", "dhtml"}));
  }
  const std::string draft_ = "11111111-1111-4111-8111-111111111111";
  PagesWorld w;
};

TEST_F(PageViews, ViewsAndSourcesOfVersionsAndDrafts) {
  struct Case {
    const char* what;
    std::int64_t n;
    std::optional<std::string> draft;
    std::optional<std::string> html;
    std::int64_t shown;
  };
  const std::vector<Case> cases = {
      {"0 is the latest", 0, std::nullopt, "html2", 2},
      {"a number", 1, std::nullopt, "html1", 1},
      {"missing", 3, std::nullopt, std::nullopt, 0},
      {"a draft shows as base + 1", 0, draft_, "dhtml", 2},
      {"a draft of another page", 0, std::string("22222222-2222-4222-8222-222222222222"), std::nullopt, 0},
  };
  for (const Case& c : cases) {
    auto v = get_page_view_html(w.store(), "p", c.n, c.draft);
    ASSERT_EQ(v.has_value(), c.html.has_value()) << c.what;
    if (!v) continue;
    EXPECT_EQ(v->html, *c.html) << c.what;
    EXPECT_EQ(v->n, c.shown) << c.what;
  }
  // Version 2 is html and gives nothing when the third argument is true, while version 1, which is
  // md, is given; with false the html source comes back.
  EXPECT_FALSE(get_page_view_source(w.store(), "p", true, 0, std::nullopt));
  EXPECT_EQ(get_page_view_source(w.store(), "p", false, 0, std::nullopt)->text, "src2");
  EXPECT_EQ(get_page_view_source(w.store(), "p", true, 1, std::nullopt)->format, "md");

  PageAnswer diff = compare_page_texts(w.store(), "p", 1, std::nullopt, std::nullopt);
  EXPECT_EQ(diff.status, 200);
  // Asked with neither a number nor a draft, the right side holds the latest text but leaves n
  // null instead of filling in 2.
  EXPECT_EQ(dump_compact(diff.body),
            R"({"from":{"n":1,"text":"src1","format":"md"},"to":{"n":null,"draft":null,"text":"src2","format":"html"}})");
  EXPECT_EQ(compare_page_texts(w.store(), "p", 1, std::nullopt, draft_).body["to"]["text"], "dsrc");
  // 0 means the latest in a view, but not as the left side of a comparison: version 2 exists, so
  // the 404 comes from the 0.
  EXPECT_EQ(compare_page_texts(w.store(), "p", 0, 2, std::nullopt).status, 404);

  // A removed page shows nothing, but its draft's source is still given.
  auto page = get_page(w.store(), "p");
  page->deleted = true;
  ASSERT_TRUE(put_page(w.store(), *page));
  EXPECT_FALSE(get_page_view_html(w.store(), "p", 0, std::nullopt));
  EXPECT_EQ(get_page_view_source(w.store(), "p", false, 0, draft_)->text, "dsrc");

  // Naming the wrong page must leave the draft alone, or the next discard would find nothing to
  // remove.
  EXPECT_EQ(discard_page_draft(w.store(), "other", draft_).status, 404);
  EXPECT_EQ(discard_page_draft(w.store(), "p", draft_).body, Json::parse(R"({"ok":true})"));
  EXPECT_FALSE(get_page_draft(w.store(), draft_));
  EXPECT_EQ(get_page_blob(w.store(), page_blob_sha("dsrc")), std::nullopt);
}

TEST_F(PageViews, HoldingAndSeen) {
  // Stores the page as well as returning it. The check is EXPECT because ASSERT needs a function
  // that returns void.
  auto row = [&](std::string id, std::string owner, std::string holder, std::string access) {
    Page p;
    p.id = std::move(id);
    p.owner = std::move(owner);
    p.holder = std::move(holder);
    p.access = std::move(access);
    p.slug = p.title = "x";
    EXPECT_TRUE(put_page(w.store(), p));
    return p;
  };
  struct Case {
    const char* what;
    std::string signed_in;
    Page page;
    bool may;
    std::string holder_after;
  };
  // Building this list already stores all five pages, before the loop changes who is signed in.
  const std::vector<Case> cases = {
      {"signed out, free page", "", row("a", "", "", "owner"), true, ""},
      {"signed out, held page", "", row("b", "u-me", "u-me", "owner"), false, "u-me"},
      {"another owner's page nobody holds", "u-me", row("c", "u-o", "", "owner"), false, ""},
      {"a free shared page is taken", "u-me", row("d", "u-o", "", "edit"), true, "u-me"},
      {"held by someone else", "u-me", row("e", "u-me", "u-o", "owner"), false, "u-o"},
  };
  for (const Case& c : cases) {
    w.sign_in_as(c.signed_in);
    EXPECT_EQ(claim_page_holder(*w.pages, c.page), c.may) << c.what;
    // Read from the store, because c.page is still the row as it was before the claim.
    EXPECT_EQ(get_page(w.store(), c.page.id)->holder, c.holder_after) << c.what;
  }
  EXPECT_FALSE(claim_page_holder_by_id(*w.pages, "none"));

  mark_page_seen(w.store(), "none");
  Page unseen = row("f", "u-me", "u-me", "edit");
  unseen.seen = false;
  ASSERT_TRUE(put_page(w.store(), unseen));
  mark_page_seen(w.store(), "f");
  EXPECT_TRUE(get_page(w.store(), "f")->seen);
}

}  // namespace
}  // namespace ax
