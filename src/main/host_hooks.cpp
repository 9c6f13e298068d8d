/*
 * Builds the callables through which the host's modules reach each other, and puts some of them
 * into their slots. The modules that keep a hook are themselves held by the shared state, so hooks
 * capture weak handles and lock them only when called; a strong capture would make a cycle that
 * keeps the host alive. A typical call locks the state, copies out the counted handle of the
 * component it needs, drops the state and only then waits. Hooks that lock through running_state
 * go quiet as soon as the stop begins, while those that call lock() directly work until the object
 * is gone, so swapping one for the other changes what happens during the stop. Work that its
 * caller should not wait for is spawned detached or handed to a write-behind.
 */
#include "main/host_hooks.hpp"

#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "account/team_account.hpp"
#include "agent/agent_hosts.hpp"
#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/json_fields.hpp"
#include "common/write_behind.hpp"
#include "connections/connection_store.hpp"
#include "connections/forget_connection.hpp"
#include "connectors/connector_products.hpp"
#include "connectors/connector_state.hpp"
#include "connectors/product_connect.hpp"
#include "forwards/forward_routes.hpp"
#include "lumenpost/event_tool_calls.hpp"
#include "machines/machine_records.hpp"
#include "main/account_family.hpp"
#include "model_routes/account_list.hpp"
#include "main/attention_notices.hpp"
#include "main/route_callables.hpp"
#include "needs/needs.hpp"
#include "pages/page_tools.hpp"
#include "pages/pages_service.hpp"
#include "relay/relay_events.hpp"
#include "relay/remote_access.hpp"
#include "remote_kit/loopback.hpp"
#include "runner/session_run.hpp"
#include "secrets/mcp_server_secrets.hpp"
#include "secrets/personal_sync.hpp"
#include "secrets/secret_calls.hpp"
#include "secrets/secret_vault.hpp"
#include "secrets/secrets_service.hpp"
#include "secrets/vault_masker.hpp"
#include "server/host_view.hpp"
#include "server/shared_state.hpp"
#include "store/machine_rows.hpp"
#include "store/session_rows.hpp"
#include "store/session_store.hpp"
#include "sync/sync_service.hpp"
#include "sync/sync_state.hpp"
#include "team_conns/call_decision.hpp"
#include "team_conns/call_log_ops.hpp"
#include "team_conns/team_background.hpp"
#include "team_conns/team_entries.hpp"
#include "team_conns/team_state.hpp"
#include "vq/machine_reach.hpp"
#include "vq/session_start.hpp"
#include "vq/vq_state.hpp"

namespace ax {

namespace {

// A bare std::unexpected converts to the std::expected of the coroutine that returns it, so one
// helper serves hooks whatever their value type, as long as their error is a string.
std::unexpected<std::string> stopping_text() { return std::unexpected(std::string(kHostStoppingText)); }
std::unexpected<std::string> starting_text() { return std::unexpected(std::string(kHostStartingText)); }

// The notice to every screen of the host's notice stream; the number of
// screens it reached (0: dropped, no stream yet, or the host is stopping).
std::size_t publish_host_notice(const std::weak_ptr<SharedState>& weak, const Json& notice) {
  // The counted handle lives only in this function, so publishing holds the state no longer than
  // the call itself.
  auto s = running_state(weak);
  return s ? publish_notice(*s, notice) : 0;
}

// The checks run in a fixed order: a run without session information is refused first, even during
// start or stop, since waiting would not help it; then a stopping host, then a vault service not
// in its slot yet. Only the last of these answers asks to try again.
Task<std::expected<Json, std::string>> answer_run_secret_call(std::weak_ptr<SharedState> weak, std::string call,
                                                             Json args, std::shared_ptr<SessionRun> run) {
  const std::optional<RunSessionInfo>& info = run->config().session;
  if (!info) {
    co_return std::unexpected(std::string(
        "Secrets can't be used in this session: Pelorcast doesn't know which space it belongs to."));
  }
  // The session is built as a value of its own before the work leaves this coroutine. The
  // reference `info` points into the run's configuration and holds only because the coroutine owns
  // `run`.
  SecretSession session =
      secret_session_of(SecretSessionContext{info->id, info->title, info->space, info->handed_over_by});
  auto s = running_state(weak);
  if (!s) co_return stopping_text();
  std::shared_ptr<SecretsService> service = s->secrets.get();
  // Dropped before the wait, so a slow vault call keeps the service alive but not the whole shared
  // state.
  s.reset();
  if (!service) co_return starting_text();
  // The job owns all it uses. answer_secret_call gets a plain pointer, which stays valid because
  // the captured `service` lives as long as the job.
  auto job = [service, call = std::move(call), args = std::move(args), session = std::move(session)] {
    return answer_secret_call(service.get(), call, args, session);
  };
  co_return co_await run_blocking(std::move(job));
}

// The signed-in person's teams from the account's ticket (a successful
// fetch for that person), or none.
std::optional<Ticket> current_ticket(Account& account) {
  // The ticket is copied out while the lock is held: the return value is made before `lock` is
  // destroyed. Callers then work on their copy without the lock, and a later sign-in or sign-out
  // does not change it under them.
  auto lock = account.lock_state();
  return account.state().ticket;
}

// What the person no longer has, on the ticket of a successful fetch for
// the signed-in person: the team connections' state and the person's own
// connections and sign-ins of spaces that are gone.
Task<void> forget_lost_spaces(std::shared_ptr<TeamConnections> teams, std::shared_ptr<ConnectionVault> vault,
                              Ticket ticket) {
  // The ids are moved only into the last call, because the team pass before it needs them whole.
  // Either handle may be null, and then just its half of the pass is left out.
  auto ids = team_ids_of(ticket.teams);
  if (teams) co_await forget_left_teams(teams, ids);
  if (vault) co_await prune_connections_of_lost_spaces(vault, ticket.sub, std::move(ids));
}

// Unlike team_connections_changed_hook, which takes the ticket the account already holds, this
// pass waits for one to be fetched. It runs once and does not try again.
Task<void> forget_after_first_ticket(std::weak_ptr<SharedState> weak) {
  auto state = running_state(weak);
  auto account = state ? state->team_account.get() : nullptr;
  auto teams = state ? state->team_connections.get() : nullptr;
  auto vault = state ? state->connections.get() : nullptr;
  // All handles are taken before this reset, so the wait for the ticket does not hold the state.
  state.reset();
  if (!account) co_return;
  auto outcome = co_await get_team_ticket(*account, false);
  auto* ticket = std::get_if<Ticket>(&outcome);
  // Any outcome but a ticket ends the pass with nothing forgotten. A failed fetch does not tell
  // which spaces are gone, and reading it as "no teams" would drop connections the person still
  // has.
  if (!ticket) co_return;
  co_await forget_lost_spaces(std::move(teams), std::move(vault), std::move(*ticket));
}

// The coroutine owns the two senders it was given.
Task<void> send_team_setting(std::function<Task<Result<void>>(std::string, Json)> put,
                             std::function<Task<Result<void>>(std::string)> remove, std::string key,
                             std::optional<Json> value) {
  // Only an empty optional removes the key. A value that holds JSON null is still a value and is
  // put: Json(nullptr) takes the first branch, std::nullopt the second.
  if (value) (void)co_await put(std::move(key), std::move(*value));
  else (void)co_await remove(std::move(key));
}

}  // namespace

// Each block is skipped when its component is not in its slot, and nothing here comes back to it
// later, so the components must be in place before this call. The screens sink is set only when
// its slot is empty, which leaves a sink set earlier in place.
void install_host_hooks(const std::shared_ptr<SharedState>& state) {
  std::weak_ptr<SharedState> weak = state;
  if (auto connectors = state->connectors.get()) {
    // The hook's second argument is ignored: the note needs only the space, and an empty one
    // stands for all spaces (see connections_changed_note_hook).
    set_connection_change_hook(*connectors, [note = connections_changed_note_hook(weak)](
                                                const std::string& space, const std::string&) { note(space); });
    // Every window lists the connectors again once a probe has ended.
    connectors->probes.set_ended_hook([signal = change_signal_hook(state->connectors_changed())] { (void)signal(); });
  }
  // Every window reloads what depends on who is signed in.
  if (auto account = state->team_account.get())
    account->add_sign_in_listener([signal = change_signal_hook(state->account_changed())](bool) { (void)signal(); });
  // The sign-in listener publishes this device at later sign-ins; the direct call at the end of
  // the block makes the first publish without waiting for such an event.
  if (auto agents = state->agent_hosts.get()) {
    agents->set_host_added(sessions_key_reset_hook(weak));
    agents->set_host_removed(removed_here_notice_hook(weak));
    if (auto account = state->team_account.get()) account->add_sign_in_listener(publish_device_hook(agents));
    ensure_device_published(agents);
  }
  if (auto relay = state->remote_link.get()) relay->add_relay_listener(screen_event_hook(weak));
  // The cross-machine service's notices go to the screens and, "notify"
  // ones, to the person's other devices.
  if (!state->screens_sink.is_set()) state->screens_sink.set(std::make_shared<ScreensSink>(sync_notices_hook(weak)));
}

RunToolHook secret_tool_hook(std::weak_ptr<SharedState> state) {
  return [state](std::string call, Json args, std::shared_ptr<SessionRun> run) -> Task<std::expected<Json, std::string>> {
    // `state` is copied into the inner coroutine's own frame, so the work after this point does
    // not read the closure's capture.
    co_return co_await answer_run_secret_call(state, std::move(call), std::move(args), std::move(run));
  };
}

RunToolHook page_tool_hook(std::weak_ptr<SharedState> state) {
  return [state](std::string tool, Json args, std::shared_ptr<SessionRun> run) -> Task<std::expected<Json, std::string>> {
    auto s = running_state(state);
    if (!s) co_return stopping_text();
    std::shared_ptr<PagesService> pages = s->pages.get();
    s.reset();
    if (!pages) co_return starting_text();
    const std::optional<RunSessionInfo>& info = run->config().session;
    // A run without session information is served with a default session here, where
    // answer_run_secret_call refuses it.
    PageToolSession session;
    if (info) session = PageToolSession{info->id, info->title, info->space};
    co_return co_await run_page_tool(std::move(pages), std::move(tool), std::move(args), std::move(session));
  };
}

AskCall event_waits_text_hook(std::weak_ptr<EventLinkState> weak) {
  return [weak](Session session, std::string op, Json args) -> Task<std::expected<Json, std::string>> {
    // The stop is checked through the link's own handle to the host: a link that is gone, a host
    // that is gone and a requested stop all give the same sentence.
    auto link = weak.lock();
    auto host = link ? link->shared() : nullptr;
    if (!host || host->stop.stop_requested()) co_return stopping_text();
    // Released before the tool call, since an event tool may wait and should not hold the host for
    // that time.
    host.reset();
    auto answer = co_await call_event_tool(std::move(link), std::move(op), std::move(args), std::move(session));
    // Only the error's message goes on, because the asker's error type is a plain string; whatever
    // else the error carries ends here.
    if (!answer) co_return std::unexpected(std::move(answer.error().message));
    co_return std::move(*answer);
  };
}

std::function<Task<PageHookAnswer>(std::string, std::string, Json)> session_turn_hook(std::weak_ptr<VqState> weak) {
  return [weak](std::string session_id, std::string prompt, Json actor) -> Task<PageHookAnswer> {
    std::shared_ptr<VqState> vq = weak.lock();
    if (!vq) co_return PageHookAnswer{503, Json{{"error", "starting"}}};
    // The context is built anew from two members of the actor, so nothing else in the actor
    // reaches the message. A member the actor lacks becomes null rather than a missing key, and
    // ownWindow is false whatever the actor says.
    Json context = Json::object();
    context["device"] = json_member_or_null(actor, "device");
    context["deviceName"] = json_member_or_null(actor, "deviceName");
    context["ownWindow"] = false;
    Answer sent = co_await send_vq_message(std::move(vq), std::move(session_id), std::move(prompt), std::move(context),
                                           Json(nullptr));
    // Status and body pass through as they are, so a refusal by send_vq_message reaches the page's
    // caller with its own status. The 503 above is the only answer made here.
    co_return PageHookAnswer{sent.status, std::move(sent.body)};
  };
}

// The two callables work as a pair: `take` labels each batch with the machine's id, and `answer`
// expects that id back as `key`, to delete the item on the machine it came from.
std::shared_ptr<const PageRequestSource> machines_outbox_hook(std::weak_ptr<VqState> weak) {
  auto source = std::make_shared<PageRequestSource>();
  source->take = [weak]() -> Task<std::vector<PageRequestBatch>> {
    std::vector<PageRequestBatch> batches;
    std::shared_ptr<VqState> vq = weak.lock();
    if (!vq) co_return batches;
    // A machine not reached yet gets its tunnel started here and is asked
    // at a later pass, once the tunnel is up.
    auto list = [vq] {
      // Runs on the blocking pool because it reads the store and resolves the reach of each
      // machine. Only ssh machines whose device id is this computer's pass the filter, so a
      // machine kept by another of the person's devices is not asked from here.
      std::vector<std::string> ids;
      for (const Machine& m : list_machines(vq->store())) {
        if (m.kind != "ssh" || m.device_id != vq->device_id()) continue;
        if (resolve_machine_reach(*vq, m.id, true).kind == Reach::Kind::tunnel) ids.push_back(m.id);
      }
      return ids;
    };
    // The machines are asked in turn, so a slow one delays those after it but a failing one only
    // drops out. With machines a, b and c answering 200 with two items, 502, and 200 with an empty
    // list, the result is one batch, for a.
    for (const std::string& id : co_await run_blocking(std::move(list))) {
      MachineAnswer got = co_await call_machine_api(vq, id, "GET", "/api/pages/outbox", std::nullopt);
      if (got.status != 200 || !got.json) continue;
      // The items are copied out of the answer. A body that is not an object, or has no "items",
      // gives a null value, which the array test below rejects, so an odd answer is skipped rather
      // than throwing.
      const Json items = got.json->is_object() && got.json->contains("items") ? (*got.json)["items"] : Json();
      if (items.is_array() && !items.empty()) batches.push_back(PageRequestBatch{id, items});
    }
    co_return batches;
  };
  source->answer = [weak](std::string key, std::string req) -> Task<void> {
    // The item's id is percent-encoded below so that it stays one path segment: "a/b" is sent as
    // "a%2Fb" and does not reach into a longer path.
    std::shared_ptr<VqState> vq = weak.lock();
    if (!vq) co_return;
    (void)co_await call_machine_api(vq, std::move(key), "DELETE",
                                    "/api/pages/outbox/" + percent_encode_component(req), std::nullopt);
  };
  return source;
}

VellichordAccessLookup vellichord_connection_hook(std::weak_ptr<SharedState> weak) {
  return [weak](std::string space) -> Task<std::expected<std::optional<VellichordAccess>, std::string>> {
    auto s = running_state(weak);
    std::shared_ptr<ConnectorState> connectors = s ? s->connectors.get() : nullptr;
    s.reset();
    // An empty optional is a successful answer that says "no access here". It is kept apart from
    // the error below, so the caller can tell a space without the connection from one whose token
    // could not be had.
    if (!connectors) co_return std::optional<VellichordAccess>();
    AccessTokenOutcome outcome =
        co_await product_access_token(*connectors, std::move(space), std::string(kVellichordService));
    if (auto* token = std::get_if<ConnectorToken>(&outcome))
      co_return std::optional<VellichordAccess>(VellichordAccess{token->resource, token->access_token});
    if (auto* error = std::get_if<Error>(&outcome)) co_return std::unexpected(error->message);
    // Outcomes that are neither a token nor an error end here and count as not connected.
    co_return std::optional<VellichordAccess>();
  };
}

AskCall team_connection_request_hook(std::weak_ptr<TeamConnections> weak) {
  return [weak](Session session, std::string kind, Json args) -> Task<std::expected<Json, std::string>> {
    // Only the team connections' own handle is tested, not the host's stop, so requests are still
    // answered during the stop for as long as that object lives.
    auto teams = weak.lock();
    if (!teams) co_return stopping_text();
    if (kind == "connection_check")
      co_return co_await check_team_connection_call(std::move(teams), std::move(session), std::move(args));
    co_return co_await answer_connection_log(std::move(teams), std::move(session), std::move(args));
  };
}

std::function<Task<ConnectorGrant>(Session session, bool local)> session_connections_hook(
    std::weak_ptr<TeamConnections> weak, std::weak_ptr<ConnectionVault> vault, SecretReleaseSlot secrets) {
  // `weak` is read from the closure after the first wait, so the std::function must outlive the
  // task it returned. `session` is used three times before it is moved into the team lookup;
  // moving it sooner would leave the earlier steps an emptied session.
  return [weak, vault, secrets](Session session, bool local) -> Task<ConnectorGrant> {
    ConnectorGrant out;
    auto own = vault.lock();
    RunConnections mine = co_await collect_personal_run_connections(own, secrets, session, local);
    out.entries = std::move(mine.entries);
    out.notes = std::move(mine.notes);
    auto teams = weak.lock();
    // Without the team connections the person's own entries still go out; a missing team part does
    // not fail the run.
    if (!teams) co_return out;
    std::set<std::string> names;
    if (own) {
      std::optional<std::string> space;
      if (session.space) space = session.space->id;
      // Capturing by reference works because the coroutine waits for the job on the next line,
      // which keeps these locals in place while the pool thread reads them.
      auto list = [&own, &space, &session] { return session_connections(*own, space, session.owner); };
      std::vector<Conn> all = co_await run_blocking(list);
      // The names come from the full list of the person's connections for the session, not from
      // out.entries, so a connection that gave no entry above still hides a team connection of the
      // same name.
      for (const Conn& c : all) names.insert(c.name);
    }
    TeamRunConnections team = co_await session_team_connection_entries(teams, std::move(session), std::move(names));
    // Team entries go after the personal ones. With own connections a and b and team connections b
    // and c, the run gets a, b, c, where b is the person's own.
    for (Json& e : team.entries) out.entries.push_back(std::move(e));
    for (Json& n : team.notes) out.notes.push_back(std::move(n));
    co_return out;
  };
}

std::function<std::string(std::string_view text)> mask_secrets_hook(std::weak_ptr<SharedState> weak) {
  // Held by a shared pointer because std::function may be copied: all copies of the hook then use
  // one masker and share what it has built, instead of each building its own.
  auto kept = std::make_shared<VaultMasker>();
  return [weak, kept](std::string_view text) -> std::string {
    // Locked directly rather than through running_state, so texts written during the stop are
    // still masked.
    auto s = weak.lock();
    std::shared_ptr<SecretsService> secrets = s ? s->secrets.get() : nullptr;
    s.reset();
    if (!secrets) return std::string(text);
    return kept->mask(secrets->vault(), text);
  };
}

std::function<Task<std::optional<std::set<std::string>>>(std::optional<SpaceRef> space)> signed_in_account_ids_hook(
    std::weak_ptr<SharedState> weak) {
  return [weak](std::optional<SpaceRef> space) -> Task<std::optional<std::set<std::string>>> {
    auto s = running_state(weak);
    std::shared_ptr<ClaudeProbeState> probe = s ? s->claude_probe.get() : nullptr;
    // An empty optional says the question could not be asked, which is not the same as an empty
    // set of accounts.
    if (!probe) co_return std::nullopt;
    // The lookups are made while `s` is still held, because they come from its account slot; the
    // state is released only after that, ahead of the wait.
    AccountListDeps deps{std::move(probe), account_team_lookups(s->team_account.get()).account_teams};
    s.reset();
    co_return co_await signed_in_account_ids(deps, space_team_of(space));
  };
}

std::function<Json(const std::string& machine_id)> machine_forwards_hook(std::weak_ptr<SharedState> weak) {
  return [weak](const std::string& machine_id) -> Json {
    // The list is still given during the stop. A component missing from its slot is replaced by an
    // empty value, an empty array for the forwards or an empty id for this machine, and the
    // entries are computed all the same.
    auto s = weak.lock();
    if (!s) return Json::array();
    auto vq = s->vq.get();
    auto forwards = s->port_forwards.get();
    return machine_forward_entries(forwards ? forwards->list_json() : Json::array(), machine_id,
                                   vq ? vq->this_machine_id() : std::string());
  };
}

std::function<void(const Json& notice)> publish_notice_hook(std::weak_ptr<SharedState> weak) {
  return [weak](const Json& notice) { (void)publish_host_notice(weak, notice); };
}

std::function<std::size_t(const Json& notice)> sync_notices_hook(std::weak_ptr<SharedState> weak) {
  return [weak](const Json& notice) -> std::size_t {
    auto s = running_state(weak);
    if (!s) return 0;
    const std::size_t screens = publish_notice(*s, notice);
    // Sharing does not depend on the count: a "notify" notice that reached 0 screens here still
    // goes to the other devices. The count returned covers this host's screens only.
    if (json_string_field(notice, "kind") == "notify") share_notice(*s, notice);
    return screens;
  };
}

// Takes the time as an argument instead of reading the clock, so the result depends on its inputs
// alone.
std::optional<Json> screen_notice(const RelayEvent& event, std::int64_t at) {
  const bool removed = event.kind == RelayEvent::Kind::removed;
  const bool renamed = event.kind == RelayEvent::Kind::renamed;
  if (!removed && !renamed && event.kind != RelayEvent::Kind::paired) return std::nullopt;
  // The two shapes of detail differ: a removal nests the screen under "screen", next to "by",
  // while for a pairing or a rename the detail is the screen itself.
  const Json& screen = removed ? json_member_or_null(event.detail, "screen") : event.detail;
  const std::string id = json_string_field(screen, "id");
  const std::string name = json_string_field(screen, "name");
  Json notice = Json::object();
  if (renamed) {
    // The time is part of the id, so a second rename of the same screen is a notice of its own:
    // screen "s1" at 1700 gives "screen-named-s1-1700".
    notice["id"] = fmt::format("screen-named-{}-{}", id, at);
    notice["kind"] = "screen-named";
    notice["screenId"] = id;
    notice["name"] = name;
    notice["previous"] = json_string_field(screen, "previous");
    const Json& first = json_member_or_null(screen, "first");
    // The type is tested first because get<bool>() throws on another type; a missing or odd
    // "first" counts as false.
    notice["first"] = first.is_boolean() && first.get<bool>();
    notice["title"] = "";
    notice["body"] = "";
  } else {
    const std::string kind = removed ? "screen-removed" : "screen-paired";
    notice["id"] = fmt::format("{}-{}-{}", kind, id, at);
    notice["kind"] = kind;
    notice["screenId"] = id;
    notice["name"] = name;
    notice["platform"] = json_string_field(screen, "platform");
    if (removed) {
      // Chooses one of three bodies. For screen "s1", no "by" gives the short sentence, "s1" says
      // it removed itself, and "s2" says another screen did. The is_string test must come first,
      // since get_ref throws on a value that is not a string.
      const Json& by = json_member_or_null(event.detail, "by");
      notice["title"] = fmt::format("{} was removed from this computer", name);
      notice["body"] = !by.is_string() ? "It can't reach this computer any more."
                       : by.get_ref<const std::string&>() == id
                           ? "It removed itself; it can't reach this computer any more."
                           : "Another of your screens removed it; it can't reach this computer any more.";
    } else {
      notice["title"] = fmt::format("{} was paired with this computer", name);
      notice["body"] =
          "It can see and drive the Claude Code sessions here. If that wasn't you, remove it in Settings → Devices.";
    }
  }
  // These are empty strings, where removed_here_notice writes null for the same keys. A reader of
  // both kinds has to accept both forms.
  notice["sessionId"] = "";
  notice["sessionTitle"] = "";
  notice["machineId"] = "";
  notice["at"] = at;
  return notice;
}

std::function<void(const RelayEvent& event)> screen_event_hook(std::weak_ptr<SharedState> weak) {
  return [weak](const RelayEvent& event) {
    if (auto notice = screen_notice(event, wall_clock_ms())) (void)publish_host_notice(weak, *notice);
  };
}

std::function<void(const Json& event, bool share)> needs_event_hook(std::weak_ptr<SharedState> weak) {
  return [weak](const Json& event, bool share) {
    if (auto s = weak.lock()) publish_needs_event(s, event, share);
  };
}

std::function<void(const Json& notice)> task_failed_notice_hook(std::weak_ptr<SharedState> weak) {
  return [weak](const Json& notice) {
    if (auto s = weak.lock()) publish_task_failed_notice(s, notice);
  };
}

// The hooks take a weak handle, so passing `state` here does not make the board or the service
// hold it. A component not in its slot is passed over without a later attempt, hence the call
// belongs after both are set.
void install_attention_hooks(const std::shared_ptr<SharedState>& state) {
  if (auto board = state->needs.get()) board->set_sink(needs_event_hook(state));
  if (auto vq = state->vq.get()) vq->set_task_failed_notice_hook(task_failed_notice_hook(state));
}

Json removed_here_notice(const std::string& host_id, const RemovedNote& note) {
  Json notice = Json::object();
  // The time is the note's own rather than the clock's, so the same note gives the same id however
  // often its notice is built: host "h1" with at 1700 is "removed-here-h1-1700".
  notice["id"] = fmt::format("removed-here-{}-{}", host_id, note.at);
  notice["kind"] = "removed-here";
  notice["host"] = host_id;
  notice["name"] = note.name;
  // An absent platform or "by" is written as null, so the key is there in both cases.
  notice["platform"] = note.platform ? Json(*note.platform) : Json(nullptr);
  notice["by"] = note.by ? Json(*note.by) : Json(nullptr);
  notice["source"] = note.source;
  notice["sessionId"] = nullptr;
  notice["sessionTitle"] = nullptr;
  notice["machineId"] = nullptr;
  notice["at"] = note.at;
  return notice;
}

std::function<void(const std::string& host_id, const RemovedNote& note)> removed_here_notice_hook(
    std::weak_ptr<SharedState> weak) {
  return [publish = publish_notice_hook(std::move(weak))](const std::string& host_id, const RemovedNote& note) {
    publish(removed_here_notice(host_id, note));
  };
}

std::function<void(const Json& notice)> secret_room_notice_hook(std::weak_ptr<SharedState> weak) {
  return [weak](const Json& notice) {
    auto s = running_state(weak);
    std::shared_ptr<SecretsService> secrets = s ? s->secrets.get() : nullptr;
    if (secrets) apply_synced_secret_record(*secrets, notice);
  };
}

std::function<void(const std::string& space)> connections_changed_note_hook(std::weak_ptr<SharedState> weak) {
  return [weak](const std::string& space) {
    auto s = running_state(weak);
    auto view = s ? s->host_view.get() : nullptr;
    // An empty key becomes an empty optional, meaning all spaces: "" notes a change everywhere,
    // "team-a" only in that space.
    if (view) view->note_connections_changed(space.empty() ? std::nullopt : std::optional<std::string>(space));
  };
}

RecordPublisher team_setting_hook(std::weak_ptr<SharedState> weak, boost::asio::any_io_executor ex) {
  // The two senders are made once and copied into each spawned task, so a send under way does not
  // depend on this hook still existing.
  auto put = shared_state_put_sync_record(weak);
  auto remove = shared_state_delete_sync_record(weak);
  return [weak, ex, put, remove](std::string key, std::optional<Json> value) {
    auto state = weak.lock();
    if (!state || !state->sync.is_set()) return;
    // With `detached` the task's outcome is dropped, an exception included, so the caller learns
    // nothing of a failed send.
    boost::asio::co_spawn(ex, send_team_setting(put, remove, std::move(key), std::move(value)), boost::asio::detached);
  };
}

std::function<void(const std::string& host_id)> sessions_key_reset_hook(std::weak_ptr<SharedState> weak) {
  return [weak](const std::string& host_id) {
    auto s = weak.lock();
    auto sync = s ? s->sync.get() : nullptr;
    if (!sync) return;
    // Runs on the sync's own executor, which is why this hook, unlike its neighbours, takes none.
    boost::asio::co_spawn(sync->executor(), reset_sessions_sync_key(sync, host_id), boost::asio::detached);
  };
}

std::function<void()> team_connections_changed_hook(std::weak_ptr<SharedState> weak, boost::asio::any_io_executor ex) {
  return [weak, ex] {
    auto s = weak.lock();
    auto a = s ? s->team_account.get() : nullptr;
    auto t = s ? s->team_connections.get() : nullptr;
    auto v = s ? s->connections.get() : nullptr;
    // The account is required, as the ticket comes from it, but one of the other two is enough:
    // forget_lost_spaces skips the null one.
    if (!a || (!t && !v)) return;
    auto ticket = current_ticket(*a);
    // A ticket without a list of team ids ends the pass, because what is lost can only be told by
    // comparing with that list.
    if (!ticket || !team_ids_of(ticket->teams)) return;
    auto forget = [t, v, ticket]() -> Task<void> { co_await forget_lost_spaces(t, v, *ticket); };
    // The callable itself is handed over, not the result of calling it: co_spawn keeps the closure
    // while the coroutine runs, and the coroutine reads its captures. Calling it here would leave
    // them in a destroyed local.
    boost::asio::co_spawn(ex, std::move(forget), boost::asio::detached);
  };
}

void spawn_first_team_connections_pass(std::weak_ptr<SharedState> weak, boost::asio::any_io_executor ex) {
  boost::asio::co_spawn(ex, forget_after_first_ticket(std::move(weak)), boost::asio::detached);
}

std::function<std::uint16_t()> host_port_hook(std::weak_ptr<SharedState> weak) {
  return [weak]() -> std::uint16_t {
    auto s = weak.lock();
    // Read at each call instead of being kept, so the hook may be made before the listener is
    // bound.
    return s ? s->bound_port() : 0;
  };
}

std::function<remote_kit::LoopbackTarget()> host_address_hook(std::weak_ptr<SharedState> weak) {
  return [weak]() -> remote_kit::LoopbackTarget {
    auto s = weak.lock();
    if (!s) return {};
    return {"http://127.0.0.1:" + std::to_string(s->bound_port()), s->access_token()};
  };
}

std::function<void()> own_machine_refresh_hook(std::weak_ptr<SharedState> weak) {
  // The body looks everything up afresh on each run, the id included, so a request carries no data
  // and a late run still writes the newest id. Cases with nothing to write yet return success, as
  // there is no write to repeat; a later request starts from the top.
  auto write = [weak]() -> Status {
    auto s = running_state(weak);
    auto store = s ? s->sessions_store.get() : nullptr;
    auto context = s ? s->remote_link.get() : nullptr;
    s.reset();
    if (!store || !context || !context->host) return {};
    const std::optional<std::string> id = remote_kit::host_id(*context->host);
    // Until the remote host holds an id there is nothing to stamp, and the records stay as they
    // are.
    if (!id) return {};
    // This computer's own record and the machines it keeps take the id
    // where they name another (each a read when they do not), and sync
    // carries them to the person's other devices.
    (void)ensure_local_machine(*store, id);
    (void)stamp_kept_machines(MachineWriter{*store, store->device(), id, 0});
    return {};
  };
  // Shared so that copies of the returned function feed the same writer; with one writer per copy,
  // two writes could run at once and an older id could land last.
  auto writes = std::make_shared<WriteBehind>(std::move(write));
  return [writes] { writes->request(); };
}

std::function<void(bool signed_in)> publish_device_hook(std::weak_ptr<AgentHosts> hosts) {
  return [hosts](bool signed_in) {
    // A sign-out does nothing here. The weak handle is passed on without being locked first.
    if (signed_in) ensure_device_published(hosts);
  };
}

}  // namespace ax
