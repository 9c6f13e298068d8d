/*
 * Merges three sources into one list of MCP servers: what `claude` reported, the project servers
 * awaiting approval, and the servers the host holds back. Reported entries come first and are
 * indexed by name. A pending server is added only if its name is new, while a held one overwrites
 * parts of the entry it matches or is appended. Entries are only added at the end, so the stored
 * positions stay valid throughout.
 */
#include "claude_stream/mcp_status.hpp"

#include <algorithm>
#include <map>

#include "claude_stream/stream_lines.hpp"

namespace ax {

namespace {

bool has(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

Json build_mcp_status_list(const SessionMcpState& state, const std::vector<std::string>& pending_project_servers,
                           const Json& reported, const McpClashNote& clash_note) {
  Json list = Json::array();
  if (reported.is_array()) {
    for (const auto& server : reported) {
      std::string name, status;
      Json source = nullptr;
      if (server.is_object()) {
        name = json_as_text(json_at(server, "name"), "");
        status = json_as_text(json_at(server, "status"), "");
        // Statuses are given one spelling: "needs-auth" becomes "needs_auth".
        std::replace(status.begin(), status.end(), '-', '_');
        if (auto s = json_text_at(server, "source")) source = *s;
      }
      Json e = Json::object();
      e["name"] = name;
      e["status"] = status;
      e["source"] = source;
      e["origin"] = has(state.host_server_names, name) ? "pelorcast" : "machine";
      // The callback may be empty, and calling an empty std::function throws, so it is tested
      // before the call.
      e["note"] = has(state.clashing_names, name) && clash_note ? Json(clash_note(name)) : Json(nullptr);
      list.push_back(std::move(e));
    }
  }
  // Where each name stands in the list, for the pending and held servers
  // (thousands may wait for approval) to find it without a pass over it.
  std::map<std::string, std::size_t> listed;
  // emplace keeps the first position of a repeated name: a, b, a gives a at 0 and b at 1.
  for (std::size_t i = 0; i < list.size(); ++i) listed.emplace(list[i]["name"].get<std::string>(), i);
  for (const auto& name : pending_project_servers) {
    // The position stored is the one push_back is about to fill: with two entries listed, a new
    // name gets 2. A failed insert means the name is already listed, by the report or by an
    // earlier pending server.
    if (!listed.emplace(name, list.size()).second) continue;
    Json e = Json::object();
    e["name"] = name;
    e["status"] = "pending";
    e["source"] = "project";
    e["origin"] = "machine";
    e["note"] = std::string(kPendingProjectServerNote);
    list.push_back(std::move(e));
  }
  if (state.held_servers.is_array()) {
    for (const auto& held : state.held_servers) {
      if (!held.is_object()) continue;
      Json name = json_member_or_null(held, "name");
      // This points into the list, so it must be used before the next push_back, which may move
      // the entries.
      Json* found = nullptr;
      if (name.is_string()) {
        if (auto at = listed.find(name.get<std::string>()); at != listed.end()) found = &list[at->second];
      } else {
        // The index holds only text names, so a null or other name needs a scan. Reported and
        // pending names are text, so only an earlier held entry can match.
        auto it = std::find_if(list.begin(), list.end(), [&](const Json& e) { return e["name"] == name; });
        if (it != list.end()) found = &*it;
      }
      if (found != nullptr) {
        Json& e = *found;
        // A missing or null status leaves the listed one in place, but origin and note are
        // replaced even when that makes them null. The source is untouched.
        if (const Json* s = json_at(held, "status"); s && !s->is_null()) e["status"] = *s;
        e["origin"] = json_member_or_null(held, "origin");
        e["note"] = json_member_or_null(held, "note");
        continue;
      }
      // Indexed before the append, so a later held server of the same name updates this entry.
      if (name.is_string()) listed.emplace(name.get<std::string>(), list.size());
      Json e = Json::object();
      e["name"] = name;
      const Json* s = json_at(held, "status");
      e["status"] = s ? *s : Json("held");
      e["source"] = nullptr;
      e["origin"] = json_member_or_null(held, "origin");
      e["note"] = json_member_or_null(held, "note");
      list.push_back(std::move(e));
    }
  }
  return list;
}

}  // namespace ax
