/*
 * Checks when a request from the host becomes a notification or a badge, and when it is dropped.
 * Each test builds a TestApp over fake windows, sends JSON requests straight to the request
 * functions and reads what the fake interface recorded. Presence joins the tests: a notification
 * is held back while a listed, live window is visible, focused and not minimised. Malformed fields
 * are part of the contract too, and they lead to silence, an empty body or a badge of 0 rather
 * than an error.
 */
#include "notifications.hpp"

#include <gtest/gtest.h>

#include "desktop_doubles.hpp"
#include "support/test_support.hpp"
#include "window_actions.hpp"

namespace ax::desktop {
namespace {

using doubles::FakeWindow;
using doubles::TestApp;

struct NotifyCase {
  std::string what;
  FakeWindow main;  // the main window's state
  Json request;
  // Each entry is the title and the body joined by "|", so a missing body reads "Done|".
  std::vector<std::string> shown;
};

TEST(Notifications, NotifyShowsUnlessThePersonIsAtAWindow) {
  const FakeWindow at_it{.visible = true, .focused = true};
  const FakeWindow minimised{.visible = true, .focused = true, .minimised = true};
  const FakeWindow hidden{.visible = false, .focused = true};
  const FakeWindow elsewhere{.visible = true, .focused = false};
  const Json full = {{"tag", "t"}, {"title", "Done"}, {"body", "The run ended."}};
  // Copies the full request and overwrites or adds the given keys, so each case differs from it in
  // one field.
  auto with = [&](Json extra) {
    Json r = full;
    r.update(extra);
    return r;
  };
  // Only a literal false for onlyAway shows a notification to someone who is present: the string
  // "false" counts as if the key were absent. An empty or non-string tag and an empty title drop
  // the request, while a bad body merely becomes empty.
  const std::vector<NotifyCase> cases = {
      {"present, onlyAway absent", at_it, full, {}},
      {"present, onlyAway true", at_it, with({{"onlyAway", true}}), {}},
      {"present, onlyAway not a bool", at_it, with({{"onlyAway", "false"}}), {}},
      {"present, onlyAway false", at_it, with({{"onlyAway", false}}), {"Done|The run ended."}},
      {"focused but minimised", minimised, full, {"Done|The run ended."}},
      {"focused but hidden", hidden, full, {"Done|The run ended."}},
      {"not focused", elsewhere, full, {"Done|The run ended."}},
      {"empty title", elsewhere, with({{"title", ""}}), {}},
      {"empty tag", elsewhere, with({{"tag", ""}}), {}},
      {"tag not a string", elsewhere, with({{"tag", 7}}), {}},
      {"no body", elsewhere, Json{{"tag", "t"}, {"title", "Done"}}, {"Done|"}},
      {"body not a string", elsewhere, with({{"body", 1}}), {"Done|"}},
  };
  for (const auto& c : cases) {
    // A new app for each case keeps the recorded notifications from adding up across cases.
    test::TempDir dir;
    TestApp t(dir.path());
    t.ui.add("main", c.main);
    notify_request(*t.app, c.request);
    EXPECT_EQ(t.ui.notifications, c.shown) << c.what;
  }
}

TEST(Notifications, PresenceLooksAtEveryListedWindowThatIsLive) {
  test::TempDir dir;
  TestApp t(dir.path(), {{"main", "", "", std::nullopt}, {"w2", "a", "", std::nullopt}, {"w3", "b", "", std::nullopt}});
  const Json request = {{"tag", "t"}, {"title", "Ask"}};
  // A focused window that is not in the list does not count; w3 is listed
  // but has no live window.
  t.ui.add("main", FakeWindow{.focused = false});
  t.ui.add("pdf7", FakeWindow{.focused = true});
  EXPECT_FALSE(person_present(*t.app));
  t.ui.add("w2", FakeWindow{.focused = true});
  EXPECT_TRUE(person_present(*t.app));
  notify_request(*t.app, request);
  EXPECT_TRUE(t.ui.notifications.empty());
  // Minimising the one listed window with the focus ends the presence, so the request that was
  // just swallowed is now shown.
  t.ui.windows["w2"].minimised = true;
  notify_request(*t.app, request);
  EXPECT_EQ(t.ui.notifications, (std::vector<std::string>{"Ask|"}));

  // unnotify changes nothing and asks nothing of the windows.
  t.ui.calls.clear();
  unnotify_request(*t.app, Json{{"tag", "t"}});
  EXPECT_EQ(t.ui.notifications.size(), 1u);
  EXPECT_TRUE(t.ui.call_log().empty());
}

TEST(Notifications, BadgeCountIsAPositiveSixtyFourBitIntegerElseNone) {
  // The largest signed 64-bit value passes and one more gives 0 instead of wrapping round. The
  // JSON type decides, not the value: 3.0 is a floating-point number and gives 0.
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {R"({"count":3})", 3},
      {R"({"count":1})", 1},
      {R"({"count":9223372036854775807})", 9223372036854775807},
      {R"({"count":9223372036854775808})", 0},
      {R"({"count":0})", 0},
      {R"({"count":-2})", 0},
      {R"({"count":2.5})", 0},
      {R"({"count":3.0})", 0},
      {R"({"count":"3"})", 0},
      {R"({"count":true})", 0},
      {R"({"count":null})", 0},
      {R"({})", 0},
      {R"([3])", 0},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(badge_count(*parse_lenient(text)), want) << text;
}

TEST(Notifications, BadgeNeedsALiveTargetWindow) {
  test::TempDir dir;
  TestApp t(dir.path(), {{"main", "", "", std::nullopt}, {"w2", "a", "", std::nullopt}});
  badge_request(*t.app, Json{{"count", 3}});
  EXPECT_TRUE(t.ui.badges.empty()) << "no live window";

  // No main window: the active one is the target.
  t.ui.add("w2");
  on_window_focused(*t.app, "w2");
  badge_request(*t.app, Json{{"count", 3}});
  t.ui.add("main");
  badge_request(*t.app, Json{{"count", 2.5}});
  badge_request(*t.app, Json{{"count", 12}});
  // The first request, made with no live window, leaves no trace and is not delivered later. The
  // 2.5 still reaches the window as 0, so an unusable count clears a badge rather than leaving the
  // old 3.
  EXPECT_EQ(t.ui.badges, (std::vector<std::int64_t>{3, 0, 12}));
}

}  // namespace
}  // namespace ax::desktop
