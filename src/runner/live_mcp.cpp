/*
 * Applies a changed MCP setup to a claude process that is already running, by sending it control
 * requests, and keeps the per-run state that goes with it. The main coroutine compares a plan with
 * a snapshot of what was applied before and sends requests for the parts that differ or that the
 * plan asks for. It then records what claude accepted and refreshes the status list shown on
 * screens. The small accessors after it guard connectors, secrets, allowed tools and AWS entries
 * with one mutex per kind, and return copies, so callers hold no reference into the run.
 */
#include "runner/live_mcp.hpp"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "claude_stream/stream_lines.hpp"
#include "runner/run_control.hpp"
#include "runner/stream_events.hpp"

namespace ax {

namespace {

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

bool array_has_text(const Json& array, std::string_view text) {
  if (!array.is_array()) return false;
  return std::any_of(array.begin(), array.end(), [&](const Json& v) { return v.is_string() && v.get<std::string>() == text; });
}

// JSON equality in which the order of an object's members does not count.
bool same_json(const Json& a, const Json& b) {
  // nlohmann::json keeps object members sorted by key, so both copies end up in the same order at
  // every depth. The order of array elements still counts.
  return nlohmann::json(a) == nlohmann::json(b);
}

Json request_of(std::string_view subtype) {
  Json r = Json::object();
  r["subtype"] = std::string(subtype);
  return r;
}

// The names of an object's members, for look-ups in a pass over another
// list of thousands.
std::set<std::string> member_names(const Json& object) {
  std::set<std::string> out;
  if (object.is_object())
    for (auto it = object.begin(); it != object.end(); ++it) out.insert(it.key());
  return out;
}

// Takes mcp_mutex itself, so a caller must have released it. Names already listed are skipped,
// which keeps set_through free of new duplicates however often the same servers are sent.
void add_set_through(SessionRun& run, const Json& servers) {
  std::lock_guard lock(run.mcp_mutex);
  std::set<std::string> known(run.mcp.set_through.begin(), run.mcp.set_through.end());
  for (auto it = servers.begin(); it != servers.end(); ++it)
    if (known.insert(it.key()).second) run.mcp.set_through.push_back(it.key());
}

// A connector entry is named by its first text member (`server` in the
// form the connectors write, `name` in older ones).
std::string entry_name(const Json& entry) {
  // An entry that is no object, or has no text member, gets the empty name. The result depends on
  // member order, so entries must keep the order they were written in.
  if (!entry.is_object()) return "";
  for (auto it = entry.begin(); it != entry.end(); ++it)
    if (it.value().is_string()) return it.value().get<std::string>();
  return "";
}

// The fourth member of an entry whose value is a string, in member order.
std::optional<std::string> fourth_text(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  int seen = 0;
  for (auto it = entry.begin(); it != entry.end(); ++it) {
    if (!it.value().is_string()) continue;
    // Members that are not strings are passed over without counting:
    // {"server":"a","n":1,"x":"b","y":"c","z":"d"} gives "d".
    if (++seen == 4) return it.value().get<std::string>();
  }
  return std::nullopt;
}

}  // namespace

Json mcp_change_result_json(const McpChangeResult& result) { return write_json_record(result); }

Json session_mcp_status_list(SessionRun& run, const Json& reported) {
  SessionMcpState state = copy_session_mcp_state(run);
  const auto& cfg = run.config();
  return build_mcp_status_list(state, cfg.pending_project_servers, reported, cfg.clash_note);
}

// The snapshot is what the plan is compared with, while results are written to the run itself. An
// error return ends the change at that step: a refused hooks request leaves the connector state
// untouched, and a refused server request puts it back first.
Task<McpChangeOutcome> apply_live_mcp_change(std::shared_ptr<SessionRun> run, SessionMcpState snapshot,
                                             McpChangePlan plan) {
  McpChangeResult result;
  bool changed = false;

  // 1. Hooks, only when the connections that need them changed.
  std::vector<std::string> hooks = plan.hook_connections;
  // Sorted and without duplicates, the list compares equal whatever order the plan named it in: b,
  // a, b becomes a, b. The same form is stored after a success.
  std::sort(hooks.begin(), hooks.end());
  hooks.erase(std::unique(hooks.begin(), hooks.end()), hooks.end());
  if (hooks != snapshot.hook_connections) {
    Json request = request_of("apply_flag_settings");
    Json settings = Json::object();
    settings["hooks"] = plan.hooks;
    request["settings"] = std::move(settings);
    auto sent = co_await send_claude_control_request(run, std::move(request), 8000);
    if (!sent) co_return std::unexpected(sent.error());
    // Locked only after the reply has arrived, so the mutex is not held while the coroutine is
    // suspended.
    std::lock_guard lock(run->mcp_mutex);
    run->mcp.hook_connections = hooks;
    changed = true;
  }

  // 2, 3. The connector state the host's helpers answer from changes first.
  Json old_connectors = list_session_connectors(*run);
  bool old_events = session_events_on(*run);
  Json old_secrets = read_session_mcp_secrets(*run);
  set_session_connectors(*run, plan.connector_entries);
  set_session_events(*run, plan.events);
  if (plan.mcp_secrets) set_session_mcp_secrets(*run, *plan.mcp_secrets);
  // The old values were read before the new ones were set. Without new secrets in the plan, this
  // writes back the ones read above.
  auto roll_back = [&] {
    set_session_connectors(*run, old_connectors);
    set_session_events(*run, old_events);
    set_session_mcp_secrets(*run, old_secrets);
  };

  // 5. Servers.
  if (!same_json(plan.servers, snapshot.applied_servers)) {
    changed = true;
    // Example: a and b are applied, set_through holds only b, and the plan holds only b. Then a is
    // stale, so the first request sends a and b, and the second sends b alone, which takes a away.
    bool stale = false;
    const std::set<std::string> planned = member_names(plan.servers);
    const std::set<std::string> set_through(snapshot.set_through.begin(), snapshot.set_through.end());
    if (snapshot.applied_servers.is_object())
      for (auto it = snapshot.applied_servers.begin(); it != snapshot.applied_servers.end(); ++it)
        if (!planned.contains(it.key()) && !set_through.contains(it.key())) stale = true;
    if (stale) {
      // Only servers given through mcp_set_servers can be taken away by it:
      // the start configuration's ones are first handed over with the new.
      Json both = merge_json_value_into(
          snapshot.applied_servers.is_object() ? snapshot.applied_servers : Json::object(), plan.servers);
      Json request = request_of("mcp_set_servers");
      request["servers"] = both;
      auto sent = co_await send_claude_control_request(run, std::move(request), 45000);
      if (!sent) {
        roll_back();
        co_return std::unexpected(sent.error());
      }
      // Recorded before the second request, because these names now count as set through it even
      // if that request fails.
      add_set_through(*run, both);
    }
    Json request = request_of("mcp_set_servers");
    request["servers"] = plan.servers;
    auto sent = co_await send_claude_control_request(run, std::move(request), 45000);
    if (!sent) {
      roll_back();
      co_return std::unexpected(sent.error());
    }
    const Json& answer = *sent;
    // A member that is missing or of another type leaves the result's default in place.
    if (const Json* v = json_at(answer, "added"); v && v->is_array()) result.added = *v;
    if (const Json* v = json_at(answer, "removed"); v && v->is_array()) result.removed = *v;
    if (const Json* v = json_at(answer, "errors"); v && v->is_object()) result.errors = *v;
    {
      // The block releases mcp_mutex before add_set_through locks it again.
      std::lock_guard lock(run->mcp_mutex);
      run->mcp.applied_servers = plan.servers;
    }
    add_set_through(*run, plan.servers);
  }

  // 6. What the host knows of the servers.
  {
    std::lock_guard lock(run->mcp_mutex);
    run->mcp.host_server_names = plan.host_server_names;
    run->mcp.clashing_names = plan.clashing_names;
    run->mcp.held_servers = plan.held_servers;
  }

  // 7, 8. Reconnects: the host's own server when its event tools changed,
  // then the connectors the plan names.
  std::vector<std::string> again;
  // A server that claude has just added starts with the new state and needs no reconnect.
  if (old_events != plan.events && plan.servers.contains("pcst") && !array_has_text(result.added, "pcst"))
    again.push_back("pcst");
  for (const auto& name : plan.reconnect)
    if (plan.servers.contains(name) && !array_has_text(result.added, name) && !contains(again, name))
      again.push_back(name);
  for (const auto& name : again) {
    Json request = request_of("mcp_reconnect");
    request["serverName"] = name;
    auto sent = co_await send_claude_control_request(run, std::move(request), 45000);
    if (sent) continue;
    // A refused reconnect of this server with "unsupported" fails the whole change and restores
    // the events flag. Any other failure is only noted under the server's name and the loop goes
    // on.
    if (name == "pcst" && sent.error().kind == "unsupported") {
      set_session_events(*run, old_events);
      co_return std::unexpected(sent.error());
    }
    result.errors[name] = sent.error().message;
  }
  if (!again.empty()) changed = true;

  // 9. Plugins, then skills.
  if (plan.plugins) {
    changed = true;
    Json plugins = request_of("reload_plugins");
    // A failed reload shows only in result.plugins. Skills are reloaded only after the plugins
    // succeeded, and their reply is ignored.
    auto reloaded = co_await send_claude_control_request(run, std::move(plugins), 45000);
    result.plugins = reloaded.has_value();
    if (reloaded) {
      Json skills = request_of("reload_skills");
      (void)co_await send_claude_control_request(run, std::move(skills), 8000);
    }
  }

  // 10. The list screens see, from claude's own report.
  Json status_request = request_of("mcp_status");
  auto status = co_await send_claude_control_request(run, std::move(status_request), 8000);
  // Without a report the previous list stays, and the change still counts as done.
  if (status) {
    const Json* servers = json_at(*status, "mcpServers");
    Json list = session_mcp_status_list(*run, servers && servers->is_array() ? *servers : Json::array());
    RunEvents events;
    {
      RunLock lock(*run, events);
      run->state.mcp_status = list;
      events.push_back(mcp_event(list));
    }
  }

  result.changed = changed;
  result.reconnected = std::move(again);
  co_return result;
}

void set_session_connectors(SessionRun& run, const Json& entries) {
  // Entries are keyed by entry_name, so of two with the same name the later one wins. Anything but
  // an array clears the connectors.
  Json by_name = Json::object();
  if (entries.is_array())
    for (const auto& e : entries) by_name[entry_name(e)] = e;
  std::lock_guard lock(run.connectors_mutex);
  run.connectors = std::move(by_name);
}

Json list_session_connectors(SessionRun& run) {
  std::lock_guard lock(run.connectors_mutex);
  Json out = Json::array();
  for (auto it = run.connectors.begin(); it != run.connectors.end(); ++it) out.push_back(it.value());
  return out;
}

std::optional<Json> find_session_connector(SessionRun& run, const std::string& name) {
  std::lock_guard lock(run.connectors_mutex);
  if (const Json* e = json_at(run.connectors, name)) return *e;
  return std::nullopt;
}

Json read_session_mcp_secrets(SessionRun& run) {
  std::lock_guard lock(run.mcp_secrets_mutex);
  return run.mcp_secrets;
}

void set_session_mcp_secrets(SessionRun& run, const Json& secrets) {
  std::lock_guard lock(run.mcp_secrets_mutex);
  run.mcp_secrets = secrets;
}

bool session_events_on(SessionRun& run) { return run.events_on.load(); }
void set_session_events(SessionRun& run, bool on) { run.events_on.store(on); }

bool session_tool_allowed(SessionRun& run, const std::string& tool) {
  std::lock_guard lock(run.allowed_tools_mutex);
  return run.session_allowed_tools.contains(tool);
}

void allow_session_tool(SessionRun& run, const std::string& tool) {
  std::lock_guard lock(run.allowed_tools_mutex);
  run.session_allowed_tools.insert(tool);
}

Json list_session_aws_entries(SessionRun& run) {
  std::lock_guard lock(run.aws_mutex);
  return run.aws_entries;
}

void set_session_aws_entries(SessionRun& run, const Json& entries) {
  std::lock_guard lock(run.aws_mutex);
  // Anything but an array is stored as an empty one, so readers can iterate the result.
  run.aws_entries = entries.is_array() ? entries : Json::array();
}

// Names a connector only if it existed before, its fourth text differs and its known status is not
// "connected". With an old fourth text "k1", a new one "k2" and status "failed" it is returned;
// with "connected" it is not.
std::vector<std::string> connectors_to_reconnect(const Json& new_entries, const Json& current_entries,
                                                 const std::map<std::string, std::string>& status_by_name) {
  std::vector<std::string> out;
  if (!new_entries.is_array() || status_by_name.empty()) return out;
  for (const auto& entry : new_entries) {
    std::string name = entry_name(entry);
    const Json* current = nullptr;
    if (current_entries.is_array())
      for (const auto& c : current_entries)
        if (entry_name(c) == name) {
          current = &c;
          break;
        }
    // Two entries that both lack a fourth text compare equal and are skipped.
    if (current == nullptr || fourth_text(*current) == fourth_text(entry)) continue;
    auto status = status_by_name.find(name);
    if (status != status_by_name.end() && status->second != "connected") out.push_back(name);
  }
  return out;
}

void store_session_connector(SessionRun& run, const Json& entry) {
  std::string name = entry_name(entry);
  std::lock_guard lock(run.connectors_mutex);
  // Uses the same key as set_session_connectors, so an entry of that name is replaced.
  run.connectors[name] = entry;
}

void remove_session_connector(SessionRun& run, const std::string& name) {
  std::lock_guard lock(run.connectors_mutex);
  run.connectors.erase(name);
}

}  // namespace ax
