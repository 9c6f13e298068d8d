// What a scan that builds nothing finds of a JSON text: the text of an
// object's member, the texts of an array's elements one at a time, and an
// object's scalar members by name. For a message too large to read whole
// (a history of many entries, whose entries each can be read on their
// own), or one a reader that serves others must place before it is read
// elsewhere. The scan follows only the text's shape (strings with their
// escapes, found with memchr; the nesting of brackets): every value it
// passes over is unchecked, so a text of many MiB is scanned in about the
// time it takes to copy it, and each part it finds is for a reader to
// read, which says whether it is JSON.
//
// Thread safety: free functions; a JsonElements belongs to one reader.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "common/json.hpp"

namespace ax {

// The text of the value of the member `name` of the object `text` (the
// first such member of its top level; a name written with escapes is not
// matched), without the spaces around it; none when the text is no
// object, has no such member, or ends before it.
std::optional<std::string_view> json_member_text(std::string_view text, std::string_view name);

// The members named `keys` of one JSON object whose values are strings,
// numbers, booleans or null (names read with their escapes); every other
// value is passed over unread. A member named twice gives its last value,
// as the reader does. nullopt when the text is not one object as far as
// the scan tells.
std::optional<Json> skim_json_members(std::string_view text, std::initializer_list<std::string_view> keys);

// The elements of the array `text` (a json_member_text, say), one at a
// time.
class JsonElements {
 public:
  explicit JsonElements(std::string_view text);
  // The next element's text, without the spaces around it; none after the
  // last, or where the text stops being an array as far as the scan goes.
  std::optional<std::string_view> next();
  // Whether every element was found and the array closed.
  bool whole() const { return closed_; }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
  bool open_ = false;    // inside the brackets: elements may follow
  bool closed_ = false;  // the closing bracket was reached
};

}  // namespace ax
