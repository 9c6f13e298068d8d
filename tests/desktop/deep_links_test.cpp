/*
 * Checks links from plain string rules up to delivery: which strings are accepted, how a JSON
 * payload or an argument list yields them, and how they reach the host. The delivery tests run a
 * TestApp over the fake window system. Creating a HostInput fills the app's sidecar with a pipe
 * and collects what is written there, so its place in a test decides whether a link is held or
 * sent at once.
 */
#include "deep_links.hpp"

#include <gtest/gtest.h>

#include "desktop_doubles.hpp"
#include "support/test_support.hpp"

namespace ax::desktop {
namespace {

using doubles::HostInput;
using doubles::TestApp;

TEST(DeepLinks, OnlyTheAppsSchemeFromTwelveBytes) {
  // The bare prefix is exactly twelve bytes (nine letters plus "://"), so it is the shortest link
  // accepted.
  EXPECT_TRUE(accept_link("pelorcast://"));
  EXPECT_TRUE(accept_link("pelorcast://session/abc"));
  for (auto no : {"pelorcast:/session/abc", "pelorcast:", "https://example.com/", "PELORCAST://x", ""}) {
    EXPECT_FALSE(accept_link(no)) << no;
  }
}

TEST(DeepLinks, PayloadsAndSecondLaunchArguments) {
  // A payload's upper-case scheme comes back in lower case, though accept_link itself refuses
  // upper case.
  EXPECT_EQ(links_from_payload(R"(["pelorcast://session/1","PELORCAST://page/2"])"),
            (std::vector<std::string>{"pelorcast://session/1", "pelorcast://page/2"}));
  // One bad element rejects the whole list, including the valid link before it.
  EXPECT_FALSE(links_from_payload(R"(["pelorcast://session/1","not a url"])"));
  EXPECT_FALSE(links_from_payload(R"({"a":1})"));
  EXPECT_FALSE(links_from_payload(R"(["pelorcast://a", 3])"));

  EXPECT_EQ(link_from_arguments({"pelorcast", "pelorcast://session/1"}), "pelorcast://session/1");
  EXPECT_FALSE(link_from_arguments({"pelorcast"}));
  EXPECT_FALSE(link_from_arguments({"pelorcast", "pelorcast://a", "pelorcast://b"}));
  EXPECT_FALSE(link_from_arguments({"pelorcast", "https://example.com/"}));
  EXPECT_FALSE(link_from_arguments({"pelorcast", "--help"}));
}

TEST(DeepLinks, HeldUntilTheHostIsReadyThenSentWithFrontMain) {
  test::TempDir dir;
  TestApp t(dir.path());
  t.ui.add("main");
  t.ui.add("w2", doubles::FakeWindow{.focused = true});
  // The fake window alone is not enough: the app keeps its own window list, where TestApp has
  // already put main.
  t.app->windows.with([](WindowsData& d) { d.windows.push_back(Win{"w2", "a", "", std::nullopt}); });

  for (auto link : {"pelorcast://session/1", "https://example.com/", "pelorcast://page/2", "pelorcast:/x",
                    "pelorcast://session/3"}) {
    open_link(*t.app, link);
  }
  auto calls = t.ui.call_log();
  // Five links less two refused gives three raises, all of main although w2 has focus.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "raise main"), 3);

  HostInput host(*t.app);
  send_pending_links(*t.app);
  // Another thread reads the pipe, so wait before comparing lines.
  ASSERT_TRUE(host.wait_for_count(3));
  EXPECT_EQ(host.lines(), (std::vector<std::string>{
                              R"(VQ_SHELL {"front":"main","op":"open","url":"pelorcast://session/1"})",
                              R"(VQ_SHELL {"front":"main","op":"open","url":"pelorcast://page/2"})",
                              R"(VQ_SHELL {"front":"main","op":"open","url":"pelorcast://session/3"})",
                          }));
  // Once the host runs, a link goes at once with the active window.
  open_link(*t.app, "pelorcast://session/4");
  ASSERT_TRUE(host.wait_for_count(4));
  EXPECT_EQ(host.lines()[3], R"(VQ_SHELL {"front":"w2","op":"open","url":"pelorcast://session/4"})");
  // The held links were already sent, so a second call must write nothing.
  send_pending_links(*t.app);
  EXPECT_FALSE(host.wait_for_count(5, std::chrono::milliseconds(200)));
}

TEST(DeepLinks, SecondLaunchSendsItsLinkOnceAndFocusesTheActiveWindow) {
  test::TempDir dir;
  TestApp t(dir.path());
  t.ui.add("main", doubles::FakeWindow{.minimised = true});
  HostInput host(*t.app);
  on_second_launch(*t.app, {"pelorcast", "pelorcast://session/9"});
  ASSERT_TRUE(host.wait_for_count(1));
  EXPECT_EQ(host.lines(), (std::vector<std::string>{R"(VQ_SHELL {"front":"main","op":"open","url":"pelorcast://session/9"})"}));
  EXPECT_FALSE(t.ui.window("main").minimised);
  // The fake logs "focus" when raise is called with show false, which still clears minimised.
  EXPECT_EQ(t.ui.call_log(), (std::vector<std::string>{"focus main"}));
  on_second_launch(*t.app, {"pelorcast", "mailto:a@example.com"});
  EXPECT_FALSE(host.wait_for_count(2, std::chrono::milliseconds(200)));
}

}  // namespace
}  // namespace ax::desktop
