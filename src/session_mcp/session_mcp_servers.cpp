/*
 * Decides which MCP servers a session gets, and under which names, when the space's connectors
 * meet the servers the machine already has. build_session_mcp_servers adds to a single
 * SessionMcpServers in a fixed order: connectors, notes on unavailable ones, extras, secret
 * servers, browser. Later steps check what earlier ones placed or what the machine owns, so
 * changing the order changes who wins a name. Besides the server entries, the result collects the
 * names left out and status lines that explain the choices to the person.
 */
#include "session_mcp/session_mcp_servers.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "connectors/connector_products.hpp"

namespace ax {

namespace {

// `status` is a Json so that it can be null, used for a connection that is in use, or a word such
// as "held" or "unavailable".
Json status_line(std::string_view name, Json status, std::string_view origin, std::string note) {
  Json out = Json::object();
  out["name"] = std::string(name);
  out["status"] = std::move(status);
  out["origin"] = std::string(origin);
  out["note"] = std::move(note);
  return out;
}

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

void place_connection(const SessionConnector& c, const std::string& label, const OwnMcpServers& own,
                      const SessionMcpDeps& deps, SessionMcpServers& out) {
  // A name can be used once. The machine's own server wins over a connection, and so does an entry
  // that an earlier connector has already placed.
  if (own.has(c.name) || out.servers.contains(c.name)) {
    out.left_out.push_back(c.name);
    out.statuses.push_back(status_line(
        c.name, "held", "pelorcast",
        fmt::format("{}'s {} connection is left out: this machine has its own MCP server called {} (rename one of "
                    "them).",
                    label, c.name, c.name)));
    return;
  }
  // A missing callback gives an empty object, so each connector placed still has both an entry and
  // a hook record.
  out.servers[c.name] = deps.connection_server_entry ? deps.connection_server_entry(c) : Json::object();
  out.hook_records.push_back(deps.connection_hook_record ? deps.connection_hook_record(c) : Json::object());
  out.statuses.push_back(status_line(c.name, nullptr, "pelorcast",
                                     fmt::format("Your {} connection in {} — the agent uses it, never sees its token.",
                                                 c.name, label)));
}

// Differs from a plain connection in that own servers of the same product give way to the space's
// connector, whatever name they have. An unrelated server that merely has the connector's name
// keeps it.
void place_product(const SessionConnector& c, const std::string& label, std::string_view run_token,
                   const OwnMcpServers& own, const SessionMcpDeps& deps, SessionMcpServers& out) {
  const std::string service = product_display_name(c.kind);
  // Compares by what the entry points to, not by its name. Without an entry or without the
  // callback the answer is no, and the server is treated as unrelated.
  auto serves_product = [&](const std::string& name) {
    auto entry = own.entries.find(name);
    return entry != own.entries.end() && deps.is_connector_server &&
           deps.is_connector_server(c.kind, entry->second, deps.product_port);
  };
  const bool same = serves_product(c.name);
  if (!same && own.has(c.name)) {
    out.left_out.push_back(c.name);
    return;
  }
  for (const std::string& name : own.names) {
    // The connector's own name is skipped here because its entry is written after the loop.
    if (name == c.name || !serves_product(name)) continue;
    auto scope = own.scopes.find(name);
    // A project-scoped server is reported by name in project_names instead of being covered by an
    // entry in `servers`.
    if (scope != own.scopes.end() && scope->second == "project") {
      out.project_names.push_back(name);
    } else if (deps.endpoints.held) {
      // Reuses the own server's name, so this entry stands in its place. With an own "tracker" of
      // the same product and a connector "issues", "tracker" leads to the held endpoint and
      // "issues" to the connection.
      out.servers[name] = host_http_server_entry(deps.host_port, "/mcp/held", run_token);
    } else {
      continue;  // nothing answers in its place: it stays as it is
    }
    out.statuses.push_back(status_line(
        name, "held", "machine",
        fmt::format("Your own {} server is left out: this session uses {}'s connection ({}).", service, label, c.name)));
  }
  out.servers[c.name] = deps.connection_server_entry ? deps.connection_server_entry(c) : Json::object();
  out.hook_records.push_back(deps.connection_hook_record ? deps.connection_hook_record(c) : Json::object());
  if (same) {
    out.statuses.push_back(status_line(
        c.name, nullptr, "pelorcast",
        fmt::format("{}'s {} connection (your own {} on this machine is left out).", label, service, c.name)));
  }
}

}  // namespace

bool OwnMcpServers::has(std::string_view name) const { return contains(names, name); }

// The binary search needs awaiting_approval sorted in ascending order; in an unsorted list a name
// can be missed. The same holds for switched_off below.
bool OwnMcpServers::awaits_approval(std::string_view name) const {
  return std::binary_search(awaiting_approval.begin(), awaiting_approval.end(), name, std::less<>());
}

bool OwnMcpServers::is_switched_off(std::string_view name) const {
  return std::binary_search(switched_off.begin(), switched_off.end(), name, std::less<>());
}

// `path` must start with a slash, since it is put directly behind the port. The run token travels
// in the header and stays out of the URL.
Json host_http_server_entry(std::uint16_t port, std::string_view path, std::string_view run_token) {
  Json out = Json::object();
  out["type"] = "http";
  out["url"] = fmt::format("http://127.0.0.1:{}{}", port, path);
  Json headers = Json::object();
  headers["Authorization"] = fmt::format("Bearer {}", run_token);
  out["headers"] = std::move(headers);
  return out;
}

std::vector<std::string> mcp_server_names(const Json& servers) {
  std::vector<std::string> out;
  if (!servers.is_object()) return out;
  for (auto it = servers.begin(); it != servers.end(); ++it) out.push_back(it.key());
  return out;
}

// The returned function owns copies of both sources, so it can outlive the caller's values and be
// called repeatedly. Fields already in the target win: source {a:1, b:2} on target {b:9} gives
// {b:9, a:1}. List items are appended, so [y] onto [x] gives [x, y], duplicates included.
FillMissingFields fill_missing_fields(Json source, Json source_list) {
  return [source = std::move(source), source_list = std::move(source_list)](Json& target, Json list) -> Json {
    if (source.is_object() && target.is_object()) {
      for (auto it = source.begin(); it != source.end(); ++it) {
        if (!target.contains(it.key())) target[it.key()] = it.value();
      }
    }
    // Anything but an array, null included, is replaced by an empty list, so the result is an
    // array in every case.
    if (!list.is_array()) list = Json::array();
    if (source_list.is_array()) {
      for (const Json& item : source_list) list.push_back(item);
    }
    return list;
  };
}

SessionMcpServers build_session_mcp_servers(const std::vector<SessionConnector>& connectors, const Json& notes,
                                            std::string_view run_token, const OwnMcpServers& own,
                                            bool browser_wanted, const McpExtras& extras,
                                            const SessionMcpDeps& deps) {
  SessionMcpServers out;
  // An own server called "pcst" is noted as left out in any case, whatever the connectors are.
  if (own.has("pcst")) out.left_out.push_back("pcst");
  for (const SessionConnector& c : connectors) {
    const std::string label = c.space_label.empty() ? "this space" : c.space_label;
    if (c.kind == "connection") place_connection(c, label, own, deps, out);
    else place_product(c, label, run_token, own, deps, out);
  }
  if (notes.is_array()) {
    for (const Json& note : notes) {
      if (!note.is_object()) continue;
      const Json* name = json_member(note, "name");
      if (name == nullptr || !name->is_string()) continue;
      const std::string& n = name->get_ref<const std::string&>();
      const Json* kind = json_member(note, "kind");
      // A connection's name counts only when the callback exists and accepts it; without the
      // callback, just notes on known products get through.
      const bool connection = kind != nullptr && kind->is_string() && kind->get_ref<const std::string&>() == "connection" &&
                              deps.is_valid_connection_name && deps.is_valid_connection_name(n);
      // Notes are loose JSON, so an unknown name is dropped without a word, like an entry of the
      // wrong shape above.
      if (!product_service_for_mcp_name(n) && !connection) continue;
      const Json* text = json_member(note, "note");
      out.statuses.push_back(status_line(n, "unavailable", "pelorcast",
                                         text != nullptr && text->is_string() ? text->get<std::string>() : ""));
    }
  }
  // Runs after the connectors and notes, and may change both the servers and the status lines in
  // place.
  if (extras) extras(out.servers, out.statuses);
  if (deps.secret_mcp_servers) {
    for (auto& [name, entry] : deps.secret_mcp_servers()) {
      // Secret servers rank lowest so far: the machine's own name wins and is noted, while a name
      // placed earlier in this function is kept without a note.
      if (own.has(name)) out.left_out.push_back(name);
      else if (!out.servers.contains(name)) out.servers[name] = entry;
    }
  }
  if (browser_wanted && deps.endpoints.browser) {
    if (own.has("pcst_browser")) {
      out.left_out.push_back("pcst_browser");
    } else {
      out.servers["pcst_browser"] = host_http_server_entry(deps.host_port, "/mcp/browser", run_token);
      // Set only when the entry was really placed, so a caller can tell "wanted" from "present".
      out.browser_added = true;
    }
  }
  return out;
}

}  // namespace ax
