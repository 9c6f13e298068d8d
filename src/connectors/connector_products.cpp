/*
 * Maps the products' service names to display names, reserved server names and per-space
 * addresses, and recognises a configured server entry as a product's own. Addresses are built as a
 * base from base_url() plus space_url_path(). Recognition in is_product_mcp_server() goes the
 * other way, taking an entry's url or command apart. Since bases are read from the environment at
 * each call, both directions follow the same setting.
 */
#include "connectors/connector_products.hpp"

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/env.hpp"
#include "common/text.hpp"
#include "common/web_address.hpp"

namespace ax {

namespace {

std::string base_url(const char* variable, std::string_view builtin) {
  auto value = read_env_nonempty(variable);
  std::string_view text = value ? std::string_view(*value) : builtin;
  while (text.ends_with('/')) text.remove_suffix(1);
  return std::string(text);
}

// The explicit port, else the default port of a special scheme.
std::optional<std::uint16_t> effective_port(const WebAddress& address) {
  // Lets an https address without a port compare equal to one that spells out 443. Other schemes
  // without a port give nullopt.
  if (address.port) return address.port;
  if (address.scheme == "http" || address.scheme == "ws") return 80;
  if (address.scheme == "https" || address.scheme == "wss") return 443;
  if (address.scheme == "ftp") return 21;
  return std::nullopt;
}

// The space in the path plays no part, so an entry made for another space still counts as the
// product's own.
bool is_product_url(std::string_view service, std::string_view url, std::uint16_t ostrinadb_port) {
  auto address = parse_web_address(url);
  if (!address) return false;
  if (service == kOstrinadbService) {
    const std::string& host = address->host;
    return (host == "127.0.0.1" || host == "localhost" || host == "[::1]") &&
           effective_port(*address) == ostrinadb_port && address->path.starts_with("/mcp");
  }
  auto base = parse_web_address(vellichord_mcp_base());
  return base && base->host == address->host && effective_port(*base) == effective_port(*address);
}

bool is_product_command(std::string_view service, std::string_view command) {
  if (!is_valid_utf8(command)) return false;
  // Without a separator find_last_of gives npos, and npos + 1 wraps to 0, so the whole command is
  // kept. A command ending in a separator leaves nothing and is refused. "C:\Tools\OstrinaDB.EXE"
  // comes out as "ostrinadb" after the steps below.
  std::string_view last = command.substr(command.find_last_of("/\\") + 1);
  if (last.empty()) return false;
  std::string name = to_lower_ascii(last);
  while (name.ends_with(".exe")) name.resize(name.size() - 4);
  return name == (service == kOstrinadbService ? kOstrinadbService : kVellichordService);
}

}  // namespace

std::string product_display_name(std::string_view service) {
  if (service == kOstrinadbService) return "OstrinaDB";
  if (service == kLumenpostService) return "LumenPost";
  return "Vellichord";
}

std::optional<std::string> product_service_for_mcp_name(std::string_view name) {
  if (name == "otrn") return std::string(kOstrinadbService);
  if (name == "vlch") return std::string(kVellichordService);
  return std::nullopt;
}

std::optional<std::string> reserved_mcp_name_for_service(std::string_view service) {
  if (service == kOstrinadbService) return "otrn";
  if (service == kVellichordService) return "vlch";
  if (service == kLumenpostService) return std::string(kLumenpostService);
  return std::nullopt;
}

std::string space_url_path(std::string_view space) {
  if (space == "personal") return "/personal";
  // Encoding keeps the id within one path segment: "a/b" becomes "/t/a%2Fb".
  return "/t/" + percent_encode_uri_component(space);
}

std::string ostrinadb_mcp_url(std::uint16_t port, std::string_view space) {
  return fmt::format("http://127.0.0.1:{}/mcp{}", port, space_url_path(space));
}

std::string vellichord_mcp_base() { return base_url("PELORCAST_VELLICHORD_MCP", kBuiltinVellichordMcpBase); }

std::string vellichord_mcp_url(std::string_view space) { return vellichord_mcp_base() + space_url_path(space); }

std::string lumenpost_base_url() { return base_url("PELORCAST_LUMENPOST_URL", kBuiltinLumenpostBaseUrl); }

// This base is the bare site, so "/mcp" is added here; the base in vellichord_mcp_base() already
// ends in it.
std::string lumenpost_mcp_url(std::string_view space) { return lumenpost_base_url() + "/mcp" + space_url_path(space); }

std::string maker_site_url() { return base_url("AMBRODYN_SITE", kBuiltinMakerSiteUrl); }

bool is_product_mcp_server(std::string_view service, const Json& entry, std::uint16_t ostrinadb_port) {
  if (!entry.is_object()) return false;
  const Json* url = json_member(entry, "url");
  // A string url decides alone, even when the entry also has a command that would match. Without
  // one, a missing or non-string command is passed on as empty text, which matches no product.
  if (url != nullptr && url->is_string()) {
    return is_product_url(service, url->get_ref<const std::string&>(), ostrinadb_port);
  }
  const Json* command = json_member(entry, "command");
  return is_product_command(service, command != nullptr && command->is_string()
                                         ? std::string_view(command->get_ref<const std::string&>())
                                         : std::string_view());
}

}  // namespace ax
