/*
 * Checks server descriptions and builds the configuration object claude is given. Pasted entries
 * are first flattened into the same form that a typed server arrives in, so both go through
 * check_mcp_server_entry, which checks the name, settles the transport and hands over to the stdio
 * or the remote check. Fields are read leniently, a missing or wrongly typed one becoming empty
 * text, and the first rule broken ends the check with a sentence for the person. An OAuth client
 * secret leaves beside the configuration, not in it. The terminal cleaner at the end stands apart
 * from this path.
 */
#include "mcp_manage/entry_checks.hpp"

#include <charconv>
#include <cmath>

#include "common/regex.hpp"
#include "common/text.hpp"
#include "common/web_address.hpp"
#include "mcp_manage/server_masking.hpp"

namespace ax {

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

std::string trimmed(std::string_view text) { return std::string(trim_unicode(text)); }

// A value as text by the argument rule, null as "".
std::string pair_value_text(const Json* value) {
  // A missing member and an explicit null are treated alike, so neither shows up as the word
  // "null".
  if (value == nullptr || value->is_null()) return "";
  return arg_value_text(*value);
}

const Json* member(const Json& object, std::string_view key) { return json_member(object, key); }

const Json& member_or_null(const Json& object, std::string_view key) { return json_member_or_null(object, key); }

// The callback port: none, or a whole number from 1024 to 65535.
std::expected<std::optional<int>, std::string> read_callback_port(const Json& value) {
  static const std::string refusal = "The callback port is a number from 1024 to 65535.";
  if (value.is_null() || (value.is_string() && value.get<std::string>().empty())) return std::nullopt;
  // Read as a double so that a fraction can be seen and refused instead of cut off: 8080, 8080.0
  // and " 8080 " all give 8080, while 8080.5 is refused.
  double number = 0;
  if (value.is_number()) {
    number = value.get<double>();
  } else if (value.is_string()) {
    std::string text = trimmed(value.get<std::string>());
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, number);
    // Text left over after the number is refused, so "8080x" fails. A string of spaces fails too:
    // only a truly empty one counted as "no port" above.
    if (text.empty() || ec != std::errc() || ptr != end) return std::unexpected(refusal);
  } else {
    return std::unexpected(refusal);
  }
  // from_chars also accepts "inf" and "nan"; they have to be gone before the cast to int, which is
  // undefined for them. Both ends of the range are allowed.
  if (!std::isfinite(number) || std::floor(number) != number || number < 1024 || number > 65535)
    return std::unexpected(refusal);
  return static_cast<int>(number);
}

std::expected<CheckedMcpServer, std::string> check_stdio(std::string name, const Json& form) {
  auto command = read_text_field(member_or_null(form, "command"), "The command", 4000);
  if (!command) return std::unexpected(command.error());
  if (command->empty()) return std::unexpected("Give the command that starts the server (e.g. npx).");
  Json args = Json::array();
  // Anything but an array counts as no arguments.
  if (const Json* a = member(form, "args"); a && a->is_array()) {
    std::size_t i = 0;
    for (const Json& element : *a) {
      // Arguments are numbered from 1 in the sentences. An element that is neither text nor a
      // number becomes an empty argument, so those after it keep their positions.
      auto arg = read_text_field(element, "Argument " + std::to_string(++i), 4000);
      if (!arg) return std::unexpected(arg.error());
      args.push_back(*arg);
    }
  }
  // The first character can't be a digit, so "1KEY" is refused, and so is an empty name.
  static const RE2 env_name(R"(^[A-Za-z_][A-Za-z0-9_]*$)");
  Json env = Json::object();
  for (auto& [key, value] : read_name_value_pairs(member_or_null(form, "env"))) {
    if (!regex_search(env_name, key)) return std::unexpected("\"" + key + "\" is not an environment variable name.");
    // A NUL would end the value early in a process environment. Line breaks are allowed here,
    // unlike in the fields read by read_text_field.
    if (value.find('\0') != std::string::npos) return std::unexpected(key + " has a character that can't be used.");
    // When a list names a variable twice, the later value wins.
    env[key] = value;
  }
  Json config = Json::object();
  config["type"] = "stdio";
  config["command"] = *command;
  config["args"] = std::move(args);
  // An empty environment is left out, while `args` is written even when it is empty.
  if (!env.empty()) config["env"] = std::move(env);
  return CheckedMcpServer{std::move(name), std::move(config), std::nullopt};
}

std::expected<CheckedMcpServer, std::string> check_remote(std::string name, const std::string& transport,
                                                          const Json& form) {
  auto url = read_text_field(member_or_null(form, "url"), "The URL", 4000);
  if (!url) return std::unexpected(url.error());
  auto address = parse_web_address(*url);
  if (!address) return std::unexpected("Give the server’s URL (https://…).");
  bool ws = transport == "ws";
  // Each transport has its own pair of schemes: an https URL is refused for "ws", and a wss URL
  // for "http" and "sse".
  bool scheme_ok = ws ? (address->scheme == "ws" || address->scheme == "wss")
                      : (address->scheme == "http" || address->scheme == "https");
  if (!scheme_ok)
    return std::unexpected(ws ? "A WebSocket server’s URL starts with wss://."
                              : "The URL starts with https:// (or http:// on this machine).");
  // The characters HTTP allows in a header name, with a cap of 100. Spaces, colons and braces are
  // out, so a placeholder can't stand in a name.
  static const RE2 header_name(R"(^[A-Za-z0-9!#$%&'*+.^_`|~-]{1,100}$)");
  Json headers = Json::object();
  for (auto& [key, value] : read_name_value_pairs(member_or_null(form, "headers"))) {
    if (!regex_search(header_name, key)) return std::unexpected("\"" + key + "\" is not a header name.");
    // The length 3 is given because a plain literal would stop at its NUL and leave that character
    // unchecked. A line break in a value could start a header of its own.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return std::unexpected("The " + key + " header can't contain line breaks.");
    headers[key] = value;
  }
  auto client_id = read_text_field(member_or_null(form, "clientId"), "The client ID", 512);
  if (!client_id) return std::unexpected(client_id.error());
  auto client_secret = read_text_field(member_or_null(form, "clientSecret"), "The client secret", 2048);
  if (!client_secret) return std::unexpected(client_secret.error());
  auto port = read_callback_port(member_or_null(form, "callbackPort"));
  if (!port) return std::unexpected(port.error());
  if (!client_secret->empty() && client_id->empty()) return std::unexpected("A client secret goes with a client ID.");
  // The client secret needs no mention: the line before has already refused one without a client
  // ID, so a "ws" server with a secret fails on one of the two.
  if (ws && (!client_id->empty() || port->has_value())) return std::unexpected("OAuth is for HTTP and SSE servers.");

  Json config = Json::object();
  config["type"] = transport;
  config["url"] = *url;
  if (!headers.empty()) config["headers"] = std::move(headers);
  // A port may come without a client ID: 8080 alone gives "oauth": {"callbackPort": 8080}. With
  // neither, the member is left out.
  if (!client_id->empty() || port->has_value()) {
    Json oauth = Json::object();
    if (!client_id->empty()) oauth["clientId"] = *client_id;
    if (port->has_value()) oauth["callbackPort"] = **port;
    config["oauth"] = std::move(oauth);
  }
  // Kept out of `config` because that object is later written out whole as a command-line
  // argument.
  std::optional<std::string> secret;
  if (!client_secret->empty()) secret = std::move(*client_secret);
  return CheckedMcpServer{std::move(name), std::move(config), std::move(secret)};
}

}  // namespace

bool is_valid_mcp_server_name(std::string_view name) {
  // The anchors make the pattern cover the whole name. "-" is missing from the first class, so a
  // valid name can't be taken for an option.
  static const RE2 re(R"(^[A-Za-z0-9_][A-Za-z0-9_-]{0,63}$)");
  return regex_search(re, name);
}

std::expected<std::string, std::string> read_text_field(const Json& value, std::string_view label,
                                                        std::size_t limit) {
  // A missing or wrongly typed field is not an error here; a caller that needs the field tests for
  // empty text, as check_stdio does for the command.
  std::string text;
  if (value.is_string())
    text = value.get<std::string>();
  else if (value.is_number())
    text = value.dump();
  if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    return std::unexpected(std::string(label) + " can't contain line breaks.");
  // Counted in UTF-16 units, so most emoji take two. A text of exactly `limit` units passes.
  if (utf16_length(text) > limit) return std::unexpected(std::string(label) + " is too long.");
  return text;
}

Pairs read_name_value_pairs(const Json& value) {
  Pairs out;
  if (value.is_object()) {
    // Names may come out empty or repeated after trimming; the callers' name patterns refuse the
    // empty ones.
    for (auto it = value.begin(); it != value.end(); ++it) out.emplace_back(trimmed(it.key()), pair_value_text(&*it));
  } else if (value.is_array()) {
    for (const Json& element : value) {
      if (!element.is_object()) continue;
      std::string name;
      const Json* key = member(element, "key");
      // `name` is tried only when `key` is missing or null. {"key": null, "name": "A"} gives A,
      // but {"key": 5, "name": "A"} is skipped, since a key of another type leaves the name empty.
      if (key && !key->is_null()) {
        if (key->is_string()) name = key->get<std::string>();
      } else if (const Json* n = member(element, "name"); n && n->is_string()) {
        name = n->get<std::string>();
      }
      name = trimmed(name);
      if (name.empty()) continue;
      out.emplace_back(std::move(name), pair_value_text(member(element, "value")));
    }
  }
  return out;
}

std::expected<CheckedMcpServer, std::string> check_mcp_server_entry(const Json& form) {
  auto name = read_text_field(member_or_null(form, "name"), "The name", 64);
  if (!name) return std::unexpected(name.error());
  if (!is_valid_mcp_server_name(*name))
    return std::unexpected("A name uses letters, numbers, - and _ only (Claude Code’s rule).");
  auto transport = read_text_field(member_or_null(form, "transport"), "The type", 4000);
  if (!transport) return std::unexpected(transport.error());
  if (*transport == "streamable-http") *transport = "http";
  // Only a typed form can come without a transport, as read_pasted_mcp_servers fills one in. A URL
  // then means "http"; "sse" is not guessed here.
  if (transport->empty()) *transport = is_json_truthy(member(form, "url")) ? "http" : "stdio";
  if (*transport == "stdio") return check_stdio(std::move(*name), form);
  if (*transport == "http" || *transport == "sse" || *transport == "ws")
    return check_remote(std::move(*name), *transport, form);
  return std::unexpected("The type is stdio, http or sse.");
}

std::expected<std::vector<CheckedMcpServer>, std::string> read_pasted_mcp_servers(
    const std::vector<std::pair<std::string, Json>>& pairs, const std::optional<std::string>& name) {
  static const RE2 sse_path(R"(/sse/?$)");
  std::vector<CheckedMcpServer> out;
  for (const auto& [key, value] : pairs) {
    const Json& oauth = member_or_null(value, "oauth");
    const Json& type_value = member_or_null(value, "type");
    // Pasted types are lowercased, so "HTTP" or "SSE" is understood; the form's transport is
    // compared as it stands.
    std::string type = type_value.is_string() ? to_lower_ascii(type_value.get<std::string>()) : "";
    if (type == "streamable-http" || type == "streamablehttp") type = "http";
    const Json& url_value = member_or_null(value, "url");
    std::string url = url_value.is_string() ? url_value.get<std::string>() : "";
    // With no type given, a URL decides even when a command is present too. A URL ending in /sse
    // or /sse/ means "sse", any other "http", and no URL "stdio".
    if (type.empty()) type = url.empty() ? "stdio" : regex_search(sse_path, url) ? "sse" : "http";
    Json form = Json::object();
    // A given name is put on each pair, so the caller passes one only for a single server.
    form["name"] = name ? *name : key;
    form["transport"] = type;
    for (const char* k : {"command", "args", "env", "url", "headers"}) form[k] = member_or_null(value, k);
    // README entries nest these three under "oauth"; the check form has them at its top level.
    for (const char* k : {"clientId", "clientSecret", "callbackPort"}) form[k] = member_or_null(oauth, k);
    auto checked = check_mcp_server_entry(form);
    if (!checked) return std::unexpected(checked.error());
    out.push_back(std::move(*checked));
  }
  return out;
}

std::string strip_terminal_escapes(std::string_view text) {
  // OSC has to go first: the two-character pattern also matches ESC ], and would take only that
  // opening and leave the sequence's text, such as a window title, in the output.
  static const RE2 osc(R"(\x1b\][^\x07\x1b]*(?:\x07|\x1b\\))");
  static const RE2 csi(R"(\x1b\[[0-?]*[ -/]*[@-~])");
  static const RE2 two(R"(\x1b[@-Z\\-_])");
  auto drop = [](const RegexGroups&) -> std::optional<std::string> { return std::string(); };
  std::string out = regex_replace_each(osc, text, drop);
  out = regex_replace_each(csi, out, drop);
  out = regex_replace_each(two, out, drop);
  // Windows line ends become plain "\n", which is what the failure text is split on.
  return replace_all(std::move(out), "\r", "");
}

}  // namespace ax
