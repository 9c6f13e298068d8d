#include "connectors/aws_checks.hpp"

#include <initializer_list>

#include <re2/re2.h>

#include "common/text.hpp"
#include "common/web_address.hpp"

namespace ax {

std::string normalize_start_url(std::string_view text) {
  std::string out(trim_unicode(text));
  for (;;) {
    if (!out.empty() && out.back() == '/') {
      out.pop_back();
    } else if (out.ends_with("/#")) {
      out.resize(out.size() - 2);
    } else {
      return out;
    }
  }
}

bool is_role_arn(std::string_view text) {
  static const RE2 kRoleArn(R"(^arn:aws(-[a-z]+)*:iam::\d{12}:role/[A-Za-z0-9_+=,.@/-]{1,512}$)");
  return RE2::FullMatch(text, kRoleArn);
}

bool is_aws_role_name(std::string_view text) {
  static const RE2 kRoleName(R"(^[A-Za-z0-9_+=,.@-]{1,64}$)");
  return RE2::FullMatch(text, kRoleName);
}

bool is_aws_external_id(std::string_view text) {
  // RE2 caps counted repetition at 1000, so the length is checked apart.
  static const RE2 kExternalId(R"(^[A-Za-z0-9_+=,.@:/-]+$)");
  return text.size() >= 2 && text.size() <= 1224 && RE2::FullMatch(text, kExternalId);
}

bool is_aws_region(std::string_view text) {
  static const RE2 kRegion(R"(^[a-z]{2}(-gov|-iso[a-z]*)?-[a-z]+-\d{1,2}$)");
  return RE2::FullMatch(text, kRegion);
}

bool is_aws_account_id(std::string_view text) {
  if (text.size() != 12) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<std::string> check_aws_endpoint_url(std::string_view url) {
  if (is_https_or_loopback_url(url)) return std::nullopt;
  return std::string(url) + " isn't an address Pelorcast sends AWS credentials to (https only).";
}

namespace {

std::string first_string_member(const Json& answer, std::initializer_list<std::string_view> keys) {
  if (!answer.is_object()) return {};
  for (std::string_view key : keys) {
    const Json* member = json_member(answer, key);
    if (member && member->is_string()) return member->get<std::string>();
  }
  return {};
}

}  // namespace

std::string aws_error_summary(const Json& answer) {
  std::string code = first_string_member(answer, {"error", "__type", "code", "Code"});
  if (auto hash = code.rfind('#'); hash != std::string::npos) code.erase(0, hash + 1);
  const std::string message_text = first_string_member(answer, {"error_description", "message", "Message"});
  const std::string message(cut_chars(message_text, 200));
  if (!code.empty() && !message.empty()) return code + ": " + message;
  if (!code.empty()) return code;
  if (!message.empty()) return message;
  return "an error";
}

}  // namespace ax
