// The connection vault at start-up and the connections family of the API
// (`/api/connections...`, `/api/agent/connections...`).
//
// `start_connection_vault` opens the vault with the host's "connections"
// key store (a key that cannot be kept there goes to connections-key.json
// instead), gives it this computer's device id and the record publisher
// (each record put into the person's log through the sync service, when it
// has started) and fills the shared state's `connections` slot.
// `install_connections_routes` answers 503 "starting" while that slot is
// empty, else hands the request, with the signed-in person, to the
// connection routes. `connections_sync_listener` brings the records of the
// person's other computers in.
//
// `start_team_connections`, after the vault: reads the call log
// (`calls.json`, a damaged one kept aside) into the `call_log` slot, makes
// the team-connection state in its slot over the account, the team
// service, the secret vault, the catalogue and the person's own
// connections, starts the delivery of queued team calls every 30 s
// (`VQ_TEAM_CALLS_MS` for tests) and the forgetting of teams the person
// left (once the account's first ticket came, and again on every change
// of the person's teams). `set_team_connection_sources`, once the
// cross-machine service runs: the asks "connection_check" and
// "connection_log" of a session go to the team-connection state, and a
// session's run gets its team connections.
//
// Thread safety: any number of requests at once.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "common/blocking.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "server/host_view.hpp"

namespace ax {

class SharedState;

Task<Status> start_connection_vault(std::shared_ptr<SharedState> state, boost::asio::any_io_executor ex,
                                    std::string device_id);

void install_connections_routes(HostView& view, std::weak_ptr<SharedState> state);

// The sync's receiver of the connection records the person's other
// computers publish: each applied to the vault as it comes (on the
// blocking pool, in order); a deletion of one of this computer's
// connections then forgets it in a task of its own on `ex`.
std::function<void(const Json& record)> connections_sync_listener(std::weak_ptr<SharedState> state,
                                                                  boost::asio::any_io_executor ex);

Task<void> start_team_connections(std::shared_ptr<SharedState> state, boost::asio::any_io_executor ex);
void set_team_connection_sources(SharedState& state);

}  // namespace ax
