// STS AssumeRole, spoken by the host itself: an assumer credential (an IAM
// user's access key, or any AWS credentials the host holds) is turned into
// short-lived credentials of an IAM role. The form request is signed with
// AWS Signature Version 4 (HMAC-SHA256 and SHA-256 through OpenSSL), sent
// through the shared outgoing HTTP client with a limit of 20 s, and its XML
// answer read for the credentials or AWS's error code.
//
// No state is kept between calls. Neither the assumer's secret nor the
// credentials that come back are ever logged.
//
// Thread safety: any number of calls at once.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/blocking.hpp"
#include "common/http_client.hpp"
#include "connectors/aws_credentials.hpp"
#include "connectors/aws_endpoints.hpp"

namespace ax {

struct AssumeRoleRequest {
  std::optional<std::string> external_id;  // sent only when not empty
  std::string region;                      // of the signing scope
  std::string role_arn;
  std::string session_name;                // raw: cleaned here
  std::uint64_t duration_seconds = 900;    // clamped here to 900..43200
  AwsEndpoints endpoints;                  // only `sts` is used
  AwsCredentials assumer;                  // signs the request
};

// The role's credentials, or a sentence for the person: a bad role ARN, an
// endpoint that is not https (or http to this computer), an unreachable
// STS, AWS's refusal by its code, an answer without credentials. A missing
// expiration is not a failure here.
Task<std::expected<AwsCredentials, std::string>> assume_aws_role(AssumeRoleRequest request);

inline constexpr std::string_view kNotARoleArn = "That isn't a role's ARN (arn:aws:iam::123456789012:role/Name).";

// The pieces, for the signing and the answer.

// Letters, digits and "-_.~" kept; every other byte as "%XX" (upper case).
std::string aws_uri_encode(std::string_view text);
// ASCII letters, digits and "+=,.@-_" kept, any other character (a whole
// UTF-8 sequence counts as one) as "-"; cut to 64, padded with "-" to 2.
std::string clean_role_session_name(std::string_view text);
std::uint64_t clamp_assume_role_duration(std::uint64_t seconds);
// Action, Version, RoleArn, RoleSessionName, DurationSeconds[, ExternalId],
// each value through aws_uri_encode, joined with "&"; the name and the
// duration as given (clean and clamp them first).
std::string assume_role_form_body(const AssumeRoleRequest& request);

// The text between the first <tag> and the first </tag> after it, trimmed,
// with the five predefined entities decoded in one pass; nullopt when a
// marker is missing. No other markup is understood.
std::optional<std::string> xml_tag_text(std::string_view xml, std::string_view tag);

// The headers a form POST to `url` is sent with, signed for `service` in
// `region` at `now_ms`: Content-Type, x-amz-date, x-amz-security-token
// (when the signer has a session token) and authorization. Fails with the
// URL parser's description when the URL does not parse.
std::expected<HttpHeaders, std::string> sign_aws_form_post(std::string_view url, std::string_view body,
                                                           std::string_view region, std::string_view service,
                                                           const AwsCredentials& signer, std::int64_t now_ms);

// STS's answer: the credentials, or the sentence its status and code give.
std::expected<AwsCredentials, std::string> read_assume_role_answer(int status, std::string_view body,
                                                                   std::string_view role_arn);

}  // namespace ax
