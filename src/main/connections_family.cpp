/*
 * Wires the connection vault and the team connections into the host: opening them at start-up,
 * serving their API, taking in synced records and supplying sessions with connections and
 * credentials. The objects live in slots of the shared state, and the callbacks made here reach
 * them through weak pointers, answering with an empty or "starting" result when one is gone. Order
 * matters: the vault is opened first, the team connections are built over it, and the sources for
 * runs and asks are set last, because each step reads slots the earlier one filled.
 */
#include "main/connections_family.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "account/account_file.hpp"
#include "account/account_provider.hpp"
#include "account/team_account.hpp"
#include "common/env.hpp"
#include "common/log.hpp"
#include "common/numbers.hpp"
#include "connections/aws_sso.hpp"
#include "common/time_text.hpp"
#include "connections/aws_credentials_ask.hpp"
#include "connections/aws_sso.hpp"
#include "connections/connect_flows.hpp"
#include "connections/connection_catalog.hpp"
#include "connections/connection_routes.hpp"
#include "connections/connection_store.hpp"
#include "connections/connection_vault.hpp"
#include "connections/forget_connection.hpp"
#include "connections/received_records.hpp"
#include "connections/session_services.hpp"
#include "main/host_hooks.hpp"
#include "main/route_callables.hpp"
#include "models/key_store.hpp"
#include "secrets/secret_rooms.hpp"
#include "secrets/secret_store.hpp"
#include "secrets/secrets_api.hpp"
#include "secrets/secrets_service.hpp"
#include "server/shared_state.hpp"
#include "service/data_dir.hpp"
#include "sync/sync_state.hpp"
#include "team_conns/call_decision.hpp"
#include "team_conns/team_background.hpp"
#include "team_conns/team_entries.hpp"
#include "team_conns/team_state.hpp"
#include "vq/machine_asks.hpp"
#include "vq/run_options.hpp"
#include "vq/session_connections.hpp"
#include "vq/vq_state.hpp"

namespace ax {

Task<Status> start_connection_vault(std::shared_ptr<SharedState> state, boost::asio::any_io_executor ex,
                                    std::string device_id) {
  const auto data_dir = resolve_data_dir();
  auto vault = co_await open_connection_vault(data_dir, make_host_key_stores(data_dir).connections);
  if (!vault) {
    // Any failure of the first open leads here, not only a key store that refuses. If the file key
    // fails too, that second error is returned and the `connections` slot stays empty.
    log_line("connections: " + vault.error().message + "; keeping the key in a 0600 file instead");
    vault = co_await open_connection_vault(data_dir, FileKeyStore{data_dir / "connections-key.json"});
    if (!vault) co_return std::unexpected(vault.error());
  }
  (*vault)->set_device_id(std::move(device_id));
  (*vault)->set_executor(ex);
  (*vault)->set_publisher(team_setting_hook(state, ex));
  // The connect flows' timers run on the host's own threads.
  (*vault)->connect_flows().set_executor(ex);
  // The vault sits in a slot of the shared state, so a hook holding a strong pointer back would
  // keep both alive for good.
  std::weak_ptr<SharedState> weak = state;
  // A connect run here for another computer hands its answer there.
  (*vault)->set_host_link(host_link_request(weak), host_link_finder(weak));
  (*vault)->set_space_changed_hook(connections_changed_note_hook(weak));
  // The slot is filled last: once other code can see the vault, its device id, executor and hooks
  // are already in place.
  state->connections.set(*vault);
  co_return Status{};
}

void install_connections_routes(HostView& view, std::weak_ptr<SharedState> weak) {
  view.api_handlers().install(
      ApiFamily::connections,
      [weak](ApiRequest& request, const std::vector<std::string>&) -> Task<std::optional<ApiAnswer>> {
        auto state = weak.lock();
        // Each of the three may be null during start-up or shutdown. The handler passes them on as
        // they are and leaves the answer for a missing vault to the routes.
        std::shared_ptr<ConnectionVault> vault = state ? state->connections.get() : nullptr;
        std::shared_ptr<TeamConnections> teams = state ? state->team_connections.get() : nullptr;
        std::shared_ptr<AccountProvider> account = state ? state->account.get() : nullptr;
        // The snapshot may read small files: blocking work.
        auto read_person = [account] { return account_snapshot_of(account); };
        AccountSnapshot person;
        // Without a vault the person stays blank and the trip to the blocking pool is spared.
        if (vault) person = co_await run_blocking(std::move(read_person));
        ConnectionsPerson who;
        who.uid = person.user_id;
        // The personal space always belongs to the person; another space counts as theirs unless
        // the account snapshot says they left that team. The snapshot is copied into the closure,
        // so the verdict stays the same throughout one request.
        who.is_space_mine = [person](std::string_view space) {
          return space == "personal" || !person.left_team(space);
        };
        ConnectionsRequest in;
        in.method = request.method;
        in.path = request.path;
        // A parameter missing from the query leaves its field untouched, so the routes can tell
        // `?space=` from no `space` at all where the field allows it.
        if (auto it = request.query.find("space"); it != request.query.end()) in.space = it->second;
        if (auto it = request.query.find("spaceName"); it != request.query.end()) in.space_name = it->second;
        if (auto it = request.query.find("conn"); it != request.query.end()) in.conn = it->second;
        if (auto it = request.query.find("before"); it != request.query.end()) in.before = it->second;
        if (auto it = request.query.find("all"); it != request.query.end()) in.all = it->second;
        in.query = request.query;
        // Only the header's presence is tested here; its value plays no part.
        in.from_other_screen = find_header(request.headers, "x-pelorcast-device") != nullptr;
        in.body = std::move(request.body);
        in.body_room = std::move(request.body_room);
        const bool changes = request.method != "GET";
        // Taken before the routes run, so that a save they ask for falls after the mark. Taken
        // afterwards, it could already include that save, and the wait below would miss its
        // failure.
        const std::uint64_t mark = vault ? vault->save_mark() : 0;
        Answer answer = co_await handle_team_connection_routes(vault, std::move(teams), std::move(who), std::move(in));
        // A change is answered once the save it asked for is on the disk,
        // or with why the disk refused it; the wait holds no thread.
        // Readers, and a request that changed nothing, wait for no save and
        // hear of none.
        if (changes && vault) {
          // A failed save replaces only a success: a 200 becomes a 500 with the disk's error,
          // while a 404 from the routes stays a 404.
          Status kept = co_await vault->saved_since(mark);
          if (!kept && answer.status < 300)
            answer = json_error_message_answer(500, kept.error().code, kept.error().message);
        }
        co_return answer;
      });
}

std::function<void(const Json& record)> connections_sync_listener(std::weak_ptr<SharedState> weak,
                                                                  boost::asio::any_io_executor ex) {
  return [weak, ex](const Json& record) {
    auto state = weak.lock();
    std::shared_ptr<ConnectionVault> vault = state ? state->connections.get() : nullptr;
    // The shared state is needed only to find the vault; letting it go here keeps the work below
    // from prolonging its life.
    state.reset();
    if (!vault) return;
    // Yields a connection only when the record disconnected one that must also be forgotten; for
    // other records the work ends with the vault updated.
    std::optional<Conn> disconnected = apply_received_connection(*vault, record);
    if (!disconnected) return;
    // Forgetting revokes the tokens at their service: a task of its own.
    auto forget = [vault, conn = std::move(*disconnected)]() -> Task<void> {
      co_await forget_connection(vault, conn);
    };
    // `co_spawn` keeps the moved lambda until its coroutine ends, so the captured vault and
    // connection outlive this call. Nobody waits for the outcome.
    boost::asio::co_spawn(ex, std::move(forget), boost::asio::detached);
  };
}

namespace {

// Builds the callbacks through which the team-connection state reaches the account, the secrets,
// the vault and the relay. Most look their slot up at call time, so a service that arrives later
// is found and one that is gone yields a harmless default such as an empty list, "none" or a 503.
TeamConnsDeps team_connection_deps(std::weak_ptr<SharedState> weak) {
  TeamConnsDeps deps;
  deps.person = [weak] {
    auto state = weak.lock();
    return account_snapshot_of(state ? state->account.get() : nullptr);
  };
  std::weak_ptr<Account> account;
  // Unlike the slots read inside the callbacks, this one is read once, now: the team account must
  // already be in its slot, or the access callback is built over an empty pointer.
  if (auto state = weak.lock()) account = state->team_account.get();
  deps.access = team_access_token(account);
  deps.secret_rows = [weak] {
    auto state = weak.lock();
    auto secrets = state ? state->secrets.get() : nullptr;
    return secrets ? list_all_secret_records(secrets->vault()) : std::vector<SecretRow>{};
  };
  deps.delete_secret = [weak](const std::string& id) {
    auto state = weak.lock();
    if (auto secrets = state ? state->secrets.get() : nullptr) (void)delete_secret(*secrets, id);
  };
  deps.catalog = [](std::string_view service) { return find_catalog_service(service); };
  deps.own_connections = [weak](const Session& session) {
    std::vector<OwnConnection> out;
    auto state = weak.lock();
    auto vault = state ? state->connections.get() : nullptr;
    if (!vault) return out;
    // A session without a space passes no space on, which is kept distinct from a space with an
    // empty id.
    std::optional<std::string> space;
    if (session.space) space = session.space->id;
    for (const Conn& c : session_connections(*vault, space, session.owner)) out.push_back({c.id, c.name, c.label});
    return out;
  };
  deps.team_members = host_fetch_team_members(weak);
  deps.aws_sign_in_state = [weak](const std::string& uid, const std::string& team, const std::string& start_url) {
    auto state = weak.lock();
    auto vault = state ? state->connections.get() : nullptr;
    if (!vault) return std::string("none");
    auto session = find_sso_session(*vault, uid, team, start_url);
    if (!session) return std::string("none");
    // A sign-in that is still stored but carries an error is "ended", which differs from "none",
    // where nothing is stored for this person, team and start address.
    return std::string(session->error ? "ended" : "signed-in");
  };
  deps.last_issue = [weak](const std::string& id) -> std::optional<Json> {
    auto state = weak.lock();
    auto vault = state ? state->connections.get() : nullptr;
    std::optional<Json> out;
    if (!vault) return out;
    // The entry is copied out inside the read callback, so the result does not point into the
    // vault once the read is over.
    vault->read([&](const Vault& v) {
      if (auto it = v.issued.find(id); it != v.issued.end()) out = it->second;
    });
    return out;
  };
  deps.keep_credential = [weak](const std::string& name, const Json& body, bool plain,
                                std::vector<std::string> domains) -> std::expected<SecretRow, ApiError> {
    auto state = weak.lock();
    auto secrets = state ? state->secrets.get() : nullptr;
    if (!secrets) return std::unexpected(ApiError{"starting", "", 503});
    return add_connection_secret(*secrets, name, body, plain, std::nullopt, std::move(domains));
  };
  deps.replace_credential = [weak](const std::string& id, const Json& body, bool plain) {
    auto state = weak.lock();
    auto secrets = state ? state->secrets.get() : nullptr;
    if (!secrets) return json_error_answer(503, "starting");
    return replace_secret_value(*secrets, id, plain, body);
  };
  deps.set_credential_domains = [weak](const std::string& id, std::vector<std::string> domains) {
    auto state = weak.lock();
    // Only `domains` is put in the change, so the request to the secret store names no other
    // field.
    Json change = Json::object();
    change["domains"] = Json(std::move(domains));
    if (auto secrets = state ? state->secrets.get() : nullptr) (void)change_secret(*secrets, id, change);
  };
  deps.share_credential = [weak](std::string id, Json share) -> Task<Answer> {
    auto state = weak.lock();
    auto secrets = state ? state->secrets.get() : nullptr;
    // Sharing may wait on the network; from here only the secrets service is kept alive, not the
    // whole shared state.
    state.reset();
    if (!secrets) co_return json_error_answer(503, "starting");
    // The lookup owns a pointer to the secrets service, so it stays usable wherever in the share
    // it is called.
    MembersLookup members = [secrets](std::string team) { return fetch_team_members_with_devices(secrets, team); };
    co_return co_await share_secret(secrets, std::move(id), std::move(members), std::move(share));
  };
  deps.relay_up = [weak] {
    auto state = weak.lock();
    // True as soon as a link object is in the slot; it does not ask whether that link is connected
    // at the moment.
    return state && state->remote_link.get() != nullptr;
  };
  deps.signed_in_user = [] { return read_signed_in_user(resolve_data_dir()); };
  deps.sso_access_token = [weak](std::string uid, std::string space,
                                 std::string start_url) -> Task<std::expected<std::string, std::string>> {
    auto state = weak.lock();
    auto vault = state ? state->connections.get() : nullptr;
    state.reset();
    // The team side expects a plain text as its error, so a missing vault is reported with a
    // sentence and, below, a failed fetch with its message alone.
    if (!vault) co_return std::unexpected(std::string("Not signed in to IAM Identity Center."));
    auto token = co_await get_sso_access_token(std::move(vault), std::move(uid), std::move(space), std::move(start_url));
    if (!token) co_return std::unexpected(std::move(token.error().message));
    co_return std::move(*token);
  };
  deps.sso_role_credentials = [](std::string region, std::string token, std::string account,
                                 std::string role) -> Task<std::expected<AwsCredentials, std::string>> {
    AwsEndpoints endpoints = aws_endpoints(region);
    auto got = co_await get_sso_role_credentials(std::move(endpoints), std::move(token), std::move(account),
                                                 std::move(role));
    if (!got) co_return std::unexpected(std::move(got.error().message));
    co_return std::move(*got);
  };
  deps.remember_aws_issue = [weak](const std::string& id, std::optional<std::int64_t> expires_at, bool write,
                                   const std::string& role) {
    auto state = weak.lock();
    if (auto vault = state ? state->connections.get() : nullptr)
      remember_aws_issue(*vault, id, expires_at, write, role, now_ms());
  };
  return deps;
}

// A session's connection list: the person's own connections of its space,
// then its team's.
class SessionConnectionsProvider : public ConnectionsProvider {
 public:
  // Holds both sources weakly, so that sitting in the shared state's slot it does not prolong
  // their lives.
  SessionConnectionsProvider(std::weak_ptr<ConnectionVault> vault, std::weak_ptr<TeamConnections> teams)
      : vault_(std::move(vault)), teams_(std::move(teams)) {}
  Task<Json> list_session_connections(Session session) override {
    // The `ax::` is needed: inside the class the plain name means this method, which would hide
    // the free function. The locked pointers are temporaries of the awaited expression and so live
    // until the list is done; either may be null.
    co_return co_await ax::list_session_connections(vault_.lock(), teams_.lock(), std::move(session));
  }

 private:
  std::weak_ptr<ConnectionVault> vault_;
  std::weak_ptr<TeamConnections> teams_;
};

// The secret vault's release of a connection's secrets (in its slot since
// the secrets service started, before the connections).
SecretReleaseSlot secret_release_slot(SharedState& state) {
  // The resolver is looked up once and then handed out unchanged, so a slot filled after this call
  // would not be noticed.
  std::shared_ptr<const ConnectionSecretsResolver> resolver = state.connection_secrets.get();
  return [resolver] { return resolver; };
}

}  // namespace

Task<void> start_team_connections(std::shared_ptr<SharedState> state, boost::asio::any_io_executor ex) {
  // Reading the log is disk work and goes to the blocking pool; the rest of the start waits for
  // it, because the team state is built over the log.
  auto open = [data_dir = resolve_data_dir()] { return open_call_log(data_dir); };
  std::shared_ptr<CallLog> calls = co_await run_blocking(std::move(open));
  state->call_log.set(calls);
  std::weak_ptr<SharedState> weak = state;
  auto teams = TeamConnections::make(ex, team_connection_deps(weak), calls);
  state->team_connections.set(teams);
  // Reads the vault's slot here and now, so `start_connection_vault` must have succeeded before;
  // otherwise the provider would keep an empty pointer for the person's own connections.
  state->connections_provider.set(std::make_shared<SessionConnectionsProvider>(state->connections.get(), teams));

  std::chrono::milliseconds period = kTeamCallsDeliveryPeriod;
  if (auto ms = read_env_nonempty("VQ_TEAM_CALLS_MS")) {
    // Only a positive whole number changes the period: "250" gives 250 ms, while "0" or "abc"
    // leaves the default. Zero is refused because the loop would then run without a pause.
    if (auto n = parse_decimal<std::uint64_t>(*ms); n && *n > 0) period = std::chrono::milliseconds(*n);
  }
  // The loop is told to stop once the shared state can no longer be reached through the weak
  // pointer, so the loop itself needs no separate shutdown signal.
  auto stopping = [running = upgrade_state_handle(weak)] { return !running(); };
  boost::asio::co_spawn(ex, team_calls_delivery_loop(teams, period, std::move(stopping)), boost::asio::detached);

  // The teams' change pass after each change of the person's teams, and
  // once at the start.
  if (auto account = state->team_account.get()) account->add_teams_listener(team_connections_changed_hook(weak, ex));
  // The listener is added before this pass is spawned, so a change of teams that arrives while the
  // first pass runs is still noticed.
  spawn_first_team_connections_pass(weak, ex);
}

void set_team_connection_sources(SharedState& state) {
  auto vq = state.vq.get();
  std::weak_ptr<TeamConnections> weak = state.team_connections.get();
  std::weak_ptr<ConnectionVault> vault = state.connections.get();
  // Does nothing unless both the cross-machine service and the team connections exist, so it has
  // to be called after both were started.
  if (!vq || weak.expired()) return;
  vq->change_ask_services([weak, vault](AskServices& services) {
    services.connection_calls = team_connection_request_hook(weak);
    // Short-lived AWS credentials of the person's own and the team's AWS
    // connections; an ask this computer cannot place gets no answer.
    services.aws_credentials = [weak, vault](Session session, std::string, Json args) -> Task<std::optional<Json>> {
      // Both pointers are locked when the ask arrives and handed to the coroutine, which keeps the
      // objects alive while it waits on AWS.
      std::shared_ptr<ConnectionVault> own = vault.lock();
      std::shared_ptr<TeamConnections> teams = weak.lock();
      co_return co_await answer_aws_credentials_request(std::move(own), std::move(teams), std::move(session),
                                                        std::move(args));
    };
  });
  SecretReleaseSlot secrets = secret_release_slot(state);
  // A second change to the same services: it sets only `connection_token` and leaves the two
  // callbacks assigned above as they are.
  vq->change_ask_services([weak, vault, secrets](AskServices& services) {
    // One MCP server's credentials: the person's own connection of that
    // name, else the team's.
    services.connection_token = [weak, vault, secrets](Session session, std::string,
                                                       Json args) -> Task<std::optional<Json>> {
      // Only the "server" field of the ask's arguments is used to name the connection; the session
      // comes from the ask's own parameter, not from those arguments.
      co_return co_await answer_connector_token(vault.lock(), weak.lock(), secrets, std::move(session),
                                                json_string_field(args, "server"));
    };
  });
  // The closures hold weak pointers to the vault and the team state, while `secrets` carries a
  // strong one to the resolver, which therefore lives as long as these sources do.
  vq->change_run_sources([weak, vault, secrets](RunOptionSources& sources) {
    // The person's own connections that are on for the session, then its
    // team's (those named like one of the person's own are left out).
    sources.session_connections = session_connections_hook(weak, vault, secrets);
  });
}

}  // namespace ax
