// The slow-disk stand-in (tests/fakes/slow_disk.cpp) as a host test sets
// it up: its lists in a folder of their own (reads that fail, removals
// held), its log, and the environment that preloads it with no delay.
// Include it only where AX_SLOW_DISK_LIB is defined.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "support/test_support.hpp"

namespace ax::test {

struct FailingDisk {
  TempDir dir;
  std::filesystem::path failing_reads = dir / "failing-reads";  // DISK_FAIL_READS
  std::filesystem::path held_removals = dir / "held-removals";  // DISK_HOLD_REMOVALS
  std::filesystem::path log = dir / "disk-log";                 // SLOW_DISK_LOG

  // `failing`: DISK_FAIL_READS's lines at first.
  explicit FailingDisk(const std::string& failing) {
    write_text(failing_reads, failing);
    write_text(held_removals, "");
  }
  std::map<std::string, std::string> env() const {
    return {{"LD_PRELOAD", AX_SLOW_DISK_LIB},
            {"SLOW_DISK_MS", "0"},
            {"DISK_FAIL_READS", failing_reads.string()},
            {"DISK_HOLD_REMOVALS", held_removals.string()},
            {"SLOW_DISK_LOG", log.string()}};
  }
};

}  // namespace ax::test
