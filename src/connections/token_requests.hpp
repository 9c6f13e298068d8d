// Every call the host makes to an OAuth authorization server's token or
// revocation endpoint for a personal connection: an HTML-form POST with
// the client authenticated as its `authMethod` says, the answer read as a
// JSON object (or as form text), and the revocation of a connection's
// tokens (the refresh token first, then the access token).
//
// Thread safety: no lock is held while a request waits; any number may run
// at once.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/blocking.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "connections/conn_record.hpp"

namespace ax {

class ConnectionVault;

struct TokenFormRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> fields;  // sent in this order
  Client client;
};

struct TokenFormAnswer {
  std::uint16_t status = 0;
  Json body = Json::object();  // the answer's JSON object, or its form pairs
};

// The pairs with a value, each side form-encoded, joined by "&".
std::string encode_form_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);
// A body as a JSON object: the JSON object it holds, else its
// application/x-www-form-urlencoded pairs as texts (the later of two equal
// names wins); an empty body gives {}.
Json read_token_answer_body(std::string_view body);

// POSTs the form with `Accept: application/json`, 30 s for the whole
// exchange, no redirect followed. Any status is an answer; the failures are
// "timed_out" ("The service didn't answer in time.") and "unreachable"
// ("The service can't be reached.").
Task<Result<TokenFormAnswer>> post_token_form(TokenFormRequest request);

// Revokes the grant's refresh token, then its access token (or the one the
// vault's token cache holds for the connection, whatever its expiry), at
// its revocation endpoint; nothing without a grant or an endpoint. Reports
// nothing and changes nothing.
Task<void> revoke_connection_tokens(const ConnectionVault& vault, Conn conn);

}  // namespace ax
