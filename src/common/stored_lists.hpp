// A list a state file holds that could not be read at the start, joined
// once it reads with what the run added meanwhile: the stored items are
// the older ones, and the list keeps its bound.
//
// Thread safety: plain functions on the caller's values.
#pragma once

#include <cstddef>
#include <iterator>
#include <utility>

namespace ax {

// Oldest first: the stored items before the run's, the oldest dropped
// past `kept`.
template <class List>
void put_stored_before(List& own, List stored, std::size_t kept) {
  for (auto& item : own) stored.push_back(std::move(item));
  if (stored.size() > kept) stored.erase(stored.begin(), stored.end() - static_cast<std::ptrdiff_t>(kept));
  own = std::move(stored);
}

// Newest first: the stored items after the run's, the oldest dropped past
// `kept`.
template <class List>
void put_stored_after(List& own, List stored, std::size_t kept) {
  own.insert(own.end(), std::make_move_iterator(stored.begin()), std::make_move_iterator(stored.end()));
  if (own.size() > kept) own.erase(own.begin() + static_cast<std::ptrdiff_t>(kept), own.end());
}

}  // namespace ax
