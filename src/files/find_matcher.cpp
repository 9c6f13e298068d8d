/*
 * Turns a find request's arguments into a matcher for single lines: a compiled pattern or a
 * lower-cased needle. build_find_matcher reads `regex` first and `text` only when that is empty,
 * and sends the pattern through widen_unicode_classes before RE2 compiles it. A matcher it returns
 * has one of the two set, and matches chooses its branch by whether the pattern is there.
 */
#include "files/find_matcher.hpp"

#include "common/regex.hpp"
#include "common/text.hpp"

namespace ax::files {

namespace {

constexpr std::string_view kDigit = "\\p{Nd}";
constexpr std::string_view kWord = "\\p{L}\\p{M}\\p{Nd}\\p{Pc}";
constexpr std::string_view kSpace = "\\t\\n\\v\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}";

// A missing key, a value that is not a string and arguments that are not an object all give an
// empty string, which the caller treats as not given.
std::string text_field(const Json& args, const char* key) {
  if (!args.is_object()) return {};
  const Json* v = json_member(args, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

std::string widen_unicode_classes(std::string_view p) {
  std::string out;
  bool in_class = false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    // A backslash and the character after it are taken as a pair, so in `\\d` the second backslash
    // cannot start an escape. `\d+` becomes `[\p{Nd}]+`, while `[\d.]` becomes `[\p{Nd}.]`, as the
    // brackets are already there.
    if (c == '\\' && i + 1 < p.size()) {
      char e = p[i + 1];
      std::string_view set = e == 'd' || e == 'D' ? kDigit : e == 'w' || e == 'W' ? kWord : e == 's' || e == 'S' ? kSpace : "";
      bool negated = e == 'D' || e == 'W' || e == 'S';
      if (!set.empty() && !(in_class && negated)) {
        if (in_class) {
          out += set;
        } else {
          out += negated ? "[^" : "[";
          out += set;
          out += ']';
        }
      } else {
        out += c;
        out += e;
      }
      ++i;
      continue;
    }
    if (!in_class && c == '[') {
      in_class = true;
      out += c;
      // A leading "^" and a leading "]" belong to the class.
      if (i + 1 < p.size() && p[i + 1] == '^') out += p[++i];
      if (i + 1 < p.size() && p[i + 1] == ']') out += p[++i];
      continue;
    }
    // A POSIX name such as `[:alpha:]` is copied whole: its closing bracket would otherwise end
    // the class early, and a later \d would get brackets of its own.
    if (in_class && c == '[' && i + 1 < p.size() && p[i + 1] == ':') {
      std::size_t end = p.find(":]", i + 2);
      if (end != std::string_view::npos) {
        out += p.substr(i, end + 2 - i);
        i = end + 1;
        continue;
      }
    }
    if (in_class && c == ']') in_class = false;
    out += c;
  }
  return out;
}

bool FindMatcher::matches(std::string_view line) const {
  if (regex_) return RE2::PartialMatch(line, *regex_);
  return to_lower_unicode(line).find(needle_) != std::string::npos;
}

std::variant<FindMatcher, std::string> build_find_matcher(const Json& arguments) {
  std::string regex = text_field(arguments, "regex");
  if (!regex.empty()) {
    static const RE2 slash_form("^/(.*)/([a-z]*)$");
    std::string pattern = regex, flags;
    // The first group is greedy: `/a/b/i` gives the pattern `a/b` and the flags `i`.
    if (auto m = regex_find(slash_form, regex)) {
      pattern = std::string((*m)[1]);
      flags = std::string((*m)[2]);
    }
    RE2::Options options;
    options.set_log_errors(false);
    options.set_max_mem(1 << 20);
    options.set_case_sensitive(flags.find('i') == std::string::npos);
    auto re = std::make_shared<RE2>(widen_unicode_classes(pattern), options);
    if (!re->ok()) return "That regular expression isn't valid: " + re->error();
    FindMatcher m;
    m.regex_ = std::move(re);
    return m;
  }
  std::string text = text_field(arguments, "text");
  if (!text.empty()) {
    FindMatcher m;
    m.needle_ = to_lower_unicode(text);
    return m;
  }
  return std::string("Give text or regex.");
}

}  // namespace ax::files
