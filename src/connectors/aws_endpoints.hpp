// The three AWS endpoints every AWS call of the host derives from a region:
// IAM Identity Center's OIDC service, its access portal and STS, each with
// its environment overrides (AWS_ENDPOINT_URL_SSO_OIDC, AWS_ENDPOINT_URL_SSO,
// AWS_ENDPOINT_URL_STS, then AWS_ENDPOINT_URL for all three), and the rule
// for an AWS connection's name in sessions (its AWS profile name).
//
// Thread safety: reads the environment at every call; the name pattern is
// compiled once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ax {

struct AwsEndpoints {
  std::string oidc;
  std::string portal;
  std::string sts;
};

// One endpoint: the specific variable when set and not empty, else
// AWS_ENDPOINT_URL, else `fallback`; a value from the environment loses
// every trailing "/".
std::string aws_endpoint_url(const char* specific_variable, std::string fallback);

// `base`, when given (a test's stand-in), serves all three, less its
// trailing "/"; the region is put in unchecked.
AwsEndpoints aws_endpoints(std::string_view region, const std::optional<std::string>& base = std::nullopt);

// ^[a-z][a-z0-9-]{0,31}$
bool is_aws_connection_name(std::string_view name);
inline constexpr const char* kAwsConnectionNameRule =
    "A name for it in sessions (its AWS profile): lower-case letters, digits and -, starting with a letter.";

}  // namespace ax
