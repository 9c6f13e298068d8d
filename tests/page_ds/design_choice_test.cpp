// A space's design system against the stand-in service: the stored
// choices, the design list with the team's default and its 30-second
// cache, the choice from another device, and the kit a page gets with the
// notice saying what was used instead and why.
#include <gtest/gtest.h>

#include "common/time_text.hpp"
#include "page_ds/builtin_design.hpp"
#include "page_ds/design_choice.hpp"
#include "page_ds/design_resolve.hpp"
#include "page_ds/vellichord_rig.hpp"
#include "page_store/page_records.hpp"

namespace ax {
namespace {

using DesignChoice = test::VellichordRig;

// The store holds text, so the value is serialized first. ASSERT_TRUE returns from this helper
// alone: after a failed write the test is marked failed but carries on.
void put(PageStore& store, const std::string& key, const Json& value) {
  ASSERT_TRUE(put_page_kv(store, key, dump_compact(value)).has_value());
}

std::optional<Json> record(PageStore& store, const std::string& key) {
  auto text = get_page_kv(store, key);
  if (!text) return std::nullopt;
  return parse_lenient(*text);
}

TEST_F(DesignChoice, SettingsOfThePersonalSpaceAndOfTeamSpaces) {
  EXPECT_EQ(space_design_setting(*store, "personal"), Json({{"kind", "builtin"}}));
  EXPECT_EQ(space_design_setting(*store, ""), Json({{"kind", "builtin"}}));
  put(*store, "ds.team.t1", Json::parse(R"({"design":null,"name":null,"at":5})"));
  // A team record with a null design means the team was looked up and has none; the space still
  // counts as a team one, hence team true.
  EXPECT_EQ(dump_compact(space_design_setting(*store, "t1")), R"({"kind":"builtin","team":true})");
  const Json answer = space_design_answer(*store, "t1");
  EXPECT_EQ(answer["setBy"], "admins");
  EXPECT_EQ(answer["checkedAt"], 5);
  EXPECT_EQ(answer["name"], "Pelorcast");
  put(*store, "ds.team.t2", Json::parse(R"({"design":"abc","name":"Harbour","at":5})"));
  EXPECT_EQ(dump_compact(space_design_setting(*store, "t2")),
            R"({"kind":"vellichord","design":"abc","name":"Harbour","team":true})");
  // A stored choice is never taken for a team space.
  put(*store, "ds.setting.t1", Json::parse(R"({"kind":"vellichord","design":"abc","at":1})"));
  EXPECT_EQ(space_design_setting(*store, "t1")["kind"], "builtin");
  // The personal answer names the cached kit, or the chosen name without one.
  put(*store, "ds.setting.personal", Json::parse(R"({"kind":"vellichord","design":"zzz","name":"Zed","at":9})"));
  // No kit is cached under zzz, so the name comes from the stored choice and the version stays
  // null. setBy is null because no admin decides for the personal space.
  const Json personal = space_design_answer(*store, "");
  EXPECT_EQ(personal["space"], "personal");
  EXPECT_EQ(personal["kind"], "vellichord");
  EXPECT_EQ(personal["name"], "Zed");
  EXPECT_TRUE(personal["version"].is_null());
  EXPECT_TRUE(personal["setBy"].is_null());
}

TEST_F(DesignChoice, ListsDesignsWithTheTeamsDefaultOnceInThirtySeconds) {
  connect();
  struct Case {
    const char* answer;
    const char* default_id;
  };
  // The rows show which sign of a default wins. An empty defaultDesignSystem is passed over for
  // default.id, giving b; teamDefault a beats b's own default flag; the teamDefault flag on p
  // beats the default flag on b; with no sign at all there is no default. p is a project design,
  // so it becomes the team's choice without being listed.
  const Case cases[] = {
      {R"({"defaultDesignSystem":"","default":{"id":"b"},"designs":[{"id":"a"},{"id":"b"}]})", "b"},
      {R"({"teamDefault":"a","designs":[{"id":"a"},{"id":"b","default":true}]})", "a"},
      {R"({"designs":[{"id":"a"},{"id":"p","kind":"project","teamDefault":true},{"id":"b","default":true}]})", "p"},
      {R"({"designs":[{"id":"a"},{"id":"b"}]})", ""},
  };
  for (const Case& c : cases) {
    modes((std::string(R"([{"tool":"design_list","value":)") + c.answer + "}]").c_str());
    // The last argument asks for a fresh list, because each row changes the service's answer for
    // the same team; without it the second row would be given the first row's cached list.
    auto list = io.run(list_space_designs(link, "t1", true));
    ASSERT_TRUE(list.has_value()) << c.answer;
    for (const Json& d : *list) {
      EXPECT_NE(d["id"], "p") << c.answer;  // project designs are not listed
      EXPECT_EQ(d["default"].get<bool>(), d["id"] == c.default_id) << c.answer;
      EXPECT_EQ(d["space"], "Personal") << c.answer;
    }
    const Json team = *record(*store, "ds.team.t1");
    // The dereference reads the first character, so an empty default_id expects a null design.
    EXPECT_EQ(team["design"], *c.default_id ? Json(c.default_id) : Json(nullptr)) << c.answer;
    EXPECT_GT(team["at"].get<std::int64_t>(), 0);
  }

  // A guide that cannot be read leaves its design unread with the reason.
  modes(R"([{"tool":"design_guide","design":"bare","isError":"Not ready for pages."}])");
  configure(R"({"designs":[{"id":"abc","name":"Harbour","space":"Studio","team":"t1","latestVersion":3},
                           {"id":"bare","name":"Bare"}],"list":{"default":"abc"}})");
  auto list = io.run(list_space_designs(link, "t1", true));
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  // A field the service did not send, here updatedAt, is present as null. bare stays in the list
  // too, with read false and the tool's own words as its problem.
  EXPECT_EQ(dump_compact((*list)[0]),
            R"({"id":"abc","name":"Harbour","space":"Studio","team":"t1","latestVersion":3,"updatedAt":null,)"
            R"("read":true,"kitVersion":3,"problem":null,"default":true})");
  EXPECT_EQ((*list)[1]["read"], false);
  EXPECT_EQ((*list)[1]["problem"], "Not ready for pages.");
  const Json learned = *record(*store, "ds.team.t1");
  EXPECT_EQ(learned["design"], "abc");
  EXPECT_EQ(learned["name"], "Harbour");

  // Within 30 s the list is the cached one; fresh asks again.
  const std::size_t lists = calls("design_list").size();
  ASSERT_TRUE(io.run(list_space_designs(link, "t1", false)).has_value());
  EXPECT_EQ(calls("design_list").size(), lists);
  ASSERT_TRUE(io.run(list_space_designs(link, "t1", true)).has_value());
  EXPECT_EQ(calls("design_list").size(), lists + 1);

  // A failing list fails, writes and caches nothing.
  modes(R"([{"tool":"design_list","status":500}])");
  const std::string before = *get_page_kv(*store, "ds.team.t1");
  // t9 has not been listed before, so no cached answer can hide the failure even though a fresh
  // list is not asked for.
  auto failed = io.run(list_space_designs(link, "t9", false));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "Vellichord answered 500.");
  EXPECT_FALSE(get_page_kv(*store, "ds.team.t9").has_value());
  EXPECT_FALSE(link->design_list("t9").has_value());
}

TEST_F(DesignChoice, AChoiceFromAnotherDeviceReplacesOnlyAnOlderOne) {
  struct Case {
    const char* record;
    const char* stored;  // the personal choice after it
  };
  // The rows run on one store, each starting from what the one before left. The first is stored at
  // 10, and an equal time does not replace it. The next five are refused for an empty design, a
  // missing one, an unknown kind, another type, and not being an object. Their time of 20 is not
  // kept either, which is why 11 and then 12 can still win. A missing name is stored as null.
  const Case cases[] = {
      {R"({"type":"pagedesign","kind":"vellichord","design":"abc","name":"Harbour","at":10})",
       R"({"kind":"vellichord","at":10,"design":"abc","name":"Harbour"})"},
      {R"({"type":"pagedesign","kind":"builtin","at":10})", R"({"kind":"vellichord","at":10,"design":"abc","name":"Harbour"})"},
      {R"({"type":"pagedesign","kind":"vellichord","design":"","at":20})", R"({"kind":"vellichord","at":10,"design":"abc","name":"Harbour"})"},
      {R"({"type":"pagedesign","kind":"vellichord","at":20})", R"({"kind":"vellichord","at":10,"design":"abc","name":"Harbour"})"},
      {R"({"type":"pagedesign","kind":"other","at":20})", R"({"kind":"vellichord","at":10,"design":"abc","name":"Harbour"})"},
      {R"({"type":"pagekeys","kind":"builtin","at":20})", R"({"kind":"vellichord","at":10,"design":"abc","name":"Harbour"})"},
      {R"([1,2])", R"({"kind":"vellichord","at":10,"design":"abc","name":"Harbour"})"},
      {R"({"type":"pagedesign","kind":"builtin","at":11})", R"({"kind":"builtin","at":11})"},
      {R"({"type":"pagedesign","kind":"vellichord","design":"x","at":12})",
       R"({"kind":"vellichord","at":12,"design":"x","name":null})"},
  };
  for (const Case& c : cases) {
    apply_page_design_sync(*store, Json::parse(c.record));
    // The raw text is compared, so key order is part of the check, and value_or turns an absent
    // record into a readable mismatch.
    EXPECT_EQ(get_page_kv(*store, "ds.setting.personal").value_or(""), c.stored) << c.record;
  }
}

ResolvedDesign resolve(test::VellichordRig& rig, std::optional<std::string> hint, std::string space) {
  return rig.io.run(page_guide_for_space(rig.link, std::move(hint), std::move(space)));
}

// The space's page while the kit is not cached and the service answers 404:
// the built-in kit, with the notice it answers.
std::optional<std::string> resolve_without_the_kit(test::VellichordRig& rig, std::string space) {
  // The cached kit has to go first, or it could be used in place of the failing fetch. The 404
  // mode stays set after the return, and the personal test's next check builds on it.
  delete_page_kv(*rig.store, "ds.kit.abc");
  rig.modes(R"([{"tool":"design_guide","status":404}])");
  ResolvedDesign got = resolve(rig, std::nullopt, std::move(space));
  EXPECT_EQ(got.kit.id, "pelorcast");
  return got.notice;
}

TEST_F(DesignChoice, APersonalPageGetsTheChosenKitOrTheBuiltInOneWithTheReason) {
  connect();
  EXPECT_EQ(resolve(*this, std::nullopt, "personal").kit.id, "pelorcast");
  EXPECT_TRUE(calls().empty());

  put(*store, "ds.setting.personal", Json::parse(R"({"kind":"vellichord","design":"abc","name":"Harbour","at":1})"));
  put(*store, "ds.notice.personal", Json::parse(R"({"text":"old","design":"abc","at":1})"));
  // The old notice was planted above to show that a successful lookup clears it. The empty space
  // name reaches the same personal records.
  ResolvedDesign got = resolve(*this, std::nullopt, "");
  EXPECT_EQ(got.kit.id, "vlch:abc");
  EXPECT_FALSE(got.notice);
  EXPECT_FALSE(get_page_kv(*store, "ds.notice.personal").has_value());

  struct Case {
    std::optional<std::string> hint;
    std::string kit;
    std::optional<std::string> notice;
  };
  // Spaces around a hint and its capitals do not matter here: blank and Auto count as no hint,
  // Built-In names the built-in kit, and a design is found by its prefixed id or by its name. An
  // unknown hint falls back to the space's own kit, with a notice.
  const Case cases[] = {
      {"  ", "vlch:abc", std::nullopt},
      {"Auto", "vlch:abc", std::nullopt},
      {" Built-In ", "pelorcast", std::nullopt},
      {"vlch:abc", "vlch:abc", std::nullopt},
      {"harbour", "vlch:abc", std::nullopt},
      {"Nowhere", "vlch:abc", "There is no design system \u201cNowhere\u201d you can use: used Harbour (Vellichord) \u00b7 v3."},
  };
  for (const Case& c : cases) {
    ResolvedDesign r = resolve(*this, c.hint, "personal");
    EXPECT_EQ(r.kit.id, c.kit) << c.hint.value_or("-");
    EXPECT_EQ(r.notice, c.notice) << c.hint.value_or("-");
  }

  // The service failing without a cached kit: the built-in kit, and the
  // notice kept for the space; a design that is gone says so.
  test::ScopedEnv always("PELORCAST_DS_RECHECK_MS", "-1");
  const std::string fetch_failed =
      "\u201cHarbour\u201d could not be fetched from Vellichord (Vellichord answered 404): new pages use Pelorcast "
      "(built-in) until it can.";
  EXPECT_EQ(resolve_without_the_kit(*this, "personal"), fetch_failed);
  EXPECT_EQ((*record(*store, "ds.notice.personal"))["text"], fetch_failed);
  EXPECT_EQ(space_design_answer(*store, "personal")["notice"]["design"], "abc");
  // A hint that cannot be fetched names itself and the kit used instead.
  got = resolve(*this, "vlch:abc", "personal");
  // The failure is put down to the hint as the page wrote it, not to the space's choice, though
  // both mean the same design.
  EXPECT_EQ(got.notice, "The design system \u201cvlch:abc\u201d can't be used (Vellichord answered 404): used "
                        "Pelorcast (built-in) \u00b7 v1.");
  // An error reported by the tool itself is taken as the design being gone, unlike the 404 above,
  // which is taken as passing. So the wording changes from "until it can" to "until you choose
  // again".
  modes(R"([{"tool":"design_guide","isError":"Deleted."}])");
  got = resolve(*this, std::nullopt, "personal");
  EXPECT_EQ(got.notice,
            "\u201cHarbour\u201d is no longer available in Vellichord (deleted, no longer ready for pages, or you can't "
            "open it any more): new pages use Pelorcast (built-in) until you choose again in Settings \u2192 Pages.");
}

TEST_F(DesignChoice, ATeamPageGetsItsTeamsDesignSystem) {
  connected = false;
  connect();
  // Never learned, not connected: the connect notice, not stored.
  ResolvedDesign got = resolve(*this, std::nullopt, "t1");
  // With no team record there is no way to tell what the admins chose, so the page gets the
  // built-in kit and a request to connect. The null design stored next is a real answer, and so
  // brings no notice.
  EXPECT_EQ(got.kit.id, "pelorcast");
  EXPECT_EQ(got.notice,
            "This team's pages use the design system its admins set in Vellichord: connect Vellichord in this space "
            "(Settings \u2192 Connectors) to get it. Until then: Pelorcast (built-in).");
  EXPECT_FALSE(get_page_kv(*store, "ds.notice.t1").has_value());
  // Learned that the team has none: no notice.
  put(*store, "ds.team.t1", Json{{"design", nullptr}, {"name", nullptr}, {"at", 1}});
  EXPECT_FALSE(resolve(*this, std::nullopt, "t1").notice);
  // A fresh record is used without asking the service, connected or not.
  put(*store, "ds.team.t1", Json{{"design", "abc"}, {"name", "Harbour"}, {"at", now_ms()}});
  connected = true;
  configure(R"({"designs":[{"id":"abc","name":"Harbour"}],"list":{"default":"abc"}})");
  got = resolve(*this, std::nullopt, "t1");
  EXPECT_EQ(got.kit.id, "vlch:abc");
  EXPECT_FALSE(got.notice);
  EXPECT_TRUE(calls("design_list").empty());

  struct Case {
    std::string hint;
    std::optional<std::string> notice;
  };
  // On a team page a hint cannot change the kit. Naming the team's own design, by id or by name in
  // capitals, passes silently; builtin still gets the team's kit, with a notice.
  const Case cases[] = {
      {"HARBOUR", std::nullopt},
      {"vlch:abc", std::nullopt},
      {"builtin", "This team's pages use Harbour (Vellichord) \u00b7 v3, set by the team's admins in Vellichord: "
                  "\u201cbuiltin\u201d isn't used here."},
  };
  for (const Case& c : cases) {
    got = resolve(*this, c.hint, "t1");
    EXPECT_EQ(got.kit.id, "vlch:abc") << c.hint;
    EXPECT_EQ(got.notice, c.notice) << c.hint;
  }

  // A stale record is learned again; a kit that can't be had leaves the
  // space's notice, which its answer shows until a later fetch succeeds.
  put(*store, "ds.team.t1", Json{{"design", "abc"}, {"name", "Harbour"}, {"at", 1}});
  const std::string notice =
      "\u201cHarbour\u201d, this team's design system in Vellichord, could not be had (Vellichord answered 404): new "
      "pages use Pelorcast (built-in) until it can.";
  EXPECT_EQ(resolve_without_the_kit(*this, "t1"), notice);
  // The record's time of 1 is long past, so this lookup asked for the list, which the earlier ones
  // in this test did not. The list still answers while the guide gives 404, so the record's time
  // is renewed although the kit fails.
  EXPECT_EQ(calls("design_list").size(), 1u);
  EXPECT_GT((*record(*store, "ds.team.t1"))["at"].get<std::int64_t>(), 1);
  EXPECT_EQ(space_design_answer(*store, "t1")["notice"]["text"], notice);
  modes(R"([])");
  // Clearing the modes lets the guide answer again, and that success removes the stored notice
  // from the space's answer.
  EXPECT_FALSE(resolve(*this, std::nullopt, "t1").notice);
  EXPECT_TRUE(space_design_answer(*store, "t1")["notice"].is_null());
}

}  // namespace
}  // namespace ax
