#include "main/host_server.hpp"

#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "account/account_file.hpp"
#include "common/first_of.hpp"
#include "common/json_fields.hpp"
#include "agent/agent_hosts.hpp"
#include "agent/agent_routes.hpp"
#include "account/account_provider.hpp"
#include "account/team_account.hpp"
#include "accounts/account_migration.hpp"
#include "accounts/claude_accounts.hpp"
#include "claude/claude_probe.hpp"
#include "common/log.hpp"
#include "common/time_text.hpp"
#include "connectors/connector_state.hpp"
#include "hubs/session_hubs.hpp"
#include "vq/session_needs.hpp"
#include "machines/machine_records.hpp"
#include "main/account_family.hpp"
#include "needs/needs.hpp"
#include "main/browser_family.hpp"
#include "main/connections_family.hpp"
#include "main/connector_family.hpp"
#include "main/host_hooks.hpp"
#include "main/host_mcp_family.hpp"
#include "main/idle_sweep.hpp"
#include "main/mcp_server_secrets_hook.hpp"
#include "main/pages_family.hpp"
#include "main/route_callables.hpp"
#include "main/secrets_family.hpp"
#include "main/session_extras_family.hpp"
#include "main/handover_family.hpp"
#include "main/share_family.hpp"
#include "main/relay_family.hpp"
#include "main/route_callables.hpp"
#if !defined(AX_WITHOUT_SPEECH)
#include "main/speech_family.hpp"
#endif
#include "commands/slash_commands.hpp"
#include "extensions/mcp_registry.hpp"
#include "extensions/plugins.hpp"
#include "forwards/forward_routes.hpp"
#include "files/touch_records.hpp"
#include "mcp_manage/mcp_routes.hpp"
#include "mcp_manage/mcp_sign_in.hpp"
#include "model_routes/claude_accounts_overview.hpp"
#include "model_routes/model_routes.hpp"
#include "page_routes/pages_api.hpp"
#include "page_store/page_store.hpp"
#include "models/key_store.hpp"
#include "models/model_profiles.hpp"
#include "pages/pages_service.hpp"
#include "pipe/port_socket.hpp"
#include "relay/remote_access.hpp"
#include "common/relay_address.hpp"
#include "secrets/connection_secrets.hpp"
#include "secrets/personal_sync.hpp"
#include "secrets/secret_vault.hpp"
#include "secrets/secrets_service.hpp"
#include "server/app_routes.hpp"
#include "server/link_callbacks.hpp"
#include "server/listener.hpp"
#include "server/page_frames.hpp"
#include "server/print_tickets.hpp"
#include "server/screen_identity.hpp"
#include "server/shared_host_view.hpp"
#include "server/shared_state.hpp"
#include "share/share_routes.hpp"
#include "share/teammates.hpp"
#include "service/data_dir.hpp"
#include "sessions/run_preparation.hpp"
#include "sessions/session_family.hpp"
#include "store/machine_rows.hpp"
#include "store/session_rows.hpp"
#include "store/session_store.hpp"
#include "sync/sync_service.hpp"
#include "sync/sync_state.hpp"
#include "tasks/stored_tasks.hpp"
#include "transcripts/kept_messages.hpp"
#include "vq/machine_forwarding.hpp"
#include "vq/vq_routes.hpp"

namespace ax {

namespace {

// What was sent before the host's last end that claude's transcripts lack
// is kept for the sessions' next turns (transcripts/kept_messages.hpp),
// before a message can come. Blocks.
void keep_what_transcripts_lack(const ModelsStore& models) {
  const std::size_t kept = kept_messages().keep_unheld_sent(profile_config_dirs(models));
  if (kept > 0)
    log_line(fmt::format("The host's last run ended without its stop: {} message{} claude had not written down {} kept "
                         "for the next turn",
                         kept, kept == 1 ? "" : "s", kept == 1 ? "is" : "are"));
  save_kept_messages();
}

// The first components, built on the blocking pool: SQLite opening and the
// device file are plain blocking calls.
struct FirstComponents {
  std::shared_ptr<const ScreenIdentity> identity;
  std::shared_ptr<SessionStore> sessions;
  std::shared_ptr<PageStore> pages;
};

// The device file and the sessions store with this computer's own machine
// record; the pages store opens beside them (each waits on flushes of its
// own files).
Result<FirstComponents> build_first_components(const std::filesystem::path& data_dir,
                                               const std::optional<std::string>& relay_host_id) {
  FirstComponents out;
  out.identity = screen_identity(data_dir);
  auto store = open_session_store(data_dir, out.identity->id);
  if (!store) return std::unexpected(store.error());
  out.sessions = std::move(*store);
  (void)ensure_local_machine(*out.sessions, relay_host_id);
  (void)stamp_kept_machines(MachineWriter{*out.sessions, out.sessions->device(), relay_host_id, 0});
  (void)sweep_idle_sessions(*out.sessions, now_ms());
  return out;
}

// A saved task list reaches the session's screens through its hub.
TaskStoreHooks session_task_hooks(std::weak_ptr<SharedState> weak) {
  TaskStoreHooks hooks;
  hooks.send_live = [weak](const std::string& session_id, const Json& message) {
    auto s = weak.lock();
    if (auto hubs = s ? s->hub.get() : nullptr) hubs->broadcast_to_session_screens(session_id, message);
  };
  // Failed tasks of a followed session reach the person's screens as
  // notices (the task store is changed on the blocking pool).
  hooks.notify_failed = [weak](const std::string& session_id, const std::vector<SessionTask>& failed) {
    auto s = weak.lock();
    if (auto vq = s ? s->vq.get() : nullptr) send_task_failed_notices(*vq, session_id, failed);
  };
  return hooks;
}

// Who is signed in, as the secrets ask it: the account slot's person with
// the name (else the e-mail) that account.json keeps.
SecretsPeople secrets_people(std::weak_ptr<SharedState> weak, std::filesystem::path data_dir) {
  SecretsPeople people;
  people.current_user = [weak, data_dir]() -> CurrentUser {
    auto s = weak.lock();
    AccountSnapshot snapshot = account_snapshot_of(s ? s->account.get() : nullptr);
    CurrentUser user{snapshot.user_id, std::nullopt};
    if (!user.id.empty())
      if (auto file = read_signed_in_user(data_dir)) {
        const Json* name = json_member(*file, "name");
        const Json* email = json_member(*file, "email");
        if (name && name->is_string() && !name->get_ref<const std::string&>().empty()) user.display = name->get<std::string>();
        else if (email && email->is_string()) user.display = email->get<std::string>();
      }
    return user;
  };
  people.my_teams = [weak]() -> std::optional<Json> {
    auto s = weak.lock();
    return account_snapshot_of(s ? s->account.get() : nullptr).teams;
  };
  return people;
}

// How the secret rooms reach the team service (the account token of
// account.json, as the share routes send it), the screens (the host's
// notices) and the person's verified device keys.
RoomLinks secret_room_links(std::weak_ptr<SharedState> weak, std::filesystem::path data_dir) {
  RoomLinks links;
  links.access = [data_dir]() -> Task<std::optional<std::string>> {
    auto read = [&data_dir] { return read_account_token(data_dir); };
    auto token = co_await run_blocking(read);
    if (token && token->empty()) token.reset();
    co_return token;
  };
  links.notice = publish_notice_hook(weak);
  links.verified_key = [weak](const std::string& me, const std::string& user,
                              const std::string& device) -> Result<std::optional<std::string>> {
    auto s = weak.lock();
    auto share = s ? s->share.get() : nullptr;
    if (!share) return std::nullopt;
    auto mark = find_verified_key(share->verified_keys_path, me, user, device);
    if (!mark) return std::unexpected(mark.error());
    if (!*mark) return std::nullopt;
    return json_string_field(**mark, "pk");
  };
  links.put_sync_record = shared_state_put_sync_record(weak);
  links.session_sync_setting = [weak]() -> std::uint32_t {
    auto s = weak.lock();
    std::shared_ptr<SyncState> sync = s ? s->sync.get() : nullptr;
    return sync ? sync->deps().session_sync_setting : 0;
  };
  links.fetch_team_directory = host_fetch_team_members(weak);
  return links;
}

// The connections' ask for the secrets they name, answered from the vault
// of the `secrets` slot on the blocking pool.
ConnectionSecretsResolver connection_secrets_resolver(std::weak_ptr<SharedState> weak) {
  return [weak](ConnectionSecretsAsk ask) -> Task<ConnectionSecretValues> {
    auto s = weak.lock();
    std::shared_ptr<SecretsService> service = s ? s->secrets.get() : nullptr;
    s.reset();
    auto job = [service, ask = std::move(ask)] {
      return resolve_connection_secrets(service.get(), connection_ask_session(ask), ask.connection, ask.url,
                                        ask.names);
    };
    co_return co_await run_blocking(std::move(job));
  };
}

// The vault, loaded once with the host's "secrets" key store (a key that
// cannot be kept there goes to the key file instead), and the secrets
// service around it in its slot; the first sync pass 1200 ms later.
Task<Status> start_secrets_service(std::shared_ptr<SharedState> state, std::shared_ptr<const ScreenIdentity> identity) {
  const std::filesystem::path data_dir = resolve_data_dir();
  auto vault = co_await load_secrets_vault(data_dir, make_host_key_stores(data_dir).secrets);
  if (!vault) {
    log_line("secrets: " + vault.error().message + "; keeping the key in a 0600 file instead");
    vault = co_await load_secrets_vault(data_dir, FileKeyStore{data_dir / "secrets-key.json"});
    if (!vault) co_return std::unexpected(vault.error());
  }
  auto ex = co_await boost::asio::this_coro::executor;
  auto service = SecretsService::make(ex, std::move(*vault), SecretsIdentity{identity->id, identity->key},
                                      secrets_people(state, data_dir), secret_room_links(state, data_dir));
  state->secrets.set(service);
  state->connection_secrets.set(std::make_shared<ConnectionSecretsResolver>(connection_secrets_resolver(state)));
  // A room pass every 10 s from now on, and a first one soon.
  boost::asio::co_spawn(ex, room_sync_ticker(service), boost::asio::detached);
  service->schedule_secrets_sync(1200);
  co_return Status{};
}

}  // namespace

Task<Result<ServerStart>> start_host_server(std::shared_ptr<SharedState> state) {
  // Every models store made from here on lists the spaces' Claude accounts.
  set_host_claude_account_lister(claude_account_profiles);
  // Every request goes to the front door, through this view of the state.
  state->host_view.set(make_shared_host_view(state));
  // The cross-machine routes answer "starting" until their service is in
  // its slot (start_vq_service).
  install_vq_routes(*state->host_view.get());
  std::weak_ptr<SharedState> weak = state;
  install_machine_forwarding(*state->host_view.get(), weak);
  install_relay_forwarding(*state->host_view.get(), weak);
  install_port_socket(*state->host_view.get());
  // The agent port forwards answer "starting" until their registry is in
  // its slot (start_port_forwards).
  install_forward_routes(*state->host_view.get());
  install_app_routes(*state->host_view.get(), [weak]() -> std::size_t {
    auto s = weak.lock();
    auto runs = s ? s->live_runs.get() : nullptr;
    return runs ? count_busy_sessions(*runs) : 0;
  });
  // The file history drops what is older than its window, once per start,
  // on a thread of its own that nothing waits for.
  std::thread(files::prune_file_history, resolve_data_dir() / "files").detach();
  auto ex = co_await boost::asio::this_coro::executor;
  // The team-service account, before any route that needs its ticket.
  auto make_account = [ex] { return Account::make(resolve_data_dir(), ex, host_account_settings()); };
  std::shared_ptr<Account> account = co_await run_blocking(std::move(make_account));
  state->team_account.set(account);
  state->account.set(team_account_provider(account));
  install_account_routes(*state->host_view.get(), account);
  // Remote access: the remote host over remote/remote.json, its relay
  // connection woken when remote access is on and somebody is signed in.
  RemoteAccessSettings remote{resolve_data_dir(), relay_base_url(), account, {}, std::chrono::seconds(30), {}, {}, {}};
  // Relayed requests are answered by this host's own front door, relayed
  // sockets opened on its server.
  remote.loopback_target = host_address_hook(weak);
  remote.front_door = [weak]() -> std::shared_ptr<HostView> {
    auto s = weak.lock();
    return s ? s->host_view.get() : nullptr;
  };
  state->remote_link.set(co_await start_remote_access(std::move(remote), ex));
  install_relay_announcements(*state->remote_link.get(), state->events());
  install_relay_routes(*state->host_view.get(), [weak] {
    auto s = weak.lock();
    return s ? s->remote_link.get() : nullptr;
  });
  // This computer as a screen of others: the agent-host registry over
  // trust.json, this computer published among the person's devices once
  // somebody is signed in.
  auto own_host_id = [weak]() -> std::optional<std::string> {
    auto s = weak.lock();
    auto relay = s ? s->remote_link.get() : nullptr;
    return relay && relay->host ? remote_kit::host_id(*relay->host) : std::nullopt;
  };
  auto make_agent_hosts = [ex, own_host_id] {
    return AgentHosts::make(AgentHostsSettings{resolve_data_dir(), relay_base_url(), screen_identity(resolve_data_dir()),
                                               ex, {}, own_host_id});
  };
  std::shared_ptr<AgentHosts> agent_hosts = co_await run_blocking(std::move(make_agent_hosts));
  state->agent_hosts.set(agent_hosts);
  install_agent_routes(*state->host_view.get(), [weak] {
    auto s = weak.lock();
    return s ? s->agent_hosts.get() : nullptr;
  });
  std::weak_ptr<AgentHosts> weak_agents = agent_hosts;
  // The rest of the host reaches the person's other computers through
  // these links: sync, the machines kept there, a connector handed over.
  state->link_callbacks.set(std::make_shared<LinkCallbacks>(agent_link_callbacks(weak_agents)));
  const TeamLookups teams = account_team_lookups(account);
  // The person's teams and their teammates' device keys.
  state->share.set(std::make_shared<ShareState>(resolve_data_dir() / "verified-keys.json"));
  auto share_deps = host_share_deps(weak, state->share.get(), account, teams);
  install_share_routes(*state->host_view.get(), share_deps);
  // Handing sessions to teammates: the hand-over rows of /api/vq answer
  // from here on.
  state->handover.set(make_host_handover(share_deps, resolve_data_dir()));
  // The session family, which asks the stand-alone routes first.
  auto sessions = make_host_sessions_context(ex, resolve_data_dir(), host_port_hook(weak));
  auto kept_job = [&sessions] { keep_what_transcripts_lack(sessions->models.models); };
  co_await run_blocking(std::move(kept_job));
  set_session_team_lookups(*sessions, teams);
  set_session_task_store(*sessions, [weak]() -> std::shared_ptr<TaskStore> {
    auto s = weak.lock();
    return s ? s->tasks.get() : nullptr;
  });
  // One probe for the host: the first turn finds the program and the login
  // shell's PATH already searched.
  start_claude_warm_ups(ex, sessions->models.probe);
  state->claude_probe.set(sessions->models.probe);
  auto extras = host_session_extras_deps(resolve_data_dir(), std::make_shared<const RunModelDeps>(sessions->models));
  extras.release_running_turn = session_turn_release(*sessions);
  extras.teams = teams;
  sessions->stand_alone_routes =
      session_extras_routes(*state->host_view.get(), std::make_shared<const SessionExtrasDeps>(std::move(extras)));
  state->live_runs.set(session_live_runs(*sessions));
  // The route families, each installed once here.
  // The connectors' one state: its clients, flows and settings for the run.
  auto load_connectors = [ex] { return load_connector_oauth_settings(resolve_data_dir(), ex); };
  std::shared_ptr<ConnectorState> connectors = co_await run_blocking(std::move(load_connectors));
  state->connectors.set(connectors);
  // A connection made here for another computer goes there over its link.
  set_host_link(*connectors, host_link_request(weak), host_link_finder(weak));
  install_connector_routes(*state->host_view.get(), *sessions, connectors, weak);
  install_connections_routes(*state->host_view.get(), weak);
  // The host's own MCP endpoints, before any run is prepared: a run is
  // handed an entry for each endpoint installed here.
  install_host_mcp_routes(*state->host_view.get(), weak, *sessions);
  co_await install_browser_routes(*state->host_view.get(), state, *sessions);
  state->print_tickets.set(std::make_shared<PrintTickets>());
  const ModelsStore models_store = sessions->models.models;
  install_claude_accounts_route(*state->host_view.get());
  install_model_routes(*state->host_view.get(), std::make_shared<const ModelRoutesDeps>(ModelRoutesDeps{
                                                    sessions->models.models, sessions->models.probe, teams,
                                                    resolve_data_dir()}));
  auto mcp_sign_ins = std::make_shared<McpSignInTable>();
  state->mcp_sign_ins.set(mcp_sign_ins);
  McpRouteDeps claude_run_deps{sessions->models.models, sessions->models.probe, teams, resolve_data_dir()};
  claude_run_deps.sign_ins = mcp_sign_ins;
  install_mcp_routes(*state->host_view.get(), std::make_shared<const McpRouteDeps>(claude_run_deps));
  install_commands_routes(*state->host_view.get(), std::make_shared<const CommandsDeps>(CommandsDeps{claude_run_deps}));
  install_plugin_routes(*state->host_view.get(),
                        std::make_shared<PluginRoutes>(PluginRouteDeps{claude_run_deps, [] { return now_ms(); }}));
  install_mcp_registry_route(*state->host_view.get(), std::make_shared<McpRegistrySearch>(host_mcp_registry_deps()));
#if !defined(AX_WITHOUT_SPEECH)
  install_speech_routes(*state->host_view.get(), SpeechRouteDeps{resolve_data_dir(),
                                                                 std::make_shared<const RunModelDeps>(sessions->models),
                                                                 teams, {}});
#endif
  install_pages_routes(*state->host_view.get(), PagesRouteDeps{resolve_data_dir(),
                                                               make_print_ticket(weak, print_ticket_lifetime_ms()),
                                                               design_connector_status(weak)});
  install_page_frame_routes(*state->host_view.get(), weak, print_page_renderer(weak));
  install_secrets_routes(*state->host_view.get(), sessions, [weak]() -> std::shared_ptr<SecretsService> {
    auto s = weak.lock();
    return s ? s->secrets.get() : nullptr;
  });
  install_session_routes(*state->host_view.get(), std::move(sessions));
  // The secrets a session's MCP servers receive, asked by its run options.
  install_mcp_server_secrets_hook(state);
  // Older login profiles become Claude accounts. It takes milliseconds and
  // ends before the listener binds: what a person edits in models.json once
  // the host is up is never overwritten by it.
  co_await migrate_claude_accounts(models_store);
  // The hooks of the components made so far, in their slots before the
  // listener serves its first request.
  install_host_hooks(state);
  auto port = co_await bind_and_serve(state);
  if (!port) co_return std::unexpected(port.error());

  // The components join their slots here, in order; each reader treats a
  // slot still empty as its component not started yet.
  // This computer's own machine record carries its relay host id, through
  // which the person's other devices reach it.
  auto relay = state->remote_link.get();
  std::optional<std::string> relay_host_id = relay && relay->host ? remote_kit::host_id(*relay->host) : std::nullopt;
  auto job = [data_dir = resolve_data_dir(), relay_host_id] { return build_first_components(data_dir, relay_host_id); };
  auto pages_job = [data_dir = resolve_data_dir()] { return open_pages_store(data_dir); };
  auto components = run_blocking(std::move(job));
  auto pages_opened = run_blocking(std::move(pages_job));
  auto opened = co_await together(std::move(components), std::move(pages_opened));
  auto& first = std::get<0>(opened);
  auto& pages = std::get<1>(opened);
  if (!first) co_return std::unexpected(first.error());
  if (!pages) co_return std::unexpected(pages.error());
  first->pages = std::move(*pages);
  state->set_device_id(first->identity->id);
  state->identity.set(first->identity);
  state->sessions_store.set(first->sessions);
  // The own record takes the relay host id a registration made meanwhile
  // gave (its "ready" found no store to write), and any given later.
  if (relay) {
    auto own_machine = own_machine_refresh_hook(weak);
    relay->add_screen_change_listener(own_machine);
    own_machine();
  }
  state->tasks.set(std::make_shared<TaskStore>(first->sessions, session_task_hooks(weak)));
  auto pages_service = make_host_pages_service(weak, std::move(first->pages), first->sessions, first->identity,
                                               resolve_data_dir(), share_deps, ex);
  pages_service->designs()->install_access(vellichord_connection_hook(weak));
  state->pages.set(pages_service);
  // The desktop app's links open in the window of their session's or
  // page's space.
  state->app_link().set_space_lookup(item_space_lookup(weak));
  start_page_sync(pages_service);
  auto secrets = co_await start_secrets_service(state, first->identity);
  if (!secrets) co_return std::unexpected(secrets.error());
  auto connections = co_await start_connection_vault(state, ex, first->identity->id);
  if (!connections) co_return std::unexpected(connections.error());
  co_await start_team_connections(state, ex);
  // The start-up sweep ran with the store's opening; this one goes on hourly.
  boost::asio::co_spawn(ex, run_idle_sweep_task(first->sessions, [running = upgrade_state_handle(weak)] {
    return !running();
  }), boost::asio::detached);

  ServerStart out;
  out.start_url = start_url(*port, state->access_token());
  if (state->settings().insecure_lan) out.lan_urls = lan_urls(*port, state->access_token());
  co_return out;
}

}  // namespace ax
