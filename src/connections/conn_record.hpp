// The records of the person's own connections: `Conn` with its OAuth
// `Grant` and `Client`, an AWS connection's `AwsDef`, and the IAM Identity
// Center sign-ins (`SsoSession` with its `OidcClient` and `SsoToken`) kept
// beside them in the connection vault.
//
// Read leniently, written completely: every key is optional on reading
// (an absent key takes the default below), unknown keys are skipped, a
// record may also come as a list of its values in field order; a key given
// twice in the text refuses the whole record ("duplicate field `id`"),
// except inside the `headers` and `holders` maps, where the later value
// wins. Texts, true/false, lists and maps must be of their JSON type; null
// only where a field is optional; integers are whole numbers of the signed
// 64-bit range (no fraction, no exponent). Writing gives every key in field
// order, none as null, maps in ascending byte order of their keys; a record
// read back from its own JSON equals the one written.
//
// Thread safety: plain values and free functions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/json_record.hpp"

namespace ax {

struct Client {
  std::string clientId;
  std::optional<std::string> clientSecret;  // none for a public client
  // "client_secret_basic", "client_secret_post"; anything else (or no
  // secret) sends the identifier alone in the form.
  std::string authMethod;
  friend bool operator==(const Client&, const Client&) = default;
};

struct Grant {
  std::string issuer;
  std::string tokenEndpoint;
  std::optional<std::string> revocationEndpoint;
  Client client;
  std::string resource;
  std::string scope;
  std::optional<std::string> refreshToken;
  std::optional<std::string> accessToken;
  std::optional<std::int64_t> expiresAt;  // ms since the epoch; none: never
  friend bool operator==(const Grant&, const Grant&) = default;
};

struct AwsDef {
  std::string startUrl;
  std::string ssoRegion;
  std::string accountId;
  std::string accountName;
  std::string roleName;
  std::optional<std::string> writeRole;
  std::string region;
  bool mcp = false;
  friend bool operator==(const AwsDef&, const AwsDef&) = default;
};

struct Conn {
  std::string id;  // "cn_" + 16 lower-case hex digits
  std::string space;
  std::string spaceName;
  std::string owner;  // empty: made while nobody was signed in
  std::string service;
  std::string name;
  std::string label;
  std::string url;
  std::string auth;  // "oauth", "header", "api", "aws-sso"
  bool defaultOn = false;
  bool readOnly = false;
  std::string toolsets;
  std::map<std::string, std::string> headers;
  std::string secret;
  std::vector<std::string> domains;
  std::optional<std::string> account;
  std::int64_t connectedAt = 0;
  std::optional<std::string> connectedFrom;
  std::int64_t updatedAt = 0;
  std::map<std::string, std::string> holders;  // device id -> device name
  std::optional<Grant> grant;
  std::optional<std::string> error;
  std::optional<AwsDef> aws;
  friend bool operator==(const Conn&, const Conn&) = default;
};

struct OidcClient {
  std::string clientId;
  std::string clientSecret;
  std::int64_t expiresAt = 0;
  friend bool operator==(const OidcClient&, const OidcClient&) = default;
};

struct SsoToken {
  std::string accessToken;
  std::int64_t expiresAt = 0;
  std::optional<std::string> refreshToken;
  friend bool operator==(const SsoToken&, const SsoToken&) = default;
};

struct SsoSession {
  std::string owner;
  std::string space;
  std::string startUrl;
  std::string ssoRegion;
  OidcClient client;
  SsoToken token;
  std::int64_t at = 0;
  std::optional<std::string> error;
  friend bool operator==(const SsoSession&, const SsoSession&) = default;
};

constexpr auto json_members(std::type_identity<Client>) {
  return std::tuple{json_field("clientId", &Client::clientId), json_field("clientSecret", &Client::clientSecret),
                    json_field("authMethod", &Client::authMethod)};
}
constexpr auto json_members(std::type_identity<Grant>) {
  return std::tuple{json_field("issuer", &Grant::issuer),
                    json_field("tokenEndpoint", &Grant::tokenEndpoint),
                    json_field("revocationEndpoint", &Grant::revocationEndpoint),
                    json_field("client", &Grant::client),
                    json_field("resource", &Grant::resource),
                    json_field("scope", &Grant::scope),
                    json_field("refreshToken", &Grant::refreshToken),
                    json_field("accessToken", &Grant::accessToken),
                    json_field("expiresAt", &Grant::expiresAt)};
}
constexpr auto json_members(std::type_identity<AwsDef>) {
  return std::tuple{json_field("startUrl", &AwsDef::startUrl),       json_field("ssoRegion", &AwsDef::ssoRegion),
                    json_field("accountId", &AwsDef::accountId),     json_field("accountName", &AwsDef::accountName),
                    json_field("roleName", &AwsDef::roleName),       json_field("writeRole", &AwsDef::writeRole),
                    json_field("region", &AwsDef::region),           json_field("mcp", &AwsDef::mcp)};
}
constexpr auto json_members(std::type_identity<Conn>) {
  return std::tuple{json_field("id", &Conn::id),
                    json_field("space", &Conn::space),
                    json_field("spaceName", &Conn::spaceName),
                    json_field("owner", &Conn::owner),
                    json_field("service", &Conn::service),
                    json_field("name", &Conn::name),
                    json_field("label", &Conn::label),
                    json_field("url", &Conn::url),
                    json_field("auth", &Conn::auth),
                    json_field("defaultOn", &Conn::defaultOn),
                    json_field("readOnly", &Conn::readOnly),
                    json_field("toolsets", &Conn::toolsets),
                    json_field("headers", &Conn::headers),
                    json_field("secret", &Conn::secret),
                    json_field("domains", &Conn::domains),
                    json_field("account", &Conn::account),
                    json_field("connectedAt", &Conn::connectedAt),
                    json_field("connectedFrom", &Conn::connectedFrom),
                    json_field("updatedAt", &Conn::updatedAt),
                    json_field("holders", &Conn::holders),
                    json_field("grant", &Conn::grant),
                    json_field("error", &Conn::error),
                    json_field("aws", &Conn::aws)};
}
constexpr auto json_members(std::type_identity<OidcClient>) {
  return std::tuple{json_field("clientId", &OidcClient::clientId),
                    json_field("clientSecret", &OidcClient::clientSecret),
                    json_field("expiresAt", &OidcClient::expiresAt)};
}
constexpr auto json_members(std::type_identity<SsoToken>) {
  return std::tuple{json_field("accessToken", &SsoToken::accessToken), json_field("expiresAt", &SsoToken::expiresAt),
                    json_field("refreshToken", &SsoToken::refreshToken)};
}
constexpr auto json_members(std::type_identity<SsoSession>) {
  return std::tuple{json_field("owner", &SsoSession::owner),         json_field("space", &SsoSession::space),
                    json_field("startUrl", &SsoSession::startUrl),   json_field("ssoRegion", &SsoSession::ssoRegion),
                    json_field("client", &SsoSession::client),       json_field("token", &SsoSession::token),
                    json_field("at", &SsoSession::at),               json_field("error", &SsoSession::error)};
}

// The members of the records' texts whose objects are maps (a repeated
// member there is no error; the later wins).
inline const std::vector<std::string_view> kConnMapMembers = {"headers", "holders"};

// Errors carry code "bad_connection" and the reader's sentence: "duplicate
// field `id`", "invalid type for field `label`", "invalid type for field
// `grant.expiresAt`", "invalid type: expected struct Conn", "invalid
// length: struct Conn has 23 fields", or the JSON reader's own.
Result<Conn> read_conn_json(std::string_view text);
Result<Conn> conn_from_json_value(const Json& value);
// none for null.
Result<std::optional<Grant>> read_grant_json(std::string_view text);
Result<std::optional<Grant>> grant_from_json_value(const Json& value);
Result<Client> read_client_json(std::string_view text);
Result<Client> client_from_json_value(const Json& value);
Result<AwsDef> aws_def_from_json_value(const Json& value);
Result<SsoSession> sso_session_from_json_value(const Json& value);

Json conn_json(const Conn& conn);
Json sso_session_json(const SsoSession& session);

// The strict reading of one of these texts: the JSON reader's duplicate
// refusal worded as "duplicate field `x`" (maps excepted).
Result<Json> parse_conn_text(std::string_view text);

// A fault of `read_json_record` over one of these records, worded.
Error conn_record_error(const JsonRecordFault& fault, std::string_view record);

}  // namespace ax
