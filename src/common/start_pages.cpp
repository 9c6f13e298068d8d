#include "common/start_pages.hpp"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#if defined(__linux__)
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "common/numbers.hpp"

namespace ax {

#if defined(__linux__)

namespace {

struct Range {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
};

bool overlaps(const Range& a, std::uintptr_t begin, std::uintptr_t end) { return a.begin < end && begin < a.end; }

struct Mapping {
  Range range;
  std::size_t rss_kb = 0;
  std::size_t anonymous_kb = 0;
};

// The process's mappings with their resident and own (anonymous) sizes.
std::vector<Mapping> read_mappings() {
  std::vector<Mapping> mappings;
  std::ifstream in("/proc/self/smaps");
  std::string line;
  auto field_kb = [](std::string_view text) {
    std::size_t i = text.find_first_of("0123456789");
    std::size_t j = text.find(' ', i);
    if (i == std::string_view::npos) return std::size_t{0};
    return parse_decimal<std::size_t>(text.substr(i, j == std::string_view::npos ? j : j - i)).value_or(0);
  };
  while (std::getline(in, line)) {
    const std::string_view text(line);
    if (text.starts_with("Rss:")) {
      if (!mappings.empty()) mappings.back().rss_kb = field_kb(text);
      continue;
    }
    if (text.starts_with("Anonymous:")) {
      if (!mappings.empty()) mappings.back().anonymous_kb = field_kb(text);
      continue;
    }
    // A mapping's first line: "<begin>-<end> <perms> ...".
    const std::size_t dash = text.find('-');
    const std::size_t space = text.find(' ');
    if (dash == std::string_view::npos || space == std::string_view::npos || dash > space) continue;
    auto hex = [](std::string_view digits) -> std::optional<std::uintptr_t> {
      std::uintptr_t value = 0;
      if (digits.empty()) return std::nullopt;
      for (char c : digits) {
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0) return std::nullopt;
        value = value * 16 + static_cast<std::uintptr_t>(d);
      }
      return value;
    };
    auto begin = hex(text.substr(0, dash));
    auto end = hex(text.substr(dash + 1, space - dash - 1));
    if (begin && end) mappings.push_back({{*begin, *end}, 0, 0});
  }
  return mappings;
}

// What the release works from: the process's mappings, read once inside
// the loader's iteration, and what it has let go of so far.
struct Release {
  std::uintptr_t page = 4096;
  std::optional<std::vector<Mapping>> mappings;
  ReleasedPages released;
};

// Called for each loaded object while the loader holds the lock that
// dlclose takes to unlist one, so every object seen stays mapped where it
// is until the iteration ends: no range released here can belong to
// anything else by then (a library closed and its range reused would have
// live memory zeroed).
int release_object(dl_phdr_info* info, std::size_t, void* data) {
  auto& release = *static_cast<Release*>(data);
  // The program itself has an empty name; the vDSO's is not a path.
  const char* name = info->dlpi_name ? info->dlpi_name : "";
  if (name[0] != '\0' && name[0] != '/') return 0;
  if (!release.mappings) release.mappings = read_mappings();
  // The pages each segment is mapped on (the loader maps every segment on
  // pages of its own, its first and last partly filled).
  const std::uintptr_t page = release.page;
  std::vector<Range> read_only, writable;  // writable: and relocated
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_memsz == 0) continue;
    const std::uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
    const std::uintptr_t end = begin + ph.p_memsz;
    const bool relocated = ph.p_type == PT_GNU_RELRO;
    if (ph.p_type != PT_LOAD && !relocated) continue;
    const Range pages{begin / page * page, (end + page - 1) / page * page};
    if (relocated || (ph.p_flags & PF_W) != 0) writable.push_back(pages);
    else read_only.push_back(pages);
  }
  for (const Range& segment : read_only) {
    auto overlapping = [&segment](const Range& w) { return overlaps(w, segment.begin, segment.end); };
    if (std::ranges::any_of(writable, overlapping)) continue;
    // Every mapping the segment covers must hold file pages alone.
    std::size_t resident_kb = 0;
    bool own_pages = false;
    for (const Mapping& m : *release.mappings) {
      if (!overlaps(m.range, segment.begin, segment.end)) continue;
      if (m.anonymous_kb != 0) own_pages = true;
      if (m.range.begin >= segment.begin && m.range.end <= segment.end) resident_kb += m.rss_kb;
    }
    if (own_pages) continue;
    if (::madvise(reinterpret_cast<void*>(segment.begin), segment.end - segment.begin, MADV_DONTNEED) != 0) continue;
    ++release.released.segments;
    release.released.bytes += resident_kb * 1024;
  }
  return 0;
}

}  // namespace

ReleasedPages release_start_up_pages() {
  Release release;
  if (long size = ::sysconf(_SC_PAGESIZE); size > 0) release.page = static_cast<std::uintptr_t>(size);
  dl_iterate_phdr(release_object, &release);
  return release.released;
}

#else

ReleasedPages release_start_up_pages() { return {}; }

#endif

}  // namespace ax
