#include "main/event_link_family.hpp"

#include "lumenpost/event_link_start.hpp"
#include "server/host_view.hpp"
#include "server/shared_state.hpp"
#include "service/data_dir.hpp"

namespace ax {

Task<void> start_host_event_link(std::shared_ptr<SharedState> state, boost::asio::any_io_executor ex) {
  std::shared_ptr<ConnectorState> connectors = state->connectors.get();
  if (!connectors) co_return;
  std::weak_ptr<SharedState> weak = state;
  EventLinkStart start;
  start.data_dir = resolve_data_dir();
  start.shared = state;
  start.connectors = std::move(connectors);
  start.ex = std::move(ex);
  start.connections_changed = [weak](const std::string& space) {
    if (auto s = weak.lock()) s->host_view.get()->note_connections_changed(space);
  };
  (void)co_await start_event_link(std::move(start));
}

}  // namespace ax
