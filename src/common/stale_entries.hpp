// The sweep of caches keyed by what was asked: entries that nobody has
// refreshed for a while go, so that a cache of a long-running host holds
// only what is still being asked for.
//
// Thread safety: none of its own; the caller holds the map's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>

namespace ax {

// Drops from `entries` every entry but the one of `keep` whose stamp (the
// member `stamp` of its value, ms since the epoch) is `forget_ms` or more
// older than `now`.
template <class Key, class Value, class Compare, class Alloc>
void forget_stale_entries(std::map<Key, Value, Compare, Alloc>& entries, const Key& keep, std::int64_t now,
                          std::int64_t forget_ms, std::int64_t Value::*stamp) {
  std::erase_if(entries, [&](const auto& item) {
    return item.first != keep && now - std::invoke(stamp, item.second) >= forget_ms;
  });
}

}  // namespace ax
