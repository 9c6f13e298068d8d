// Starting the event link with the host: the link state opened from
// lumenpost.json into the shared state's `event_link` slot, its three
// callbacks registered (the session list's waits summary, whether the
// event service links a session's space for its runs, and the connectors'
// change hook), and the links of every space the file still holds
// something for.
//
// Thread safety: called once, from the host's start-up, once the
// cross-machine service is in its slot.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "common/blocking.hpp"
#include "lumenpost/event_link_state.hpp"

namespace ax {

class ConnectorState;
class SharedState;

struct EventLinkStart {
  std::filesystem::path data_dir;
  std::shared_ptr<SharedState> shared;
  std::shared_ptr<ConnectorState> connectors;
  boost::asio::any_io_executor ex;
  // Told of every connection change after the event link (the running
  // sessions of the space take their new connections).
  std::function<void(const std::string& space)> connections_changed;
  SpaceLinkRunner run_link;  // none: run_lumenpost_link
};

Task<std::shared_ptr<EventLinkState>> start_event_link(EventLinkStart start);

}  // namespace ax
