// Giving freed heap memory back to the system after a large drop (a
// stalled screen's queue, a message that was never finished, a large
// answer written out): the allocator keeps what was freed inside its
// arenas otherwise, and the process's resident size stays near its peak.
//
// Thread safety: may be called from any thread.
#pragma once

#include <cstddef>

namespace ax {

// A drop at least this large is worth a trim.
inline constexpr std::size_t kTrimAfterDropBytes = 8u << 20;  // 8 MiB

// Gives the heap's free memory back to the system soon, on the blocking
// pool; requests that come while one runs are served by one more pass.
void trim_heap_soon();

}  // namespace ax
