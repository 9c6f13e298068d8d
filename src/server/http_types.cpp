/*
 * Looks up and sets headers in an ordered list of pairs. Requests and answers share one
 * front-to-back scan, so the first match decides when a name occurs twice.
 */
#include "server/http_types.hpp"

#include "common/text.hpp"

namespace ax {

const std::string* find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (equals_ascii_ci(n, name)) return &v;
  }
  return nullptr;
}

bool is_visible_header_text(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

const std::string* IncomingRequest::header(std::string_view name) const { return find_header(headers, name); }

std::optional<std::string_view> IncomingRequest::header_text(std::string_view name) const {
  const std::string* v = header(name);
  if (v == nullptr || !is_visible_header_text(*v)) return std::nullopt;
  // The view points into this request's header list, so it is valid only while that string is
  // neither changed nor destroyed.
  return std::string_view(*v);
}

void HttpAnswer::set_header(std::string_view name, std::string value) {
  for (auto& [n, v] : headers) {
    if (equals_ascii_ci(n, name)) {
      // Keeps the stored spelling and position; only the value changes.
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::move(value));
}

const std::string* HttpAnswer::header(std::string_view name) const { return find_header(headers, name); }

}  // namespace ax
