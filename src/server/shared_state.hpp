// The host's shared state: one reference-counted object for the whole run,
// shared by every request, background task and callback.
//
// Made by `run_relay_host` with the settings, the access token, the desktop
// app link and the quit list; completed by `start_host_server`, which writes
// the bound port and fills the twelve set-once component slots in order.
// Requests are served while slots are still empty: a reader that finds a
// slot empty answers as that component's "starting" case, never fails.
//
// Callbacks and background tasks hold it weakly (std::weak_ptr) and do
// nothing once it is gone.
//
// Thread safety: every member may be used from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/broadcast.hpp"
#include "common/connection_secrets.hpp"
#include "common/json.hpp"
#include "common/mcp_server_secrets.hpp"
#include "procs/process_table.hpp"
#include "server/page_frame_cache.hpp"
#include "server/screen_output.hpp"
#include "server/set_once.hpp"
#include "shell/app_link.hpp"

namespace ax {

// Components that fill the slots; each is defined by its own area.
class RelayContext;     // the remote-access context (relay/remote_access.hpp)
class AgentHosts;       // the agent-host registry (agent/agent_hosts.hpp)
class ShareState;       // the device keys last shown of teammates (share/teammates.hpp)
struct LinkCallbacks;   // reaching another host through a link (server/link_callbacks.hpp)
class SessionStore;     // sessions.db (store/session_store.hpp)
class VqState;          // the cross-machine sessions service
class NeedsBoard;       // the sessions' "needs" notices
class EventLinkState;   // the event service link (lumenpost/event_link_state.hpp)
class SyncState;        // the sessions sync (sync/sync_state.hpp)
class SessionHubs;      // the table of session hubs and what they share
class PagesService;     // the pages service
class SecretsService;   // the secret vault with the secret rooms
class CallLog;          // the connection call log
class TeamConnections;  // the teams' connections: cache, call log, asks
class ConnectionVault;  // the connection vault
class LiveRuns;         // the table of running sessions (sessions/live_runs.hpp)
class TaskStore;        // the sessions' background tasks (tasks/stored_tasks.hpp)
class AccountProvider;  // who is signed in (account/account_provider.hpp)
class Account;          // the sign-in to the team service (account/team_account.hpp)
class HandoverService;  // handing sessions over to other people
class ConnectionsProvider;  // a space's connections, for the sessions' switches
struct BrowserMcpService;   // the session browser's MCP server (server/mcp_endpoint.hpp)
class PrintTickets;         // the print-ticket table (server/print_tickets.hpp)
class ConnectorState;       // the product connectors (connectors/connector_state.hpp)
class McpSignInTable;       // the MCP servers' sign-ins (mcp_manage/mcp_sign_in.hpp)
class ForwardRegistry;      // the agent port forwards (forwards/forward_routes.hpp)
class ClaudeProbeState;     // the one `claude` probe (claude/claude_probe.hpp)

// Hands a JSON event to the person's screens; gives how many it reached.
using ScreensSink = std::function<std::size_t(const Json& event)>;
// What the event service link knows of a session's waits (an object), or
// nothing. Must not block.
using WaitsDescriber = std::function<std::optional<Json>(const std::string& session_id)>;

// Told after a successful change of a space's connections (none: of every
// space). Must not block.
using ConnectionsChanged = std::function<void(std::optional<std::string> space_id)>;

class HostView;     // server/host_view.hpp: what the front door reads
struct ScreenIdentity;  // server/screen_identity.hpp

struct StartSettings {
  std::optional<std::filesystem::path> ui_dir;  // the web client's folder
  std::uint16_t port = 4630;                    // 0: any free port
  bool insecure_lan = false;                    // listen on every interface
  // The unsent output of every screen's socket together (ScreenOutputCap).
  std::size_t screen_output_limit = kScreenOutputLimit;
  // The host runs without spaces (PELORCAST_NO_SPACES=1): what it lists
  // for a session's folder leaves out the request's space and the
  // products connected there.
  bool without_spaces = false;
};

// The stop signal: set once; callbacks registered before run when it is
// set, callbacks registered after run at once.
class StopSignal {
 public:
  void request_stop();
  bool stop_requested() const { return stopped_.load(); }
  void on_stop(std::function<void()> callback);

 private:
  std::atomic<bool> stopped_{false};
  std::mutex mu_;
  std::vector<std::function<void()>> callbacks_;
};

// Processes to end at the stop (the processes of every live run).
class QuitList {
 public:
  void add(std::vector<ProcessEntry> entries);
  std::vector<ProcessEntry> take_all();

 private:
  std::mutex mu_;
  std::vector<ProcessEntry> entries_;
};

class SharedState {
 public:
  // `shell`: the desktop app started this host and holds its standard
  // streams (PELORCAST_SHELL=1). `shell_writer` writes the app link's lines
  // (default: standard output).
  SharedState(StartSettings settings, std::string access_token, bool shell = false, ShellLineWriter shell_writer = {});
  ~SharedState();
  SharedState(const SharedState&) = delete;
  SharedState& operator=(const SharedState&) = delete;

  const StartSettings& settings() const { return settings_; }
  const std::string& access_token() const { return access_token_; }
  // The screens' event broadcast: JSON events every connected screen gets.
  const BroadcastChannel<Json>& events() const { return events_; }
  // The host's change signals, which every window's event stream passes
  // on as "changed": the machine list (a tunnel went up or down), the
  // signed-in account (a sign-in or sign-out) and the connectors list (a
  // probe of OstrinaDB or Vellichord ended).
  const BroadcastChannel<int>& machines_changed() const { return machines_changed_; }
  const BroadcastChannel<int>& account_changed() const { return account_changed_; }
  const BroadcastChannel<int>& connectors_changed() const { return connectors_changed_; }
  // The link with the desktop app (inert when the app is not there).
  AppLink& app_link() const { return *app_link_; }

  // The port the listener got; 0 until it is bound.
  std::uint16_t bound_port() const { return bound_port_.load(); }
  void set_bound_port(std::uint16_t port) { bound_port_.store(port); }

  StopSignal stop;
  QuitList quit_list;

  // What the front door reads of the host and where the route families
  // install their handlers; set before the listener is bound.
  SetOnce<HostView> host_view;

  // This computer's device id, once its identity has been loaded.
  std::optional<std::string> device_id() const;
  void set_device_id(std::string id);

  // This computer's device identity, set once at start.
  SetOnce<const ScreenIdentity> identity;

  // The other computers this one reaches as their screen, made with the
  // remote-access context.
  SetOnce<AgentHosts> agent_hosts;
  // The teammates' device keys the member lists showed last (with the path
  // of verified-keys.json), for the whole run.
  SetOnce<ShareState> share;

  // The twelve component slots, in the order they are filled.
  SetOnce<RelayContext> remote_link;
  SetOnce<LinkCallbacks> link_callbacks;
  SetOnce<SessionStore> sessions_store;
  SetOnce<VqState> vq;
  SetOnce<NeedsBoard> needs;
  SetOnce<EventLinkState> event_link;
  SetOnce<SyncState> sync;
  SetOnce<SessionHubs> hub;
  SetOnce<PagesService> pages;
  SetOnce<SecretsService> secrets;
  SetOnce<CallLog> call_log;
  SetOnce<ConnectionVault> connections;
  // The team-connection state (with the call log above), after the vault.
  SetOnce<TeamConnections> team_connections;

  // The sessions' stored background tasks, with the sessions store.
  SetOnce<TaskStore> tasks;

  // The signed-in person (empty: signed out), filled by the account
  // service at start-up.
  SetOnce<AccountProvider> account;
  // The cross-machine service's notices to the person's screens, the
  // host's notice hook set at start-up (left empty, every event through it
  // is dropped).
  SetOnce<ScreensSink> screens_sink;
  // Optional services of the cross-machine routes; empty until their
  // subsystems start.
  SetOnce<WaitsDescriber> waits;
  SetOnce<ConnectionsProvider> connections_provider;
  SetOnce<HandoverService> handover;
  // Set by the cross-machine service: the running sessions of the space
  // take their new connections.
  SetOnce<ConnectionsChanged> connections_changed;
  // The person's sign-in to the team service, made before the listener is
  // bound: the account routes, the account provider above and every
  // team-service call take it.
  SetOnce<Account> team_account;

  // The table of running sessions, set when the session routes are
  // installed: the streams follow its runs and the stop ends their
  // processes.
  SetOnce<LiveRuns> live_runs;
  // The host's one probe of the `claude` program and its logins, made with
  // the session routes.
  SetOnce<ClaudeProbeState> claude_probe;

  // The session browser's MCP server behind /mcp/browser; empty until the
  // browser service starts.
  SetOnce<BrowserMcpService> browser_mcp;
  // The tickets of print pages, made before the listener is bound.
  SetOnce<PrintTickets> print_tickets;
  // The product connectors' one state, made before the listener is bound.
  SetOnce<ConnectorState> connectors;
  // The MCP servers' sign-ins, made before the listener is bound; the stop
  // cancels every one still open.
  SetOnce<McpSignInTable> mcp_sign_ins;
  // The agent port forwards, set with the cross-machine service (empty:
  // the host is still starting); the stop ends every one.
  SetOnce<ForwardRegistry> port_forwards;
  // Gives a connection the values of the secrets it names for a session
  // (common/connection_secrets.hpp); set with the secrets service, empty
  // until then.
  SetOnce<ConnectionSecretsResolver> connection_secrets;
  // Gives a session's MCP servers the secrets they may receive
  // (common/mcp_server_secrets.hpp); set at start-up, before the first
  // request is served.
  SetOnce<McpServerSecretsHook> mcp_server_secrets;

  // The HTML bodies screens hand over for page frames, for the whole run.
  PageFrameCache page_frames;

 private:
  StartSettings settings_;
  std::string access_token_;
  BroadcastChannel<Json> events_;
  BroadcastChannel<int> machines_changed_{16};
  BroadcastChannel<int> account_changed_{16};
  BroadcastChannel<int> connectors_changed_{16};
  std::unique_ptr<AppLink> app_link_;
  std::atomic<std::uint16_t> bound_port_{0};
  mutable std::mutex device_mu_;
  std::optional<std::string> device_id_;
};

}  // namespace ax
