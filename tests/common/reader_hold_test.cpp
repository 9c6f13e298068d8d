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

// What fits is what keeps this reader and those it is within at their
// limits or below.
TEST(ReaderHold, FitsOnlyWithinEveryLimit) {
  auto host = std::make_shared<ReaderHold>(100);
  auto one = std::make_shared<ReaderHold>(30, host);
  auto other = std::make_shared<ReaderHold>(90, host);
  EXPECT_TRUE(one->fits(30));
  EXPECT_FALSE(one->fits(31));
  auto a = one->hold(20);
  EXPECT_TRUE(one->fits(10));
  EXPECT_FALSE(one->fits(11));
  auto b = other->hold(75);
  EXPECT_TRUE(other->fits(5));
  EXPECT_FALSE(other->fits(6)) << "the host's limit";
  EXPECT_FALSE(one->fits(6));
  EXPECT_FALSE(one->fits(static_cast<std::size_t>(-1)));
}

}  // namespace
}  // namespace ax
