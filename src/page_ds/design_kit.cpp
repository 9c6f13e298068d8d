#include "page_ds/design_kit.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "page_store/page_records.hpp"

namespace ax {

namespace {

std::string text_member(const Json& object, std::string_view key) {
  const Json* v = json_member(object, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::optional<std::string> optional_text_member(const Json& object, std::string_view key) {
  const Json* v = json_member(object, key);
  if (!v || v->is_null()) return std::nullopt;
  return v->is_string() ? v->get<std::string>() : std::string();
}

std::int64_t integer_member(const Json& object, std::string_view key) {
  const Json* v = json_member(object, key);
  if (!v) return 0;
  return json_i64(*v).value_or(0);
}

Json text_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

std::optional<DesignKit> parse_design_kit(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const Json* id = json_member(value, "id");
  const Json* css = json_member(value, "css");
  if (!id || !id->is_string() || !css || !css->is_string()) return std::nullopt;
  DesignKit kit;
  kit.id = id->get<std::string>();
  kit.css = css->get<std::string>();
  kit.name = text_member(value, "name");
  if (json_member(value, "source")) kit.source = text_member(value, "source");
  kit.guide = text_member(value, "guide");
  kit.design = optional_text_member(value, "design");
  kit.space = optional_text_member(value, "space");
  kit.team = optional_text_member(value, "team");
  kit.example = optional_text_member(value, "example");
  kit.wrapper = optional_text_member(value, "wrapper");
  kit.version = integer_member(value, "version");
  kit.fetched_at = integer_member(value, "fetchedAt");
  kit.checked_at = integer_member(value, "checkedAt");
  return kit;
}

std::optional<DesignKit> parse_design_kit_text(std::string_view text) {
  auto value = parse_lenient(text);
  if (!value) return std::nullopt;
  return parse_design_kit(*value);
}

std::optional<DesignKit> read_cached_design_kit(PageStore& store, std::string_view design_id) {
  auto text = get_page_kv(store, "ds.kit." + std::string(design_id));
  if (!text) return std::nullopt;
  return parse_design_kit_text(*text);
}

Json design_kit_to_json(const DesignKit& kit) {
  Json j = Json::object();
  j["id"] = kit.id;
  j["name"] = kit.name;
  j["source"] = kit.source;
  j["design"] = text_or_null(kit.design);
  j["version"] = kit.version;
  j["space"] = text_or_null(kit.space);
  j["team"] = text_or_null(kit.team);
  j["css"] = kit.css;
  j["guide"] = kit.guide;
  j["example"] = text_or_null(kit.example);
  j["wrapper"] = text_or_null(kit.wrapper);
  j["fetchedAt"] = kit.fetched_at;
  j["checkedAt"] = kit.checked_at;
  return j;
}

Json design_kit_summary(const DesignKit& kit) {
  Json j = Json::object();
  j["id"] = kit.id;
  j["name"] = kit.name;
  j["source"] = kit.source;
  j["version"] = kit.version;
  if (kit.design) j["design"] = *kit.design;
  if (kit.space) j["space"] = *kit.space;
  return j;
}

std::string design_kit_label(const Json& summary) {
  const std::string name = text_member(summary, "name");
  const std::string source = text_member(summary, "source");
  const std::int64_t version = integer_member(summary, "version");
  return fmt::format("{} ({}) · v{}", name, source == "builtin" ? "built-in" : "Vellichord", version);
}

std::string design_kit_label(const DesignKit& kit) { return design_kit_label(design_kit_summary(kit)); }

bool is_builtin_design_name(std::string_view name) {
  const std::string n = to_lower_unicode(trim_unicode(name));
  return n == "builtin" || n == "default" || n == "built-in" || n == "pelorcast" || n == "pelorcast (built-in)";
}

}  // namespace ax
