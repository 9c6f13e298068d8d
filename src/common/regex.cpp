/*
 * regex_find does the matching; for_each_match steps it through a text, and the replacing and
 * collecting functions build on that walk. Groups are views, so the searched text must outlive
 * them; marker_line_values copies its values out instead.
 */
#include "common/regex.hpp"

namespace ax {

std::optional<RegexGroups> regex_find(const RE2& re, std::string_view text, std::size_t start) {
  if (start > text.size()) return std::nullopt;
  // The pattern's own count leaves out group 0, the whole match.
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> found(static_cast<std::size_t>(n));
  const re2::StringPiece whole(text.data(), text.size());
  if (!re.Match(whole, start, text.size(), RE2::UNANCHORED, found.data(), n)) return std::nullopt;
  RegexGroups groups;
  groups.reserve(found.size());
  for (const auto& g : found) {
    groups.push_back(g.data() == nullptr ? std::string_view{} : std::string_view(g.data(), g.size()));
  }
  return groups;
}

bool regex_search(const RE2& re, std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

namespace {

// Calls each with the groups and the match's byte range in the text. The bound includes
// text.size(), so an empty match at the very end is found too.
template <class Each>
void for_each_match(const RE2& re, std::string_view text, Each&& each) {
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto m = regex_find(re, text, pos);
    if (!m) break;
    const std::size_t begin = static_cast<std::size_t>((*m)[0].data() - text.data());
    const std::size_t end = begin + (*m)[0].size();
    each(*m, begin, end);
    // An empty match would be found again at the same place forever, so the search steps one byte
    // past it. "a*" on "ba" gives an empty match at 0, "a" at 1 and an empty match at 2.
    pos = end > begin ? end : end + 1;
  }
}

}  // namespace

std::string regex_replace_each(const RE2& re, std::string_view text,
                               const std::function<std::optional<std::string>(const RegexGroups&)>& fn) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for_each_match(re, text, [&](const RegexGroups& m, std::size_t begin, std::size_t end) {
    auto replacement = fn(m);
    // copied stays put, so the kept match goes out with the next gap: in "abcd" with b kept and c
    // turned into X, the next append takes "ab" and the result is "abXd".
    if (!replacement) return;
    out.append(text.substr(copied, begin - copied));
    out += *replacement;
    copied = end;
  });
  out.append(text.substr(copied));
  return out;
}

std::vector<RegexGroups> regex_find_all(const RE2& re, std::string_view text) {
  std::vector<RegexGroups> all;
  for_each_match(re, text, [&](const RegexGroups& m, std::size_t, std::size_t) { all.push_back(m); });
  return all;
}

std::vector<std::string> marker_line_values(std::string_view word, std::string_view output) {
  RE2::Options options;
  options.set_log_errors(false);
  const RE2 re("(?m)^__VQ_" + std::string(word) + "__(.*)$", options);
  std::vector<std::string> values;
  if (!re.ok()) return values;
  for (const auto& m : regex_find_all(re, output)) {
    std::string_view v = m[1];
    // "." stops at a newline but takes a carriage return, so a line ending in both leaves one on
    // the value.
    if (v.ends_with('\r')) v.remove_suffix(1);
    values.emplace_back(v);
  }
  return values;
}

}  // namespace ax
