// What a process's memory holds, read from /proc/<pid>/smaps: its resident
// set, its proportional share (PSS: a page n processes map counts 1/n, so
// it changes with who else maps the same files), and its private bytes,
// the pages that are its own whoever else runs and whatever the page cache
// keeps: in each mapping the larger of its anonymous pages and the pages
// it wrote (Private_Dirty; an anonymous page it wrote is both).
//
// Thread safety: free functions.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

namespace ax::bench {

struct ProcessMemory {
  double rss_mib = 0;
  double pss_mib = 0;
  double private_mib = 0;
};

// All zero when the process's mappings cannot be read.
inline ProcessMemory process_memory(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  long rss = 0, pss = 0, own = 0, anonymous = 0, dirty = 0;
  auto field = [](const std::string& line, const char* name, long& into) {
    const std::string key = std::string(name) + ":";
    if (!line.starts_with(key)) return false;
    into = std::atol(line.c_str() + key.size());
    return true;
  };
  auto end_mapping = [&] {
    own += std::max(anonymous, dirty);
    anonymous = dirty = 0;
  };
  for (std::string line; std::getline(in, line);) {
    long kib = 0;
    if (field(line, "Rss", kib)) rss += kib;
    else if (field(line, "Pss", kib)) pss += kib;
    else if (field(line, "Anonymous", kib)) anonymous = kib;
    else if (field(line, "Private_Dirty", kib)) dirty = kib;
    else if (field(line, "VmFlags", kib)) end_mapping();  // each mapping's last line
  }
  end_mapping();
  return {rss / 1024.0, pss / 1024.0, own / 1024.0};
}

}  // namespace ax::bench
