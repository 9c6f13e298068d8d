/*
 * Turns text, files and token payloads into JSON values, and reads single members out of such
 * values with plain fallbacks. The bounded readers check the text's length first, then parse
 * within a tree allowance worked out from that length. A file read passes its text to the same
 * bounded parse, and the simpler file helpers reduce its errors to nullopt.
 */
#include "common/json_fields.hpp"

#include <cmath>
#include <limits>

#include "common/encoding.hpp"
#include "common/files.hpp"
#include "common/json_bounded.hpp"
#include "common/json_file.hpp"
#include "common/log.hpp"

namespace ax {

// A body that is the literal null and one that fails to parse give the same result, so a caller
// cannot tell them apart.
Json json_from_body(std::string_view body) { return parse_lenient(body).value_or(Json(nullptr)); }

namespace {

// The shift rounds down: 1.5 MiB prints as "1 MiB", and less than one MiB as "0 MiB".
std::string mib_text(std::uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

}  // namespace

Error file_larger_than(const std::filesystem::path& path, FileReadBound bound) {
  return Error{"too_large", path.string() + " is not read: it is larger than " + mib_text(bound.max_bytes) + "."};
}

// No file is opened here: `shown` only names the source in messages. Any parse failure other than
// "too_large" is reported as "bad_json".
Result<Json> parse_file_text_within(std::string_view text, const std::filesystem::path& shown, FileReadBound bound,
                                    const Json::parser_callback_t* keep) {
  if (text.size() > bound.max_bytes) return std::unexpected(file_larger_than(shown, bound));
  const std::size_t tree = bound.tree_bytes_for(text.size());
  // An empty callback is passed as null, since calling an empty std::function would throw.
  auto parsed = parse_lenient_within(text, tree, nullptr, kMaxJsonDepth, nullptr, keep && *keep ? keep : nullptr);
  if (parsed) return parsed;
  if (parsed.error().code == "too_large")
    return fail("too_large",
                shown.string() + " is not read: what it holds would take more than " + mib_text(tree) + " of memory.");
  return fail("bad_json", shown.string() + " is not JSON.");
}

// A missing file is a success holding nullopt, while a file containing null holds a JSON null, so
// callers check the error first, then the optional.
Result<std::optional<Json>> read_json_file_within(const std::filesystem::path& path, FileReadBound bound,
                                                  const Json::parser_callback_t* keep) {
  auto text = read_file_limited(path, bound.max_bytes);
  if (!text && text.error().code == "not_found") return std::optional<Json>();
  if (!text && text.error().code == "too_large") return std::unexpected(file_larger_than(path, bound));
  if (!text) return std::unexpected(text.error());
  auto parsed = parse_file_text_within(*text, path, bound, keep);
  if (!parsed) return std::unexpected(parsed.error());
  return std::optional<Json>(std::move(*parsed));
}

// The length refusal has an empty message, so a caller that shows it needs words of its own.
Result<Json> parse_line_within(std::string_view line, FileReadBound bound) {
  if (line.size() > bound.max_bytes) return fail("too_large", "");
  return parse_lenient_within(line, bound.tree_bytes_for(line.size()));
}

std::optional<Json> read_json_file(const std::filesystem::path& path) {
  auto read = read_json_file_within(path, kToolFileBound);
  if (!read && read.error().code == "too_large") log_once("file-past-bound:" + path.string(), read.error().message);
  if (!read) return std::nullopt;
  return std::move(*read);
}

std::optional<Json> read_json_object_file(const std::filesystem::path& path) {
  auto value = read_json_file(path);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

std::optional<std::uint16_t> json_port_number(const Json& value) {
  if (!value.is_number()) return std::nullopt;
  const double d = value.get<double>();
  // Written as a negated range so that NaN, which fails every comparison, is refused before the
  // cast. 8080.5 is refused because it truncates to 8080.
  if (!(d >= 1 && d <= 65535) || std::trunc(d) != d) return std::nullopt;
  return static_cast<std::uint16_t>(d);
}

std::int64_t json_i64_field(const Json& value, std::string_view name) {
  const Json* v = json_member(value, name);
  if (!v || !v->is_number()) return 0;
  // is_number_integer is also true for unsigned values, hence the second test. Integers skip the
  // double path, which loses exactness past 2^53.
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  const double d = v->get<double>();
  if (std::isnan(d)) return 0;
  // The bound is 2^63, as the largest int64 has no exact double. Casting a value out of range
  // would be undefined; -2^63 itself fits, so the lower test is strict.
  if (d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (d < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::trunc(d));
}

std::string json_string_field(const Json& value, std::string_view name) {
  const Json* v = json_member(value, name);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::optional<std::string> json_text_member(const Json& value, std::string_view name) {
  const Json* v = json_member(value, name);
  // The type test must come first: get_ref throws on a value that is not a string.
  if (!v || !v->is_string() || v->get_ref<const std::string&>().empty()) return std::nullopt;
  return v->get<std::string>();
}

Json decode_jwt_claims(std::string_view token) {
  std::size_t first = token.find('.');
  if (first == std::string_view::npos) return Json::object();
  std::string_view payload = token.substr(first + 1);
  // With "a.b.c" this leaves "b"; with no second dot, npos keeps the whole rest.
  payload = payload.substr(0, payload.find('.'));
  auto bytes = decode_base64_lenient(payload);
  if (!bytes) return Json::object();
  auto claims = parse_lenient(as_text(*bytes));
  if (!claims || !claims->is_object()) return Json::object();
  return std::move(*claims);
}

}  // namespace ax
