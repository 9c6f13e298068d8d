/*
 * Checks a connector described in JSON and turns it into a HandedConnector, writes one back as
 * JSON, and builds the configuration that uses it. parse_handed_connector refuses the whole object
 * when the server, resource or credentials do not fit, but skips single headers that do not. The
 * MCP entry and the hook settings carry commands naming the data folder and the run reference, not
 * the token or header values.
 */
#include "connectors/handed_connector.hpp"

#include "common/text.hpp"
#include "common/time_text.hpp"
#include "common/web_address.hpp"
#include "connectors/connection_names.hpp"
#include "connectors/connector_products.hpp"

namespace ax {

namespace {

constexpr std::size_t kMaxHeaders = 16;
constexpr std::size_t kMaxHeaderName = 64;
constexpr std::size_t kMaxHeaderValue = 8192;
// Token and header limits count bytes, since they are compared with std::string sizes.
constexpr std::size_t kMinToken = 20;
constexpr std::size_t kMaxToken = 8192;
constexpr std::int64_t kDefaultTokenLifeMs = 300000;

// The pointer leads into the given object and is valid only while that object lives unchanged.
// Null means the member is missing or not a string.
const std::string* text_member(const Json& object, std::string_view key) {
  const Json* value = json_member(object, key);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// Valid server names need no quotes; anything else is quoted all the same.
std::string shell_word(std::string_view word) {
  // An empty word is not plain, so it is quoted; bare, it would vanish from the command line and
  // shift the arguments.
  const bool plain = !word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                                                             "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-") ==
                                          std::string_view::npos;
  return plain ? std::string(word) : shell_single_quote(word);
}

// A path's native bytes need not be UTF-8, but JSON text must be, so they are decoded before going
// into a command string.
std::string folder_text(const std::filesystem::path& data_dir) { return decode_utf8_lossy(data_dir.native()); }

// Each of # $ & ( ) * + - . ? [ \ ] ^ { | } ~ with a backslash before it.
std::string escape_regex(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::string_view("#$&()*+-.?[\\]^{|}~").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

bool is_usable_resource_url(const Json& value) {
  // The type is tested first because get_ref throws on a value that is not a string.
  return value.is_string() && is_https_or_loopback_url(value.get_ref<const std::string&>(), 300);
}

std::optional<HandedConnector> parse_handed_connector(const Json& object, std::int64_t now) {
  if (!object.is_object()) return std::nullopt;
  HandedConnector out;
  const std::string* server = text_member(object, "server");
  if (server == nullptr) return std::nullopt;
  out.server = *server;
  const std::string* kind = text_member(object, "kind");
  // Only "connection" is acted on as a kind. With any other kind, or none, the server name must
  // map to a known product, and that decides the service.
  if (kind != nullptr && *kind == "connection") {
    if (!is_valid_connection_name(out.server)) return std::nullopt;
    out.service = "connection";
  } else if (auto service = product_service_for_mcp_name(out.server)) {
    out.service = std::move(*service);
  } else {
    return std::nullopt;
  }
  const bool connection = out.service == "connection";
  const Json* resource = json_member(object, "resource");
  if (resource == nullptr || !is_usable_resource_url(*resource)) return std::nullopt;
  out.resource = resource->get<std::string>();
  if (const Json* headers = json_member(object, "headers"); connection && headers != nullptr && headers->is_object()) {
    // The limit counts headers kept, not headers seen: an overlong or non-string one is skipped
    // without using up one of the 16 places.
    for (auto it = headers->begin(); it != headers->end() && out.headers.size() < kMaxHeaders; ++it) {
      if (it.key().size() > kMaxHeaderName || !it->is_string()) continue;
      const auto& value = it->get_ref<const std::string&>();
      if (value.size() > kMaxHeaderValue) continue;
      out.headers.emplace_back(it.key(), value);
    }
  }
  const std::string* token = text_member(object, "accessToken");
  if (token != nullptr && !token->empty()) {
    // A token that is present but of the wrong length refuses the connector even if it has
    // headers: 19 bytes fail, 20 pass.
    if (token->size() < kMinToken || token->size() > kMaxToken) return std::nullopt;
    out.access_token = *token;
  } else if (!connection || out.headers.empty()) {
    return std::nullopt;
  }
  const Json* expires = json_member(object, "expiresAt");
  auto millis = expires != nullptr ? json_number_trunc_i64(*expires) : std::nullopt;
  // Without a usable expiry the token is given five minutes from now: with now at 1000000 it ends
  // at 1300000. An expiry already past is stored as it is, not refused.
  out.expires_at = millis ? *millis : now + kDefaultTokenLifeMs;
  if (const std::string* space = text_member(object, "space")) out.space = *space;
  if (const std::string* name = text_member(object, "spaceName")) out.space_name = *name;
  if (connection) {
    if (const std::string* id = text_member(object, "connection")) out.connection = *id;
  }
  return out;
}

std::optional<HandedConnector> parse_handed_connector(const Json& object) {
  return parse_handed_connector(object, now_ms());
}

Json handed_connector_json(const HandedConnector& c) {
  Json out = Json::object();
  out["server"] = c.server;
  // The service is written as "kind". parse_handed_connector recognises "connection" there and
  // finds a product again by its server name.
  out["kind"] = c.service;
  out["resource"] = c.resource;
  Json headers = Json::object();
  for (const auto& [name, value] : c.headers) headers[name] = value;
  out["headers"] = std::move(headers);
  // Left out when there is no token, so a connection that relies on its headers is read back the
  // same way.
  if (c.access_token) out["accessToken"] = *c.access_token;
  out["expiresAt"] = c.expires_at;
  out["space"] = c.space;
  out["spaceName"] = c.space_name;
  out["connection"] = c.connection;
  return out;
}

Json connector_mcp_entry(const HandedConnector& connector, const std::filesystem::path& data_dir,
                         std::string_view run_reference, std::string_view program) {
  Json out = Json::object();
  out["type"] = "http";
  out["url"] = connector.resource;
  // Each part is quoted for the shell on its own, so spaces or quotes in the program path or
  // folder do not split the command.
  out["headersHelper"] = shell_single_quote(program) + " mcp-headers " + shell_single_quote(folder_text(data_dir)) +
                         " --connector " + shell_single_quote(run_reference) + " " + shell_word(connector.server);
  return out;
}

Json connector_hook_settings(const std::filesystem::path& data_dir, std::string_view run_reference,
                             const std::vector<std::string>& server_names, std::string_view program) {
  std::string alternatives;
  for (const std::string& name : server_names) {
    // The bar goes between names and stays unescaped, while a bar inside a name is escaped. The
    // names "a" and "b-c" give the matcher ^mcp__(a|b\-c)__.*
    if (!alternatives.empty()) alternatives += '|';
    alternatives += escape_regex(name);
  }
  Json hook = Json::object();
  hook["type"] = "command";
  hook["command"] =
      shell_single_quote(program) + " conn-hook " + shell_single_quote(folder_text(data_dir)) + " " + shell_single_quote(run_reference);
  hook["timeout"] = 900;
  Json group = Json::object();
  group["matcher"] = "^mcp__(" + alternatives + ")__.*";
  group["hooks"] = Json::array({std::move(hook)});
  Json out = Json::object();
  out["PreToolUse"] = Json::array({std::move(group)});
  return out;
}

}  // namespace ax
