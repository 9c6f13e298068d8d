/*
 * Builds the JSON that screens show for a space's connections. The list answer copies the owner's
 * records out of the vault, turns them one by one into a view, then adds sign-ins, flows and the
 * catalogue. A view joins the stored record with its catalogue entry, the matching AWS sign-in,
 * the token cache and this device's identity, and derives a status from them. Nothing here changes
 * the vault.
 */
#include "connections/connection_view.hpp"

#include "connections/access_tokens.hpp"
#include "connections/aws_sso.hpp"
#include "connections/connect_flows.hpp"
#include "connections/connection_catalog.hpp"
#include "connections/connection_store.hpp"

namespace ax {

namespace {

// Keeps "no sign-in stored" apart from "stored but failed": found with no error is the working
// case.
struct SignIn {
  bool found = false;
  std::optional<std::string> error;
};

// A sign-in belongs to a connection when owner, space and start URL all agree, so connections with
// the same three share one and change status together.
SignIn stored_sign_in(const ConnectionVault& vault, const Conn& conn) {
  SignIn out;
  vault.read([&](const Vault& v) {
    for (const SsoSession& s : v.sso) {
      if (s.owner == conn.owner && s.space == conn.space && s.startUrl == conn.aws->startUrl) {
        out = SignIn{true, s.error};
        return;
      }
    }
  });
  return out;
}

Json last_issue_of_connection(const ConnectionVault& vault, const std::string& id) {
  Json out = nullptr;
  vault.read([&](const Vault& v) {
    if (auto it = v.issued.find(id); it != v.issued.end()) out = it->second;
  });
  return out;
}

}  // namespace

Json connection_view(const ConnectionVault& vault, const Conn& conn) {
  const Json* entry = find_catalog_service(conn.service);
  const Json* entry_name = entry ? json_member(*entry, "name") : nullptr;

  // Stays "connected" unless a case below changes it. A record can therefore be "connected" and
  // still carry an error, for example an OAuth connection that has both a grant and an error.
  std::string status = "connected";
  bool here = true;
  std::optional<std::string> error = conn.error;
  if (conn.aws && conn.auth == "aws-sso") {
    SignIn sign_in = stored_sign_in(vault, conn);
    if (!sign_in.found) {
      status = "elsewhere";
      here = false;
    } else if (sign_in.error) {
      status = "ended";
      here = false;
      // The sign-in's error replaces the connection's own, since it explains why the status is
      // "ended".
      error = sign_in.error;
    }
  } else if (conn.auth == "oauth" && !conn.grant) {
    // Without a grant, a recorded error tells the two cases apart: with one the connection has
    // ended, without one it counts as held elsewhere.
    here = false;
    status = conn.error ? "ended" : "elsewhere";
  }

  Json v = Json::object();
  v["id"] = conn.id;
  v["service"] = conn.service;
  v["serviceName"] = entry_name ? *entry_name : Json(nullptr);
  v["name"] = conn.name;
  v["label"] = connection_display_label(conn);
  v["url"] = conn.url;
  v["auth"] = conn.auth;
  v["defaultOn"] = conn.defaultOn;
  v["readOnly"] = conn.readOnly;
  v["toolsets"] = conn.toolsets;
  // A service missing from the catalogue gives false here and a null serviceName, not a failure.
  v["canReadOnly"] = entry && entry->contains("readOnlyMcp");
  v["canToolsets"] = entry && entry->contains("toolsetsHeader");
  // Names only: header values may be credentials and must not reach the view.
  Json header_names = Json::array();
  for (const auto& [name, value] : conn.headers) header_names.push_back(name);
  v["headerNames"] = std::move(header_names);
  v["secrets"] = connection_secret_names(conn);
  v["domains"] = conn.domains;
  v["account"] = json_or_null(conn.account);
  v["connectedAt"] = conn.connectedAt;
  v["connectedFrom"] = json_or_null(conn.connectedFrom);
  v["status"] = status;
  v["here"] = here;
  const std::string device_id = vault.this_device().first;
  Json held_by = Json::array();
  for (const auto& [device, name] : conn.holders) {
    // Compared by device id, not name, so another device with the same name as this one is still
    // listed.
    if (device != device_id) held_by.push_back(name);
  }
  v["heldBy"] = std::move(held_by);
  v["error"] = json_or_null(error);
  auto cached = vault.cached_token(conn.id);
  v["expiresAt"] = cached ? Json(cached->expires_at) : Json(nullptr);
  if (!conn.aws) {
    v["aws"] = nullptr;
  } else {
    Json aws = write_json_record(*conn.aws);
    aws["lastIssued"] = last_issue_of_connection(vault, conn.id);
    v["aws"] = std::move(aws);
  }
  return v;
}

Json connection_list_answer(const ConnectionVault& vault, std::string_view space, std::string_view owner) {
  Json connections = Json::array();
  // Runs outside any vault.read, because connection_view opens reads of its own.
  for (const Conn& c : list_space_connections(vault, space, owner)) connections.push_back(connection_view(vault, c));
  Json sign_ins = Json::array();
  vault.read([&](const Vault& v) {
    for (const SsoSession& s : v.sso) {
      if (s.space != space || s.owner != owner) continue;
      Json one = Json::object();
      one["startUrl"] = s.startUrl;
      one["ssoRegion"] = s.ssoRegion;
      one["at"] = s.at;
      one["error"] = json_or_null(s.error);
      sign_ins.push_back(std::move(one));
    }
  });
  Json out = Json::object();
  out["connections"] = std::move(connections);
  out["flows"] = vault.connect_flows().list_json(space, owner);
  out["awsFlows"] = sso_flows_json(vault, space, owner);
  out["awsSignIns"] = std::move(sign_ins);
  out["catalog"] = catalog_answer(vault.folder());
  out["problem"] = json_or_null(vault.problem());
  return out;
}

}  // namespace ax
