/*
 * Keeps HTML bodies in a table by token, beside a queue of tokens in insertion order that decides
 * eviction. Storing and forgetting change the table, the queue and the byte total under one lock,
 * so the three stay in step.
 */
#include "server/page_frame_cache.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/random.hpp"

namespace ax {

std::uint64_t PageFrameCache::total_bytes() const {
  std::lock_guard lock(mu_);
  return total_bytes_;
}

std::size_t PageFrameCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

Result<std::string> store_page_frame(PageFrameCache& cache, std::string body) {
  if (body.size() > kPageFrameBodyLimit) return fail("too_large", "That page is too big to show (over 5 MB).");
  std::string token = random_token(32);
  auto entry = std::make_shared<const std::string>(std::move(body));
  // Evicted bodies are let go after the lock.
  std::vector<PageFrameBody> evicted;
  {
    std::lock_guard lock(cache.mu_);
    // The size is added before the next line moves the entry away.
    cache.total_bytes_ += entry->size();
    cache.entries_[token] = std::move(entry);
    cache.order_.push_back(token);
    // A 65th body evicts the oldest. By bytes, 31 bodies of the largest size (164,560,896) fit,
    // while a 32nd brings the total to 169,869,312 and evicts one.
    while (cache.order_.size() > kPageFrameEntryLimit ||
           (cache.total_bytes_ > kPageFrameBytesLimit && cache.order_.size() > 1)) {
      std::string oldest = std::move(cache.order_.front());
      cache.order_.pop_front();
      auto found = cache.entries_.find(oldest);
      if (found == cache.entries_.end()) continue;
      cache.total_bytes_ -= found->second->size();
      evicted.push_back(std::move(found->second));
      cache.entries_.erase(found);
    }
  }
  return token;
}

bool forget_page_frame(PageFrameCache& cache, std::string_view token) {
  // Declared before the lock, so it is destroyed after the unlock and a large body is not freed
  // while others wait.
  PageFrameBody gone;
  std::lock_guard lock(cache.mu_);
  auto found = cache.entries_.find(std::string(token));
  if (found == cache.entries_.end()) return false;
  cache.total_bytes_ -= found->second->size();
  gone = std::move(found->second);
  cache.entries_.erase(found);
  std::erase(cache.order_, token);
  return true;
}

PageFrameBody find_page_frame(const PageFrameCache& cache, std::string_view token) {
  std::lock_guard lock(cache.mu_);
  auto found = cache.entries_.find(std::string(token));
  return found == cache.entries_.end() ? nullptr : found->second;
}

}  // namespace ax
