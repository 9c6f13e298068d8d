#include "pages/page_lists.hpp"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include "common/files.hpp"

namespace ax {

namespace fs = std::filesystem;

namespace {

std::int64_t outbox_at(const Json& item) {
  if (!item.is_object()) return 0;
  auto it = item.find("at");
  if (it == item.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(u);
  }
  return it->get<std::int64_t>();
}

}  // namespace

Json list_page_outbox(const fs::path& dir) {
  std::vector<std::pair<std::int64_t, Json>> items;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    auto text = read_file_limited(it->path(), 16u << 20);
    if (!text) continue;
    auto value = parse_lenient(*text);
    if (!value) continue;
    items.emplace_back(outbox_at(*value), std::move(*value));
  }
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out = Json::array();
  for (auto& [at, item] : items) out.push_back(std::move(item));
  return out;
}

}  // namespace ax
