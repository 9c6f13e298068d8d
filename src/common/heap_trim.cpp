#include "common/heap_trim.hpp"

#include <malloc.h>

#include <atomic>

#include "common/blocking.hpp"

namespace ax {

void trim_heap_soon() {
  static std::atomic<bool> asked{false};
  static std::atomic<bool> running{false};
  asked = true;
  if (running.exchange(true)) return;
  BlockingPool::shared().post([] {
    for (;;) {
      while (asked.exchange(false)) ::malloc_trim(0);
      running = false;
      // A request that came after the last pass but before `running` was
      // cleared found it set: take it up here.
      if (!asked.load() || running.exchange(true)) return;
    }
  });
}

HeapTopReturn HeapTopReturn::here() {
  // Above the allocator's 64 KiB, below the 128 KiB from which it gives a
  // block pages of its own unless told otherwise (main: 1 MiB).
  constexpr std::size_t kBlock = 96u << 10;
  HeapTopReturn out;
  out.block_.reset(new char[kBlock]);
  return out;
}

}  // namespace ax
