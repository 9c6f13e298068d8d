// Design kits: everything the host keeps of one design system (the style
// sheet publishing inlines, the guide sessions read, an example page, where
// it came from), their JSON form as stored under "ds.kit.<design>" in the
// pages store, the summary versions and drafts record, the label people
// see, the names that mean the built-in design system, and the failure of
// anything that talks to the design-system service.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/json_record.hpp"
#include "page_store/page_store.hpp"

namespace ax {

struct DesignKit {
  std::string id;                    // "pelorcast", or the design id after "vlch:"
  std::string name;
  std::string source = "vellichord";  // "builtin" for the built-in kit
  std::string css;
  std::string guide;                 // Markdown for sessions
  std::optional<std::string> design;  // the service's design identifier
  std::optional<std::string> space;
  std::optional<std::string> team;
  std::optional<std::string> example;  // an example page in HTML
  std::optional<std::string> wrapper;  // class of the element around a page's content
  std::int64_t version = 0;
  std::int64_t fetched_at = 0;  // ms
  std::int64_t checked_at = 0;  // ms

  friend bool operator==(const DesignKit&, const DesignKit&) = default;
};

// The stored form's members in their written order, read leniently but for
// `id` and `css`, which must be texts (common/json_record.hpp).
constexpr auto json_members(std::type_identity<DesignKit>) {
  using K = DesignKit;
  return std::tuple{json_field("id", &K::id).required(),
                    json_field("name", &K::name).read_with(lenient_text),
                    json_field("source", &K::source).read_with(lenient_text),
                    json_field("design", &K::design).read_with(lenient_optional_text),
                    json_field("version", &K::version).read_with(lenient_integer),
                    json_field("space", &K::space).read_with(lenient_optional_text),
                    json_field("team", &K::team).read_with(lenient_optional_text),
                    json_field("css", &K::css).required(),
                    json_field("guide", &K::guide).read_with(lenient_text),
                    json_field("example", &K::example).read_with(lenient_optional_text),
                    json_field("wrapper", &K::wrapper).read_with(lenient_optional_text),
                    json_field("fetchedAt", &K::fetched_at).read_with(lenient_integer),
                    json_field("checkedAt", &K::checked_at).read_with(lenient_integer)};
}

// What callers of the design-system service do next: connect it again,
// try later, or take another design system.
enum class DesignErrorKind { NotConnected, Failed, Gone };

struct DesignError {
  DesignErrorKind kind = DesignErrorKind::Failed;
  std::string message;  // for a person
};

// An object with a string "id" and a string "css", else nullopt. Other
// members: texts read as text ("" when missing or not a string; optional
// texts absent when missing or null), integers as 64-bit integers (0 when
// absent), "source" "vellichord" when missing.
std::optional<DesignKit> parse_design_kit(const Json& value);
// The same from stored text; text that is not JSON gives nullopt.
std::optional<DesignKit> parse_design_kit_text(std::string_view text);

// The kit stored as "ds.kit." + design identifier in the pages store's kv
// table; none when there is no record or it does not read as a kit.
std::optional<DesignKit> read_cached_design_kit(PageStore& store, std::string_view design_id);

// Every member, in the stored order; absent optional texts as null.
Json design_kit_to_json(const DesignKit& kit);

// {"id","name","source","version"} and "design", "space" when present.
Json design_kit_summary(const DesignKit& kit);

// "<name> (built-in) · v<version>" or "<name> (Vellichord) · v<version>",
// from a summary (a missing or unusable "version" reads 0).
std::string design_kit_label(const Json& summary);
std::string design_kit_label(const DesignKit& kit);

// "builtin", "default", "built-in", "pelorcast", "pelorcast (built-in)",
// after trimming and ignoring letter case.
bool is_builtin_design_name(std::string_view name);

}  // namespace ax
