// The event link started with the host, once the cross-machine service is
// in its slot: the /api/events/subs family installed (503 "starting" until
// the link state is there), lumenpost.json loaded into the `event_link`
// slot, the session list's waits, the runs' event flag and the connectors'
// change hook (which still tells the front door of every change), the
// sessions' "event_..." asks answered by the event tools, and the clean-up
// of the waits of deleted sessions on the sessions store's notices.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "common/blocking.hpp"

namespace ax {

class SharedState;

// On the connectors' one state of the shared state; nothing while its
// slot is empty.
Task<void> start_host_event_link(std::shared_ptr<SharedState> state, boost::asio::any_io_executor ex);

}  // namespace ax
