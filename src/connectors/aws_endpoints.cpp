#include "connectors/aws_endpoints.hpp"

#include <re2/re2.h>

#include "common/env.hpp"

namespace ax {

namespace {

std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

std::string aws_endpoint_url(const char* specific_variable, std::string fallback) {
  if (auto value = read_env_nonempty(specific_variable)) return without_trailing_slashes(std::move(*value));
  if (auto value = read_env_nonempty("AWS_ENDPOINT_URL")) return without_trailing_slashes(std::move(*value));
  return fallback;
}

AwsEndpoints aws_endpoints(std::string_view region, const std::optional<std::string>& base) {
  if (base) {
    const std::string all = without_trailing_slashes(*base);
    return AwsEndpoints{all, all, all};
  }
  const std::string r(region);
  return AwsEndpoints{aws_endpoint_url("AWS_ENDPOINT_URL_SSO_OIDC", "https://oidc." + r + ".amazonaws.com"),
                      aws_endpoint_url("AWS_ENDPOINT_URL_SSO", "https://portal.sso." + r + ".amazonaws.com"),
                      aws_endpoint_url("AWS_ENDPOINT_URL_STS", "https://sts." + r + ".amazonaws.com")};
}

bool is_aws_connection_name(std::string_view name) {
  static const RE2 kName("^[a-z][a-z0-9-]{0,31}$");
  return RE2::FullMatch(name, kName);
}

}  // namespace ax
