#include "common/start_pages.hpp"

#include <cctype>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace ax {
namespace {

// The resident and own (copy-on-write) kilobytes of the mappings of this
// program's file whose permissions are `perms` ("r-xp": its code).
struct Resident {
  std::size_t rss_kb = 0;
  std::size_t anonymous_kb = 0;
};

Resident program_resident(std::string_view perms) {
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return {};
  const std::string path(exe, static_cast<std::size_t>(n));
  std::ifstream in("/proc/self/smaps");
  std::string line;
  bool mine = false;
  Resident r;
  while (std::getline(in, line)) {
    const std::size_t space = line.find(' ');
    if (space != std::string::npos && line.find('-') < space && std::isxdigit(static_cast<unsigned char>(line[0]))) {
      mine = line.compare(space + 1, perms.size(), perms) == 0 && line.ends_with(path);
      continue;
    }
    if (!mine) continue;
    if (line.starts_with("Rss:")) r.rss_kb += std::stoul(line.substr(4));
    if (line.starts_with("Anonymous:")) r.anonymous_kb += std::stoul(line.substr(10));
  }
  return r;
}

int thrown_and_caught(int n) {
  try {
    if (n > 0) throw std::runtime_error("caught " + std::to_string(n));
  } catch (const std::runtime_error& e) {
    return static_cast<int>(std::string(e.what()).size());
  }
  return 0;
}

// The program's code a start ran is let go of, and the program goes on as
// before: its code, its unwind tables and its libraries' map back in.
TEST(StartPages, TheCodeAStartRanIsLetGoAndRunsOn) {
  const Resident before = program_resident("r-xp");
  ASSERT_GT(before.rss_kb, 0u);
  const ReleasedPages released = release_start_up_pages();
  const Resident after = program_resident("r-xp");
  EXPECT_GT(released.segments, 0u);
  EXPECT_GE(released.bytes, before.rss_kb * 1024);
  EXPECT_LT(after.rss_kb, before.rss_kb);
  EXPECT_EQ(after.anonymous_kb, 0u);

  std::function<int(int)> call = thrown_and_caught;
  EXPECT_EQ(call(12), 9);
  EXPECT_EQ(call(0), 0);
  // Twice is as sound as once.
  (void)release_start_up_pages();
  EXPECT_EQ(call(345), 10);
}

// A read-only page the process wrote into (as a debugger writes a
// breakpoint) is its own copy: its segment is kept whole, the page with it.
alignas(65536) const unsigned char kWrittenPage[65536] = {7};

TEST(StartPages, ASegmentHoldingAPageOfItsOwnIsKept) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  auto* at = const_cast<unsigned char*>(kWrittenPage);
  ASSERT_EQ(::mprotect(at, page, PROT_READ | PROT_WRITE), 0);
  *reinterpret_cast<volatile unsigned char*>(at) = 42;
  ASSERT_EQ(::mprotect(at, page, PROT_READ), 0);
  const std::size_t own = program_resident("r--p").anonymous_kb;
  ASSERT_GT(own, 0u);

  (void)release_start_up_pages();
  EXPECT_EQ(*reinterpret_cast<const volatile unsigned char*>(kWrittenPage), 42);
  EXPECT_EQ(program_resident("r--p").anonymous_kb, own);
}

}  // namespace
}  // namespace ax
