/*
 * Checks which name the machine goes by, given an environment setting, the system's own computer
 * name and the plain host name. The setting is changed around each call, and a fake scutil
 * program, steered by environment variables, answers in place of the real one. Values are set
 * before each call because the functions under test are expected to see the current environment.
 */
#include "common/host_name.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

TEST(HostName, DeviceNameDropsOneLocalSuffix) {
  // Only a suffix with its dot is dropped, and only once: "local" stays whole, "a.local.local"
  // keeps one, and ".local" leaves an empty name.
  EXPECT_EQ(device_name("studio.local"), "studio");
  EXPECT_EQ(device_name("local"), "local");
  EXPECT_EQ(device_name(".local"), "");
  EXPECT_EQ(device_name("a.local.local"), "a.local");
  EXPECT_EQ(device_name("box"), "box");
}

TEST(HostName, SettingWinsWhenNotEmpty) {
  setenv("PELORCAST_HOSTNAME", "studio.local", 1);
  EXPECT_EQ(device_host_name(), "studio.local");
  EXPECT_EQ(computer_name(), "studio");
  setenv("PELORCAST_HOSTNAME", "", 1);
  // An empty setting counts as none. The name then depends on the machine, so the test can only
  // ask that there is one.
  EXPECT_FALSE(device_host_name().empty());
  unsetenv("PELORCAST_HOSTNAME");
}

// The macOS form, with tests/fakes/scutil in the system's place.
TEST(HostName, ComputerNameFromTheSystemFirst) {
  const std::string scutil = (test::source_dir() / "tests/fakes/scutil/scutil").string();
  test::TempDir dir;
  test::ScopedEnv log("FAKE_SCUTIL_LOG", (dir / "log").string());
  test::ScopedEnv host("PELORCAST_HOSTNAME", "box.local");
  struct Case {
    const char* mode;
    std::optional<std::string> name;
    std::string want;
  };
  // A name from the system keeps its ".local", while the fallback to the setting "box.local" loses
  // it and gives "box". An empty, blank or failed answer leads to that fallback.
  const Case cases[] = {
      {"name", "Anna's MacBook Pro", "Anna's MacBook Pro"},
      {"name", "studio.local", "studio.local"},  // the computer name as it stands
      {"name", "", "box"},
      {"blank", std::nullopt, "box"},
      {"fail", std::nullopt, "box"},
  };
  for (const auto& c : cases) {
    test::ScopedEnv mode("FAKE_SCUTIL_MODE", c.mode);
    test::ScopedEnv name("FAKE_SCUTIL_NAME", c.name);
    EXPECT_EQ(device_name_asking(scutil), c.want) << c.mode << " " << c.name.value_or("");
  }
  // One line per row: the program is asked exactly once each time, also when its answer is of no
  // use.
  std::string asked;
  for (std::size_t i = 0; i < std::size(cases); ++i) asked += "--get ComputerName\n";
  EXPECT_EQ(read_file(dir / "log").value_or(""), asked);
  EXPECT_EQ(device_name_asking((dir / "no-such-program").string()), "box");
  test::ScopedEnv plain("PELORCAST_HOSTNAME", "box");
  EXPECT_EQ(device_name_asking((dir / "no-such-program").string()), "box");
}

TEST(HostName, SettingWinsForTheEventService) {
  const std::string scutil = (test::source_dir() / "tests/fakes/scutil/scutil").string();
  test::ScopedEnv name("FAKE_SCUTIL_NAME", "Studio");
  test::ScopedEnv host("PELORCAST_HOSTNAME", std::nullopt);
  EXPECT_EQ(event_computer_name(device_name_asking(scutil)), "Studio");
  // Each later ScopedEnv overrides the one before it. A set value replaces the name passed in, and
  // an empty one lets that name through again.
  test::ScopedEnv set("PELORCAST_HOSTNAME", "studio-test");
  EXPECT_EQ(event_computer_name(device_name_asking(scutil)), "studio-test");
  test::ScopedEnv empty("PELORCAST_HOSTNAME", "");
  EXPECT_EQ(event_computer_name(device_name_asking(scutil)), "Studio");
}

}  // namespace
}  // namespace ax
