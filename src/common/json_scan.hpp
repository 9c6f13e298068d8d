// The parts of a JSON text found by a scan that builds nothing: the text
// of an object's member, and the texts of an array's elements one at a
// time. For a message too large to read whole whose parts each can be read
// on their own (a history of many entries). The scan follows only what it
// needs of the text's shape (strings with their escapes, the nesting of
// brackets): each part it finds is for a reader to read, which says
// whether it is JSON.
//
// Thread safety: free functions; a JsonElements belongs to one reader.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace ax {

// The text of the value of the member `name` of the object `text` (the
// first such member of its top level; a name written with escapes is not
// matched), without the spaces around it; none when the text is no
// object, has no such member, or ends before it.
std::optional<std::string_view> json_member_text(std::string_view text, std::string_view name);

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
