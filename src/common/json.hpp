// JSON as the host writes and reads it: nlohmann's ordered_json, so objects
// keep their members in insertion order in memory and on output, and compact
// output (no spaces, no line breaks) unless a format asks otherwise.
//
// `parse_strict` is the reader for records that must be exactly right: a
// duplicate member, a number outside the 64-bit integer ranges, a depth over
// the limit, or a root of the wrong kind is an error, never a silent choice.
// The ordinary `parse_lenient` keeps the last of duplicate members (at the
// first one's place) and only fails on text that is not JSON; it never
// throws.
//
// Both take time linear in the text: a member's name is looked up among
// the others of its object through an index, never by scanning them (as
// ordered_json's own insertion does), so an object of hundreds of
// thousands of members from a screen or a file costs what a list of as
// many values does.
//
// Both refuse nesting deeper than their limit before building anything:
// copying, comparing or writing a value recurses once per level, so a value
// nested tens of thousands deep (a few hundred KB of brackets from a screen,
// a peer or a file another program wrote) would overflow the stack.
//
// Thread safety: free functions without state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace ax {

using Json = nlohmann::ordered_json;

// Compact text, invalid UTF-8 in strings replaced by U+FFFD (never throws).
std::string dump_compact(const Json& value);
// dump_compact's text of `value` escaped as what stands between a JSON
// string's quotes (append_json_escaped), appended to `out` as it is
// written, never made whole first.
void append_compact_json_escaped(std::string& out, const Json& value);
// Two-space indented text, as some state files are written (never throws).
std::string dump_pretty(const Json& value);

enum class JsonRoot { any, object, array, object_or_array };

// Deeper than any record, message or file the host reads.
inline constexpr int kMaxJsonDepth = 512;

struct StrictJsonOptions {
  JsonRoot root = JsonRoot::any;
  int max_depth = 256;
};

// Errors: code "bad_json" with a sentence naming what was wrong
// ("duplicate member \"id\"", "number out of range", ...).
Result<Json> parse_strict(std::string_view text, StrictJsonOptions options = {});

// Returns nullopt for text that is not one JSON value, or whose arrays and
// objects nest deeper than `max_depth`.
std::optional<Json> parse_lenient(std::string_view text, int max_depth = kMaxJsonDepth);

// The members of one JSON object whose values are strings, numbers,
// booleans or null, its arrays and objects left out unread however deep
// they nest: enough of a message nested past the readers' limit to answer
// it. nullopt when the text is not one JSON object.
std::optional<Json> json_object_scalars(std::string_view text);

// (skim_json_members, which finds a few members without reading the rest,
// is in common/json_scan.hpp.)


// The JSON text with each `\uXXXX` escape of a lone surrogate (a low half
// with no high half before it, or a high half with no low half after it)
// written as `\ufffd`, as a browser writes such a string when it sends it
// as UTF-8 itself; nullopt when the text holds none.
std::optional<std::string> lone_surrogates_replaced(std::string_view text);

// False when the text's arrays and objects (outside strings) nest deeper
// than `max_depth`. A cheap scan that builds nothing; for valid JSON it
// gives the value's depth exactly.
bool json_nesting_within(std::string_view text, int max_depth);

// The texts of the elements of `root`'s array member `member` as they
// stand in `text`, the text `root` was read from, when `text` is exactly
// what dump_compact writes for `root`; empty otherwise (a space between
// tokens, a string or number written another way, a member repeated, no
// such array). Each text is then its element's dump_compact, found without
// writing one: for values that arrived as text and are kept as text.
std::vector<std::string_view> compact_member_element_texts(std::string_view text, const Json& root,
                                                           std::string_view member);

// Typed member readers used by strict record readers. Each returns nullopt
// when the value is absent or of another type or out of range; an integer
// stored as a float (1.0) does not count as an integer.
std::optional<std::int64_t> json_i64(const Json& value);
std::optional<std::uint64_t> json_u64(const Json& value);
// Any JSON number as a signed 64-bit integer: integers exactly (clamped to
// the range), fractions cut towards zero, values beyond the range clamped
// to its ends. nullopt for every other value.
std::optional<std::int64_t> json_number_trunc_i64(const Json& value);
std::optional<std::string> json_string(const Json& value);
const Json* json_member(const Json& object, std::string_view key);
// The member, or a JSON null when it is absent or `object` is not an object.
const Json& json_member_or_null(const Json& object, std::string_view key);
// The text of a member as a form field sees it: a string as it is, a number
// as written, true/false as "true"/"false"; anything else (absent, null, an
// array or object, `object` not an object) gives "".
std::string json_field_to_text(const Json& object, std::string_view key);

// The value, or JSON null when absent: how records write optional members.
template <class T>
Json json_or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Truthiness as screens' JavaScript sees it: absent/null false, numbers
// non-zero, strings non-empty, arrays and objects always true.
bool is_json_truthy(const Json* value);
// Shallow merge: only when both are objects, every member of `extra` is set
// into `base` (existing keys keep their place), in time linear in the two.
// Otherwise `base` unchanged.
Json merge_json_value_into(Json base, Json extra);

}  // namespace ax
