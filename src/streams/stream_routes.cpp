#include "streams/stream_routes.hpp"

#include "hubs/session_hubs.hpp"
#include "needs/needs.hpp"
#include "server/host_view.hpp"
#include "server/shared_state.hpp"
#include "server/websocket.hpp"
#include "service/data_dir.hpp"
#include "models/key_store.hpp"
#include "procs/run_marks.hpp"
#include "store/session_store.hpp"
#include "account/account_provider.hpp"
#include "streams/session_event_stream.hpp"
#include "streams/session_list_item.hpp"
#include "transcripts/claude_transcripts.hpp"

namespace ax {

namespace {

// A `claude` running the session outside the host: never one of this
// host's runs, nor a run another host started on this computer (the host
// of a machine reached here, whose runs carry their mark too); one the
// person started in a terminal is.
Json external_record(const std::string& session_id, const std::function<bool(std::int32_t)>& runs_process) {
  auto of_a_host = [&runs_process](std::int32_t pid) {
    if (runs_process && runs_process(pid)) return true;
    const std::optional<std::string> mark = run_mark_of(pid);
    return mark && is_run_mark(*mark);
  };
  auto running = read_running_sessions(claude_config_dir(), of_a_host);
  auto it = running.find(session_id);
  return it == running.end() ? Json(nullptr) : running_claude_session_json(it->second);
}

}  // namespace

std::shared_ptr<StreamRoutes> install_stream_routes(const std::shared_ptr<SharedState>& state,
                                                    boost::asio::any_io_executor ex) {
  auto routes = std::make_shared<StreamRoutes>();
  routes->run_watchers = std::make_shared<RunStreamWatchers>();
  routes->transcript_feeds = make_run_stream_feeds(ex);
  routes->host_events = std::make_shared<HostEventHub>(state->events(), &state->app_link());
  routes->host_events->machines = state->machines_changed();
  routes->host_events->account = state->account_changed();
  routes->host_events->connectors = state->connectors_changed();
  routes->models = make_models_store(resolve_data_dir(), make_host_key_stores(resolve_data_dir()).models);

  auto store = state->sessions_store.get();
  if (store && !state->needs.get()) {
    auto notices = std::make_shared<HostNotices>(state->events());
    auto board = std::make_shared<NeedsBoard>(store, notices);
    // Needs messages reach every screen as notices; repeats within the
    // hour are dropped there. The host's attention hook takes this sink's
    // place once the cross-machine service runs, and publishes them the
    // same way before it tells the app, the devices and the screens.
    board->set_sink([notices](const Json& message, bool) { notices->publish(message); });
    state->needs.set(std::move(board));
  }
  if (!state->hub.get()) state->hub.set(std::make_shared<SessionHubs>(ex, nullptr, nullptr, hub_release_delay()));

  auto view = state->host_view.get();
  if (!view) return routes;
  std::weak_ptr<SharedState> weak = state;
  std::weak_ptr<StreamRoutes> weak_routes = routes;

  view->socket_handlers().install(
      SocketRoute::session_run,
      [weak_routes](std::shared_ptr<WebSocketConnection> socket, std::vector<std::string> captures) -> Task<void> {
        auto r = weak_routes.lock();
        if (!r || captures.empty()) co_return;
        RunStreamServices services;
        services.find_live_run = r->find_live_run;
        services.find_transcript = [models = r->models](const std::string& id) {
          return find_transcript(id, profile_config_dirs(models));
        };
        services.external_record = [runs_process = r->runs_process](const std::string& id) {
          return external_record(id, runs_process);
        };
        services.watchers = r->run_watchers;
        services.feeds = r->transcript_feeds;
        r.reset();
        co_await stream_session_run_socket(std::move(socket), captures[0], std::move(services));
      });

  view->socket_handlers().install(
      SocketRoute::session_events,
      [weak, weak_routes](std::shared_ptr<WebSocketConnection> socket,
                          std::vector<std::string> captures) -> Task<void> {
        auto s = weak.lock();
        auto r = weak_routes.lock();
        if (!s || !r || captures.empty()) co_return;
        SessionListDeps list{s->sessions_store.get(), s->hub.get(), r->models};
        list.waits = s->waits.get();
        // Who is signed in, asked at each use (the account slot's provider).
        auto account = [weak] {
          auto state = weak.lock();
          return account_snapshot_of(state ? state->account.get() : nullptr);
        };
        SessionStreamServices services{list.store, list.hubs, [account] { return account().user_id; },
                                       [list, account](const Json& stored) {
                                         SessionListDeps deps = list;
                                         deps.account = account();
                                         return session_list_item(deps, stored);
                                       }};
        s.reset();
        r.reset();
        co_await stream_session_socket(std::move(socket), captures[0], std::move(services));
      });

  view->socket_handlers().install(
      SocketRoute::host_events,
      [weak, weak_routes](std::shared_ptr<WebSocketConnection> socket,
                          std::vector<std::string> captures) -> Task<void> {
        auto s = weak.lock();
        auto r = weak_routes.lock();
        if (!s || !r) co_return;
        std::optional<std::string> window;
        if (!captures.empty() && !captures[0].empty()) window = captures[0];
        auto store = s->sessions_store.get();
        auto hub = r->host_events;
        // The hub points at the app link, which lives with the state: hold
        // the state while the stream runs.
        co_await stream_host_events(std::move(socket), std::move(window), std::move(store), std::move(hub));
      });
  return routes;
}

}  // namespace ax
