#include "main/stop_host.hpp"

#include "procs/runs_record.hpp"
#include "relay/remote_access.hpp"
#include "remote_kit/relay.hpp"
#include "server/shared_state.hpp"

namespace ax {

namespace {

// What the working sessions keep: needs the cross-machine service and the
// sessions store; until both are in place there is nothing to note.
void keep_working_sessions(SharedState& state) {
  if (!state.vq.is_set() || !state.sessions_store.is_set()) return;
}

}  // namespace

void stop_host(const std::shared_ptr<SharedState>& state) {
  if (!state) return;
  keep_working_sessions(*state);

  // From here the runs file keeps every process alive at the stop, so a
  // host killed while stopping leaves them all for the next start's sweep.
  freeze_runs_record();

  // The relay hears this computer leave (1000 "stopping").
  if (auto remote = state->remote_link.get()) remote_kit::stop_relay_link(*remote->host);

  // Each further service winds down here, in order, when its slot is set:
  // sync, team connections, call log, page renderer, secret vault, event
  // links, cross-machine sessions, machine tunnels and tests, connectors,
  // MCP logins, session browsers, relay, links, port forwards; last the
  // processes of the live runs go onto the quit list.
}

}  // namespace ax
