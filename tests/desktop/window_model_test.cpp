/*
 * Checks the pure rules behind the windows: reading, cleaning and writing the saved list, placing
 * a window on the monitors, and forming its address and title. The inputs are mostly built as text
 * or JSON by small helpers, so that damaged entries can be expressed as well as good ones.
 * Whatever the input file holds, reading it must give a list that starts with main, and the tests
 * compare against that. One test goes through the disk, to check the round trip and the file
 * modes.
 */
#include "window_model.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/test_support.hpp"

namespace ax::desktop {
namespace {

// Nothing is escaped, and `bounds` is pasted in as raw JSON so that a case can leave keys out.
// There is no "name" key, which must read as an empty name.
std::string entry(std::string_view label, std::string_view space, std::string_view bounds = "null") {
  return "{\"label\":\"" + std::string(label) + "\",\"space\":\"" + std::string(space) + "\",\"bounds\":" +
         std::string(bounds) + "}";
}

// `v` is pasted in unquoted, so another version number can be tried.
std::string file_of(const std::vector<std::string>& entries, std::string_view v = "1") {
  std::string out = "{\"v\":" + std::string(v) + ",\"windows\":[";
  for (std::size_t i = 0; i < entries.size(); ++i) out += (i ? "," : "") + entries[i];
  return out + "]}";
}

std::vector<std::string> labels_of(const std::vector<Win>& windows) {
  std::vector<std::string> out;
  for (const auto& w : windows) out.push_back(w.label);
  return out;
}

TEST(WindowsFile, DamagedOrForeignFilesCountAsEmpty) {
  const std::string good_bounds = R"({"x":10,"y":20,"w":1200,"h":800})";
  struct Case {
    std::string name, text;
  };
  const Case cases[] = {
      {"version 2", file_of({entry("main", "", good_bounds), entry("w2", "a")}, "2")},
      {"bounds without h", file_of({entry("main", "", R"({"x":1,"y":2,"w":3})"), entry("w2", "a")})},
      {"not JSON", "{\"v\":1,"},
      {"trailing text", file_of({entry("main", "", good_bounds), entry("w2", "a")}) + " x"},
      {"a key twice", R"({"v":1,"v":1,"windows":[]})"},
      {"no windows", R"({"v":1})"},
      {"label not a string", file_of({R"({"label":3,"space":""})"})},
  };
  // One fault discards the whole file, not just the faulty entry: the valid w2 goes too, and in
  // the "version 2" case even main's good bounds.
  for (const auto& c : cases) {
    auto list = windows_from_text(c.text);
    ASSERT_EQ(list.size(), 1u) << c.name;
    EXPECT_EQ(list[0], (Win{"main", "", "", std::nullopt})) << c.name;
  }
}

TEST(WindowsFile, CleaningKeepsTheFirstValidEntries) {
  std::vector<std::string> entries = {entry("w3", "alpha"), entry("main", "", R"({"x":5,"y":6,"w":1300,"h":750})")};
  entries.push_back(entry("w4", "alpha"));   // the same space again
  entries.push_back(entry("w12345", "b"));   // five digits
  entries.push_back(entry("x2", "c"));       // another letter
  entries.push_back(entry("w5", "bad id"));  // a blank in the space
  entries.push_back(entry("w3", "d"));       // the same label again
  entries.push_back(entry("main", "e"));     // a second main
  // Twenty more valid entries, w10 to w29, go past the limit of 12 windows.
  for (int i = 0; i < 20; ++i) entries.push_back(entry("w" + std::to_string(10 + i), "s" + std::to_string(i)));
  auto list = windows_from_text(file_of(entries));
  ASSERT_EQ(list.size(), 12u);
  // main was second in the file and is moved to the front. With w3 that makes two, so ten of the
  // twenty fit: w10 to w19.
  EXPECT_EQ(list[0].label, "main");
  ASSERT_TRUE(list[0].bounds);
  EXPECT_EQ(*list[0].bounds, (Bounds{5, 6, 1300, 750}));
  EXPECT_EQ(list[1], (Win{"w3", "alpha", "", std::nullopt}));
  std::vector<std::string> expected = {"main", "w3"};
  for (int i = 0; i < 10; ++i) expected.push_back("w" + std::to_string(10 + i));
  EXPECT_EQ(labels_of(list), expected);
}

TEST(WindowsFile, WrittenTextReadsBackAndKeepsItsShape) {
  test::TempDir dir;
  auto path = dir / "sub" / "windows.json";
  // 0.1 has no exact binary form and -20 lies left of or above the origin; both must survive the
  // round trip unchanged.
  std::vector<Win> list = {{"main", "", "", Bounds{0.1, -20, 1440.5, 900}}, {"w2", "team-a", "Review", std::nullopt}};
  write_windows_file(path, list);
  EXPECT_EQ(load_windows(path), list);
  // Written as every state file: the file 0600 in a 0700 folder, nothing
  // else left beside it.
  EXPECT_EQ(test::file_mode(path), 0600u);
  EXPECT_EQ(test::file_mode(dir / "sub"), 0700u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "sub"), std::filesystem::directory_iterator()), 1);
  std::string text = test::read_text(path);
  // The first 24 characters are the 2 of the opening line, the 10 of the version line and the 12
  // up to the colon after "windows".
  EXPECT_EQ(text.substr(0, 24), "{\n  \"v\": 1,\n  \"windows\":");
  EXPECT_NE(text.find("\"x\": 0.1,"), std::string::npos) << text;
  EXPECT_LT(text.find("\"label\""), text.find("\"space\""));
  EXPECT_LT(text.find("\"name\""), text.find("\"bounds\""));
  EXPECT_NE(text.find("\"bounds\": null"), std::string::npos);
  EXPECT_EQ(load_windows(dir / "missing.json"), (std::vector<Win>{{"main", "", "", std::nullopt}}));
}

TEST(WindowPlacement, OnMonitorRuleAndMinimumSize) {
  std::vector<Monitor> screens = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  struct Case {
    double x, y;
    bool on;
  };
  // The 80 px rule lets 1850 pass through the second monitor: on the first only 70 px would show,
  // but 1850 + 80 = 1930 is past the second's left edge at 1920. A top edge may lie up to 10 px
  // above a monitor.
  const Case cases[] = {
      {-30, 100, true},    // 30 px left of the leftmost monitor: the 80 px rule
      {-80, 100, false},   {100, -10, true}, {100, -11, false},
      {1850, 100, true},   {3130, 100, false},  // only its last 70 px would show
      {100, 1090, false},  // 50 px below the bottom of every monitor... of the first
      {2000, 1030, false}, {2000, 983, true},
  };
  for (const auto& c : cases) EXPECT_EQ(on_some_monitor(c.x, c.y, screens), c.on) << c.x << "," << c.y;
  // Comparisons with NaN are false, so the rule must be written so that false means "not on a
  // monitor".
  EXPECT_FALSE(on_some_monitor(std::numeric_limits<double>::quiet_NaN(), 10, screens));

  auto small = place_window(Bounds{100, 100, 800, 600}, screens);
  ASSERT_TRUE(small.position);
  EXPECT_EQ(*small.position, (std::pair<double, double>{100, 100}));
  // The position is kept, while 800 x 600 is raised to the minimum of 1080 x 700.
  EXPECT_EQ(small.w, 1080);
  EXPECT_EQ(small.h, 700);
  auto off = place_window(Bounds{100, 1130, 1200, 800}, screens);
  EXPECT_FALSE(off.position);
  // Off every monitor, the saved size is given up with the position, in favour of 1440 x 900.
  EXPECT_EQ(off.w, 1440);
  EXPECT_EQ(off.h, 900);
  EXPECT_FALSE(place_window(std::nullopt, screens).position);
}

TEST(WindowAddress, CarriesTheWindowAndItsSpace) {
  EXPECT_EQ(window_address("http://127.0.0.1:4630/?t=abc", "w2", "team-a"),
            "http://127.0.0.1:4630/?t=abc&window=w2&space=team-a");
  // Without a query the first parameter starts with "?", otherwise with "&". An empty or invalid
  // space is left out, and the window still gets its address.
  EXPECT_EQ(window_address("http://127.0.0.1:4630/", "main", ""), "http://127.0.0.1:4630/?window=main");
  EXPECT_EQ(window_address("http://127.0.0.1:4630/?t=abc", "w3", "bad id"), "http://127.0.0.1:4630/?t=abc&window=w3");
}

TEST(WindowTitles, OneWindowIsPelorcastElseEachSaysItsSpace) {
  std::vector<SpaceName> spaces = {{"team-a", "Team A"}};
  // A single window needs no space in its title, even if that space has a name.
  EXPECT_EQ(window_titles({{"main", "team-a", "", {}}}, spaces), (std::vector<std::string>{"Pelorcast"}));
  // The sources in order: the window's own name, the name in `spaces`, then the bare id. An empty
  // space and "personal" both read as Personal.
  std::vector<Win> list = {{"main", "", "", {}},
                           {"w2", "team-a", "", {}},
                           {"w3", "personal", "", {}},
                           {"w4", "other", "", {}},
                           {"w5", "team-a", "Named", {}}};
  EXPECT_EQ(window_titles(list, spaces),
            (std::vector<std::string>{"Pelorcast \u2014 Personal", "Pelorcast \u2014 Team A", "Pelorcast \u2014 Personal",
                                      "Pelorcast \u2014 other", "Pelorcast \u2014 Named"}));
}

TEST(WindowSpaces, RequestKeepsValidEntriesCutAndCapped) {
  Json spaces = Json::array();
  spaces.push_back(Json{{"id", "has blank"}, {"name", "x"}});
  spaces.push_back(Json{{"id", std::string(81, 'a')}, {"name", "x"}});
  spaces.push_back(Json{{"id", "named"}, {"name", std::string(100, 'n')}});
  spaces.push_back(Json{{"id", "noname"}});
  spaces.push_back(Json("not an object"));
  for (int i = 0; i < 60; ++i) spaces.push_back(Json{{"id", "s" + std::to_string(i)}, {"name", "S"}});
  auto kept = spaces_from_request(spaces);
  // The two bad ids, the entry without a name and the plain string are dropped and do not count
  // towards the 50. That leaves "named" and s0 to s48, 1 + 49.
  ASSERT_EQ(kept.size(), 50u);
  // A name that is too long is cut from 100 to 80 characters, whereas an id that is too long drops
  // its entry: a cut id would mean another space.
  EXPECT_EQ(kept[0], (SpaceName{"named", std::string(80, 'n')}));
  EXPECT_EQ(kept[1].id, "s0");
  EXPECT_EQ(kept[49].id, "s48");
  EXPECT_TRUE(spaces_from_request(Json()).empty());
}

TEST(WindowRules, LabelsAndSpaces) {
  // One to four digits may follow the "w", and nothing after them.
  for (auto ok : {"main", "w2", "w9999"}) EXPECT_TRUE(valid_label(ok)) << ok;
  for (auto bad : {"w", "w12345", "x2", "pdf-1", "", "Main", "w2a"}) EXPECT_FALSE(valid_label(bad)) << bad;
  EXPECT_TRUE(valid_space(std::string(80, 'a')));
  // The last one is a letter, but not an ASCII one.
  for (auto bad : {"", "a b", "a/b", "é"}) EXPECT_FALSE(valid_space(bad)) << bad;
  EXPECT_FALSE(valid_space(std::string(81, 'a')));
}

}  // namespace
}  // namespace ax::desktop
