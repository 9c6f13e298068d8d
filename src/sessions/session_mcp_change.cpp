// POST /api/sessions/<id>/mcp: changes the MCP servers of a running
// session while its claude runs, through claude's control requests. The
// new set is built by the same builder a run's start uses, from the body's
// connector choice (else the run's current one), the browser wish and the
// run's own extras, beside what Claude Code itself loads for the folder.
#include <algorithm>
#include <set>

#include "claude_stream/stream_lines.hpp"
#include "common/not_saved.hpp"
#include "runner/live_mcp.hpp"
#include "runner/stream_events.hpp"
#include "server/answers.hpp"
#include "browser/session_browsers.hpp"
#include "sessions/session_routes.hpp"

namespace ax {

namespace {

constexpr std::string_view kCannotChange = "This Claude Code can't change its MCP servers while it runs.";

Answer not_running() {
  return json_error_message_answer(409, "not_running", "This session's Claude Code isn't running here.");
}

// A member of the right type; one of another type counts as absent.
bool has_member(const Json& body, std::string_view key, Json::value_t type) {
  const Json* value = body.is_object() ? json_member(body, key) : nullptr;
  return value != nullptr && value->type() == type;
}
bool has_array(const Json& body, std::string_view key) { return has_member(body, key, Json::value_t::array); }
bool has_bool(const Json& body, std::string_view key) { return has_member(body, key, Json::value_t::boolean); }

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

std::string without_trailing_stops(std::string text) {
  while (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

// The run's extra servers go in under names still free; its extra status
// lines are appended.
McpExtras merge_run_extras(Json extra_servers, Json extra_statuses) {
  return [fill = fill_missing_fields(std::move(extra_servers), std::move(extra_statuses))](Json& set, Json& lines) {
    lines = fill(set, std::move(lines));
  };
}

std::map<std::string, std::string> prior_statuses(const Json& snapshot) {
  std::map<std::string, std::string> out;
  const Json* list = json_at(snapshot, "mcp");
  if (!list || !list->is_array()) return out;
  for (const Json& entry : *list) {
    auto name = json_text_at(entry, "name");
    auto status = json_text_at(entry, "status");
    if (name && status) out[*name] = *status;
  }
  return out;
}

// What a change takes of its body, the run's own where the body leaves
// it out.
struct McpChangeAsk {
  std::vector<SessionConnector> connectors;
  Json notes = Json::array();
  bool events = false;
  BrowserChoice browser;
  bool had_browser = false;
  std::map<std::string, McpSecret> secrets;
  bool plugins = false;
};

McpChangeAsk read_mcp_change_ask(const Json& body, SessionRun& run, const SessionMcpState& settings) {
  McpChangeAsk ask;
  const bool new_connectors = has_array(body, "connectors");
  ask.connectors =
      new_connectors ? read_session_connectors(body) : session_connectors_of(list_session_connectors(run));
  if (has_array(body, "connectorNotes")) ask.notes = body["connectorNotes"];
  ask.events = has_bool(body, "events") ? body["events"].get<bool>()
               : new_connectors         ? false
                                        : session_events_on(run);
  ask.had_browser = settings.applied_servers.is_object() && settings.applied_servers.contains("pcst_browser");
  if (has_member(body, "browser", Json::value_t::object)) {
    ask.browser = read_browser_choice(body);
  } else {
    ask.browser.enabled = ask.had_browser;
    ask.browser.headless = false;
  }
  ask.secrets = read_mcp_secrets(body);
  ask.plugins = has_bool(body, "plugins") && body["plugins"].get<bool>();
  return ask;
}

}  // namespace

Task<Answer> change_session_mcp(std::shared_ptr<SessionsContext> context, std::string id, ApiRequest& request) {
  auto run = context->runs->find_live_run_or_alias(id);
  if (!run) co_return not_running();
  const SessionMcpState settings = copy_session_mcp_state(*run);
  if (settings.run_token.empty() || get_run_state(*run) == kRunExited) co_return not_running();
  const std::string& token = settings.run_token;
  const SessionRunConfig& config = run->config();
  // All the change takes of the body is read: it goes before the files,
  // the change's lock and claude are waited on.
  McpChangeAsk ask = read_mcp_change_ask(request.body, *run, settings);
  request.let_body_go();

  // Claude Code's own servers for the folder and what the builder reads of
  // the connectors and the vault: small file reads, off the event loop.
  auto read_job = [context, env = config.environment, folder = config.cwd, token, profile = config.agent.profile] {
    OwnMcpServers own = read_folder_mcp_servers(run_config_dir(env), folder);
    SessionMcpDeps deps = context->run_mcp_deps(token, profile, folder);
    return std::make_pair(std::move(own), std::move(deps));
  };
  auto [own, deps] = co_await run_blocking(std::move(read_job));
  // The run keeps the servers it has rather than lose those the file holds.
  if (deps.not_read) co_return not_read_answer("The session's tools could not be changed", *deps.not_read);

  const BrowserChoice& browser = ask.browser;
  SessionMcpServers result = build_session_mcp_servers(ask.connectors, ask.notes, token, own, browser.enabled,
                                                       merge_run_extras(settings.extra_servers, settings.extra_statuses),
                                                       deps);

  McpChangePlan plan;
  plan.servers = result.servers;
  plan.host_server_names = mcp_server_names(result.servers);
  if (settings.uses_host_server) {
    plan.servers["pcst"] = host_mcp_server_entry(deps.host_port, token);
    plan.host_server_names.push_back("pcst");
  }
  // The folder's own servers join the set, each looked up in sorted lists
  // and sets (a .mcp.json may list thousands) and appended without a pass
  // over those already in.
  std::set<std::string> in_set;
  for (auto it = plan.servers.begin(); it != plan.servers.end(); ++it) in_set.insert(it.key());
  const std::set<std::string> kept_out(settings.kept_out_names.begin(), settings.kept_out_names.end());
  auto& members = plan.servers.get_ref<Json::object_t&>();
  for (const std::string& name : own.names) {
    if (own.awaits_approval(name) || own.is_switched_off(name) || kept_out.contains(name) ||
        !in_set.insert(name).second) {
      continue;
    }
    members.emplace_back(name, own.entries[name]);
  }
  for (const std::string& name : connection_hook_names(result.hook_records))
    if (!contains(settings.excluded_connections, name)) plan.hook_connections.push_back(name);
  plan.hooks = plan.hook_connections.empty() || !context->hook_settings
                   ? Json{{"PreToolUse", Json::array()}}
                   : context->hook_settings(token, plan.hook_connections);
  plan.clashing_names = result.left_out;
  plan.held_servers = result.statuses;
  Json records = Json::array();
  for (const Json& record : result.hook_records) records.push_back(record);
  plan.connector_entries = records;
  plan.reconnect = connectors_to_reconnect(records, list_session_connectors(*run), prior_statuses(snapshot_run(*run)));
  if (!ask.secrets.empty()) plan.mcp_secrets = mcp_secrets_json(ask.secrets);
  plan.events = ask.events;
  plan.plugins = ask.plugins;

  bool registered = false;
  if (result.browser_added && !context->browsers->has(token)) {
    context->browsers->register_session_browser(token, run, browser, config.cwd, config.environment);
    registered = true;
  }

  McpChangeOutcome outcome;
  {
    auto guard = co_await run->mcp_change_lock.lock();
    SessionMcpState snapshot = copy_session_mcp_state(*run);
    if (snapshot.cannot_change_live) {
      outcome = std::unexpected(ControlFailure{"unsupported", std::string(kCannotChange)});
    } else {
      outcome = co_await apply_live_mcp_change(run, std::move(snapshot), std::move(plan));
      if (!outcome && outcome.error().kind == "unsupported") {
        std::lock_guard lock(run->mcp_mutex);
        run->mcp.cannot_change_live = true;
      }
    }
  }

  if (!outcome) {
    if (registered) context->browsers->unregister_session_browser(token);
    if (outcome.error().kind == "unsupported") {
      co_return json_error_message_answer(
          409, "old_claude",
          "This Claude Code can't change its MCP servers while it runs (" +
              without_trailing_stops(outcome.error().message) + "): it comes with the session's next start.");
    }
    co_return json_error_message_answer(409, "mcp_failed", outcome.error().message);
  }
  if (!result.browser_added && ask.had_browser) context->browsers->unregister_session_browser(token);
  Json out = mcp_change_result_json(*outcome);
  out["live"] = true;
  out["run"] = snapshot_run(*run);
  co_return json_answer(200, std::move(out));
}

}  // namespace ax
