// A list a state file holds that could not be read at the start, joined
// once it reads with what the run added meanwhile: the stored items are
// the older ones, and the list keeps its bound; an item joined once is not
// joined again.
//
// Thread safety: plain functions on the caller's values.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <map>
#include <utility>

namespace ax {

// Before a join: the items of `own` that `stored` holds already (as `key`
// tells items apart: one of own's for each stored one) go from `own`, so
// what was joined and written once and is joined again (a run ended
// between the write of the joined file and the removal of the file it was
// joined from) keeps each item once, where the stored list has it.
template <class List, class Key>
void drop_already_stored(List& own, const List& stored, Key key) {
  if (own.empty() || stored.empty()) return;
  std::map<decltype(key(*stored.begin())), std::size_t> held;
  for (const auto& item : stored) ++held[key(item)];
  std::erase_if(own, [&](const auto& item) {
    auto it = held.find(key(item));
    if (it == held.end() || it->second == 0) return false;
    --it->second;
    return true;
  });
}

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
