/*
 * Finds the media type by cutting the extension out of the path's text and scanning a fixed table
 * for it. The file itself is never opened, so it need not exist.
 */
#include "common/mime.hpp"

#include <string_view>
#include <utility>

#include "common/text.hpp"

namespace ax {

std::string guess_mime_by_extension(const std::filesystem::path& path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"md", "text/markdown"},       {"png", "image/png"},        {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},        {"gif", "image/gif"},        {"webp", "image/webp"},
      {"avif", "image/avif"},        {"svg", "image/svg+xml"},    {"pdf", "application/pdf"},
      {"txt", "text/plain"},         {"log", "text/plain"},       {"csv", "text/csv"},
      {"zip", "application/zip"},    {"json", "application/json"}, {"html", "text/html"},
      {"mp4", "video/mp4"},          {"webm", "video/webm"},      {"mov", "video/quicktime"},
  };
  const std::string name = path.filename().native();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "application/octet-stream";
  // For "a.tar.gz" dot is 5 and ext is "gz"; a name ending in a dot leaves ext empty, which
  // matches no row. ext only points into name, so name has to outlive it.
  const std::string_view ext = std::string_view(name).substr(dot + 1);
  if (!is_valid_utf8(ext)) return "application/octet-stream";
  const std::string lower = to_lower_unicode(ext);
  for (const auto& [e, type] : kTypes) {
    if (lower == e) return std::string(type);
  }
  return "application/octet-stream";
}

}  // namespace ax
