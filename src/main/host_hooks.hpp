// The hooks through which the host's modules reach one another: small
// callables that start-up makes and puts into the slots of the modules that
// call them (the tool services of the MCP endpoints, the pages service, the
// cross-machine asks and run sources, the connection vault, the agent-host
// registry, the account, the relay). The owning module calls a hook without
// knowing who answers it; the body here does the cross-module work.
//
// A hook holds a weak handle to the shared state (or to the one sub-state
// it works on) and turns it into a counted handle only for its call:
// - once the state is gone or the stop has begun, text hooks answer
//   "Pelorcast is stopping.", list hooks an empty list, value hooks their
//   empty value, and notice and signal hooks do nothing;
// - while the component a hook reaches is not in its slot yet, text hooks
//   answer "Pelorcast is starting: try again in a moment." and the others
//   as when stopping.
//
// `install_host_hooks` puts the hooks whose slots belong to the
// components made before the listener is bound, right after the bind;
// hooks of a component made later go in when that component joins its
// slot (start_connection_vault, start_team_connections, start_vq_service's
// followers in the host's run), each through the function below that makes
// it. Failures of the operations a hook runs reach the caller unchanged,
// except where a hook says it drops them.
//
// Thread safety: every hook may be called from any task, any number of
// times at once; none keeps mutable state of its own except where said.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "common/blocking.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "connections/connection_vault.hpp"
#include "connections/session_services.hpp"
#include "page_ds/vellichord_client.hpp"
#include "relay/trust_file.hpp"
#include "store/session_record.hpp"
#include "vq/machine_asks.hpp"
#include "vq/run_options.hpp"

namespace ax {

namespace remote_kit {
struct LoopbackTarget;
}

class AgentHosts;
class EventLinkState;
class SessionRun;
class SharedState;
class TeamConnections;
class VqState;
struct PageHookAnswer;
struct RelayEvent;
struct PageRequestSource;

inline constexpr std::string_view kHostStartingText = "Pelorcast is starting: try again in a moment.";

// Installs, right after the bind, every hook whose slot belongs to a
// component made before it: the agent-host registry's added and removed
// hosts, the account's sign-in (the device publish and the account
// signal), the connectors' change note, the relay's screen events, and
// spawns once the first device publish.
void install_host_hooks(const std::shared_ptr<SharedState>& state);

// --- Call hooks ---

// The tool calls of a session's run that take a run, a tool (or call) name
// and its arguments, and answer a result or a sentence.
using RunToolHook =
    std::function<Task<std::expected<Json, std::string>>(std::string tool, Json args, std::shared_ptr<SessionRun> run)>;

// The run's secret calls (secret_check, secret_use, secret_log,
// secret_list) answered from the vault of the `secrets` slot for its
// session in its space, on the blocking pool; refused when the run does
// not know its space.
RunToolHook secret_tool_hook(std::weak_ptr<SharedState> state);

// The page tools answered by this host's own pages (`run_page_tool` on the
// `pages` slot) for the run's session.
RunToolHook page_tool_hook(std::weak_ptr<SharedState> state);

// A session's "event_..." asks: the event tools on the link state
// (`call_event_tool`), with its failures' sentences.
AskCall event_waits_text_hook(std::weak_ptr<EventLinkState> link);

// The pages' session hook: the prompt as the session's next message,
// wherever it runs (`send_vq_message`), on behalf of the actor (its device
// and device name); 503 {"error":"starting"} once the cross-machine
// service is gone.
std::function<Task<PageHookAnswer>(std::string, std::string, Json)> session_turn_hook(std::weak_ptr<VqState> vq);

// The page outboxes of the ssh machines this computer keeps whose tunnel
// is up (a machine without one gets it started, and is asked once it is
// up): one GET /api/pages/outbox each, in the store's order, one at a time; a machine that answers 200 with a
// non-empty "items" list gives a batch, the others are left out (an empty
// list once the service is gone). Its `answer` is the outbox delete
// (DELETE /api/pages/outbox/<item> there; the answer and any failure are
// ignored).
std::shared_ptr<const PageRequestSource> machines_outbox_hook(std::weak_ptr<VqState> vq);

// The design-system product's access for a space: the current token of the
// space's Vellichord connection with its resource; none when it is not
// connected there, while the connectors are not in their slot or once the
// host is stopping; the sentence when the token could not be had.
VellichordAccessLookup vellichord_connection_hook(std::weak_ptr<SharedState> state);

// A session's connection requests: the kind "connection_check" is the
// decision on a call (`check_team_connection_call`); any other kind is the
// person's decision report, recorded only for a team connection ("tc_")
// with the decision "asked-allowed" or "asked-denied" ({"ok": true}), else
// {"ok": false} with nothing recorded.
AskCall team_connection_request_hook(std::weak_ptr<TeamConnections> teams);

// A session's run connections: the person's own that are on for it, then
// its team's (those named like one of the person's own left out); each list
// in that order.
std::function<Task<ConnectorGrant>(Session session, bool local)> session_connections_hook(
    std::weak_ptr<TeamConnections> teams, std::weak_ptr<ConnectionVault> vault, SecretReleaseSlot secrets);

// The needs table's mask: every form of the values of the vault's secrets
// (those not empty) in a text replaced by the vault's mask; the text as it
// is while the secrets service is not in its slot or once the host is
// gone. The masker is kept between calls and built again only when the
// vault's secrets changed (secrets/vault_masker.hpp). Blocks (the vault).
std::function<std::string(std::string_view text)> mask_secrets_hook(std::weak_ptr<SharedState> state);

// The ids of a space's Claude accounts signed in on this computer
// (`signed_in_account_ids`, with the host's probe and the account's
// teams), for the cross-machine service's run choice; none once the host
// is gone or while the probe is not in its slot.
std::function<Task<std::optional<std::set<std::string>>>(std::optional<SpaceRef> space)> signed_in_account_ids_hook(
    std::weak_ptr<SharedState> state);

// The forwards a machine's session sees (`machine_forward_entries`): those
// to that machine, and those to no machine when it is this computer; an
// empty list once the host is gone.
std::function<Json(const std::string& machine_id)> machine_forwards_hook(std::weak_ptr<SharedState> state);

// A notice for the person's screens, through the needs table's notices;
// dropped while there is none or once the host is stopping. The secret
// rooms and the pages each hold one.
std::function<void(const Json& notice)> publish_notice_hook(std::weak_ptr<SharedState> state);

// The cross-machine service's notices (the screens sink): each published
// as above (the result is the number of screens it reached, 0 when
// dropped), and one of kind "notify" also goes to the person's other
// devices through the sync, in a task of its own, while the sync is in its
// slot.
std::function<std::size_t(const Json& notice)> sync_notices_hook(std::weak_ptr<SharedState> state);

// The relay's paired, removed and renamed screens (a relay listener): the
// screen's notice (`screen_notice`, at the time of the call) to the
// person's screens; other relay events are left alone.
std::function<void(const RelayEvent& event)> screen_event_hook(std::weak_ptr<SharedState> state);
// {"id", "kind", "screenId", "name", "platform" | "previous" and "first",
// "title", "body", "sessionId", "sessionTitle", "machineId" (""), "at"}, in
// that order: "screen-paired" and "screen-removed" ("{kind}-{screen}-{at}",
// the removal's body by who removed it: nobody named, the screen itself,
// another screen) and "screen-named" ("screen-named-{screen}-{at}", empty
// title and body); none for other relay events.
std::optional<Json> screen_notice(const RelayEvent& event, std::int64_t at);

// A computer that dropped this one as its screen: the "removed-here" notice
// (`removed_here_notice`) to the person's screens.
std::function<void(const std::string& host_id, const RemovedNote& note)> removed_here_notice_hook(
    std::weak_ptr<SharedState> state);
// {"id": "removed-here-<host>-<at>", "kind": "removed-here", "host", "name",
// "platform" (or null), "by" (or null), "source", "sessionId",
// "sessionTitle", "machineId" (null), "at"}, in that order.
Json removed_here_notice(const std::string& host_id, const RemovedNote& note);

// The secrets' notices on the person's sync log (records of type
// "secret", "secretkeys" and "secretuses" that their other computers
// wrote; others are ignored), applied to the vault of the service in the
// `secrets` slot while the host runs; dropped once it is stopping. Called
// on the blocking pool.
std::function<void(const Json& notice)> secret_room_notice_hook(std::weak_ptr<SharedState> state);

// After a successful change of a space's connections (an empty key: of
// every space): the running sessions of the space take them, while the
// host runs and the cross-machine service is there; else nothing.
std::function<void(const std::string& space)> connections_changed_note_hook(std::weak_ptr<SharedState> state);

// The person's attention (attention_notices.hpp), the two hooks doing
// nothing only once the state is gone (a session that stops during the
// stop still takes its need off the app's badge):
// - the needs board's sink: each needs event through publish_needs_event
//   with its share flag;
std::function<void(const Json& event, bool share)> needs_event_hook(std::weak_ptr<SharedState> state);
// - the cross-machine service's failed-task slot: each failed background
//   task's notice through publish_task_failed_notice.
std::function<void(const Json& notice)> task_failed_notice_hook(std::weak_ptr<SharedState> state);
// Once the needs board and the cross-machine service are in their slots:
// the two hooks above in theirs.
void install_attention_hooks(const std::shared_ptr<SharedState>& state);

// --- Spawning hooks: each call spawns one task and returns ---

// One record put into the person's log through the sync service, or
// without a value its key removed there; dropped while the sync is not in
// its slot; the result is dropped.
RecordPublisher team_setting_hook(std::weak_ptr<SharedState> state, boost::asio::any_io_executor ex);

// A computer trusted anew may hold the person's sessions key: the sync
// asks it for the key once.
std::function<void(const std::string& host_id)> sessions_key_reset_hook(std::weak_ptr<SharedState> state);

// The teams' change pass: forgetting what the person no longer has (the
// team connections' cache of the teams that are gone, with the team
// service's forget, and the person's own connections of lost spaces), on
// the account's current ticket; and the same pass once at the start, after
// the first ticket.
std::function<void()> team_connections_changed_hook(std::weak_ptr<SharedState> state, boost::asio::any_io_executor ex);
void spawn_first_team_connections_pass(std::weak_ptr<SharedState> state, boost::asio::any_io_executor ex);

// --- Signal and read hooks ---

// The port the listener is bound to; 0 once the host is gone.
std::function<std::uint16_t()> host_port_hook(std::weak_ptr<SharedState> state);
// The host's own address and token, where relayed requests are replayed;
// an empty address without a token once the host is gone.
std::function<remote_kit::LoopbackTarget()> host_address_hook(std::weak_ptr<SharedState> state);

// Called once the sessions store is in its slot and at each of the relay's
// events from then on (its "ready" among them: the registration's host id
// is known by then): this computer's own machine record, and the machines
// it keeps, take the relay host id the remote host holds, when it holds one
// they do not name. The writes run on the blocking pool one at a time, each
// reading the newest id, so an older id never lands after a newer one, and
// a write the store did not take is made again at the next event.
std::function<void()> own_machine_refresh_hook(std::weak_ptr<SharedState> state);

// On the account's sign-in: this computer among the person's devices.
std::function<void(bool signed_in)> publish_device_hook(std::weak_ptr<AgentHosts> hosts);

}  // namespace ax
