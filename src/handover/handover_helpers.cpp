#include "handover/handover_helpers.hpp"

#include <algorithm>
#include <set>

#include <re2/re2.h>

#include "common/encoding.hpp"
#include "common/regex.hpp"

namespace ax {

std::vector<std::uint8_t> handover_label(std::string_view offer_id) {
  std::string text(kHandoverLabel);
  text += offer_id;
  const auto bytes = as_bytes(text);
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

std::string json_escape_inner(std::string_view text) {
  std::string quoted = dump_compact(Json(std::string(text)));
  return quoted.substr(1, quoted.size() - 2);
}

namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  std::size_t at = 0;
  for (std::size_t hit = text.find(from); hit != std::string::npos; hit = text.find(from, at)) {
    out.append(text, at, hit - at);
    out.append(to);
    at = hit + from.size();
  }
  if (at == 0) return;
  out.append(text, at, std::string::npos);
  text = std::move(out);
}

}  // namespace

std::string replace_folder_paths(std::string text, const std::vector<std::string>& old_paths,
                                 std::string_view new_path) {
  const std::string escaped_new = json_escape_inner(new_path);
  for (const std::string& old : old_paths) {
    if (old.empty()) continue;
    replace_all(text, old, new_path);
    const std::string escaped_old = json_escape_inner(old);
    if (escaped_old != old) replace_all(text, escaped_old, escaped_new);
  }
  return text;
}

std::string folder_name_of(std::string_view folder) {
  const std::size_t cut = folder.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? folder : folder.substr(cut + 1));
}

Json attachments_for_import(const Json& list) {
  Json out = Json::array();
  if (!list.is_array()) return out;
  for (const Json& item : list) {
    Json one = Json::object();
    for (const char* key : {"name", "type", "data"}) one[key] = json_member_or_null(item, key);
    out.push_back(std::move(one));
  }
  return out;
}

bool is_code_folder_name(std::string_view name) {
  static const RE2 re("(?i)^(code|src|dev|projects|work|repos|git)$");
  return RE2::FullMatch(re2::StringPiece(name.data(), name.size()), re);
}

std::optional<Json> OfferCache::get(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.package;
}

void OfferCache::drop(const std::string& id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  used_ -= it->second.size;
  entries_.erase(it);
  order_.remove(id);
}

void OfferCache::put(const std::string& id, Json package, std::size_t size) {
  std::lock_guard lock(mu_);
  drop(id);
  if (size > limit_) return;
  while (used_ + size > limit_ && !order_.empty()) drop(order_.front());
  entries_.emplace(id, Entry{std::move(package), size});
  order_.push_back(id);
  used_ += size;
}

void OfferCache::remove(const std::string& id) {
  std::lock_guard lock(mu_);
  drop(id);
}

void OfferCache::keep_only(const std::vector<std::string>& ids) {
  const std::set<std::string> kept(ids.begin(), ids.end());
  std::lock_guard lock(mu_);
  std::vector<std::string> gone;
  for (const auto& [id, entry] : entries_)
    if (!kept.contains(id)) gone.push_back(id);
  for (const auto& id : gone) drop(id);
}

}  // namespace ax
