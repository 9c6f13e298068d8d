/*
 * Checks the four notification switches kept for each screen: how stored JSON becomes switches,
 * and how a change is merged and saved. Reading leans towards "on", so missing or odd values never
 * silence anything. Changes go through a real session store in a temporary folder, where all
 * screens share one JSON value under a single key.
 */
#include "needs/needs_prefs.hpp"

#include <gtest/gtest.h>

#include "store/session_store.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

TEST(NeedsPrefs, ReadingTurnsASwitchOffOnlyForFalse) {
  struct Case {
    const char* value;
    NeedsPrefs prefs;
  };
  // Only a literal false turns a switch off. The number 0, null and the text "false" leave it on,
  // and a value that is not an object reads as four switches on.
  const std::vector<Case> cases = {
      {"null", {}},
      {"[false,false]", {}},
      {R"("off")", {}},
      {"{}", {}},
      {R"({"questions":false})", {true, true, false, true}},
      {R"({"away":0})", {}},
      {R"({"away":"false"})", {}},
      {R"({"on":null,"approvals":true})", {}},
      {R"({"on":false,"approvals":false,"questions":false,"away":false})", {false, false, false, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_needs_prefs(*parse_lenient(c.value)), c.prefs) << c.value;
  // Writing and reading again must give the same switches, so what is saved cannot depend on the
  // defaults.
  for (const auto& c : cases) EXPECT_EQ(read_needs_prefs(write_needs_prefs(c.prefs)), c.prefs) << c.value;
  EXPECT_EQ(dump_compact(write_needs_prefs({false, true, false, true})),
            R"({"on":false,"approvals":true,"questions":false,"away":true})");
}

TEST(NeedsPrefs, ChangesKeepTheFourSwitchesPerScreen) {
  test::TempDir dir;
  auto store = *open_session_store(dir.path(), "dev-test");
  EXPECT_EQ(needs_pref(*store, "phone"), NeedsPrefs{});
  // Asking for the switches of an unknown screen must not store them, so the value is still empty
  // after the read above.
  EXPECT_EQ(dump_compact(load_needs_prefs(*store)), "{}");

  // Only booleans of the four keys count: `on` as a text changes nothing.
  auto after = set_needs_pref(*store, "phone", Json{{"away", false}, {"mine", true}, {"on", "false"}});
  EXPECT_EQ(after, (NeedsPrefs{true, true, true, false}));
  EXPECT_EQ(needs_pref(*store, "phone"), after);
  EXPECT_EQ(needs_pref(*store, "here"), NeedsPrefs{});
  // A request that leaves a screen's switches as they were stores nothing.
  EXPECT_EQ(set_needs_pref(*store, "tablet", Json::object()), NeedsPrefs{});
  // Setting "on" to true matches the default, so it counts as no change and the tablet gets no
  // entry.
  EXPECT_EQ(set_needs_pref(*store, "tablet", Json{{"on", true}}), NeedsPrefs{});
  EXPECT_FALSE(load_needs_prefs(*store).contains("tablet"));
  set_needs_pref(*store, "here", Json{{"on", false}});
  // All four switches are written for a screen, although each request changed just one. The
  // unknown key "mine" is not stored, and the phone's entry is untouched by the change for "here".
  EXPECT_EQ(*get_store_kv(*store, "needs.prefs"),
            R"({"phone":{"on":true,"approvals":true,"questions":true,"away":false},)"
            R"("here":{"on":false,"approvals":true,"questions":true,"away":true}})");
  // Turning one back on leaves the others.
  EXPECT_EQ(set_needs_pref(*store, "phone", Json{{"away", true}, {"questions", false}}),
            (NeedsPrefs{true, true, false, true}));

  // A stored value that is not an object reads as empty.
  put_store_kv(*store, "needs.prefs", "[1,2]");
  EXPECT_EQ(dump_compact(load_needs_prefs(*store)), "{}");
  EXPECT_EQ(needs_pref(*store, "phone"), NeedsPrefs{});
  // Here the outer value is an object and only the phone's part is unreadable. It reads as the
  // defaults, and the change that follows builds on those: approvals goes off and the other three
  // stay on.
  put_store_kv(*store, "needs.prefs", R"({"phone":"off"})");
  EXPECT_EQ(needs_pref(*store, "phone"), NeedsPrefs{});
  EXPECT_EQ(set_needs_pref(*store, "phone", Json{{"approvals", false}}), (NeedsPrefs{true, false, true, true}));
}

}  // namespace
}  // namespace ax
