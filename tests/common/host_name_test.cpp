#include "common/host_name.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

namespace ax {
namespace {

TEST(HostName, DeviceNameDropsOneLocalSuffix) {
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
  EXPECT_FALSE(device_host_name().empty());
  unsetenv("PELORCAST_HOSTNAME");
}

}  // namespace
}  // namespace ax
