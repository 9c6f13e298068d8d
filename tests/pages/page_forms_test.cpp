// The JSON forms of pages: page_json's badge, share summary, counts,
// presence, key and sync flags; version and draft items; author labels;
// the cleaning and the words of comment anchors.
#include "pages/page_forms.hpp"

#include <gtest/gtest.h>

#include "common/time_text.hpp"
#include "pages/pages_world.hpp"

namespace ax {
namespace {

using test::PagesWorld;

// The owner follows from the access: "owner" makes the page belong to u-me, the viewer in these
// tests, and any other access makes it belong to u-them. The owner must be set before access is
// moved from, or the comparison would read a moved-from string.
Page page_with(std::string id, std::string access, Json shared) {
  Page p;
  p.id = std::move(id);
  p.owner = access == "owner" ? "u-me" : "u-them";
  p.access = std::move(access);
  p.slug = "s";
  p.title = "T";
  p.shared = std::move(shared);
  p.created_at = p.updated_at = 5;
  return p;
}

TEST(PageJson, BadgesShareSummariesAndFlags) {
  PagesWorld w;
  struct Case {
    const char* what;
    Page page;
    Json badge;
    std::int64_t pending;
  };
  // Access other than "view" is labelled "can edit", even "comment". Pending counts the entries
  // under team and people that aren't marked sealed: in the fifth case one of two team entries
  // plus the one bare person entry make 2. A shared value that isn't an object counts as private.
  const std::vector<Case> cases = {
      {"shared to view", page_with("a", "view", nullptr),
       Json::parse(R"({"kind":"shared-with-me","label":"Shared with you · can view"})"), 0},
      {"shared otherwise", page_with("b", "comment", nullptr),
       Json::parse(R"({"kind":"shared-with-me","label":"Shared with you · can edit"})"), 0},
      {"team", page_with("c", "owner", Json::parse(R"({"everyone":{"team":"t","name":"Crew"},"members":[]})")),
       Json::parse(R"({"kind":"team","label":"Shared · Crew"})"), 0},
      {"one person", page_with("d", "owner", Json::parse(R"({"everyone":null,"members":[{"user":"x"}]})")),
       Json::parse(R"({"kind":"people","label":"Shared · 1 person"})"), 0},
      {"three people, pending entries",
       page_with("e", "owner", Json::parse(R"({"members":[{},{},{}],"team":[{"sealed":true},{"sealed":false}],
                                              "people":[{}]})")),
       Json::parse(R"({"kind":"people","label":"Shared · 3 people"})"), 2},
      {"not an object", page_with("f", "owner", Json("odd")), Json::parse(R"({"kind":"private","label":"Private"})"),
       0},
  };
  // These pages are never put in the store, so the badge, the share summary and the owner flag
  // have to come from the Page that is passed in.
  for (const Case& c : cases) {
    Json j = page_json(*w.pages, c.page, "u-me");
    EXPECT_EQ(j["badge"], c.badge) << c.what;
    EXPECT_EQ(j["share"]["pending"], c.pending) << c.what;
    EXPECT_EQ(j["owner"]["me"], c.page.access == "owner") << c.what;
  }
  // Key readiness, sync flag, presence, counts and the latest version's design.
  Page p = page_with("g", "owner", nullptr);
  const std::int64_t now = now_ms();
  // One entry stays of three. The viewer's own is left out, u-x runs out at now and so is over by
  // the time page_json looks, and u-y has a minute left.
  p.presence = Json::array({Json{{"user", "u-me"}, {"until", now + 60000}}, Json{{"user", "u-x"}, {"until", now}},
                            Json{{"user", "u-y"}, {"until", now + 60000}}});
  ASSERT_TRUE(put_page(w.store(), p));
  Json j = page_json(*w.pages, p, "u-me");
  EXPECT_EQ(j["keyReady"], false);
  EXPECT_EQ(j["synced"], false);
  EXPECT_EQ(page_json(*w.pages, p, "")["synced"], true);
  ASSERT_EQ(j["presence"].size(), 1u);
  EXPECT_EQ(j["presence"][0]["user"], "u-y");
  EXPECT_EQ(j["ds"], nullptr);
  // keyReady has two separate grounds: a published version, or a stored key. Latest is set to 1
  // for the first, then put back to 0 so that the key made for generation 1 has to carry the
  // second check alone.
  p.latest = 1;
  EXPECT_EQ(page_json(*w.pages, p, "u-me")["keyReady"], true);
  p.latest = 0;
  (void)page_key_for_gen(w.store(), "g", 1);
  EXPECT_EQ(page_json(*w.pages, p, "u-me")["keyReady"], true);
  PageDraft d;
  d.page = "g";
  d.format = "md";
  for (const char* state : {"conflict", "conflict", "pending", "merging"}) {
    // The increment of at gives the two "conflict" drafts different ids; with the same id the
    // second would not count as a draft of its own.
    d.id = std::string("d-") + state + std::to_string(d.at++);
    d.state = state;
    ASSERT_TRUE(put_page_draft(w.store(), d, PageTexts{"a", "b"}));
  }
  j = page_json(*w.pages, p, "u-me");
  // The draft in state merging is in neither number, so four stored drafts give 2 and 1.
  EXPECT_EQ(j["conflicts"], 2);
  EXPECT_EQ(j["pendingDrafts"], 1);
  // Collected in iteration order and compared as a list, so a field that is added, dropped or
  // moved fails the test. Whoever adds a field to page_json has to put it in its place here.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "slug", "title", "role", "space", "owner", "access", "latest",
                                            "createdAt", "updatedAt", "sessionId", "sessionTitle", "sessionExists",
                                            "badge", "share", "conflicts", "pendingDrafts", "presence", "keyReady",
                                            "synced", "sharedBy", "seen", "ds"}));
}

TEST(PageJson, AuthorLabels) {
  struct Case {
    Json by;
    std::string label;
  };
  // The viewer is u-me. Another user's agent is named after its owner, the viewer's own is just
  // "Agent", and the session part falls away when there is none. A person without a name is
  // "Someone" if a user id is known, and "You" if not.
  const std::vector<Case> cases = {
      {Json::parse(R"({"kind":"agent","user":"u-o","name":"Nia","session":"Fix it"})"), "Nia’s agent in “Fix it”"},
      {Json::parse(R"({"kind":"agent","user":"u-me","name":"Mia","session":"Fix it"})"), "Agent in “Fix it”"},
      {Json::parse(R"({"kind":"agent","user":"u-o"})"), "Agent"},
      {Json::parse(R"({"kind":"person","user":"u-o","name":"Nia"})"), "Nia"},
      {Json::parse(R"({"kind":"person","user":"u-o"})"), "Someone"},
      {Json::parse(R"({"kind":"person"})"), "You"},
      {Json("text"), "You"},
  };
  for (const Case& c : cases) EXPECT_EQ(version_author_label(c.by, "u-me"), c.label) << c.by;
  EXPECT_EQ(design_record_with_label(Json::parse(R"({"id":"pelorcast","name":"Pelorcast","source":"builtin","version":1})"))["label"],
            "Pelorcast (built-in) · v1");
  EXPECT_EQ(design_record_with_label(Json::array()), nullptr);
}

TEST(CommentAnchor, CleaningAndWords) {
  Json crumbs = Json::array();
  // Fifteen crumbs with blanks at 1 and 3 leave thirteen, and the first twelve of those are kept.
  // The last is therefore c13. Cutting to twelve before dropping the blanks would have left ten,
  // ending in c11.
  for (int i = 0; i < 15; ++i) crumbs.push_back(i == 1 || i == 3 ? "  " : "c" + std::to_string(i));
  Json a = normalize_comment_anchor(Json{{"label", std::string(130, 'l')},
                                         {"crumbs", crumbs},
                                         {"text", "  hi  "},
                                         {"selector", 5},
                                         {"point", Json{{"x", 9999999.5}, {"y", 0.0}, {"fx", 0.123456}, {"fy", 1}}}});
  EXPECT_EQ(a["label"], std::string(120, 'l'));
  EXPECT_EQ(a["crumbs"].size(), 12u);
  EXPECT_EQ(a["crumbs"][1], "c2");
  EXPECT_EQ(a["crumbs"][11], "c13");
  EXPECT_EQ(a["text"], "hi");
  EXPECT_EQ(a["selector"], nullptr);
  EXPECT_EQ(a["near"], nullptr);
  // The text form is compared because it shows the rounding and the number type: x goes to a whole
  // number, fx to four decimals, and the integer 1 comes out as 1.0.
  EXPECT_EQ(dump_compact(a["point"]), R"({"x":10000000.0,"y":0.0,"fx":0.1235,"fy":1.0})");
  struct Point {
    Json point;
    bool kept;
  };
  // The range is checked before rounding: 10000000.4 is refused although it would round to the
  // allowed 10000000. Negative zero passes, and one missing coordinate drops the whole point.
  for (const Point& p : std::vector<Point>{{Json{{"x", 10000000.4}, {"y", 1}, {"fx", 0}, {"fy", 0}}, false},
                                           {Json{{"x", 1}, {"y", 1}, {"fx", 0}, {"fy", -0.1}}, false},
                                           {Json{{"x", -0.0}, {"y", 1}, {"fx", 0}, {"fy", 0}}, true},
                                           {Json{{"x", 1}, {"y", 1}, {"fx", 0}}, false}}) {
    EXPECT_EQ(normalize_comment_anchor(Json{{"point", p.point}})["point"].is_null(), !p.kept) << p.point;
  }
  Json empty = normalize_comment_anchor(Json("x"));
  EXPECT_EQ(dump_compact(empty), R"({"selector":null,"label":null,"crumbs":[],"text":null,"near":null,"point":null})");

  // The double space inside the text shrinks to one, and the crumb that is a number is skipped
  // without leaving an empty step between the arrows.
  EXPECT_EQ(describe_comment_anchor(Json{{"label", "Pricing table"},
                                         {"text", "Basic  plan"},
                                         {"crumbs", Json::array({"Plans", 3, "Pricing"})},
                                         {"near", "Costs"}}),
            "Pricing table “Basic plan” (in Plans › Pricing) under the heading “Costs”");
  EXPECT_EQ(describe_comment_anchor(Json("x")), "the page");
  EXPECT_EQ(describe_comment_anchor(Json{{"text", std::string(80, 'a')}}), "the page “" + std::string(80, 'a') + "”");
  // At 80 characters the text is still shown in full. At 81 it is cut to 79 plus the ellipsis, so
  // the result is again 80 long.
  EXPECT_EQ(describe_comment_anchor(Json{{"text", std::string(81, 'a')}}),
            "the page “" + std::string(79, 'a') + "…”");
}

}  // namespace
}  // namespace ax
