#include "team_conns/team_record.hpp"

#include <re2/re2.h>

#include "common/encoding.hpp"
#include "common/json_fields.hpp"
#include "common/text.hpp"
#include "common/web_address.hpp"

namespace ax {

namespace {

const Json* pointer(const Json& value, const char* path) {
  const Json::json_pointer p(path);
  if (!value.contains(p)) return nullptr;
  return &value.at(p);
}

bool is_true(const Json* value) { return value != nullptr && value->is_boolean() && value->get<bool>(); }

std::string rule_text(const Json& policy, std::string_view key) {
  const std::string word = json_string_field(policy, key);
  if (word == "allow") return "allowed";
  if (word == "deny") return "denied";
  return "ask each time";
}

std::set<std::string> string_set(const Json& object, std::string_view key) {
  std::set<std::string> out;
  const Json* list = json_member(object, key);
  if (list == nullptr || !list->is_array()) return out;
  for (const Json& item : *list)
    if (item.is_string()) out.insert(item.get<std::string>());
  return out;
}

}  // namespace

bool is_aws_team_connection(const Json& c) {
  const std::string service = json_string_field(c, "service");
  const Json* aws = json_member(c, "aws");
  return service.size() >= 4 && service.starts_with("aws-") && aws != nullptr && aws->is_object();
}

std::string team_connection_label(const Json& c) {
  std::string label = json_string_field(c, "label");
  return label.empty() ? json_string_field(c, "name") : label;
}

std::string team_connection_mcp_url(const Json& c, const Json* row) {
  if (is_true(pointer(c, "/policy/readOnly")) && row != nullptr) {
    if (const Json* read_only = json_member(*row, "readOnlyMcp"); read_only && read_only->is_string())
      return read_only->get<std::string>();
  }
  return json_string_field(c, "url");
}

Json team_connection_headers(const Json& c, std::string_view credential, const Json* row) {
  Json out = Json::object();
  const std::string toolsets(trim_unicode(json_string_field(c, "toolsets")));
  if (!toolsets.empty() && row != nullptr) {
    if (const Json* header = json_member(*row, "toolsetsHeader"); header && header->is_string())
      out[header->get<std::string>()] = toolsets;
  }
  std::string value = json_string_field(c, "format");
  value = replace_all(std::move(value), "{{credential}}", credential);
  out[json_string_field(c, "header")] = std::move(value);
  return out;
}

std::string policy_line(const Json& policy) {
  if (is_true(json_member(policy, "readOnly"))) return "read-only (reads " + rule_text(policy, "reads") + ")";
  std::string line = "reads " + rule_text(policy, "reads") + ", writes " + rule_text(policy, "writes");
  const Json* tools = json_member(policy, "tools");
  if (tools != nullptr && tools->is_object() && !tools->empty()) {
    const std::size_t n = tools->size();
    line += ", " + std::to_string(n) + (n == 1 ? " tool with a rule of its own" : " tools with a rule of their own");
  }
  return line;
}

std::string team_connection_secret_name(std::string_view id) {
  if (id.starts_with("tc_")) id.remove_prefix(3);
  return "TC_" + std::string(id);
}

std::optional<std::string> team_connection_credential(const std::vector<SecretRow>& rows, std::string_view uid,
                                                      std::string_view team, const Json& c) {
  const std::string name = team_connection_secret_name(json_string_field(c, "id"));
  for (const SecretRow& row : rows) {
    if (!row.deleted && row.mine && row.kind == "connection" && row.name == name && row.owner == uid &&
        !row.value.empty())
      return row.value;
  }
  const std::string room = json_string_field(c, "room");
  if (room.empty()) return std::nullopt;
  for (const SecretRow& row : rows) {
    if (!row.room || *row.room != room) continue;
    const bool held = row.mine ? (row.owner.empty() || row.owner == uid) : (!uid.empty() && row.holder == uid);
    if (held && !row.deleted && row.kind == "connection" && !row.value.empty() && row.team && row.team->id == team)
      return row.value;
    return std::nullopt;
  }
  return std::nullopt;
}

bool team_credential_may_be_sent(const Json& c) {
  static const RE2 kHeader("^[A-Za-z0-9-]{1,64}$");
  return is_https_or_loopback_url(json_string_field(c, "url")) &&
         RE2::FullMatch(json_string_field(c, "header"), kHeader);
}

Json connections_of(const Json& answer) {
  const Json* list = json_member(answer, "connections");
  return list != nullptr && list->is_array() ? *list : Json::array();
}

bool lists_connections(const Json& answer) {
  const Json* list = json_member(answer, "connections");
  return list != nullptr && list->is_array();
}

std::string team_conns_path(std::string_view team) { return "/v1/conns/" + percent_encode_component(team); }

std::optional<Json> paused_all_of(const Json& answer) {
  const Json* paused = json_member(answer, "pausedAll");
  if (paused == nullptr || !paused->is_object()) return std::nullopt;
  return *paused;
}

std::string paused_by_text(const std::optional<Json>& paused) {
  return paused ? json_string_field(*paused, "by") : std::string();
}

ConnectionSwitches session_connection_switches(const std::optional<Json>& value) {
  if (!value || !value->is_object()) return {};
  return ConnectionSwitches{string_set(*value, "on"), string_set(*value, "off")};
}

bool connection_default_on(const Json& c) {
  const Json* on = pointer(c, "/policy/defaultOn");
  return !(on != nullptr && on->is_boolean() && !on->get<bool>());
}

bool connection_is_on(std::string_view id, bool default_on, const ConnectionSwitches& switches) {
  const std::string key(id);
  if (switches.on.contains(key)) return true;
  return default_on && !switches.off.contains(key);
}

std::pair<std::string, std::string> team_session_space(const Session& session) {
  if (session.space) return {session.space->id, session.space->name};
  return {"personal", "Personal"};
}

bool is_connection_id(std::string_view id) {
  static const RE2 kId("^(tc|cn)_[0-9a-f]{16}$");
  return RE2::FullMatch(id, kId);
}

}  // namespace ax
