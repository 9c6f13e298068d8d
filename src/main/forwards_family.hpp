// The agent port forwards on this host: their connector, which reaches a
// machine by its road (this computer, its tunnel, or the device that keeps
// it) and another host by this computer's link to it, and which refuses a
// machine not known here or a host not paired here; the registry in
// `SharedState::port_forwards`; the forwards a machine's session is told
// of (its "machine_info" ask).
//
// Thread safety: the connector and the ask's callable may be used from any
// task at once; they hold the shared state weakly.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

namespace ax {

class ForwardConnector;
class SharedState;

std::shared_ptr<ForwardConnector> host_forward_connector(std::weak_ptr<SharedState> state);

// Fills the registry's slot (the routes answer "starting" until then) and
// gives the cross-machine service the forwards of each machine. Call once
// the cross-machine service is in its slot.
void start_port_forwards(const std::shared_ptr<SharedState>& state, boost::asio::any_io_executor ex);

}  // namespace ax
