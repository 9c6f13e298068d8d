// Signing this computer in to AWS IAM Identity Center and using the
// sign-in: the device authorization grant of its OIDC service (a new public
// client registered for every sign-in, a device code, a polling task per
// sign-in until the person approves, declines or lets the code run out),
// the stored sign-ins (`SsoSession` in the vault's "sso" list, one per
// (owner, space, start URL)), a live access token for a sign-in, refreshed
// under one host-wide refresh lock, and the access portal's reads (one GET
// per page with the token in "x-amz-sso_bearer_token") with role
// credentials.
//
// The OIDC service and the portal are spoken to with the shared HTTP
// client, 20 s per request, only at addresses `check_aws_endpoint_url`
// admits. Client secrets, device codes, tokens and role credentials go only
// to the OIDC service and the portal (and credentials to the caller); they
// are never logged nor put in an answer to a screen.
//
// Failures are `Error`s with code "aws" and a sentence for the person.
//
// Thread safety: any number of calls at once; the flow table and the vault
// are changed under their own locks, never held across a request; refreshes
// are serialised by the vault's `sso_refresh_lock`. Calls named "blocking"
// save the vault and belong on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/blocking.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "connectors/aws_endpoints.hpp"
#include "connections/conn_record.hpp"
#include "connections/connection_vault.hpp"
#include "connectors/aws_credentials.hpp"

namespace ax {

// Trimmed; "personal" when missing or empty.
std::string space_or_personal(const std::optional<std::string>& text);

// A number of an OIDC answer read leniently: a number its value, null 0,
// a boolean 0 or 1, a string trimmed (empty 0, else a decimal number);
// none for a missing member, an array, an object or another string.
std::optional<double> aws_answer_number(const Json& answer, std::string_view key);

struct AwsJsonAnswer {
  int status = 0;
  Json body;  // null when the body is not JSON
};
// One JSON POST. Errors: the address sentence of `check_aws_endpoint_url`
// (nothing sent), "AWS can't be reached (<why>)." (no answer).
Task<Result<AwsJsonAnswer>> post_aws_json(std::string url, Json body);

// The reading of one CreateToken answer.
struct TokenOutcome {
  enum class Kind { token, pending, slow_down, ended, failed };
  Kind kind = Kind::failed;
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::int64_t expires_at = 0;  // ms since the epoch
  std::string text;             // the reason (ended) or the sentence (failed)
};
// One CreateToken request to the OIDC service's "/token" with `body`.
Task<TokenOutcome> request_sso_token(AwsEndpoints endpoints, Json body);

// The stored sign-in of (owner, space, start URL), compared byte for byte.
std::optional<SsoSession> find_sso_session(const ConnectionVault& vault, std::string_view owner,
                                           std::string_view space, std::string_view start_url);
// Replaces every record of the same key by `session` (put last) and saves.
// Blocking.
void save_sso_session(ConnectionVault& vault, SsoSession session);
// The ended sentence of `reason`; a copy of `session` with it as its error
// replaces the entry of the same key in `list`.
std::string note_identity_center_sign_in_ended(std::vector<SsoSession>& list, const SsoSession& session,
                                               std::string_view reason);
// The same on the vault, saved. Blocking.
std::string end_sso_session(ConnectionVault& vault, const SsoSession& session, std::string_view reason);

// A live access token of the stored sign-in, refreshed when it runs out
// within 5 minutes; a sign-in that can no longer be refreshed is marked
// ended and its sentence is the error.
Task<Result<std::string>> get_sso_access_token(std::shared_ptr<ConnectionVault> vault, std::string owner,
                                               std::string space, std::string start_url);

// POST .../aws/start: {"signedIn":true,"startUrl","ssoRegion"} when a live
// sign-in is there (unless "fresh" is the string "1"), else the new flow's
// view; its polling task runs on the vault's executor (else the caller's).
Task<Result<Json>> sign_in_aws_identity_center(std::shared_ptr<ConnectionVault> vault, std::string space,
                                               std::string owner, Json body);

// {"flow","startUrl","ssoRegion","state","error","userCode",
// "verificationUri","verificationUriComplete","expiresAt"}.
Json sso_flow_json(const SsoFlow& flow);
// The flow's view when it is there and of this space and owner.
std::optional<Json> sso_flow_status(const ConnectionVault& vault, std::string_view space, std::string_view owner,
                                    std::string_view flow_id);
// The views of every flow of this space and owner.
Json sso_flows_json(const ConnectionVault& vault, std::string_view space, std::string_view owner);
// Removes the flow when it is of this space and owner, aborting its task.
void cancel_sso_flow(ConnectionVault& vault, std::string_view space, std::string_view owner,
                     std::string_view flow_id);
// The polling task's end: "signed-in" without a text, else "ended" with it.
void finish_sso_flow(ConnectionVault& vault, std::string_view flow_id, std::optional<std::string> text);

// The poll pace of VQ_AWS_POLL_MS: ASCII digits after at most one "+",
// within 64 bits; none otherwise.
std::optional<std::uint64_t> aws_poll_ms_setting(const std::optional<std::string>& text);

// One portal GET of `portal` + `path`. Errors: the address sentence, "AWS
// can't be reached (...).", 401 "IAM Identity Center ended the sign-in:
// sign in again.", 403 the refusal, other statuses "IAM Identity Center
// answered <status> (<summary>).".
Task<Result<Json>> call_sso_portal(AwsEndpoints endpoints, std::string access_token, std::string path);
// A role's short-lived credentials ("expiration" already in ms).
Task<Result<AwsCredentials>> get_sso_role_credentials(AwsEndpoints endpoints, std::string access_token,
                                                      std::string account_id, std::string role_name);

// Signs out of the stored sign-in of (owner, space, start URL): POSTs the
// portal's "/logout" (its answer ignored), removes the record, and empties
// the role credentials cache. Nothing when there is none.
Task<void> sign_out_aws_sign_in(std::shared_ptr<ConnectionVault> vault, std::string owner, std::string space,
                                std::string start_url);

}  // namespace ax
