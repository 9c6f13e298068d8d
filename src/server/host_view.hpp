// What the front door and the dispatcher read of the running host, and the
// handlers that the route families and socket endpoints install. Start-up
// gives an implementation over the shared state; tests give a fixed one.
//
// Thread safety: the getters may be called from any task at any time; a
// service reads as absent until start-up has built it and stays present
// afterwards. Handlers may be installed while requests are served: each
// family is installed once and then never replaced.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/answer.hpp"
#include "common/blocking.hpp"
#include "common/json_budget.hpp"
#include "server/http_types.hpp"
#include "server/request_guards.hpp"

namespace ax {

class SharedState;
class WebSocketConnection;

// Services the front door needs to know are there before it uses a road.
enum class HostService {
  machine_link,        // forwarding under /m/<machine>/...
  relay_link,          // forwarding under /r/<host>/...
  cross_machine,       // /ws/vq/sessions/<id>, the connections change note
  host_events,         // /ws/vq/events
  pages,               // /page-print/<ticket>
  desktop_app,         // /api/app/windows...
};

// What dispatch_api hands a route family: the request as the front door
// read it.
// The body's tree holds its room in the host's budget for trees
// (json_budget.hpp) until the request is answered, or until its route
// lets it go: a route that has taken what it needs of the body calls
// `let_body_go` before it waits on another party (a service, another
// computer, a program it runs), so that the room goes back to other
// readings meanwhile. A route that hands the body on by value (to a
// family's own request, or a call that reads it) hands `body_room` on with
// it, and there the tree and its room go the same way (let_tree_go). A
// route family whose routes read none of the body lets it go before it
// waits on anything; one whose routes read only a few small members of it
// keeps those alone (`keep_body_members`), once, before anything waits.
struct ApiRequest {
  HeaderList headers;
  std::string method;
  std::string path;  // without the query
  Json body;         // an empty object for GET and for an empty body
  QueryMap query;
  std::shared_ptr<SharedState> state;
  TreeBudget::Lease body_room = {};

  // The tree goes (the body is null after), then its room.
  void let_body_go() { let_tree_go(body, body_room); }
  // The body keeps only the members `keys` (keep_tree_members): the rest
  // of its tree goes, then all its room.
  void keep_body_members(std::initializer_list<std::string_view> keys) { keep_tree_members(body, body_room, keys); }
  void keep_body_members(std::span<const std::string_view> keys) { keep_tree_members(body, body_room, keys); }
};
using ApiAnswer = Answer;

// The route families of the API, each answered by one handler.
enum class ApiFamily {
  page_frames, host, account, speech, relay, desktop_app, port_forwards, connections, connectors,
  claude_accounts, agent, verified, vq, pages, secrets, event_subs, browser, share, plugins, mcp_registry,
  commands, mcp, models_and_accounts, sessions,
};

// A family's handler gets the request and what its row captured (pattern
// groups; for claude_accounts the machine and, when given, the space). It
// gives nullopt when the request is not one of its routes (only the models
// and accounts family declines; for the others nullopt reads as no route).
using ApiHandler =
    std::function<Task<std::optional<ApiAnswer>>(ApiRequest& request, const std::vector<std::string>& captures)>;

// A socket endpoint gets the open socket and what its path captured.
using SocketHandler =
    std::function<Task<void>(std::shared_ptr<WebSocketConnection> socket, std::vector<std::string> captures)>;

// The WebSocket endpoints the front door routes to.
enum class SocketRoute { session_run, session_events, host_events, machine_forward, relay_forward, port };

// A request on its way to another machine or to a paired computer.
struct ForwardRequest {
  std::string id;      // the machine id or the paired host id
  std::string method;
  std::string target;  // the path on the other side with the query suffix
  std::optional<std::string> body_text;  // none for GET
  bool device = false;                   // the request carried x-pelorcast-device
};
enum class ForwardRoute { machine, relay };
using Forwarder = std::function<Task<HttpAnswer>(ForwardRequest request)>;

// Endpoints the front door hands a whole request to: the host's own MCP
// endpoints (loopback peers only), print pages and page frames.
enum class PlainRoute { mcp, mcp_held, mcp_browser, page_print, page_frame };
class RequestBody;
using PlainHandler = std::function<Task<HttpAnswer>(const IncomingRequest& request, RequestBody& body,
                                                    std::vector<std::string> captures)>;

template <class Key, class Handler>
class HandlerTable {
 public:
  // Installs once; a second install of the same key is ignored.
  void install(Key key, Handler handler) {
    std::lock_guard lock(mu_);
    table_.try_emplace(key, std::make_shared<const Handler>(std::move(handler)));
  }
  std::shared_ptr<const Handler> find(Key key) const {
    std::lock_guard lock(mu_);
    auto it = table_.find(key);
    return it == table_.end() ? nullptr : it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<Key, std::shared_ptr<const Handler>> table_;
};

class HostView {
 public:
  virtual ~HostView() = default;

  // The host's access token, the same for as long as the view lives.
  virtual const std::string& access_token() const = 0;
  // The port the listener is bound to.
  virtual std::uint16_t port() const = 0;
  // Serving on every interface.
  virtual bool lan() const = 0;
  virtual std::optional<std::filesystem::path> web_client_dir() const = 0;
  virtual bool has_service(HostService service) const = 0;
  // This computer's device id once the store that keeps it is open.
  virtual std::optional<std::string> device_id() const = 0;
  // After a successful change of a space's connections (nullopt: all
  // spaces), while the cross-machine service is there.
  virtual void note_connections_changed(std::optional<std::string> space_id) { (void)space_id; }
  // Set once the host is stopping: a connection ends after the request it
  // answers from then on.
  virtual bool stop_requested() const { return false; }
  // The handle route families receive in ApiRequest::state.
  virtual std::shared_ptr<SharedState> shared_state() const { return nullptr; }

  HandlerTable<ApiFamily, ApiHandler>& api_handlers() { return api_; }
  HandlerTable<SocketRoute, SocketHandler>& socket_handlers() { return sockets_; }
  HandlerTable<ForwardRoute, Forwarder>& forwarders() { return forwarders_; }
  HandlerTable<PlainRoute, PlainHandler>& plain_handlers() { return plain_; }

  // The computer's host name (device_host_name) and the home folder as
  // GET /api/host tells them: read at the first call, kept for the run.
  struct Identity {
    std::string host_name;
    std::string home;
  };
  const Identity& identity() const;

 private:
  mutable std::once_flag identity_once_;
  mutable Identity identity_;
  HandlerTable<PlainRoute, PlainHandler> plain_;
  HandlerTable<ForwardRoute, Forwarder> forwarders_;
  HandlerTable<ApiFamily, ApiHandler> api_;
  HandlerTable<SocketRoute, SocketHandler> sockets_;
};

}  // namespace ax
