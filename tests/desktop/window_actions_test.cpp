/*
 * Runs the window actions against a fake user interface and checks afterwards what the fake was
 * told, what the app's shared window list holds and what windows.json in a temporary folder says.
 * Each test starts a TestApp on a folder of its own, some with a list of saved windows, and adds
 * fake windows for those that exist already. Where a test opens windows, reopen_windows has to
 * come first, as it supplies the host address that they load. Geometries go in with a scale, and
 * saved bounds come out divided by it.
 */
#include "window_actions.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <set>
#include <thread>

#include "desktop_doubles.hpp"
#include "support/test_support.hpp"

namespace ax::desktop {
namespace {

using doubles::FakeWindow;
using doubles::TestApp;

const std::string kHost = "http://127.0.0.1:4630/?t=tok";

// The leading 1 is the scale, so these numbers can be compared with saved bounds as they stand.
WindowGeometry at(double x, double y, double w = 1200, double h = 800) { return WindowGeometry{1, x, y, w, h}; }

TEST(WindowActions, ReopenLoadsTheHostAndReopensSavedWindows) {
  test::TempDir dir;
  // Each entry takes another path: main exists already, w2 is built at its saved place, w3 fails
  // to build, and w4 lies at y 5000, below the monitors.
  std::vector<Win> saved = {{"main", "", "", Bounds{10, 10, 1300, 800}},
                            {"w2", "team-a", "", Bounds{40, 40, 1100, 720}},
                            {"w3", "broken", "", std::nullopt},
                            {"w4", "other", "", Bounds{50, 5000, 1100, 720}}};
  TestApp t(dir.path(), saved);
  t.ui.add("main", FakeWindow{.geometry = at(10, 10, 1300, 800)});
  t.ui.build_errors["w3"] = "no display";
  reopen_windows(*t.app, kHost);

  EXPECT_EQ(t.ui.window("main").address, kHost + "&window=main");
  EXPECT_EQ(t.ui.window("w2").address, kHost + "&window=w2&space=team-a");
  ASSERT_TRUE(t.ui.window("w2").placement.position);
  EXPECT_EQ(t.ui.window("w2").placement.w, 1100);
  EXPECT_FALSE(t.ui.window("w4").placement.position) << "saved off every monitor: centred";
  // An unusable place drops the saved size as well: 1100 wide in the entry, yet the window gets
  // the default 1440.
  EXPECT_EQ(t.ui.window("w4").placement.w, 1440);
  EXPECT_TRUE(doubles::has_line(t.output.err(), "window w3 did not reopen: no display"));
  EXPECT_EQ(t.ui.window("main").title, "Pelorcast \u2014 Personal");
  EXPECT_EQ(t.ui.window("w2").title, "Pelorcast \u2014 team-a");
  auto file = load_windows(dir / "windows.json");
  // The window that failed to build leaves the file, so w4 moves up from index 3 to index 2.
  ASSERT_EQ(file.size(), 3u);
  EXPECT_EQ(file[2].label, "w4");
  // main is raised last, so it ends in front of the windows reopened with it.
  EXPECT_EQ(t.ui.call_log().back(), "raise main");
}

TEST(WindowActions, OpenWindowFocusesAnExistingSpaceOrCascadesANewOne) {
  test::TempDir dir;
  TestApp t(dir.path(), {{"main", "", "", std::nullopt}, {"w2", "team-a", "", std::nullopt}});
  // Without a host address there is nothing to load, so the request is refused and the list must
  // stay at its two entries.
  EXPECT_EQ(open_window_request(*t.app, Json{{"space", "b"}}), (Json{{"error", "Pelorcast is still starting."}}));
  EXPECT_EQ(t.app->windows.with([](WindowsData& d) { return d.windows.size(); }), 2u);

  t.ui.add("main", FakeWindow{.geometry = at(100, 120)});
  reopen_windows(*t.app, kHost);
  EXPECT_EQ(open_window_request(*t.app, Json{{"space", "bad id"}}), (Json{{"error", "That is not a space."}}));
  EXPECT_EQ(open_window_request(*t.app, Json{{"space", "team-a"}}), (Json{{"focused", "w2"}}));
  // main and w2 are taken, so the next label is w3.
  EXPECT_EQ(open_window_request(*t.app, Json{{"space", "team-b"}, {"from", "main"}}), (Json{{"opened", "w3"}}));
  auto w3 = t.ui.window("w3");
  ASSERT_TRUE(w3.placement.position);
  // The new window sits 28 right of and 28 below the one named in `from`: 100 + 28 = 128 and 120 +
  // 28 = 148. Its size is copied from there too.
  EXPECT_EQ(*w3.placement.position, (std::pair<double, double>{128, 148}));
  EXPECT_EQ(w3.address, kHost + "&window=w3&space=team-b");
  auto file = load_windows(dir / "windows.json");
  ASSERT_EQ(file.size(), 3u);
  EXPECT_EQ(file[2], (Win{"w3", "team-b", "", Bounds{128, 148, 1200, 800}}));

  t.ui.build_errors["w4"] = "cannot build";
  EXPECT_EQ(open_window_request(*t.app, Json{{"space", "team-c"}}), (Json{{"error", "cannot build"}}));
  // A window that could not be built must leave no entry, or the next start would try to reopen
  // it.
  EXPECT_EQ(load_windows(dir / "windows.json").size(), 3u);
}

TEST(WindowActions, TwoOpenWindowRequestsAtOnceGetTwoLabels) {
  // The first round asks for two different spaces, the second for the same space twice.
  for (bool same_space : {false, true}) {
    test::TempDir dir;
    TestApp t(dir.path());
    t.ui.add("main", FakeWindow{.geometry = at(100, 120)});
    reopen_windows(*t.app, kHost);
    // Both requests have asked for main's place before either goes on.
    std::latch both(2);
    // Each request stops in the geometry lookup until the other has arrived, which forces the
    // overlap. The latch counts two arrivals in all, so this relies on one lookup per request.
    t.ui.on_geometry = [&] { both.arrive_and_wait(); };
    Json answers[2];
    std::thread first([&] { answers[0] = open_window_request(*t.app, Json{{"space", "team-a"}}); });
    std::thread second([&] {
      answers[1] = open_window_request(*t.app, Json{{"space", same_space ? "team-a" : "team-b"}, {"from", "main"}});
    });
    first.join();
    second.join();
    // Which thread wins is not fixed, so the answers are compared as a set. With one space the
    // loser must find the winner's w2 and focus it instead of opening a second window.
    std::set<std::string> got;
    for (const auto& a : answers) got.insert(a.dump());
    auto file = load_windows(dir / "windows.json");
    if (same_space) {
      EXPECT_EQ(got, (std::set<std::string>{R"({"opened":"w2"})", R"({"focused":"w2"})"}));
      ASSERT_EQ(file.size(), 2u);
      continue;
    }
    EXPECT_EQ(got, (std::set<std::string>{R"({"opened":"w2"})", R"({"opened":"w3"})"}));
    ASSERT_EQ(file.size(), 3u);
    EXPECT_NE(file[1].label, file[2].label);
    for (auto label : {"w2", "w3"}) {
      ASSERT_TRUE(t.ui.window(label).placement.position) << label;
      // Both are placed from main, the first request without naming it, so they share one position
      // instead of cascading from each other.
      EXPECT_EQ(*t.ui.window(label).placement.position, (std::pair<double, double>{128, 148})) << label;
      EXPECT_TRUE(doubles::has_line(t.ui.call_log(), std::string("raise ") + label)) << label;
    }
  }
}

TEST(WindowActions, CloseRules) {
  test::TempDir dir;
  TestApp t(dir.path(), {{"main", "", "", std::nullopt}, {"w2", "a", "", std::nullopt}, {"w3", "b", "", std::nullopt}});
  for (auto l : {"main", "w2", "w3"}) t.ui.add(l, FakeWindow{.geometry = at(10, 10)});
  reopen_windows(*t.app, kHost);
  // With the focus on w3, closing it must also move `last_focused` to a window that remains.
  on_window_focused(*t.app, "w3");

  // An extra window with another visible: it goes, for good.
  EXPECT_TRUE(on_close_requested(*t.app, "w3"));
  // The true answer lets the close go ahead; the test then takes the window out of the fake by
  // hand.
  t.ui.windows.erase("w3");
  auto file = load_windows(dir / "windows.json");
  ASSERT_EQ(file.size(), 2u);
  EXPECT_EQ(t.app->windows.with([](WindowsData& d) { return d.last_focused; }), "main");
  EXPECT_EQ(t.ui.window("main").title, "Pelorcast \u2014 Personal");

  // The main window with another visible: hidden, kept.
  EXPECT_FALSE(on_close_requested(*t.app, "main"));
  EXPECT_FALSE(t.ui.window("main").visible);
  // A hidden window cannot stay the last focused one, so w2 takes over although main keeps its
  // entry.
  EXPECT_EQ(t.app->windows.with([](WindowsData& d) { return d.last_focused; }), "w2");

  // The last visible window: the app ends and every entry stays.
  t.ui.windows["w2"].geometry = at(300, 200, 1500, 950);
  // The answer is false although the app ends: the quit is asked for separately, and counted in
  // `quits`.
  EXPECT_FALSE(on_close_requested(*t.app, "w2"));
  EXPECT_EQ(t.ui.quits, 1);
  file = load_windows(dir / "windows.json");
  ASSERT_EQ(file.size(), 2u);
  // No move was reported for this geometry, so the bounds must have been read while closing.
  EXPECT_EQ(file[1].bounds, (Bounds{300, 200, 1500, 950}));
  EXPECT_TRUE(on_close_requested(*t.app, "main")) << "once quitting, every close goes ahead";
}

TEST(WindowActions, OnlyTheMainWindowClosingEndsTheApp) {
  test::TempDir dir;
  TestApp t(dir.path());
  t.ui.add("main", FakeWindow{.geometry = at(10, 10)});
  // With main as the sole window the close itself goes ahead, besides the quit, and the list is on
  // disk afterwards.
  EXPECT_TRUE(on_close_requested(*t.app, "main"));
  EXPECT_EQ(t.ui.quits, 1);
  EXPECT_TRUE(std::filesystem::exists(dir / "windows.json"));
}

TEST(WindowActions, BoundsIgnoreMinimisedFullScreenAndTinyWindows) {
  test::TempDir dir;
  TestApp t(dir.path());
  t.ui.add("main", FakeWindow{.geometry = at(10, 20, 1300, 800)});
  on_window_moved(*t.app, "main");
  auto bounds = [&] { return t.app->windows.with([](WindowsData& d) { return d.windows[0].bounds; }); };
  EXPECT_EQ(bounds(), (Bounds{10, 20, 1300, 800}));
  // The first two geometries set one state flag each, the third is too narrow, and the fourth is
  // too low once scaled: 390 / 2 = 195. None may replace the good bounds, or the window would
  // reopen in that state or size.
  for (auto g : {WindowGeometry{1, 5, 5, 1300, 800, true, false}, WindowGeometry{1, 5, 5, 1300, 800, false, true},
                 WindowGeometry{1, 5, 5, 150, 800}, WindowGeometry{2, 5, 5, 1300, 390}}) {
    t.ui.windows["main"].geometry = g;
    on_window_moved(*t.app, "main");
    EXPECT_EQ(bounds(), (Bounds{10, 20, 1300, 800}));
  }
  // Scale 2 halves all four numbers: 200, 100, 2600, 1600 become 100, 50, 1300, 800.
  t.ui.windows["main"].geometry = WindowGeometry{2, 200, 100, 2600, 1600};
  on_window_moved(*t.app, "main");
  EXPECT_EQ(bounds(), (Bounds{100, 50, 1300, 800}));
}

TEST(WindowActions, HostWindowRequests) {
  test::TempDir dir;
  TestApp t(dir.path(), {{"main", "", "", std::nullopt}, {"w2", "a", "", std::nullopt}});
  t.ui.add("main");
  reopen_windows(*t.app, kHost);
  // Comparing the whole text later shows that the ignored requests changed nothing in the file.
  auto before = test::read_text(dir / "windows.json");

  spaces_request(*t.app, Json{{"spaces", Json::array({Json{{"id", "a"}, {"name", "Alpha"}}})}});
  EXPECT_EQ(t.ui.window("w2").title, "Pelorcast \u2014 Alpha");

  window_space_request(*t.app, Json{{"window", "w2"}, {"space", "a"}, {"name", ""}});  // unchanged
  window_space_request(*t.app, Json{{"window", "w12345"}, {"space", "b"}});
  window_space_request(*t.app, Json{{"window", "w2"}, {"space", "has blank"}});
  EXPECT_EQ(test::read_text(dir / "windows.json"), before);
  window_space_request(*t.app, Json{{"window", "w2"}, {"space", "b"}, {"name", "Review"}});
  EXPECT_EQ(load_windows(dir / "windows.json")[1], (Win{"w2", "b", "Review", std::nullopt}));
  EXPECT_EQ(t.ui.window("w2").title, "Pelorcast \u2014 Review");

  t.ui.calls.clear();
  // No window has the label w9, so the raise that fails is followed by one for main; both appear
  // in the log.
  focus_window_request(*t.app, Json{{"window", "w9"}});
  focus_window_request(*t.app, Json{{"window", "w2"}});
  // Just w2 may reach the user interface: main is never closed this way, and the empty and "pdf-1"
  // labels name no space window.
  for (auto w : {"main", "", "pdf-1", "w2"}) close_window_request(*t.app, Json{{"window", w}});
  EXPECT_EQ(t.ui.call_log(), (std::vector<std::string>{"raise w9", "raise main", "raise w2", "close w2"}));
}

TEST(WindowActions, ActiveWindowIsFocusedThenLastFocusedThenMain) {
  test::TempDir dir;
  TestApp t(dir.path(), {{"main", "", "", std::nullopt}, {"w2", "a", "", std::nullopt}});
  t.ui.add("main");
  t.ui.add("w2");
  // Nothing is focused and no focus was ever reported, so main is the fallback.
  EXPECT_EQ(active_window(*t.app), "main");
  on_window_focused(*t.app, "w2");
  EXPECT_EQ(active_window(*t.app), "w2");
  // A window that has the focus now outranks the remembered w2.
  t.ui.windows["main"].focused = true;
  EXPECT_EQ(active_window(*t.app), "main");
  t.ui.windows.clear();
  EXPECT_EQ(active_window(*t.app), std::nullopt);
}

}  // namespace
}  // namespace ax::desktop
