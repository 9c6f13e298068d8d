#include "main/event_link_family.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "lumenpost/event_link_start.hpp"
#include "lumenpost/event_routes.hpp"
#include "main/host_hooks.hpp"
#include "lumenpost/session_waits.hpp"
#include "server/host_view.hpp"
#include "server/shared_state.hpp"
#include "service/data_dir.hpp"
#include "store/session_store.hpp"
#include "vq/machine_asks.hpp"
#include "vq/vq_state.hpp"

namespace ax {

namespace {

// The family answers "starting" until the link state is in its slot.
void install_event_subs_routes(HostView& view) {
  view.api_handlers().install(
      ApiFamily::event_subs, [](ApiRequest& request, const std::vector<std::string>&) -> Task<std::optional<ApiAnswer>> {
        auto state = request.state ? request.state->event_link.get() : nullptr;
        if (!state) co_return json_error_answer(503, "starting");
        // All the routes read of the body is the session they are about.
        request.keep_body_members({"session"});
        EventSubsRequest subs{std::move(request.method), std::move(request.path), std::move(request.query),
                              std::move(request.body)};
        co_return co_await route_event_subs(std::move(state), std::move(subs));
      });
}

// The sessions' "event_..." asks run the event tools here.
void answer_event_asks(SharedState& shared, std::weak_ptr<EventLinkState> weak) {
  auto vq = shared.vq.get();
  if (!vq) return;
  vq->change_ask_services([hook = event_waits_text_hook(std::move(weak))](AskServices& services) {
    services.events = hook;
  });
}

}  // namespace

Task<void> start_host_event_link(std::shared_ptr<SharedState> state, boost::asio::any_io_executor ex) {
  install_event_subs_routes(*state->host_view.get());
  std::shared_ptr<ConnectorState> connectors = state->connectors.get();
  if (!connectors) co_return;
  std::weak_ptr<SharedState> weak = state;
  EventLinkStart start;
  start.data_dir = resolve_data_dir();
  start.shared = state;
  start.connectors = std::move(connectors);
  start.ex = ex;
  start.connections_changed = connections_changed_note_hook(weak);
  std::shared_ptr<EventLinkState> link = co_await start_event_link(std::move(start));
  answer_event_asks(*state, link);
  if (auto store = state->sessions_store.get()) {
    std::weak_ptr<EventLinkState> weak_link = link;
    boost::asio::co_spawn(ex, cancel_waits_of_deleted_sessions(weak_link, store->subscribe()), boost::asio::detached);
  }
}

}  // namespace ax
