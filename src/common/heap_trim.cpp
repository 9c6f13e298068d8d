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

}  // namespace ax
