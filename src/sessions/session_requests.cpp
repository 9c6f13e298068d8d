/*
 * Reads the members of a request body into typed values for the session routes. A member of the
 * wrong type is mostly treated like a missing one, so a malformed field gives a default instead of
 * an error. read_start_options gathers the single readers into the set a new run is created with,
 * while the steering guard compares the screen identity read here with the run's present editor.
 * Connector entries go through two steps: one normalises them and drops repeats, the other turns
 * such entries into the builder's view.
 */
#include "sessions/session_requests.hpp"

#include <set>

#include "common/regex.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"
#include "connectors/handed_connector.hpp"
#include "connectors/run_aws.hpp"
#include "models/model_profiles.hpp"

namespace ax {

namespace {

// Only the first "{}" is replaced, and a text without one comes back unchanged. The name goes in
// after the search, so a "{}" inside a name is not filled in turn.
std::string fill_name(std::string_view text, const std::string& name) {
  std::string out(text);
  if (auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, name);
  return out;
}

}  // namespace

Editor read_screen_identity(const Json& body) {
  static const RE2 device_shape(R"(^[A-Za-z0-9_-]{6,64}$)");
  Editor e;
  const Json& device = json_member_or_null(body, "device");
  // The whole value must match: "ab_123" is kept, while "ab_12", one character short, becomes
  // "unknown".
  e.device = device.is_string() && regex_search(device_shape, device.get<std::string>()) ? device.get<std::string>()
                                                                                           : "unknown";
  const Json& name = json_member_or_null(body, "deviceName");
  e.name = name.is_string() ? std::string(cut_chars(name.get<std::string>(), 60)) : "A screen";
  e.since = now_ms();
  return e;
}

std::optional<Answer> steering_guard(SessionRun& run, const Json& body, std::string_view message, bool with_editor) {
  Editor editor = get_run_editor(run);
  // Only the device decides; a changed name or time does not make the screen another editor.
  if (editor.device == read_screen_identity(body).device) return std::nullopt;
  Json out = Json::object();
  out["error"] = "not_editor";
  out["message"] = fill_name(message, editor.name);
  if (with_editor) out["editor"] = editor_json(editor);
  return json_answer(403, std::move(out));
}

const Json& agent_of(const Json& body) {
  const Json& agent = json_member_or_null(body, "agent");
  // Presence decides, not type: an `agent` that is null or a string is still returned as it is.
  // The result refers into the body, which must outlive it.
  if (body.is_object() && body.contains("agent")) return agent;
  return body;
}

std::optional<AgentChoice> merge_agent_choice(const Json& body, const AgentChoice& current) {
  const Json& agent = json_member_or_null(body, "agent");
  if (!agent.is_object()) return std::nullopt;
  // With model "a" and effort "high" as the current choice, an `agent` of {"model":"b"} gives "b"
  // with "high".
  Json merged = merge_json_value_into(agent_choice_json(current), agent);
  for (const char* key : {"profile", "model", "effort", "permissionMode"}) {
    // Indexing a missing key yields null, which fails the test too. One bad key discards the whole
    // merge, so a choice is never half applied.
    if (!merged[key].is_string()) return current;
  }
  AgentChoice out;
  out.profile = merged["profile"].get<std::string>();
  out.model = merged["model"].get<std::string>();
  out.effort = merged["effort"].get<std::string>();
  out.permission_mode = merged["permissionMode"].get<std::string>();
  return out;
}

std::uint64_t read_unsigned_text(std::string_view text, std::uint64_t fallback) {
  // One sign at most is removed: "+7" reads as 7, while "+" and "++7" give the fallback.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return fallback;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fallback;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, as unsigned arithmetic would wrap silently. With value
    // 1844674407370955161 a next digit of 5 reaches exactly UINT64_MAX and passes; a 6 gives the
    // fallback.
    if (value > (UINT64_MAX - digit) / 10) return fallback;
    value = value * 10 + digit;
  }
  return value;
}

BrowserChoice read_browser_choice(const Json& body) {
  static const RE2 shape(R"(^[A-Za-z0-9_-]{1,80}$)");
  BrowserChoice out;
  const Json& browser = json_member_or_null(body, "browser");
  if (!browser.is_object()) return out;
  const Json& session = json_member_or_null(browser, "session");
  if (session.is_string() && regex_search(shape, session.get<std::string>())) out.session = session.get<std::string>();
  const Json& enabled = json_member_or_null(browser, "enabled");
  // Without a well-formed session id the browser stays off, whatever `enabled` says.
  out.enabled = !out.session.empty() && enabled.is_boolean() && enabled.get<bool>();
  const Json& headless = json_member_or_null(browser, "headless");
  out.headless = headless.is_boolean() ? headless.get<bool>() : true;
  return out;
}

std::map<std::string, McpSecret> read_mcp_secrets(const Json& body) {
  std::map<std::string, McpSecret> out;
  const Json& secrets = json_member_or_null(body, "mcpSecrets");
  if (!secrets.is_object()) return out;
  for (const auto& [name, entry] : secrets.items()) {
    // All or nothing: one incomplete entry also drops those already read.
    if (!entry.is_object() || !entry.contains("value") || !entry.contains("domains")) return {};
    out[name] = McpSecret{entry["value"], entry["domains"]};
  }
  return out;
}

Json mcp_secrets_json(const std::map<std::string, McpSecret>& secrets) {
  Json out = Json::object();
  for (const auto& [name, secret] : secrets) {
    Json entry = Json::object();
    entry["value"] = secret.value;
    entry["domains"] = secret.domains;
    out[name] = std::move(entry);
  }
  return out;
}

Json read_connector_entries(const Json& body) {
  Json out = Json::array();
  const Json& connectors = json_member_or_null(body, "connectors");
  if (!connectors.is_array()) return out;
  std::set<std::string> names;
  for (const Json& element : connectors) {
    auto connector = parse_handed_connector(element);
    // The name is recorded only once the entry has parsed, so an unreadable entry does not block a
    // later good one with the same name.
    if (!connector || !names.insert(connector->server).second) continue;
    out.push_back(handed_connector_json(*connector));
  }
  return out;
}

std::vector<SessionConnector> session_connectors_of(const Json& entries) {
  std::vector<SessionConnector> out;
  if (!entries.is_array()) return out;
  for (const Json& entry : entries) {
    auto connector = parse_handed_connector(entry);
    if (!connector) continue;
    out.push_back(SessionConnector{connector->server, connector->service, connector->space_name,
                                   handed_connector_json(*connector)});
  }
  return out;
}

std::vector<SessionConnector> read_session_connectors(const Json& body) {
  return session_connectors_of(read_connector_entries(body));
}

namespace {

std::optional<RunSessionInfo> read_run_session(const Json& body) {
  const Json& given = json_member_or_null(body, "secretSession");
  const Json& id = json_member_or_null(given, "id");
  if (!id.is_string() || id.get_ref<const std::string&>().empty()) return std::nullopt;
  // Null and absent differ: a null `space` is accepted and leaves the space empty, an absent one
  // rejects the session. The check also has to precede the const lookup below, which requires the
  // key to exist.
  if (!given.contains("space")) return std::nullopt;
  RunSessionInfo out;
  out.id = id.get<std::string>();
  const Json& title = json_member_or_null(given, "title");
  if (title.is_string()) out.title = title.get<std::string>();
  const Json& space = given["space"];
  if (!space.is_null()) {
    out.space = read_space_ref(space);
    const Json& space_id = json_member_or_null(space, "id");
    const bool personal = space_id.is_string() && space_id.get_ref<const std::string&>() == "personal";
    // The id "personal" may fail to read as a space and then ends like null, with no space set.
    // Any other unreadable space rejects the session, so that it is not taken for one without a
    // space.
    if (!out.space && !personal) return std::nullopt;
  }
  const Json& by = json_member_or_null(given, "handedOverBy");
  if (by.is_object()) out.handed_over_by = by;
  return out;
}

}  // namespace

StartOptions read_start_options(const Json& body) {
  StartOptions out;
  out.mcp_secrets = read_mcp_secrets(body);
  out.browser = read_browser_choice(body);
  out.connectors = read_connector_entries(body);
  // The same `connectors` member is read a second time, as the AWS reader works on the raw
  // elements and not on the normalised entries above.
  for (const RunAwsConnection& aws : read_run_aws_entries(json_member_or_null(body, "connectors")))
    out.aws_connections.push_back(run_aws_connection_json(aws));
  const Json& notes = json_member_or_null(body, "connectorNotes");
  if (notes.is_array()) out.connector_notes = notes;
  const Json& events = json_member_or_null(body, "events");
  out.events = events.is_boolean() && events.get<bool>();
  out.session = read_run_session(body);
  return out;
}

}  // namespace ax
