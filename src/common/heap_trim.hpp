// Giving freed heap memory back to the system after a large drop (a
// stalled screen's queue, a message that was never finished, a large
// answer written out): the allocator keeps what was freed inside its
// arenas otherwise, and the process's resident size stays near its peak.
//
// Thread safety: may be called from any thread.
#pragma once

#include <cstddef>
#include <memory>

namespace ax {

// A drop at least this large is worth a trim.
inline constexpr std::size_t kTrimAfterDropBytes = 8u << 20;  // 8 MiB

// Gives the heap's free memory back to the system soon, on the blocking
// pool; requests that come while one runs are served by one more pass.
void trim_heap_soon();

// The allocator gives the free top of a thread's own heap (every heap but
// the first) back only when a block of 64 KiB or more of that heap is
// freed, and a trim reaches every free chunk of a heap but that top: a
// large tree of small blocks, freed on the connection thread that built it
// with nothing above it, stayed resident whole however often the heap was
// trimmed. A HeapTopReturn taken on the thread that allocated, after what
// it allocated, and let go once that is freed, makes the allocator fold
// the freed blocks into the top and give it back. Moved, not copied.
class HeapTopReturn {
 public:
  HeapTopReturn() = default;
  // A block of this thread's heap.
  static HeapTopReturn here();

 private:
  std::unique_ptr<char[]> block_;
};

}  // namespace ax
