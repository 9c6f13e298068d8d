#include "common/start_pages.hpp"

#include <dlfcn.h>
#include <link.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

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

// The pages a loaded library at `path` spans (its first segment's first
// page to its last segment's end).
struct Span {
  std::uintptr_t begin = 0, end = 0;
};

Span library_span(const char* path) {
  struct Look {
    const char* path;
    Span span;
  } look{path, {}};
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto& l = *static_cast<Look*>(data);
        if (!info->dlpi_name || std::strcmp(info->dlpi_name, l.path) != 0) return 0;
        const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD) continue;
          const std::uintptr_t begin = (info->dlpi_addr + ph.p_vaddr) / page * page;
          const std::uintptr_t end = (info->dlpi_addr + ph.p_vaddr + ph.p_memsz + page - 1) / page * page;
          if (l.span.begin == 0 || begin < l.span.begin) l.span.begin = begin;
          l.span.end = std::max(l.span.end, end);
        }
        return 1;
      },
      &look);
  return look.span;
}

// Another thread closes a library just as a release begins and takes its
// range for memory of its own at once: what it wrote there is still there
// after the release (a release working from an earlier look at the
// libraries would zero it).
TEST(StartPages, ALibraryClosedDuringTheReleaseLeavesWhatTookItsPlaceWhole) {
  // The other thread takes over 100 ranges (giving up after 400 tries that
  // found the range already taken), however long that takes: the releases
  // go on until it is done.
  constexpr int kCycles = 100, kTries = 400;
  std::atomic<bool> done{false};
  std::atomic<int> begun{0}, ended{0}, cycles{0}, lost{0}, missed{0};
  std::thread other([&] {
    while (cycles < kCycles && cycles + missed < kTries) {
      void* lib = ::dlopen(AX_START_PAGES_PROBE, RTLD_NOW | RTLD_LOCAL);
      if (!lib) break;
      const Span span = library_span(AX_START_PAGES_PROBE);
      // Closed as soon as the next release has begun.
      const int seen = begun.load();
      while (begun.load() == seen) std::this_thread::yield();
      ::dlclose(lib);
      if (span.begin == 0) break;
      const std::size_t length = span.end - span.begin;
      void* at = ::mmap(reinterpret_cast<void*>(span.begin), length, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
      if (at == MAP_FAILED) {
        ++missed;
        continue;
      }
      std::memset(at, 0x5a, length);
      // Looked at once that release and the next have ended.
      const int now = ended.load();
      while (ended.load() < now + 2) std::this_thread::yield();
      const auto* bytes = static_cast<const unsigned char*>(at);
      for (std::size_t i = 0; i < length; ++i) {
        if (bytes[i] != 0x5a) {
          ++lost;
          break;
        }
      }
      ::munmap(at, length);
      ++cycles;
    }
    done = true;
  });
  while (!done) {
    ++begun;
    (void)release_start_up_pages();
    ++ended;
  }
  other.join();
  EXPECT_EQ(lost.load(), 0) << "of " << cycles.load() << " ranges taken over";
  EXPECT_EQ(cycles.load(), kCycles) << missed.load() << " ranges taken by something else first";
}

}  // namespace
}  // namespace ax
