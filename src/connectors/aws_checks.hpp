// The checks the host makes before it sends anything to AWS for the
// person: regions, account ids, role names and ARNs, STS external ids, the
// address a token or credential is about to go to, and the short summary
// of an AWS error answer that refusal sentences quote.
//
// Each check matches the whole text as given (no trimming, no case
// folding); callers word their own refusals, except
// `check_aws_endpoint_url`, which carries its sentence.
//
// Thread safety: pure functions; the patterns are compiled once, on first
// use, and shared.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace ax {

// ^arn:aws(-[a-z]+)*:iam::\d{12}:role/[A-Za-z0-9_+=,.@/-]{1,512}$
bool is_role_arn(std::string_view text);
// ^[A-Za-z0-9_+=,.@-]{1,64}$: a role name or a role session name.
bool is_aws_role_name(std::string_view text);
// ^[A-Za-z0-9_+=,.@:/-]{2,1224}$
bool is_aws_external_id(std::string_view text);
// ^[a-z]{2}(-gov|-iso[a-z]*)?-[a-z]+-\d{1,2}$: us-east-1, us-gov-west-1, ...
bool is_aws_region(std::string_view text);
// Exactly 12 ASCII digits.
bool is_aws_account_id(std::string_view text);

// An IAM Identity Center start URL as it is kept and compared: white space
// around it removed, then trailing "/" and "/#" pieces, as long as either
// is left ("https://x.awsapps.com/start/#/" → "https://x.awsapps.com/start").
std::string normalize_start_url(std::string_view text);

// None when the URL is https, or http to 127.0.0.1 or localhost, within
// 500 characters; else "<url> isn't an address Pelorcast sends AWS
// credentials to (https only).".
std::optional<std::string> check_aws_endpoint_url(std::string_view url);

// "<code>: <message>", the code or the message alone, or "an error": the
// code is the first string of "error", "__type", "code", "Code" (after its
// last "#"), the message the first string of "error_description",
// "message", "Message" (its first 200 characters).
std::string aws_error_summary(const Json& answer);

}  // namespace ax
