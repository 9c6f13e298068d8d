// The lenient JSON reader for a text from outside the host whose tree must
// stay within a bound of memory: as `parse_lenient`, except that a lone
// surrogate escape reads as U+FFFD (lone_surrogates_replaced), as a
// screen's JSON writer escapes half of a cut emoji (the one rule of every
// road a screen's JSON comes by: a request's body, a relayed message, a
// socket's), and that what the
// reading allocates is counted as it goes, block by block as the heap
// gives them (each value's slot in its growing vector, the old block with
// the new while one is copied, each container's and string's own block,
// the names, the wide objects' indexes and the lexer's copies of the
// longest token), and the reading stops as soon as the count would pass
// the bound or the room it reads in refuses more. A text of millions of
// empty objects is so refused having built a tree of about the bound,
// never its whole; a growth refused is never made.
//
// The host's readings of what screens, peers and other hosts send share
// one such room (`TreeBudget`, json_budget.hpp).
//
// Thread safety: free functions without state; a TreeRoom is asked from
// the reading's thread only.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/json.hpp"

namespace ax {

// Where a reading's count goes once it passes what the reading holds.
class TreeRoom {
 public:
  virtual ~TreeRoom() = default;
  // What the reading may count now.
  virtual std::size_t held() const = 0;
  // Asks to hold `bytes` in all (more than held()); false, and what it
  // held unchanged, when there is no room for that now.
  virtual bool hold(std::size_t bytes) = 0;
};

// Errors: "too_large" once the count would pass `max_tree_bytes` (0: no
// bound), "no_room" once `room` refuses more, "bad_json" for a text
// parse_lenient refuses once its lone surrogates are replaced, with what
// was wrong ("not valid JSON at byte 4", "nested too deeply"). `tree_bytes`, when given, gets the count at its
// most (of what was built before a refusal too). `keep`, when given,
// decides what is kept as parse_lenient_keeping's does; only what is kept
// is counted.
Result<Json> parse_lenient_within(std::string_view text, std::size_t max_tree_bytes,
                                  std::size_t* tree_bytes = nullptr, int max_depth = kMaxJsonDepth,
                                  TreeRoom* room = nullptr, const Json::parser_callback_t* keep = nullptr);

// Frees a tree from its leaves up and leaves null. nlohmann's destructor
// first gathers every child of a container into a vector of its own,
// growing by doubling: for an array of millions of values, a copy of its
// slots and more on top of the tree. This one allocates no more than a
// pointer per level.
void drop_json_tree(Json& value);

}  // namespace ax
