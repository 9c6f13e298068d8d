// The event link's environment settings.
#include <gtest/gtest.h>

#include "lumenpost/event_settings.hpp"
#include "support/test_support.hpp"

namespace ax {
namespace {

// An optional sign and digits are taken, so "+600000" gives 600000 and "-5" stays -5. A leading
// space, a unit or a fraction gives 1800000, as do twenty nines, which std::int64_t cannot hold.
TEST(EventSettings, ValuesThatAreNotWholeDecimalsGiveTheDefault) {
  struct Case {
    std::optional<std::string> value;
    std::int64_t ms;
  } cases[] = {
      {std::nullopt, 1800000}, {"", 1800000},     {"+600000", 600000}, {"-5", -5},
      {"0", 0},                {" 5", 1800000},   {"5ms", 1800000},    {"1.5", 1800000},
      {"+", 1800000},          {"-", 1800000},    {std::string(20, '9'), 1800000},
  };
  for (const Case& c : cases) {
    test::ScopedEnv set("VQ_EVENTS_RESUME_WATCH_MS", c.value);
    // The variable changes each round, so a setting cached at its first reading would fail at the
    // third case.
    EXPECT_EQ(events_resume_watch_ms(), c.ms) << c.value.value_or("(unset)");
  }
  test::ScopedEnv merge("VQ_EVENTS_MERGE_MS", std::string("soon"));
  test::ScopedEnv quiet("VQ_EVENTS_QUIET_MS", std::string("-1"));
  test::ScopedEnv running("VQ_EVENTS_RUNNING_MS", std::nullopt);
  EXPECT_EQ(events_merge_ms(), 30000);
  EXPECT_EQ(events_quiet_ms(), -1);
  EXPECT_EQ(events_running_ms(), 300);
}

// Zero and negative numbers count as unusable here, unlike in the millisecond settings: "0" and
// "-5" both give 25.
TEST(EventSettings, ThePingPeriodIsAPositiveWholeNumberOfSeconds) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t seconds;
  } cases[] = {{std::nullopt, 25}, {"+30", 30}, {"-5", 25}, {"abc", 25}, {"2.5", 25}, {std::string(20, '9'), 25}, {"0", 25}};
  for (const Case& c : cases) {
    test::ScopedEnv set("VQ_EVENTS_PING_S", c.value);
    EXPECT_EQ(events_ping_seconds(), c.seconds) << c.value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace ax
