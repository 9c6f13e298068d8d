// The front door: every request that reaches the listener, whatever its
// method and path, passes handle_request. It decides the road in a fixed
// order (WebSocket upgrade, token link, the host's MCP endpoints, print
// pages, page frames, web client files, the API and its forwarding
// prefixes), applies that road's guards, reads the body only once the
// guards have passed, and produces the answer or the socket to open.
// Before any road, a target that is neither a path from its first slash
// nor a whole http(s) address ("api/host", "*") is answered 400
// bad_request, and a request marked X-Pelorcast-Device (a paired screen's,
// replayed through the relay) to a path reserved for this computer
// (is_relay_reserved_path) is answered 403 local_only.
//
// Thread safety: handle_request keeps no state between requests and may run
// on many tasks at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "server/host_view.hpp"
#include "server/request_body.hpp"
#include "server/request_guards.hpp"

namespace ax {

// What a request target splits into.
struct RequestTarget {
  std::string path;          // without the query; "/" when the target has none
  std::string query_text;    // after the first "?", as sent
  QueryMap query;            // form-decoded; a repeated key keeps its last value
  std::string query_suffix;  // "?" and the query text, or empty
};
RequestTarget split_request_target(std::string_view target);

// The request becomes a WebSocket served by `handler`.
struct SocketUpgrade {
  SocketRoute route;
  std::vector<std::string> captures;
  std::shared_ptr<const SocketHandler> handler;
};

using FrontDoorOutcome = std::variant<HttpAnswer, SocketUpgrade>;

// Never fails: every outcome is an answer or an upgrade. `peer_address` is
// the connection's peer as an IP address text (empty when unknown). When
// `carried_token` is given it is set to carries_access_token's verdict on
// the request, looked at once for the road and the caller.
Task<FrontDoorOutcome> handle_request(HostView& host, std::string_view peer_address, const IncomingRequest& request,
                                      RequestBody& body, bool* carried_token = nullptr);

// handle_request in two steps, for a caller that answers many requests:
// the road's decisions that need no waiting are made at once, and a
// request they answer (a guard's refusal, an upgrade, a token link, the
// host summary) has its outcome here, with no task made for it; else the
// task that takes the road on, to be awaited while `request`, `body` and
// `carried_token` live. The outcome either way is handle_request's.
using FrontDoorStart = std::variant<FrontDoorOutcome, Task<FrontDoorOutcome>>;
FrontDoorStart start_request(HostView& host, std::string_view peer_address, const IncomingRequest& request,
                             RequestBody& body, bool* carried_token = nullptr);

// answer_request_in_memory in two steps, as start_request is
// handle_request's: the answer when the front door gives it at once (a
// refusal of the request line or head, a guard's, the host summary), with
// no task made for it; else the task that makes it, which keeps the
// request, its body and the peer's address, to be awaited while `host`
// lives.
using InMemoryStart = std::variant<HttpAnswer, Task<HttpAnswer>>;
InMemoryStart start_request_in_memory(HostView& host, std::string_view peer_address, IncomingRequest request,
                                      std::string body);

// A request whose head and body are already in memory (a paired
// screen's, which the relay brought), answered on the calling task as a
// connection would answer it: a method that is not a token of HTTP's
// grammar is answered 400 bad_request (as a connection's reader refuses
// such a request line), a head larger than kRequestHeadLimit as a
// connection answers one (head_too_large_answer), a request the front door would upgrade 400 bad_upgrade (its
// socket has nowhere to go), a HEAD without its body.
Task<HttpAnswer> answer_request_in_memory(HostView& host, std::string_view peer_address, const IncomingRequest& request,
                                          std::string body);

// True when the request carries the host's access token (the bearer header,
// the cookie or the link's t), as the guards read it.
bool carries_access_token(HostView& host, const IncomingRequest& request);

// The space whose connections a successful request has changed: nullopt
// when none, an empty text for every space.
std::optional<std::string> changed_connections_space(std::string_view method, std::string_view path);

}  // namespace ax
