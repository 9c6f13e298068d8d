/*
 * Applies connection records sent by the person's other computers to the local vault. A record
 * first passes filters on its shape, its sender, its settings, and its service and space; then,
 * inside one vault change, it is added or updates the connection with the same id. Grants are not
 * taken over from a record. A deletion changes nothing here: the matching local connection is
 * returned for the caller to deal with, and every other path returns nothing.
 */
#include "connections/received_records.hpp"

#include <algorithm>

#include "common/web_address.hpp"
#include "connections/connection_catalog.hpp"
#include "connections/connection_store.hpp"
#include "connections/token_connection.hpp"
#include "connectors/connection_names.hpp"
#include "secrets/secret_record.hpp"

namespace ax {

namespace {

// Only a JSON true counts; a missing member or the text "true" is false.
bool flag(const Json& record, std::string_view key) {
  const Json* value = json_member(record, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

// The settings of a newer copy, as far as the kind of connection lets a
// copy give them.
bool take_newer_settings(Conn& local, const Conn& sent) {
  // Equal times count as not newer, so a record that arrives twice changes nothing the second
  // time.
  if (local.updatedAt >= sent.updatedAt) return false;
  local.defaultOn = sent.defaultOn;
  local.readOnly = sent.readOnly;
  local.toolsets = sent.toolsets;
  local.label = sent.label;
  local.updatedAt = sent.updatedAt;
  // The local kind decides, not the sent one. An OAuth connection takes just the common settings
  // above, since its account comes from its own sign-in.
  if (local.auth == "aws-sso") {
    local.aws = sent.aws;
    local.account = sent.account;
  } else if (local.auth != "oauth") {
    local.headers = sent.headers;
    local.secret = sent.secret;
    local.domains = sent.domains;
  }
  return true;
}

// The sending computer's entry in the holders follows what it says.
bool note_holder(Conn& conn, const std::string& device, const std::string& device_name, bool holds) {
  // Returns whether the map changed. A known device under a new name gives true, and the same name
  // again gives false.
  if (holds) {
    auto [it, added] = conn.holders.try_emplace(device, device_name);
    if (added || it->second == device_name) return added;
    it->second = device_name;
    return true;
  }
  return conn.holders.erase(device) > 0;
}

}  // namespace

Status check_received_connection(const Conn& conn) {
  const Error bad{"bad_connection", "That connection can't be used here."};
  if (!is_valid_connection_name(conn.name)) return std::unexpected(bad);
  if (!conn.url.empty() && !is_https_or_loopback_url(conn.url)) return std::unexpected(bad);
  for (const auto& [name, value] : conn.headers)
    if (Status sendable = check_header_pair(name, value); !sendable) return sendable;
  // Headers are checked whatever the kind of connection, and a header connection is checked even
  // when it has none.
  if (conn.auth == "header" || !conn.headers.empty())
    if (Status named = check_header_secrets(conn.headers); !named) return named;
  if (!conn.secret.empty() && !is_valid_secret_name(conn.secret)) return std::unexpected(bad);
  if (!conn.domains.empty()) {
    const Json listed = conn.domains;
    auto domains = normalize_secret_domains(&listed);
    // A list that normalizing would alter is refused, not corrected, so the stored domains are in
    // normal form.
    if (!domains || *domains != conn.domains) return std::unexpected(bad);
  }
  if (conn.auth == "api" && (conn.secret.empty() || conn.domains.empty())) return std::unexpected(bad);
  return {};
}

std::optional<Conn> apply_received_connection(ConnectionVault& vault, const Json& record) {
  if (!record.is_object() || json_get_string_or_empty(record, "type") != "connection") return std::nullopt;
  const std::string device = json_get_string_or_empty(record, "device");
  // A record this computer sent itself has nothing new to tell.
  if (!device.empty() && device == vault.this_device().first) return std::nullopt;
  const Json* value = json_member(record, "conn");
  if (value == nullptr) return std::nullopt;
  auto read = conn_from_json_value(*value);
  if (!read || read->id.empty()) return std::nullopt;
  Conn sent = std::move(*read);
  const bool deleted = flag(record, "deleted");

  if (deleted) {
    // Handled before the checks below, so a deletion still counts when its settings would no
    // longer pass. Owner and space have to match as well as the id.
    auto local = find_connection(vault, sent.id);
    if (local && local->owner == sent.owner && local->space == sent.space) return local;
    return std::nullopt;
  }
  if (!check_received_connection(sent)) return std::nullopt;
  if (!find_catalog_service(sent.service) || !is_known_space(vault, sent.space)) return std::nullopt;

  // These describe the sending computer's state. Its place among the holders is rebuilt from
  // `holds` alone.
  sent.grant.reset();
  sent.error.reset();
  sent.holders.clear();
  const std::string device_name = json_get_string_or_empty(record, "deviceName");
  const bool holds = flag(record, "holds");
  vault.change([&](Vault& v) {
    auto local = std::find_if(v.connections.begin(), v.connections.end(),
                              [&](const Conn& c) { return c.id == sent.id; });
    if (local == v.connections.end()) {
      // Another connection of the same owner in this space already has the name under a different
      // id. The local one stays and the newcomer is dropped.
      const bool taken = std::any_of(v.connections.begin(), v.connections.end(), [&](const Conn& c) {
        return c.space == sent.space && c.owner == sent.owner && c.name == sent.name;
      });
      if (taken) return false;
      note_holder(sent, device, device_name, holds);
      v.connections.push_back(std::move(sent));
      return true;
    }
    // A known id is not enough to change a record: its owner and space have to agree too.
    if (local->owner != sent.owner || local->space != sent.space) return false;
    const bool newer = take_newer_settings(*local, sent);
    // Both calls run before the results are joined; written directly into the "||", a newer copy
    // would skip the holder's update.
    const bool held = note_holder(*local, device, device_name, holds);
    return newer || held;
  });
  return std::nullopt;
}

}  // namespace ax
