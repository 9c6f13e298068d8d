/*
 * Opens the event link's state and connects it to the rest of the host. The state goes into its
 * shared slot before the callbacks are registered; the links of the spaces found in the tables
 * follow, and the delivery pump is spawned last.
 */
#include "lumenpost/event_link_start.hpp"

#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/json_fields.hpp"
#include "connectors/connector_products.hpp"
#include "connectors/connector_state.hpp"
#include "lumenpost/delivery_pump.hpp"
#include "lumenpost/lumenpost_client.hpp"
#include "lumenpost/space_links.hpp"
#include "lumenpost/wait_records.hpp"
#include "server/shared_state.hpp"
#include "vq/vq_state.hpp"

namespace ax {

namespace {

// The spaces the saved records and acknowledgements belong to.
std::set<std::string> spaces_to_link(EventLinkState& state) {
  // A set, so a space with several records or acknowledgements is linked once.
  std::set<std::string> out;
  auto lock = state.lock_tables();
  for (const auto& [id, record] : state.tables().subs) out.insert(json_string_field(record, "space"));
  for (const auto& [id, entry] : state.tables().outbox) out.insert(json_string_field(entry, "space"));
  return out;
}

}  // namespace

Task<std::shared_ptr<EventLinkState>> start_event_link(EventLinkStart start) {
  // Named first: g++ 12 destroys an aggregate made inside a co_await twice.
  EventLinkDeps deps{start.data_dir, start.connectors, start.shared, start.ex, start.run_link};
  std::shared_ptr<EventLinkState> state = co_await open_event_link_state(std::move(deps));
  // The callbacks and the pump hold this weak reference, so none of them keeps the state alive.
  // Once it is gone, the summary is empty and events_linked answers false.
  std::weak_ptr<EventLinkState> weak = state;
  start.shared->event_link.set(state);
  start.shared->waits.set(std::make_shared<WaitsDescriber>([weak](const std::string& session) -> std::optional<Json> {
    auto s = weak.lock();
    return s ? session_event_summary(*s, session) : std::nullopt;
  }));
  if (auto vq = start.shared->vq.get()) {
    vq->change_run_sources([weak](RunOptionSources& sources) {
      sources.events_linked = [weak](std::string space) -> Task<bool> {
        auto s = weak.lock();
        if (!s) co_return false;
        co_return co_await lumenpost_connected(s->connectors(), std::move(space));
      };
    });
  }
  auto forward = std::move(start.connections_changed);
  auto ex = start.ex;
  set_connection_change_hook(*start.connectors, [weak, forward, ex](const std::string& space, const std::string& service) {
    if (service == kLumenpostService) {
      if (auto s = weak.lock()) boost::asio::co_spawn(ex, on_event_connector_changed(s, space), boost::asio::detached);
    }
    // Runs for every service, not just the event service, and also when the link state is gone.
    if (forward) forward(space);
  });
  // A copy taken under the lock, which is released again before the awaits below; the tables may
  // change while the links start.
  const std::set<std::string> spaces = spaces_to_link(*state);
  for (const std::string& space : spaces) co_await ensure_space_link(state, space);
  spawn_task(start.ex, run_event_delivery_pump(weak));
  co_return state;
}

}  // namespace ax
