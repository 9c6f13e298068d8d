/*
 * Finds the OAuth server behind an MCP address by a chain of requests, where one answer supplies
 * the address for the next. An unauthenticated knock yields a challenge, the challenge or a
 * well-known path yields the resource metadata, that names an issuer, and the issuer's metadata
 * holds the endpoints. Addresses taken from an answer are checked before they are requested or
 * returned as endpoints. Missing resource metadata has a fallback, while later gaps end the
 * discovery with a sentence for the person.
 */
#include "connections/mcp_discovery.hpp"

#include <chrono>
#include <vector>

#include <re2/re2.h>

#include "common/http_client.hpp"
#include "common/version.hpp"
#include "common/web_address.hpp"

namespace ax {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds kDiscoveryTimeLimit{20};
constexpr std::string_view kProtocolVersion = "2025-06-18";

// Gives the refusals of this discovery the same code, so callers tell them apart by the sentence
// alone.
Error refuse(std::string sentence) { return Error{"connection", std::move(sentence)}; }

// A redirect stays within the address's own origin.
std::optional<std::string> own_origin(std::string_view url) {
  // An address that doesn't parse gives an empty text, not none, so the request still has its
  // redirect origin set.
  auto parsed = parse_web_address(url);
  if (!parsed) return std::string();
  return serialised_origin(*parsed);
}

// The path with its trailing "/" removed ("/" gives "").
std::string trimmed_path(const WebAddress& a) {
  std::string path = a.path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

// Bytes from 0x80 up are refused along with control characters, so a header holding UTF-8 text
// fails as a whole.
bool is_visible_ascii_or_tab(std::string_view text) {
  for (unsigned char c : text)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

// The JSON-RPC request sent as the knock. Its result is never read: discovery looks only at the
// status and the challenge header, so the fixed id 1 has nothing to collide with.
std::string initialize_body() {
  Json client = Json::object();
  client["name"] = "Pelorcast";
  client["version"] = kVersion;
  Json params = Json::object();
  params["protocolVersion"] = kProtocolVersion;
  params["capabilities"] = Json::object();
  params["clientInfo"] = std::move(client);
  Json body = Json::object();
  body["jsonrpc"] = "2.0";
  body["id"] = 1;
  body["method"] = "initialize";
  body["params"] = std::move(params);
  return dump_compact(body);
}

// The text elements of an array member joined with single spaces; none
// when that gives nothing.
std::optional<std::string> joined_scopes(const Json& document) {
  // Elements that aren't text are skipped: ["read", 5, "write"] gives "read write".
  const Json* scopes = json_member(document, "scopes_supported");
  if (scopes == nullptr || !scopes->is_array()) return std::nullopt;
  std::string out;
  for (const Json& s : *scopes) {
    if (!s.is_string()) continue;
    if (!out.empty()) out += ' ';
    out += s.get<std::string>();
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

// A missing member, or one that isn't an array, counts as not holding the text. The PKCE check
// relies on this to refuse servers that don't state their methods.
bool array_holds_text(const Json& document, std::string_view key, std::string_view text) {
  const Json* list = json_member(document, key);
  if (list == nullptr || !list->is_array()) return false;
  for (const Json& e : *list)
    if (e.is_string() && e.get_ref<const std::string&>() == text) return true;
  return false;
}

bool is_loopback_web_address(std::string_view address) {
  auto parsed = parse_web_address(address);
  return parsed && (parsed->scheme == "http" || parsed->scheme == "https") &&
         (parsed->host == "127.0.0.1" || parsed->host == "localhost");
}

bool is_discovered_address_allowed(std::string_view address, bool mcp_on_loopback) {
  // This test alone would let plain http to this computer through, so an MCP server elsewhere must
  // also pass the https check below.
  if (!is_https_or_loopback_url(address)) return false;
  if (mcp_on_loopback) return true;
  auto parsed = parse_web_address(address);
  return parsed && parsed->scheme == "https";
}

std::optional<std::string> www_authenticate_param(std::string_view header, std::string_view name) {
  // The two names discovery asks for have patterns compiled once and shared between calls; other
  // names compile one per call.
  static const RE2 kScope(R"re((?i)\bscope="([^"]*)")re");
  static const RE2 kResourceMetadata(R"re((?i)\bresource_metadata="([^"]*)")re");
  std::string value;
  if (name == "scope") {
    // An empty quoted value still counts as present and returns an empty text, not none.
    if (RE2::PartialMatch(header, kScope, &value)) return value;
    return std::nullopt;
  }
  if (name == "resource_metadata") {
    if (RE2::PartialMatch(header, kResourceMetadata, &value)) return value;
    return std::nullopt;
  }
  // QuoteMeta makes the name match literally, so a "." in it is not a wildcard.
  const RE2 other("(?i)\\b" + RE2::QuoteMeta(name) + "=\"([^\"]*)\"");
  if (other.ok() && RE2::PartialMatch(header, other, &value)) return value;
  return std::nullopt;
}

Task<std::optional<Json>> fetch_json_object(std::string url) {
  HttpRequest request;
  // Copied, not moved, because own_origin reads url again below.
  request.url = url;
  request.headers = {{"Accept", "application/json"}};
  request.timeout = kDiscoveryTimeLimit;
  request.redirect_origin = own_origin(url);
  auto answer = co_await shared_http_client().fetch(std::move(request));
  if (!answer || answer->status < 200 || answer->status > 299) co_return std::nullopt;
  auto document = parse_lenient(answer->body);
  if (!document || !document->is_object()) co_return std::nullopt;
  co_return std::move(*document);
}

Task<Result<OAuthDiscovery>> discover_mcp_oauth_server(std::string address) {
  auto parsed = parse_web_address(address);
  if (!parsed) co_return std::unexpected(refuse("That isn't an address."));
  if (!is_https_or_loopback_url(address))
    co_return std::unexpected(refuse("Pelorcast sends tokens only over https (http only to this machine)."));
  // Taken from the address the person gave, never from an answer, so a remote server can't loosen
  // the rule for the addresses it names.
  const bool on_loopback = is_loopback_web_address(address);

  HttpRequest knock;
  knock.method = "POST";
  knock.url = address;
  knock.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
  knock.body = initialize_body();
  knock.timeout = kDiscoveryTimeLimit;
  knock.redirect_origin = own_origin(address);
  auto answer = co_await shared_http_client().fetch(std::move(knock));
  if (!answer) {
    co_return std::unexpected(
        refuse(parsed->host.empty() ? std::string("That server can't be reached.") : parsed->host + " can't be reached."));
  }
  std::string challenge;
  // A header with other bytes is treated as no challenge; discovery then goes on to the well-known
  // paths.
  if (const std::string* h = answer->header("www-authenticate"); h && is_visible_ascii_or_tab(*h)) challenge = *h;

  OAuthDiscovery out;
  std::optional<Json> resource_document;
  // Only a refusal leads on. A 2xx means there is no sign-in to discover, and other statuses, such
  // as 404, suggest a wrong address.
  if (answer->status == 401 || answer->status == 403) {
    out.scope_hint = www_authenticate_param(challenge, "scope");
    // A named address that isn't allowed, or gives no JSON object, is not an error:
    // resource_document stays empty and the well-known paths are tried.
    if (auto named = www_authenticate_param(challenge, "resource_metadata");
        named && is_discovered_address_allowed(*named, on_loopback))
      resource_document = co_await fetch_json_object(*named);
  } else if (answer->status >= 200 && answer->status <= 299) {
    co_return std::unexpected(refuse(
        "That server doesn't ask to sign in: add it with a header instead (or on the machine, Settings → This "
        "computer → Claude Code)."));
  } else {
    co_return std::unexpected(
        refuse("That address answered " + std::to_string(answer->status) + ": is it an MCP server's?"));
  }

  const std::string origin = serialised_origin(*parsed);
  const std::string path = trimmed_path(*parsed);
  if (!resource_document) {
    std::vector<std::string> candidates;
    // The path goes after the well-known name: "/mcp/" tries
    // "/.well-known/oauth-protected-resource/mcp" first, then the same without "/mcp". The
    // specific one comes first because one origin may host several resources.
    if (!path.empty()) candidates.push_back(origin + "/.well-known/oauth-protected-resource" + path);
    candidates.push_back(origin + "/.well-known/oauth-protected-resource");
    for (const std::string& url : candidates) {
      resource_document = co_await fetch_json_object(url);
      if (resource_document) break;
    }
  }

  if (resource_document) {
    const Json* servers = json_member(*resource_document, "authorization_servers");
    // Metadata that was found but names no server ends the discovery; the origin fallback is only
    // for servers with no such document.
    if (servers == nullptr || !servers->is_array() || servers->empty() || !(*servers)[0].is_string())
      co_return std::unexpected(refuse("That server's metadata names no authorization server."));
    out.issuer = (*servers)[0].get<std::string>();
    // The challenge's scope wins, as it concerns this very request; scopes_supported lists what
    // the server offers in general.
    if (!out.scope_hint) out.scope_hint = joined_scopes(*resource_document);
    const Json* resource = json_member(*resource_document, "resource");
    out.resource = resource != nullptr && resource->is_string() ? resource->get<std::string>() : address;
  } else {
    out.issuer = origin;
    out.resource = address;
  }
  // Must come before the metadata requests below, which go to the issuer's origin.
  if (!is_discovered_address_allowed(out.issuer, on_loopback))
    co_return std::unexpected(refuse("That server's authorization server isn't https."));

  std::vector<std::string> candidates;
  if (auto issuer = parse_web_address(out.issuer)) {
    const std::string o = serialised_origin(*issuer);
    const std::string p = trimmed_path(*issuer);
    // Servers differ on where an issuer's path goes. For "/tenant", the well-known name is tried
    // before the path in both forms, then "/tenant/.well-known/openid-configuration".
    if (!p.empty()) {
      candidates = {o + "/.well-known/oauth-authorization-server" + p, o + "/.well-known/openid-configuration" + p,
                    o + p + "/.well-known/openid-configuration"};
    } else {
      candidates = {o + "/.well-known/oauth-authorization-server", o + "/.well-known/openid-configuration"};
    }
  }
  bool found = false;
  for (const std::string& url : candidates) {
    auto document = co_await fetch_json_object(url);
    // Only the presence of both endpoints is tested here, so a document lacking one moves on to
    // the next candidate. Their values are checked after the loop, where a bad one is refused
    // without trying further.
    if (document && document->contains("authorization_endpoint") && document->contains("token_endpoint")) {
      out.metadata = std::move(*document);
      found = true;
      break;
    }
  }
  if (!found) co_return std::unexpected(refuse(out.issuer + " has no OAuth metadata Pelorcast can read."));
  if (!array_holds_text(out.metadata, "code_challenge_methods_supported", "S256"))
    co_return std::unexpected(
        refuse("That server's sign-in doesn't support PKCE (S256), so Pelorcast doesn't use it."));
  // A code or token will be sent to these, so an https issuer is not enough: its metadata could
  // still name an endpoint on plain http.
  for (const char* key : {"authorization_endpoint", "token_endpoint"}) {
    const Json* endpoint = json_member(out.metadata, key);
    const std::string url = endpoint != nullptr && endpoint->is_string() ? endpoint->get<std::string>() : "";
    if (!is_discovered_address_allowed(url, on_loopback)) {
      // Turns the key into words for the sentence: "token_endpoint" becomes "token endpoint".
      std::string words = key;
      for (char& c : words)
        if (c == '_') c = ' ';
      co_return std::unexpected(refuse("That server's " + words + " isn't https."));
    }
  }
  co_return out;
}

}  // namespace ax
