/*
 * Turns the folder a request names into one absolute path by passing the text along: pick it,
 * expand the home prefix, refuse what is not absolute, then clean and resolve it.
 */
#include "server/folder_argument.hpp"

#include <climits>
#include <cstdlib>
#include <memory>

#include "common/env.hpp"
#include "common/files.hpp"
#include "common/text.hpp"

namespace ax {

namespace {

std::string raw_folder_text(const QueryMap& query, const Json& body) {
  // A "folder" in the query wins even when it is empty; the body is not asked then.
  if (auto it = query.find("folder"); it != query.end()) return it->second;
  if (body.is_object()) {
    if (auto it = body.find("folder"); it != body.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string();
}

std::string expand_home(std::string_view text) {
  if (text == "~") return decode_utf8_lossy(home_dir_or_root());
  // "~/src" keeps its slash, since substr(1) is "/src"; "~bob" stays as it is and is refused as
  // relative.
  if (text.starts_with("~/")) return decode_utf8_lossy(home_dir_or_root()) + std::string(text.substr(1));
  return std::string(text);
}

}  // namespace

std::expected<std::string, ApiError> read_folder_argument(const QueryMap& query, const Json& body) {
  std::string raw = raw_folder_text(query, body);
  std::string expanded = expand_home(trim_unicode(raw));
  if (expanded.empty() || expanded.front() != '/' || !can_name_a_file(expanded))
    return api_error(400, "bad_folder", "Choose a folder on that machine.");
  std::string normal = normalize_path(expanded);
  // Given no buffer, realpath allocates the result with malloc, hence std::free.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(normal.c_str(), nullptr), &std::free);
  return decode_utf8_lossy(real ? std::string(real.get()) : normal);
}

}  // namespace ax
