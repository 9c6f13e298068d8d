// Finding the OAuth authorization server that guards an MCP server, from
// nothing but the server's address: an MCP `initialize` knock, the
// challenge of its 401/403 answer, the protected-resource metadata of the
// resource and the authorization server's metadata (either well-known
// name, at the path variants servers use), checked for PKCE S256 and for
// endpoints a code or token may be sent to.
//
// Every address found this way (the challenge's `resource_metadata`, the
// issuer, the authorization and token endpoints, and the registration and
// revocation endpoints callers read from the metadata) must be https; plain
// http is taken only to this computer (127.0.0.1 or localhost), and only
// when the MCP server's own address is on this computer: a server out
// there never points the host at a service of this computer. A redirect is
// followed only within the address's own origin.
//
// Every request has 20 seconds. Nothing is kept between calls.
// Thread safety: free functions; any number of calls at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/blocking.hpp"
#include "common/error.hpp"
#include "common/json.hpp"

namespace ax {

struct OAuthDiscovery {
  // The resource metadata's `resource` when it is a text, else the MCP
  // address as given.
  std::string resource;
  // The first of the resource metadata's `authorization_servers`, or the
  // MCP address's origin when the server has no resource metadata.
  std::string issuer;
  std::optional<std::string> scope_hint;
  Json metadata = Json::object();  // the authorization server's, as received
};

// Whether the member `key` of the object is an array holding `text`.
bool array_holds_text(const Json& document, std::string_view key, std::string_view text);

// http(s) to 127.0.0.1 or localhost.
bool is_loopback_web_address(std::string_view address);
// The rule above for an address discovery found.
bool is_discovered_address_allowed(std::string_view address, bool mcp_on_loopback);

// The first quoted value of the parameter (name matched without regard to
// case, at a word boundary); an unquoted value is not recognised.
std::optional<std::string> www_authenticate_param(std::string_view header, std::string_view name);

// GET with `Accept: application/json`: the JSON object of a 2xx answer, or
// none (no answer in 20 s, another status, not JSON, not an object).
Task<std::optional<Json>> fetch_json_object(std::string url);

// The discovery, or code "connection" with the sentence for the person
// ("That isn't an address.", "<host> can't be reached.", "That server
// doesn't ask to sign in: ...", "That address answered 404: ...", "That
// server's metadata names no authorization server.", "That server's
// authorization server isn't https.", "<issuer> has no OAuth metadata
// Pelorcast can read.", the PKCE sentence, "That server's authorization
// endpoint isn't https.", "That server's token endpoint isn't https.").
Task<Result<OAuthDiscovery>> discover_mcp_oauth_server(std::string address);

}  // namespace ax
