// Publishing on this computer: new pages (title, slug, key), the base
// rules with their conflict drafts, the refusals, the drafts a session's
// publish clears, and the design system a page gets.
#include "pages/publish.hpp"

#include <gtest/gtest.h>

#include "page_ds/design_inline.hpp"
#include "pages/page_forms.hpp"
#include "pages/pages_world.hpp"

namespace ax {
namespace {

using test::PagesWorld;

// Publishes through the service on a fresh world signed in as u-me, then compares the outcome with
// the rows and blobs left in the store. A request carries the text and may name a slug, page, base
// or session; which of these are set decides between a new page, a new version, a conflict draft
// and a refusal. Publishing is a coroutine that the fixture runs to its end, so the next statement
// can read the store. Later steps of a test build on versions and slugs made by earlier ones.
class Publish : public ::testing::Test {
 protected:
  PublishOutcome publish(PublishRequest r) { return w.io.run(publish_page_version(w.pages, std::move(r))); }
  PublishRequest md(std::string source, std::optional<std::string> slug = std::nullopt) {
    PublishRequest r;
    r.source = std::move(source);
    r.slug = std::move(slug);
    return r;
  }
  std::int64_t blob_count() {
    // The connection stays locked until the return; the statement, declared later, is destroyed
    // first. An empty column gives -1, which no real count equals.
    auto c = w.store().lock_db();
    Statement s = c.db.prepare("SELECT COUNT(*) FROM blobs");
    s.step();
    return s.column_i64(0).value_or(-1);
  }
  PagesWorld w;
};

TEST_F(Publish, AMarkdownPageWithoutAPageBecomesANewPageWithItsKey) {
  PublishRequest r = md("# Q3 &amp; plan\n\nSteps.\n\n## Later\n");
  // Longer than a note may be: 600 letters go in and 500 are stored.
  r.note = std::string(600, 'n');
  PublishOutcome out = publish(r);
  ASSERT_EQ(out.kind, PublishOutcome::Kind::published) << out.message.value_or("");
  EXPECT_TRUE(out.created);
  EXPECT_EQ(out.n, 1);
  ASSERT_TRUE(out.page);
  // The entity in the heading is decoded for the title, and the slug then drops the sign and the
  // spaces. The stored source, checked at the end, keeps the text as it was sent.
  EXPECT_EQ(out.page->title, "Q3 & plan");
  EXPECT_EQ(out.page->slug, "q3-plan");
  EXPECT_EQ(out.page->owner, "u-me");
  EXPECT_EQ(out.page->holder, "u-me");
  EXPECT_EQ(out.page->latest, 1);
  EXPECT_EQ(out.ds["id"], "pelorcast");
  EXPECT_EQ(out.notice, std::nullopt);
  auto v = get_page_version(w.store(), out.page->id, 1);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->format, "md");
  EXPECT_EQ(v->note.size(), 500u);
  EXPECT_EQ(v->author, Json::parse(R"({"kind":"person","user":"u-me","name":"Mia"})"));
  const std::string html = get_page_blob(w.store(), v->html).value();
  EXPECT_NE(html.find(kDesignBlockBegin), std::string::npos);
  EXPECT_NE(html.find("id=\"later\""), std::string::npos);
  EXPECT_EQ(get_page_blob(w.store(), v->source), "# Q3 &amp; plan\n\nSteps.\n\n## Later\n");
  EXPECT_EQ(get_page_key_by_gen(w.store(), out.page->id, 1)->size(), 32u);
}

TEST_F(Publish, TitlesAndSlugsOfNewPages) {
  struct Case {
    const char* what;
    PublishRequest request;
    std::string title, slug;
  };
  auto with = [](std::string source, std::optional<std::string> slug, std::optional<std::string> title,
                 std::optional<bool> html = std::nullopt) {
    // No case passes html, so publishing has to tell HTML from markdown by the source itself.
    PublishRequest r;
    r.source = std::move(source);
    r.slug = std::move(slug);
    r.title = std::move(title);
    r.html = html;
    return r;
  };
  // Another owner's page does not take a slug from me.
  Page theirs;
  theirs.id = "other";
  theirs.owner = "u-them";
  theirs.slug = "plan";
  theirs.title = "Theirs";
  theirs.created_at = theirs.updated_at = 1;
  ASSERT_TRUE(put_page(w.store(), theirs));
  // Order matters, since the pages pile up in one store: the first case takes "plan", so the next
  // two get "plan-2" and "plan-3", slugs being made in lower case. An empty first heading gives
  // the untitled name and does not fall through to the later one. An HTML title wins over its h1.
  // The 250-letter title is cut to 200, and its slug to 60.
  const std::vector<Case> cases = {
      {"slug given", with("# A", "Plan", std::nullopt), "A", "plan"},
      // A given slug names my page; a title's slug makes a new one.
      {"taken by mine", with("# Plan", std::nullopt, std::nullopt), "Plan", "plan-2"},
      {"taken twice", with("# PLAN", std::nullopt, std::nullopt), "PLAN", "plan-3"},
      {"slug of symbols takes the title's", with("# Road map", "!!!", std::nullopt), "Road map", "road-map"},
      {"title of symbols", with("x", "!!!", "?!"), "?!", "page"},
      {"the word page", with("x", "Page", "T"), "T", "page"},
      {"empty first h1", with("#\n\n# Later\n\ntext", std::nullopt, std::nullopt), "Untitled page", "untitled-page"},
      {"html title", with("<!doctype html><title> A &lt;b&gt; </title><h1>No</h1>", std::nullopt, std::nullopt),
       "A <b>", "a-b"},
      {"html h1 with entity and span", with("<html><body><h1>Fish <span>&amp;</span>\n chips</h1>", std::nullopt,
                                            std::nullopt), "Fish & chips", "fish-chips"},
      {"long title", with("x", std::nullopt, std::string(250, 'a')), std::string(200, 'a'), std::string(60, 'a')},
  };
  for (const Case& c : cases) {
    PublishOutcome out = publish(c.request);
    ASSERT_EQ(out.kind, PublishOutcome::Kind::published) << c.what << ": " << out.message.value_or("");
    EXPECT_EQ(out.page->title, c.title) << c.what;
    EXPECT_EQ(out.page->slug, c.slug) << c.what;
  }
}

TEST_F(Publish, TheBaseDecidesBetweenAVersionAConflictAndARefusal) {
  PublishSession s1{"s-1", "One", std::nullopt};
  PublishSession s2{"s-2", "Two", std::nullopt};
  PublishRequest first = md("# Plan", "plan");
  // Publishing from a session links it to the page at version 1; the stale request below gives no
  // base and is judged by that link.
  first.session = s1;
  first.by = Json{{"kind", "agent"}, {"session", "s-1"}};
  PublishOutcome v1 = publish(first);
  ASSERT_EQ(v1.kind, PublishOutcome::Kind::published);
  const std::string id = v1.page->id;

  // Session 2 builds v2 on v1; session 1 then publishes on its link base 1.
  PublishRequest second = md("# Plan 2", "plan");
  second.session = s2;
  second.base = 1;
  ASSERT_EQ(publish(second).n, 2);
  PublishRequest stale = md("# Plan from one", "plan");
  stale.session = s1;
  stale.req = "req-stale";
  PublishOutcome conflict = publish(stale);
  ASSERT_EQ(conflict.kind, PublishOutcome::Kind::conflict);
  EXPECT_EQ(conflict.base, 1);
  EXPECT_EQ(conflict.latest, 2);
  // Version 2 came from another session of the same signed-in person, hence "You" rather than a
  // name.
  EXPECT_EQ(conflict.by_name, "You");
  auto draft = get_page_draft(w.store(), conflict.draft_id);
  ASSERT_TRUE(draft);
  EXPECT_EQ(draft->state, "conflict");
  EXPECT_EQ(draft->conflict["latest"], 2);
  EXPECT_EQ(draft->conflict["byName"], "You");
  EXPECT_EQ(draft->conflict["at"], get_page_version(w.store(), id, 2)->at);
  EXPECT_EQ(get_page_blob(w.store(), draft->source), "# Plan from one");

  // The same request again is refused and changes nothing.
  PublishOutcome again = publish(stale);
  // The repeat carries the same req, so a retry after a lost answer leaves one draft, not two.
  EXPECT_EQ(again.kind, PublishOutcome::Kind::failed);
  EXPECT_EQ(again.message, "already taken in");
  EXPECT_EQ(list_page_drafts(w.store(), id).size(), 1u);

  // Base above latest on a page only here: refused, no orphan blobs.
  const std::int64_t blobs = blob_count();
  // The text is unlike any stored so far: blobs are found by the hash of their text, so a repeated
  // one would share a blob and hide a leftover from the count.
  PublishRequest ahead = md("# Plan ahead " + std::string(100, 'z'), "plan");
  ahead.base = 5;
  PublishOutcome refused = publish(ahead);
  EXPECT_EQ(refused.message, "There is no v5 of “Plan”: the latest is v2.");
  EXPECT_EQ(blob_count(), blobs);

  // Base given for no page: refused with the slug.
  PublishRequest nowhere = md("# X", "nowhere");
  nowhere.base = 3;
  EXPECT_EQ(publish(nowhere).message,
            "There is no page “nowhere” you can publish to here (it may no longer be shared with the person). "
            "page_list shows the pages you can edit; leave out base to make a new page.");
  PublishRequest unknown = md("# X");
  // A page id has to exist already; unlike an unknown slug without a base, it does not start a new
  // page.
  unknown.page = "no-such-id";
  EXPECT_EQ(publish(unknown).message, "There is no page with that id here.");

  // A screen's publish always builds on the latest.
  PublishRequest person = md("# From the screen", "plan");
  person.from_person = true;
  // Base 1 is as stale as session 1's was, yet no conflict follows. The latest is still 2, since
  // the conflict and the refusals added no version, and 2 + 1 = 3.
  person.base = 1;
  EXPECT_EQ(publish(person).n, 3);
}

TEST_F(Publish, ASessionsPublishClearsOnlyItsOwnConflictAndMergingDrafts) {
  PublishOutcome v1 = publish(md("# Page", "page-x"));
  const std::string id = v1.page->id;
  ASSERT_EQ(publish([&] { auto r = md("# v2", "page-x"); r.base = 1; return r; }()).n, 2);
  auto stale_from = [&](const char* session) {
    PublishRequest r = md(std::string("# from ") + session, "page-x");
    r.session = PublishSession{session, session, std::nullopt};
    // Version 2 exists by now, so base 1 makes each call a conflict, and its draft_id names the
    // draft left for that session.
    r.base = 1;
    return publish(r);
  };
  const std::string a1 = stale_from("s-a").draft_id;
  const std::string b1 = stale_from("s-b").draft_id;
  // A merging draft of s-a and a pending one of s-a.
  PageDraft merging = *get_page_draft(w.store(), a1);
  // Copied from the conflict draft of s-a, so page and session stay the same and just the id, the
  // state and the texts differ.
  merging.id = "merging-a";
  merging.state = "merging";
  ASSERT_TRUE(put_page_draft(w.store(), merging, PageTexts{"m", "m"}));
  PageDraft pending = merging;
  pending.id = "pending-a";
  pending.state = "pending";
  ASSERT_TRUE(put_page_draft(w.store(), pending, PageTexts{"p", "p"}));

  PublishRequest merged = md("# merged", "page-x");
  merged.session = PublishSession{"s-a", "s-a", std::nullopt};
  // Base 2 is the latest, so this becomes version 3 and clears the conflict and merging drafts of
  // s-a. Its pending draft and the draft of s-b have to stay.
  merged.base = 2;
  ASSERT_EQ(publish(merged).kind, PublishOutcome::Kind::published);
  std::set<std::string> left;
  for (const PageDraft& d : list_page_drafts(w.store(), id)) left.insert(d.id);
  EXPECT_EQ(left, (std::set<std::string>{b1, "pending-a"}));
  // Both texts of the merging draft were "m"; with the draft gone nothing uses that blob.
  EXPECT_EQ(get_page_blob(w.store(), page_blob_sha("m")), std::nullopt);
  // The link keeps the session's base and is not editing.
  for (const PageLink& l : list_page_links(w.store())) {
    if (l.session == "s-a") {
      EXPECT_EQ(l.base, 3);
      EXPECT_EQ(l.editing_at, std::nullopt);
    }
  }
}

TEST_F(Publish, RefusalsOfViewOnlyPagesAndTooBigVersions) {
  Page shared;
  shared.id = "shared-1";
  shared.owner = "u-them";
  shared.owner_name = "Theo";
  // The slug given below leads to this shared page instead of making one of my own, and view
  // access then refuses the publish.
  shared.access = "view";
  shared.slug = "theirs";
  shared.title = "Their page";
  shared.created_at = shared.updated_at = 1;
  ASSERT_TRUE(put_page(w.store(), shared));
  PublishRequest r = md("# Mine now", "theirs");
  EXPECT_EQ(publish(r).message, "“Their page” is shared with you to view only: ask Theo for edit access.");
  shared.owner_name.reset();
  ASSERT_TRUE(put_page(w.store(), shared));
  EXPECT_EQ(publish(r).message, "“Their page” is shared with you to view only: ask its owner for edit access.");

  // HTML without any design system is stored as it is: 5,242,880 bytes pass, one more fails.
  const std::string head = "<!doctype html><html><body><p>";
  PublishRequest fits;
  // The filler is the limit less the head, so the whole source is 5 * 1024 * 1024 = 5242880 bytes
  // to the byte.
  fits.source = head + std::string(5242880 - head.size(), 'a');
  fits.slug = "big";
  PublishOutcome ok = publish(fits);
  ASSERT_EQ(ok.kind, PublishOutcome::Kind::published) << ok.message.value_or("");
  EXPECT_EQ(ok.ds, nullptr);
  PublishRequest over = fits;
  over.source += "a";
  over.slug = "bigger";
  // One byte too many still reads as 5.0 MB, since the size is rounded to one decimal.
  EXPECT_EQ(publish(over).message,
            "The page is 5.0 MB: a version can be 5 MB at most. Make it smaller (images as data: URIs count too).");
  EXPECT_EQ(list_pages(w.store()).size(), 2u);  // the refused one made no page
}

TEST_F(Publish, TheDesignSystemAnHtmlPageGets) {
  struct Case {
    const char* what;
    std::string html;
    std::optional<std::string> design;
    bool inlined;
  };
  const std::vector<Case> cases = {
      {"no meta, no classes", "<!doctype html><p>plain</p>", std::nullopt, false},
      {"opt-in meta", R"(<!doctype html><head><meta name="pelorcast-ds" content="auto"></head><p>x</p>)",
       std::nullopt, true},
      {"Light counts as auto", R"(<!doctype html><head><meta name='wren-ds' content='Light'></head>)", std::nullopt,
       true},
      {"built-in classes", R"(<!doctype html><div class="x pq-callout">y</div>)", std::nullopt, true},
      {"asked by name", "<!doctype html><p>z</p>", "pelorcast", true},
  };
  for (const Case& c : cases) {
    PublishRequest r;
    r.source = c.html;
    r.design = c.design;
    PublishOutcome out = publish(r);
    ASSERT_EQ(out.kind, PublishOutcome::Kind::published) << c.what;
    // With no slug given, each case makes a page of its own, so version 1 is the one just
    // published.
    auto v = get_page_version(w.store(), out.page->id, 1);
    const std::string html = get_page_blob(w.store(), v->html).value();
    EXPECT_EQ(html.find(kDesignBlockBegin) != std::string::npos, c.inlined) << c.what;
    EXPECT_EQ(out.ds.is_null(), !c.inlined) << c.what;
    if (!c.inlined) {
      EXPECT_EQ(html, c.html) << c.what;
    }
    // The version's source never keeps an inlined block.
    EXPECT_EQ(get_page_blob(w.store(), v->source)->find(kDesignBlockBegin), std::string::npos) << c.what;
  }
}

// KB are rounded to whole numbers and MB to one decimal: 1535 / 1024 is 1.499 and gives 1, while
// 1536 / 1024 is 1.5 and gives 2.
TEST(PublishHelpers, HumanSizes) {
  EXPECT_EQ(human_size(1023), "1023 bytes");
  EXPECT_EQ(human_size(1024), "1 KB");
  EXPECT_EQ(human_size(1535), "1 KB");
  EXPECT_EQ(human_size(1536), "2 KB");
  EXPECT_EQ(human_size(1048576), "1.0 MB");
  EXPECT_EQ(human_size(5242881), "5.0 MB");
}

}  // namespace
}  // namespace ax
