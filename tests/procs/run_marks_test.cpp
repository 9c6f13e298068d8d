#include "procs/run_marks.hpp"

#include <gtest/gtest.h>

namespace ax {
namespace {

TEST(RunMarks, FoundInAnEnvironmentText) {
  using namespace std::string_literals;
  struct Case {
    std::string environ;
    std::optional<std::string> mark;
  };
  const Case cases[] = {
      {"A=1\0PELORCAST_RUN_MARK=12.34.5\0B=2\0"s, "12.34.5"},
      {"PELORCAST_RUN_MARK=1.2.3"s, "1.2.3"},  // the last item, without its NUL
      {"XPELORCAST_RUN_MARK=1.2.3\0"s, std::nullopt},
      {"PELORCAST_RUN_MARKS=1\0"s, std::nullopt},
      {""s, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(run_mark_in_environ(c.environ), c.mark) << c.environ;
  EXPECT_EQ(run_mark_prefix(48213, 9001), "48213.9001.");
  std::string a = new_run_mark(), b = new_run_mark();
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.starts_with(this_host_run_mark_prefix()));
}

}  // namespace
}  // namespace ax
