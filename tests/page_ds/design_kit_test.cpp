/*
 * Checks how a design kit travels between its struct, its JSON text and the pages store, and how
 * it is named to people. The same JSON form is used for the round trip and for the cached copy, so
 * a kit written to the store must compare equal when read back. Parsing refuses a kit without a
 * string id and css but is lenient about the other fields. The labels and the accepted names of
 * the built-in design are checked as literal text.
 */
#include "page_ds/design_kit.hpp"

#include <gtest/gtest.h>

#include "page_store/page_records.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

// The team and example are left unset so that the JSON shows them as null; the source is left at
// its default.
DesignKit vellichord_kit() {
  DesignKit kit;
  kit.id = "d-42";
  kit.name = "Harbour";
  kit.css = ".hb-page{color:red}";
  kit.guide = "# Harbour";
  kit.design = "d-42";
  kit.space = "sp-1";
  kit.wrapper = "hb-page";
  kit.version = 3;
  kit.fetched_at = 1700000000000;
  kit.checked_at = 1700000001000;
  return kit;
}

TEST(DesignKit, JsonRoundTripWithNullsForAbsentTexts) {
  const DesignKit kit = vellichord_kit();
  const Json j = design_kit_to_json(kit);
  // Comparing the text rather than the value fixes the key order as well, and shows that absent
  // texts are written as null instead of being left out.
  EXPECT_EQ(dump_compact(j),
            R"({"id":"d-42","name":"Harbour","source":"vellichord","design":"d-42","version":3,"space":"sp-1",)"
            R"("team":null,"css":".hb-page{color:red}","guide":"# Harbour","example":null,"wrapper":"hb-page",)"
            R"("fetchedAt":1700000000000,"checkedAt":1700000001000})");
  auto back = parse_design_kit(j);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, kit);
  EXPECT_EQ(parse_design_kit_text(dump_compact(j)), kit);
}

TEST(DesignKit, ParsingDefaultsAndRefusals) {
  struct Case {
    const char* text;
    bool kit;
  } cases[] = {
      {R"({"css":"x"})", false},
      {R"({"id":7,"css":"x"})", false},
      {R"({"id":"a"})", false},
      {R"({"id":"a","css":null})", false},
      {R"(["id","css"])", false},
      {"not json", false},
      {R"({"id":"a","css":""})", true},
  };
  // The id and css must be strings and are not converted, but an empty css is still a string and
  // makes a kit.
  for (const auto& c : cases) EXPECT_EQ(parse_design_kit_text(c.text).has_value(), c.kit) << c.text;

  auto kit = parse_design_kit_text(R"({"id":"a","css":"c","name":5,"version":2.5,"example":3,"wrapper":null})");
  ASSERT_TRUE(kit);
  EXPECT_EQ(kit->source, "vellichord");  // missing source
  EXPECT_EQ(kit->name, "");              // not a string
  EXPECT_EQ(kit->version, 0);            // not an integer
  // For an optional text, a value of the wrong type gives an empty string, while null gives
  // nullopt.
  EXPECT_EQ(kit->example, std::optional<std::string>(""));
  EXPECT_EQ(kit->wrapper, std::nullopt);
  auto odd = parse_design_kit_text(R"({"id":"a","css":"c","source":5,"team":false,"fetchedAt":"1","checkedAt":-4,"x":1})");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->source, "");  // present but not a string
  EXPECT_EQ(odd->team, std::optional<std::string>(""));
  // A number written as a string is not converted and counts as 0; a negative number is kept.
  EXPECT_EQ(odd->fetched_at, 0);
  EXPECT_EQ(odd->checked_at, -4);
  // The unknown key "x" is dropped, and the empty team stays "" instead of turning into null.
  EXPECT_EQ(dump_compact(design_kit_to_json(*odd)),
            R"({"id":"a","name":"","source":"","design":null,"version":0,"space":null,"team":"","css":"c","guide":"",)"
            R"("example":null,"wrapper":null,"fetchedAt":0,"checkedAt":-4})");
}

TEST(DesignKit, SummaryAndLabel) {
  DesignKit kit = vellichord_kit();
  EXPECT_EQ(dump_compact(design_kit_summary(kit)),
            R"({"id":"d-42","name":"Harbour","source":"vellichord","version":3,"design":"d-42","space":"sp-1"})");
  EXPECT_EQ(design_kit_label(kit), "Harbour (Vellichord) · v3");
  // The label can also be made from JSON. There a missing source reads as Vellichord, and a
  // version that is missing or a string reads as 0.
  EXPECT_EQ(design_kit_label(Json::parse(R"({"name":"X","source":"builtin"})")), "X (built-in) · v0");
  EXPECT_EQ(design_kit_label(Json::parse(R"({"name":"X","version":"2"})")), "X (Vellichord) · v0");
}

TEST(DesignKit, CachedKitsFromThePagesStore) {
  test::TempDir dir;
  auto store = open_pages_store(dir.path());
  ASSERT_TRUE(store);
  const DesignKit kit = vellichord_kit();
  // The key is "ds.kit." followed by the bare design id, the same id that the read below is given.
  ASSERT_TRUE(put_page_kv(**store, "ds.kit.d-42", dump_compact(design_kit_to_json(kit))));
  ASSERT_TRUE(put_page_kv(**store, "ds.kit.broken", "{\"id\":"));
  EXPECT_EQ(read_cached_design_kit(**store, "d-42"), kit);
  // Text that was cut short reads like a missing entry, not as an error.
  EXPECT_FALSE(read_cached_design_kit(**store, "broken"));
  EXPECT_FALSE(read_cached_design_kit(**store, "missing"));
}

TEST(DesignKit, BuiltinNames) {
  for (const char* yes : {"builtin", "  BUILT-IN ", "Default", "pelorcast", "Pelorcast (Built-in)"}) {
    // Outer blanks and letter case are ignored, but the rest must match: "pelorcast built-in"
    // without parentheses is refused below.
    EXPECT_TRUE(is_builtin_design_name(yes)) << yes;
  }
  for (const char* no : {"auto", "", "pelorcast built-in", "vlch:x"}) EXPECT_FALSE(is_builtin_design_name(no)) << no;
}

}  // namespace
}  // namespace ax
