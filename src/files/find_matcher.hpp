// The line matcher of the browser's find tool: a plain text compared in
// Unicode lower case, or a regular expression ("/pattern/flags" or a bare
// pattern; the flag i makes it case-insensitive) on RE2 with a 1 MiB limit
// on its compiled form. \d, \w and \s in a pattern are widened to their
// Unicode classes (RE2's own are ASCII-only); \b stays ASCII.
//
// Thread safety: a built matcher is immutable and may be shared.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <re2/re2.h>

#include "common/json.hpp"

namespace ax::files {

class FindMatcher {
 public:
  bool matches(std::string_view line) const;

 private:
  friend std::variant<FindMatcher, std::string> build_find_matcher(const Json& arguments);
  std::string needle_;          // lower-cased text, when a text matcher
  std::shared_ptr<RE2> regex_;  // when a pattern matcher
};

// A matcher, or the error text for the tool's answer.
std::variant<FindMatcher, std::string> build_find_matcher(const Json& arguments);

// The pattern with \d \w \s (and \D \W \S outside classes) as Unicode classes.
std::string widen_unicode_classes(std::string_view pattern);

}  // namespace ax::files
