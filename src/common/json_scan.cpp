#include "common/json_scan.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace ax {

namespace {

constexpr std::size_t kNone = std::string_view::npos;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_spaces(std::string_view text, std::size_t at) {
  while (at < text.size() && is_space(text[at])) ++at;
  return at;
}

// Past the string that opens at `at` (its quote), or kNone: the next quote
// not escaped by an odd run of backslashes before it.
std::size_t string_end(std::string_view text, std::size_t at) {
  for (std::size_t from = at + 1; from < text.size();) {
    const void* found = std::memchr(text.data() + from, '"', text.size() - from);
    if (found == nullptr) return kNone;
    const std::size_t quote = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
    std::size_t slashes = 0;
    while (quote - slashes > at + 1 && text[quote - slashes - 1] == '\\') ++slashes;
    if (slashes % 2 == 0) return quote + 1;
    from = quote + 1;
  }
  return kNone;
}

// Past the value that begins at `at`, or kNone when the text ends first.
std::size_t value_end(std::string_view text, std::size_t at) {
  if (at >= text.size()) return kNone;
  const char first = text[at];
  if (first == '"') return string_end(text, at);
  if (first != '[' && first != '{') {
    std::size_t i = at;
    while (i < text.size() && !is_space(text[i]) && text[i] != ',' && text[i] != ']' && text[i] != '}') ++i;
    return i == at ? kNone : i;
  }
  std::size_t depth = 0;
  for (std::size_t i = at; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      i = string_end(text, i);
      if (i == kNone) return kNone;
      --i;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if ((c == ']' || c == '}') && --depth == 0) {
      return i + 1;
    }
  }
  return kNone;
}

// One member of an object as the scan finds it: its name as written (the
// quotes included) and its value's text.
struct Member {
  std::string_view quoted_name;
  std::string_view value;
};

enum class Scan { closed, stopped, broken };

// Each top-level member of the object `text` in order, to `each` (which
// says whether to go on): closed when the object closed, stopped when
// `each` said so, broken when the text is no object as far as the scan
// goes.
template <typename Each>
Scan scan_members(std::string_view text, Each&& each) {
  std::size_t at = skip_spaces(text, 0);
  if (at >= text.size() || text[at] != '{') return Scan::broken;
  at = skip_spaces(text, at + 1);
  if (at < text.size() && text[at] == '}') return Scan::closed;
  for (;;) {
    if (at >= text.size() || text[at] != '"') return Scan::broken;
    const std::size_t name_end = string_end(text, at);
    if (name_end == kNone) return Scan::broken;
    const std::string_view name = text.substr(at, name_end - at);
    at = skip_spaces(text, name_end);
    if (at >= text.size() || text[at] != ':') return Scan::broken;
    const std::size_t start = skip_spaces(text, at + 1);
    const std::size_t end = value_end(text, start);
    if (end == kNone) return Scan::broken;
    if (!each(Member{name, text.substr(start, end - start)})) return Scan::stopped;
    at = skip_spaces(text, end);
    if (at >= text.size()) return Scan::broken;
    if (text[at] == '}') return Scan::closed;
    if (text[at] != ',') return Scan::broken;
    at = skip_spaces(text, at + 1);
  }
}

// A member's name as written (its quotes included), read.
std::optional<std::string> member_name(std::string_view quoted) {
  if (quoted.find('\\') == std::string_view::npos) return std::string(quoted.substr(1, quoted.size() - 2));
  auto name = parse_lenient(quoted);
  if (!name || !name->is_string()) return std::nullopt;
  return name->get<std::string>();
}

}  // namespace

std::optional<std::string_view> json_member_text(std::string_view text, std::string_view name) {
  std::optional<std::string_view> found;
  scan_members(text, [&](const Member& m) {
    if (m.quoted_name.substr(1, m.quoted_name.size() - 2) == name) found = m.value;
    return !found;
  });
  return found;
}

std::optional<Json> skim_json_members(std::string_view text, std::initializer_list<std::string_view> keys) {
  Json out = Json::object();
  const Scan scan = scan_members(text, [&](const Member& m) {
    auto name = member_name(m.quoted_name);
    if (!name || std::find(keys.begin(), keys.end(), *name) == keys.end()) return true;
    const bool nested = m.value.front() == '{' || m.value.front() == '[';
    std::optional<Json> value = nested ? std::nullopt : parse_lenient(m.value);
    if (value && value->is_primitive()) {
      out[*name] = std::move(*value);
    } else {
      out.erase(*name);  // a later value that is none of them
    }
    return true;
  });
  if (scan != Scan::closed) return std::nullopt;
  return out;
}

JsonElements::JsonElements(std::string_view text) : text_(text) {
  at_ = skip_spaces(text_, 0);
  open_ = at_ < text_.size() && text_[at_] == '[';
  if (!open_) return;
  at_ = skip_spaces(text_, at_ + 1);
  if (at_ < text_.size() && text_[at_] == ']') {
    open_ = false;
    closed_ = true;
  }
}

std::optional<std::string_view> JsonElements::next() {
  if (!open_) return std::nullopt;
  const std::size_t end = value_end(text_, at_);
  open_ = false;
  if (end == kNone) return std::nullopt;
  const std::string_view element = text_.substr(at_, end - at_);
  at_ = skip_spaces(text_, end);
  if (at_ < text_.size() && text_[at_] == ',') {
    at_ = skip_spaces(text_, at_ + 1);
    open_ = true;
  } else {
    closed_ = at_ < text_.size() && text_[at_] == ']';
  }
  return element;
}

}  // namespace ax
