// One set of AWS credentials as every AWS part of the host passes it
// around (role credentials from the access portal or STS, the credentials a
// session run is handed), and its JSON form:
//   {"accessKeyId", "secretAccessKey", "sessionToken" (null when none),
//    "expiration" (milliseconds since the Unix epoch, null when unknown)}.
// The secret access key and the session token are secrets: never logged.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json.hpp"

namespace ax {

struct AwsCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;
  std::optional<std::int64_t> expires_at_ms;  // milliseconds since the Unix epoch
};

Json aws_credentials_json(const AwsCredentials& credentials);

// The JSON form read with its checks: an access key id of 16 to 128 ASCII
// letters and digits, a secret of 1 to 256 bytes, a session token (absent
// when missing or empty) of at most 8192 bytes; "expiration" as a number
// (a fraction cut off, clamped to 64 bits), text holding a number (empty:
// 0), null (0) or a boolean (1, 0); absent when missing or of another
// kind. Nullopt when a check fails; the caller words the refusal.
std::optional<AwsCredentials> read_aws_credentials_json(const Json& value);

}  // namespace ax
