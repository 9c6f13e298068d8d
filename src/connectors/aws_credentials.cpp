#include "connectors/aws_credentials.hpp"

#include <cmath>
#include <limits>
#include <string_view>

#include "common/json_fields.hpp"
#include "common/text.hpp"

namespace ax {

namespace {

std::int64_t clamp_to_i64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);  // cut toward zero
}

// A decimal number written as text: the whole text, which strtod reads as
// finite or infinite but not as hexadecimal, "nan" or "inf".
std::optional<double> text_number(std::string_view text) {
  std::string s(trim_unicode(text));
  if (s.empty()) return 0.0;
  if (s.find_first_not_of("0123456789+-.eE") != std::string::npos) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::int64_t> expiration_of(const Json& value) {
  if (value.is_number()) return json_number_trunc_i64(value);
  if (value.is_null()) return 0;
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_string()) {
    if (auto v = text_number(value.get_ref<const std::string&>())) return clamp_to_i64(*v);
  }
  return std::nullopt;
}

bool is_ascii_alnum(std::string_view text) {
  for (char c : text)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

}  // namespace

Json aws_credentials_json(const AwsCredentials& credentials) {
  Json out = Json::object();
  out["accessKeyId"] = credentials.access_key_id;
  out["secretAccessKey"] = credentials.secret_access_key;
  out["sessionToken"] = credentials.session_token ? Json(*credentials.session_token) : Json(nullptr);
  out["expiration"] = credentials.expires_at_ms ? Json(*credentials.expires_at_ms) : Json(nullptr);
  return out;
}

std::optional<AwsCredentials> read_aws_credentials_json(const Json& value) {
  AwsCredentials out;
  out.access_key_id = json_string_field(value, "accessKeyId");
  if (out.access_key_id.size() < 16 || out.access_key_id.size() > 128 || !is_ascii_alnum(out.access_key_id))
    return std::nullopt;
  out.secret_access_key = json_string_field(value, "secretAccessKey");
  if (out.secret_access_key.empty() || out.secret_access_key.size() > 256) return std::nullopt;
  if (std::string token = json_string_field(value, "sessionToken"); !token.empty()) {
    if (token.size() > 8192) return std::nullopt;
    out.session_token = std::move(token);
  }
  if (value.is_object()) {
    if (auto it = value.find("expiration"); it != value.end()) out.expires_at_ms = expiration_of(*it);
  }
  return out;
}

}  // namespace ax
