#include "common/json_fields.hpp"

#include <cmath>
#include <limits>

namespace ax {

Json json_from_body(std::string_view body) { return parse_lenient(body).value_or(Json(nullptr)); }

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

}  // namespace ax
