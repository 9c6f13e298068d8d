#include "common/reader_hold.hpp"

#include <gtest/gtest.h>

namespace ax {
namespace {

// Two channels of one screen: what either holds counts for the screen, a
// full screen fills both channels, and a full channel leaves its sibling
// free; tokens that outlive their holders still give their bytes back.
TEST(ReaderHold, ChannelsWithinAScreen) {
  auto screen = std::make_shared<ReaderHold>(100);
  auto first = std::make_shared<ReaderHold>(60, screen);
  auto second = std::make_shared<ReaderHold>(60, screen);
  auto a = first->hold(60);
  EXPECT_TRUE(first->full());
  EXPECT_FALSE(second->full());
  EXPECT_FALSE(screen->full());
  auto b = second->hold(40);
  EXPECT_EQ(screen->held(), 100u);
  EXPECT_TRUE(screen->full());
  EXPECT_TRUE(second->full());

  first.reset();
  a.reset();
  EXPECT_EQ(screen->held(), 40u);
  EXPECT_FALSE(second->full());
  screen.reset();
  second.reset();
  b.reset();  // the last token takes the readers with it
}

}  // namespace
}  // namespace ax
