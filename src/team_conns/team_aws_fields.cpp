// The AWS form of a team connection's fields: through IAM Identity Center
// (each member signs in on their own computer) or by assuming a role with
// a shared assumer credential.
#include <optional>

#include "common/json_fields.hpp"
#include "common/text.hpp"
#include "common/web_address.hpp"
#include "connectors/aws_checks.hpp"
#include "connectors/connection_names.hpp"
#include "team_conns/team_fields.hpp"

namespace ax {

namespace {

using Checked = std::expected<Json, std::string>;

// Wraps the sentence as the error half of Checked, so that each failed check below ends the
// function in one return.
Checked refuse(std::string sentence) { return std::unexpected(std::move(sentence)); }

// The body's text trimmed (even when that leaves nothing); else the saved
// settings' non-empty text as stored; else "".
std::string body_or_saved(const Json& body, const Json& saved, std::string_view key) {
  // A text in the body wins even when it is blank: region "" over a saved "eu-west-1" gives ""
  // here, which the caller turns into "us-east-1". A member that is not a text, such as null or a
  // number, counts as not given and leaves the saved value in force.
  if (const Json* given = json_member(body, key); given && given->is_string())
    return std::string(trim_unicode(given->get<std::string>()));
  return json_string_field(saved, key);
}

// With the key in the body: its trimmed text when not empty, else none (a
// null or "" takes the saved value away); without it: the saved one.
std::optional<std::string> optional_body_or_saved(const Json& body, const Json& saved, std::string_view key) {
  if (const Json* given = json_member(body, key)) {
    // Unlike body_or_saved, a member of another type takes the saved value away too, so a number
    // here clears the write role.
    if (!given->is_string()) return std::nullopt;
    std::string text(trim_unicode(given->get<std::string>()));
    if (text.empty()) return std::nullopt;
    return text;
  }
  std::string stored = json_string_field(saved, key);
  if (stored.empty()) return std::nullopt;
  return stored;
}

// Keeps the key in the record with an explicit null when there is no write role.
Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// The fifth ":" piece of a role ARN: its account.
std::string arn_account(std::string_view arn) {
  // "arn:aws:iam::123456789012:role/Name" gives "arn", "aws", "iam", "", "123456789012" and
  // "role/Name". The empty region piece has to be kept, or index 4 would be the role instead of
  // the account.
  const auto pieces = split_keeping_empty(arn, ':');
  return pieces.size() > 4 ? std::string(pieces[4]) : std::string();
}

}  // namespace

// Builds the record anew from checked values and returns the sentence of the first check that
// fails. A null `existing` means an add: `saved` is then null, and what the body leaves out falls
// to a default or fails its check. Unknown keys of the body are not carried over.
Checked check_aws_connection_fields(const std::string& service, const Json& body, const Json* existing) {
  const Json saved = existing ? json_member_or_null(*existing, "aws") : Json(nullptr);

  // A blank name counts as not given: a change then keeps the stored name and an add takes "aws".
  // A given " Prod " becomes "prod" before the check, while a stored name is checked as it stands.
  std::string name;
  if (const Json* given = json_member(body, "name"); given && given->is_string() &&
                                                     !trim_unicode(given->get<std::string>()).empty())
    name = to_lower_unicode(trim_unicode(given->get<std::string>()));
  else if (existing != nullptr)
    name = json_string_field(*existing, "name");
  else
    name = "aws";
  if (!is_valid_connection_name(name))
    return refuse("A name for it in sessions (its AWS profile): lower-case letters, digits and -, starting with a "
                  "letter.");

  std::string region = body_or_saved(body, saved, "region");
  if (region.empty()) region = "us-east-1";
  if (!is_aws_region(region)) return refuse("That isn't an AWS region (us-east-1, eu-west-1, …).");
  // Only a real JSON boolean counts, from the body first and then from the saved settings; the
  // text "true" is passed over and leaves false.
  bool mcp = false;
  if (const Json* given = json_member(body, "mcp"); given && given->is_boolean()) mcp = given->get<bool>();
  else if (const Json* kept = json_member(saved, "mcp"); kept && kept->is_boolean()) mcp = kept->get<bool>();

  Json aws = Json::object();
  aws["region"] = region;
  aws["mcp"] = mcp;
  std::string url;
  // Each service other than "aws-role" takes the sign-in form. Both branches write only their own
  // keys, so settings of the other mode do not survive in the new record.
  if (service != "aws-role") {
    const std::string start_url = normalize_start_url(body_or_saved(body, saved, "startUrl"));
    const std::string sso_region = body_or_saved(body, saved, "ssoRegion");
    const std::string account = body_or_saved(body, saved, "accountId");
    const std::string role = body_or_saved(body, saved, "roleName");
    const std::optional<std::string> write_role = optional_body_or_saved(body, saved, "writeRole");
    // The length limit applies to the normalized URL, not to the text as typed.
    if (start_url.size() > 300 || !is_https_or_loopback_url(start_url))
      return refuse("Your AWS access portal's URL, as IAM Identity Center shows it (https://….awsapps.com/start).");
    if (!is_aws_region(sso_region)) return refuse("The region your IAM Identity Center is in.");
    // A write role equal to the read role is refused, so a stored writeRole, when there is one,
    // names a different role.
    if (!is_aws_account_id(account) || !is_aws_role_name(role) ||
        (write_role && (!is_aws_role_name(*write_role) || *write_role == role)))
      return refuse(
          "The account (12 digits) and the permission set's role name members get (a write role is another one).");
    aws["mode"] = "sso";
    aws["startUrl"] = start_url;
    aws["ssoRegion"] = sso_region;
    aws["accountId"] = account;
    // The account's name is only for display and is cut to 80 characters, where the other fields
    // are refused when they don't fit.
    aws["accountName"] = std::string(cut_chars(body_or_saved(body, saved, "accountName"), 80));
    aws["roleName"] = role;
    aws["writeRole"] = text_or_null(write_role);
    url = start_url;
  } else {
    const std::string role_arn = body_or_saved(body, saved, "roleArn");
    const std::string external_id = body_or_saved(body, saved, "externalId");
    const std::optional<std::string> write_arn = optional_body_or_saved(body, saved, "writeRoleArn");
    if (!is_role_arn(role_arn)) return refuse("The role's ARN (arn:aws:iam::123456789012:role/Name).");
    if (!is_aws_external_id(external_id))
      return refuse(
          "The external id the role's trust policy asks for (2–1224 letters, digits and +=,.@:/-): it keeps another "
          "AWS customer's copy of this setup from assuming your role.");
    // Compared as whole ARNs: the write role may be in another account, as long as the two texts
    // differ.
    if (write_arn && (!is_role_arn(*write_arn) || *write_arn == role_arn))
      return refuse("The write role is another role's ARN.");
    aws["mode"] = "role";
    aws["roleArn"] = role_arn;
    aws["externalId"] = external_id;
    aws["writeRoleArn"] = text_or_null(write_arn);
    // Taken from the checked ARN; an accountId in the body is not read in this mode and so can't
    // contradict the role.
    aws["accountId"] = arn_account(role_arn);
    // add_team_connection allows the kept credential for the host of this URL, so for a role
    // connection the assumer credential is tied to the STS host.
    url = kGlobalStsUrl;
  }

  std::string label;
  // A given text wins even when empty, which is how a label is removed. Trimming comes before the
  // cut to 60 characters below, so leading spaces don't use up the length.
  if (const Json* given = json_member(body, "label"); given && given->is_string()) label = given->get<std::string>();
  else if (existing != nullptr) label = json_string_field(*existing, "label");

  Json out = Json::object();
  out["service"] = service;
  out["name"] = std::move(name);
  out["url"] = std::move(url);
  out["header"] = "Authorization";
  out["format"] = "Bearer {{credential}}";
  out["label"] = std::string(cut_chars(trim_unicode(label), 60));
  out["toolsets"] = "";
  out["aws"] = std::move(aws);
  return out;
}

}  // namespace ax
