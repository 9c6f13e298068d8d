#include "common/json_fields.hpp"

#include <cmath>
#include <limits>

#include "common/encoding.hpp"
#include "common/files.hpp"
#include "common/json_file.hpp"

namespace ax {

Json json_from_body(std::string_view body) { return parse_lenient(body).value_or(Json(nullptr)); }

std::optional<Json> read_json_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  auto text = read_file_limited(path, max_bytes);
  if (!text) return std::nullopt;
  return parse_lenient(*text);
}

std::optional<Json> read_json_object_file(const std::filesystem::path& path) {
  auto value = read_json_file(path, 16 << 20);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

std::optional<std::uint16_t> json_port_number(const Json& value) {
  if (!value.is_number()) return std::nullopt;
  const double d = value.get<double>();
  if (!(d >= 1 && d <= 65535) || std::trunc(d) != d) return std::nullopt;
  return static_cast<std::uint16_t>(d);
}

std::int64_t json_i64_field(const Json& value, std::string_view name) {
  const Json* v = json_member(value, name);
  if (!v || !v->is_number()) return 0;
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  const double d = v->get<double>();
  if (std::isnan(d)) return 0;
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
  if (!v || !v->is_string() || v->get_ref<const std::string&>().empty()) return std::nullopt;
  return v->get<std::string>();
}

Json decode_jwt_claims(std::string_view token) {
  std::size_t first = token.find('.');
  if (first == std::string_view::npos) return Json::object();
  std::string_view payload = token.substr(first + 1);
  payload = payload.substr(0, payload.find('.'));
  auto bytes = decode_base64_lenient(payload);
  if (!bytes) return Json::object();
  auto claims = parse_lenient(as_text(*bytes));
  if (!claims || !claims->is_object()) return Json::object();
  return std::move(*claims);
}

}  // namespace ax
