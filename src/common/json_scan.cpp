#include "common/json_scan.hpp"

namespace ax {

namespace {

constexpr std::size_t kNone = std::string_view::npos;

std::size_t skip_spaces(std::string_view text, std::size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
  return at;
}

// Past the string that opens at `at` (its quote), or kNone.
std::size_t string_end(std::string_view text, std::size_t at) {
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') ++i;
    else if (text[i] == '"') return i + 1;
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
    while (i < text.size() && text.find_first_of(",]} \t\n\r", i) != i) ++i;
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

}  // namespace

std::optional<std::string_view> json_member_text(std::string_view text, std::string_view name) {
  std::size_t at = skip_spaces(text, 0);
  if (at >= text.size() || text[at] != '{') return std::nullopt;
  at = skip_spaces(text, at + 1);
  while (at < text.size() && text[at] == '"') {
    const std::size_t key_end = string_end(text, at);
    if (key_end == kNone) return std::nullopt;
    const std::string_view key = text.substr(at + 1, key_end - at - 2);
    at = skip_spaces(text, key_end);
    if (at >= text.size() || text[at] != ':') return std::nullopt;
    const std::size_t start = skip_spaces(text, at + 1);
    const std::size_t end = value_end(text, start);
    if (end == kNone) return std::nullopt;
    if (key == name) return text.substr(start, end - start);
    at = skip_spaces(text, end);
    if (at >= text.size() || text[at] != ',') return std::nullopt;
    at = skip_spaces(text, at + 1);
  }
  return std::nullopt;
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
