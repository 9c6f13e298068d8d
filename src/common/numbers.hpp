// Decimal numbers read from text the host does not control (environment
// settings, /proc records, state files). Only plain ASCII digits are taken,
// with at most one sign in front; no white space, no other characters, no
// empty digit run. A value that does not fit the target type is refused.
//
// Thread safety: free functions without state.
#pragma once

#include <charconv>
#include <concepts>
#include <optional>
#include <string_view>

namespace ax {

// Digits with an optional leading "+" (and "-" when T is signed).
template <std::integral T>
std::optional<T> parse_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || (std::is_signed_v<T> && text.front() == '-'))) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  T value{};
  if constexpr (std::is_signed_v<T>) {
    // Parse with the sign in place so the most negative value fits.
    std::string_view whole(text.data() - (negative ? 1 : 0), text.size() + (negative ? 1 : 0));
    auto [end, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), value);
    if (ec != std::errc() || end != whole.data() + whole.size()) return std::nullopt;
  } else {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  }
  return value;
}

}  // namespace ax
