// HTML bodies a screen hands the host once, kept in memory under an
// unguessable token until a page frame loads them from
// /page-frame/<token>. At most 64 bodies of at most 5,308,416 bytes each
// are kept, and at most 160 MiB together: the oldest go first, but the
// newest body always stays. A body is handed out by shared reference, so
// one being served survives its eviction. Nothing is written to disk.
//
// The bodies are screen-supplied HTML: whoever serves them must keep them
// in a sandboxed frame without same-origin rights.
//
// Thread safety: every function may be called from any thread; one lock
// guards the table, held for table work only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/error.hpp"

namespace ax {

inline constexpr std::size_t kPageFrameBodyLimit = 5308416;      // 5 MiB + 64 KiB
inline constexpr std::size_t kPageFrameEntryLimit = 64;
inline constexpr std::uint64_t kPageFrameBytesLimit = 167772160;  // 160 MiB

using PageFrameBody = std::shared_ptr<const std::string>;

class PageFrameCache {
 public:
  // The bodies' bytes kept now.
  std::uint64_t total_bytes() const;
  std::size_t size() const;

 private:
  friend Result<std::string> store_page_frame(PageFrameCache& cache, std::string body);
  friend bool forget_page_frame(PageFrameCache& cache, std::string_view token);
  friend PageFrameBody find_page_frame(const PageFrameCache& cache, std::string_view token);

  mutable std::mutex mu_;
  std::unordered_map<std::string, PageFrameBody> entries_;  // behind mu_
  std::deque<std::string> order_;                           // behind mu_: oldest first
  std::uint64_t total_bytes_ = 0;                           // behind mu_
};

// The token (43 base64url characters) under which `body` is kept, or
// too_large "That page is too big to show (over 5 MB)." (nothing kept).
Result<std::string> store_page_frame(PageFrameCache& cache, std::string body);

// True when the token's body was there and is gone now.
bool forget_page_frame(PageFrameCache& cache, std::string_view token);

// The token's body, kept in the cache (it may be loaded again); null when
// unknown.
PageFrameBody find_page_frame(const PageFrameCache& cache, std::string_view token);

}  // namespace ax
