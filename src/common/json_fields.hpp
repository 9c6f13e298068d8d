// Readers for members of JSON answers from outside services, where a
// missing or mistyped member is read as a plain default rather than an
// error.
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace ax {

// A small JSON state or configuration file as an object (read_json_file);
// nullopt when it is missing, unreadable, past the bound, not JSON or not
// an object.
std::optional<Json> read_json_object_file(const std::filesystem::path& path);

// The value of a body, or null when the bytes are not JSON.
Json json_from_body(std::string_view body);

// A number member as a whole number: cut toward zero, NaN gives 0, values
// beyond the 64-bit range give the largest or smallest 64-bit value; 0 when
// the value is not an object or the member is missing or not a number.
std::int64_t json_i64_field(const Json& value, std::string_view name);

// A JSON number with a whole value from 1 to 65535 (8080.0 counts), as a
// port; nullopt for anything else.
std::optional<std::uint16_t> json_port_number(const Json& value);

// A string member's text, or "" when missing or not a string.
std::string json_string_field(const Json& value, std::string_view name);

// A string member of at least one byte, else nullopt.
std::optional<std::string> json_text_member(const Json& value, std::string_view name);

// The claims of a JSON Web Token: its second dot-separated part decoded as
// lenient base64 (decode_base64_lenient) and read as a JSON object; an empty
// object when any step fails. The signature is not checked.
Json decode_jwt_claims(std::string_view token);

}  // namespace ax
