// The OAuth side of a product connection, the maker's site being the
// authorization server: its metadata, the host's registration as a public
// client (a client metadata document the maker publishes, or dynamic
// registration kept in clients.json), the authorization URL with PKCE S256,
// the code exchange, the refresh, the revocation and the disconnect.
//
// The site, and every endpoint its metadata names, must be https or http on
// this computer before a code, a verifier or a token is sent there; a
// metadata document naming another address ends the flow with its
// sentence. No token, code or verifier is logged.
//
// Every request goes through the shared HTTP client with a 30-second
// limit. Thread safety: any number of calls at once; a client's state is
// changed only under its lock, never held across a request.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/blocking.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/query_string.hpp"
#include "connectors/connector_client.hpp"

namespace ax {

// The maker's site as people know it, in the connectors' sentences.
inline constexpr std::string_view kMakerSiteName = "ambrodyn.com";
// Replaced by PELORCAST_OAUTH_CIMD.
inline constexpr std::string_view kBuiltinClientMetadataDocument = "https://pelorcast.ambrodyn.com/oauth/client.json";

// application/x-www-form-urlencoded, empty values kept.
std::string form_urlencode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);

Task<Result<Json>> fetch_oauth_server_metadata(const ConnectorClient& client);

struct AuthorizationStart {
  std::string url;
  std::string state;
};
// Error "oauth" with the sentence for a person.
Task<Result<AuthorizationStart>> discover_and_register_oauth_client(ConnectorClient& client,
                                                                    std::optional<std::string> redirect,
                                                                    std::string computer_name);

inline constexpr std::string_view kForeignAnswerSentence =
    "This answer does not belong to a connection Pelorcast started. Start again.";

// Whether the browser's return carries the `state` of the client's pending
// authorization (compared in constant time): only that answer may end the
// flow. Any local page can reach the flow's listener; a return without the
// state, or with another, leaves the flow waiting.
bool answers_pending_authorization(ConnectorClient& client, const QueryMap& query);

// The grant (the ConnectionRecord with accessToken and expiresAt) or the
// sentence ("oauth"; kForeignAnswerSentence for an answer that is not the
// pending authorization's, which is then left as it was).
Task<Result<Json>> exchange_oauth_code(ConnectorClient& client, QueryMap query);

struct NoGrant {};
using AccessTokenOutcome = std::variant<ConnectorToken, NoGrant, Error>;
Task<AccessTokenOutcome> connector_access_token(ConnectorClient& client);

Task<void> disconnect_connector_client(ConnectorClient& client);
Task<void> revoke_oauth_token(std::optional<Json> metadata, const ConnectorClient& client, std::string token,
                              std::string client_id);

// Success, or the sentence of a token that is not bound to the space and
// address.
Result<void> check_token_binding(const Json& claims, std::string_view space, std::string_view resource);
std::optional<Json> team_from_token_claims(const Json& claims);
std::string oauth_error_text(const Json& answer, int status);
Json read_token_claims(std::string_view token);

}  // namespace ax
