/*
 * Turns stored texts into design kits, and kits into JSON, summaries and labels. Reading goes from
 * text to JSON to a kit, and a failure at any stage gives nullopt, so an unreadable cached kit
 * looks the same as a missing one. Both label functions work from the summary, so a recorded
 * summary and a live kit are worded alike.
 */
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

std::int64_t integer_member(const Json& object, std::string_view key) {
  const Json* v = json_member(object, key);
  if (!v) return 0;
  return json_i64(*v).value_or(0);
}

}  // namespace

std::optional<DesignKit> parse_design_kit(const Json& value) {
  auto kit = read_json_record<DesignKit>(value);
  if (!kit) return std::nullopt;
  return std::move(*kit);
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

Json design_kit_to_json(const DesignKit& kit) { return write_json_record(kit); }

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

// Any source other than "builtin", even a missing one, is labelled as the service's: name "Ink"
// with version 3 gives "Ink (Vellichord) · v3".
std::string design_kit_label(const Json& summary) {
  const std::string name = text_member(summary, "name");
  const std::string source = text_member(summary, "source");
  const std::int64_t version = integer_member(summary, "version");
  return fmt::format("{} ({}) · v{}", name, source == "builtin" ? "built-in" : "Vellichord", version);
}

std::string design_kit_label(const DesignKit& kit) { return design_kit_label(design_kit_summary(kit)); }

bool is_builtin_design_name(std::string_view name) {
  // Trimmed and lowered before comparing, so " Built-In " counts as "built-in".
  const std::string n = to_lower_unicode(trim_unicode(name));
  return n == "builtin" || n == "default" || n == "built-in" || n == "pelorcast" || n == "pelorcast (built-in)";
}

}  // namespace ax
