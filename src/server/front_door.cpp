/*
 * Decides what an HTTP request gets: a socket upgrade, an answer, or a task that will yield one.
 * Control starts in start_request, which splits the target into a Ctx and has decide settle
 * whatever needs no waiting; the rest goes on to waiting_road, which runs a route's handler, the
 * web client's file or the API road. The Ctx carries the request's state along, the token verdict
 * included. api_road relies on its guards having passed, which decide sees to before choosing it.
 * The in-memory functions at the end take the same path with a request they own.
 */
#include "server/front_door.hpp"

#include <exception>
#include <memory>

#include "common/encoding.hpp"
#include "common/relay_address.hpp"
#include "common/text.hpp"
#include "server/answers.hpp"
#include "server/api_dispatch.hpp"
#include "server/web_client.hpp"

namespace ax {

namespace {

// Two captures, which forward relies on: "/m/box/api/host" gives "box" and "/api/host", the second
// being the path asked for on the other side. The relay pattern has the same shape but wants an id
// of at least 6 characters.
constexpr std::string_view kMachinePattern = R"(^/m/([A-Za-z0-9_-]{1,80})(/api/.*)$)";
constexpr std::string_view kRelayPattern = R"(^/r/([A-Za-z0-9_-]{6,64})(/api/.*)$)";
// Its presence alone marks a request as a device's; the value is not read here.
constexpr std::string_view kDeviceHeader = "x-pelorcast-device";

// Everything the roads share about one request.
struct Ctx {
  // The references, the peer's view and host_header point into what the caller owns, so all of it
  // must outlive the Ctx and any task that holds it. Only the target is the Ctx's own copy.
  HostView& host;
  std::string_view peer;
  const IncomingRequest& request;
  RequestBody& body;
  RequestTarget target;
  bool device = false;
  std::optional<std::string_view> host_header;

  const std::string* query(std::string_view key) const {
    auto it = target.query.find(key);
    return it == target.query.end() ? nullptr : &it->second;
  }
  // Looked at once per request, however many roads ask.
  bool authorized() const {
    // The verdict is kept for the whole request, so the carried_token report at the end agrees
    // with what the guards decided, even if the host's token changes while a road waits.
    if (!authorized_) authorized_ = check_access_token(request, target.query, host.access_token());
    return *authorized_;
  }
  mutable std::optional<bool> authorized_;  // the verdict, once looked at
};

// --- WebSocket road -------------------------------------------------------

bool header_has_token(std::optional<std::string_view> value, std::string_view token) {
  // Takes a comma-separated header apart: "keep-alive, Upgrade" has the items "keep-alive" and
  // "Upgrade", and the second matches "upgrade" whatever its case. Only whole items count, so
  // "upgrades" does not match.
  if (!value) return false;
  std::string_view rest = *value;
  while (!rest.empty()) {
    std::size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (equals_ascii_ci(item, token)) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

bool is_opening_handshake(const IncomingRequest& r) {
  // All conditions must hold. The key is checked for its length only, 1 to 24 characters; the 16
  // bytes a client encodes in base64 take 24.
  auto key = r.header_text("sec-websocket-key");
  return r.version == 11 && r.method == "GET" && header_has_token(r.header_text("connection"), "upgrade") &&
         equals_ascii_ci(r.header_text("upgrade").value_or(""), "websocket") &&
         r.header_text("sec-websocket-version").value_or("") == "13" && key && !key->empty() && key->size() <= 24;
}

// None means "not this route", either because the condition fails or because the host has no
// handler for it. choose_socket then goes on to its next pattern and ends in a 404 when nothing
// takes the path.
std::optional<SocketUpgrade> socket_for(Ctx& c, SocketRoute route, bool condition, std::vector<std::string> captures) {
  if (!condition) return std::nullopt;
  auto handler = c.host.socket_handlers().find(route);
  if (!handler) return std::nullopt;
  return SocketUpgrade{route, std::move(captures), std::move(handler)};
}

// A missing or malformed name, or any name from a device, becomes an empty label; the socket is
// opened all the same.
std::string window_label(const Ctx& c) {
  const std::string* window = c.query("window");
  return window && !c.device && is_window_name(*window) ? *window : std::string();
}

// Expects digits only and checks nothing: "443" goes 4, 44, 443. The route's pattern lets through
// at most five digits, so the largest value, 99999, fits an int. There is always a result, which
// is why the caller may dereference it unasked.
std::optional<int> port_number(std::string_view digits) {
  int n = 0;
  for (char d : digits) n = n * 10 + (d - '0');
  return n;
}

// The captures given to socket_for are the handler's only word about the path, so their number and
// order are a contract with each route's handler.
std::optional<SocketUpgrade> choose_socket(Ctx& c) {
  const std::string& path = c.target.path;
  const std::string& suffix = c.target.query_suffix;
  if (auto g = match_route_pattern(R"(^/ws/sessions/([0-9a-f-]{36})$)", path)) {
    if (auto s = socket_for(c, SocketRoute::session_run, true, *g)) return s;
  }
  if (auto g = match_route_pattern(R"(^/ws/vq/sessions/([0-9a-f-]{36})$)", path)) {
    if (auto s = socket_for(c, SocketRoute::session_events, c.host.has_service(HostService::cross_machine), *g))
      return s;
  }
  if (path == "/ws/vq/events") {
    if (auto s = socket_for(c, SocketRoute::host_events, c.host.has_service(HostService::host_events),
                            {window_label(c)}))
      return s;
  }
  if (auto g = match_route_pattern(R"(^/m/([A-Za-z0-9_-]{1,80})(/ws/.+)$)", path)) {
    // The path lost its query when the target was split, so the suffix is put back for the other
    // side: "/m/box/ws/x?y=1" gives "box", "/ws/x?y=1" and a third capture that is "1" for a
    // device and empty otherwise.
    if (auto s = socket_for(c, SocketRoute::machine_forward, c.host.has_service(HostService::machine_link),
                            {(*g)[0], (*g)[1] + suffix, c.device ? "1" : ""}))
      return s;
  }
  if (auto g = match_route_pattern(R"(^/r/([A-Za-z0-9_-]{6,64})(/ws/.+)$)", path)) {
    if (auto s = socket_for(c, SocketRoute::relay_forward, c.host.has_service(HostService::relay_link),
                            {(*g)[0], (*g)[1] + suffix}))
      return s;
  }
  if (auto g = match_route_pattern(R"(^/ws/port/(\d{1,5})$)", path)) {
    // The number is written out again for the handler, so "00080" reaches it as "80". Zero,
    // numbers above 65535 and the host's own port are not usable and end in the 404.
    int port = *port_number((*g)[0]);
    bool usable = port >= 1 && port <= 65535 && port != c.host.port();
    // An opener that asks for each direction's end on its own
    // (pipe/port_ends.hpp) has a second capture, "1".
    std::vector<std::string> captures{std::to_string(port)};
    if (const std::string* ends = c.query("ends"); ends != nullptr && *ends == "1") captures.emplace_back("1");
    if (auto s = socket_for(c, SocketRoute::port, usable, std::move(captures))) return s;
  }
  return std::nullopt;
}

FrontDoorOutcome websocket_road(Ctx& c) {
  // The order sets which error a caller sees: without the token it hears 401 whatever the path,
  // and learns of a missing route only after the origin and the handshake have passed.
  if (!c.authorized()) return send_json_error(401, "unauthorized");
  // A page of another site may open sockets with the person's cookie; a
  // browser always says where it comes from.
  if (!has_bearer_header(c.request) && !passes_origin_rule(c.request))
    return send_json_error(403, "bad_origin");
  if (!is_opening_handshake(c.request)) return send_json_error(400, "bad_upgrade");
  if (auto s = choose_socket(c)) return std::move(*s);
  return send_json_error(404, "no_route");
}

// --- API road -------------------------------------------------------------

Task<HttpAnswer> forward(Ctx& c, ForwardRoute route, std::vector<std::string> groups, std::string method,
                         std::optional<std::string> body_text) {
  // Needs the two captures of kMachinePattern or kRelayPattern in groups. The body's text is
  // absent for a GET and present, even if empty, for any other method. A host without this
  // forwarder answers 404.
  auto forwarder = c.host.forwarders().find(route);
  if (!forwarder) co_return send_json_error(404, "no_route");
  ForwardRequest f{std::move(groups[0]), std::move(method), groups[1] + c.target.query_suffix, std::move(body_text),
                   c.device};
  co_return co_await (*forwarder)(std::move(f));
}

// The body's tree and its room go with the request once answered, unless
// its route let them go before.
Task<ApiAnswer> run_dispatch(Ctx& c, BudgetedJson body) {
  // The parsed tree and its lease move into the request together, so the room stays claimed for as
  // long as the tree is there.
  ApiRequest api{c.request.headers, c.request.method, c.target.path, std::move(body.value), c.target.query,
                 c.host.shared_state(), std::move(body.lease)};
  ApiAnswer answer;
  // A throwing route becomes a 500 answer here instead of leaving the function, so the body is
  // still let go below and the caller sees a status outside 2xx, which keeps it from noting a
  // change.
  try {
    answer = co_await dispatch_api(c.host, api);
  } catch (const std::exception& e) {
    answer = json_error_message_answer(500, "internal", e.what());
  } catch (...) {
    answer = json_error_message_answer(500, "internal", "the request's task failed");
  }
  // The tree goes, then its room (and a large one's pages).
  api.let_body_go();
  co_return answer;
}

void note_change(Ctx& c) {
  // Two kinds of nothing meet here: no value means the request changes no connections, while an
  // empty string means a change tied to no single space, which the host is told as nullopt.
  auto space = changed_connections_space(c.request.method, c.target.path);
  if (!space || !c.host.has_service(HostService::cross_machine)) return;
  c.host.note_connections_changed(space->empty() ? std::nullopt : std::optional<std::string>(*space));
}

// The API's guards, then the host summary, which waits for nothing: the
// answer they give, or none when the request goes on to api_road.
std::optional<HttpAnswer> api_answer_at_once(Ctx& c) {
  // The token comes before everything else, the host summary included. The origin and content type
  // rules then hold for every method but GET, so a HEAD has to pass them too.
  if (!c.authorized()) return send_json_error(401, "unauthorized");
  const std::string& method = c.request.method;
  const std::string& path = c.target.path;
  // A request its own Bearer header admits came from no page of another
  // site; one the cookie or the query admits may have.
  if (method != "GET" && !has_bearer_header(c.request)) {
    if (!passes_origin_rule(c.request)) return send_json_error(403, "bad_origin");
    if (!passes_content_type_rule(c.request)) return send_json_error(415, "json_only");
  }
  if (is_host_summary_request(method, path)) return host_summary_answer(c.host);
  return std::nullopt;
}

// An API request its guards let through (api_answer_at_once).
Task<HttpAnswer> api_road(Ctx& c) {
  // The steps for a body depend on their order: read within the path's limit, check the text,
  // forward it if it is for elsewhere, and parse it only when it is for this host. A forwarded
  // body thus travels as the text that came in and is never parsed here.
  const std::string& method = c.request.method;
  const std::string& path = c.target.path;
  // The body's tree, with the room it holds in the host's budget.
  BudgetedJson body(Json::object(), {});
  if (method != "GET") {
    // The limit depends on the path. Only a path whose limit differs from the normal one gets the
    // longer message when the body exceeds it.
    std::size_t limit = body_limit_for_path(path);
    auto bytes = co_await c.body.read(limit);
    if (!bytes) {
      if (bytes.error().code == "busy") co_return send_json_error(503, "busy", bytes.error().message);
      if (bytes.error().code != "too_large") co_return send_json_error(400, "bad_request");
      if (limit != kNormalBodyLimit)
        co_return send_json_error(413, "too_large", "That is too much to send at once.");
      co_return send_json_error(413, "too_large");
    }
    auto checked = body_text(std::move(*bytes));
    if (!checked) co_return send_json_error(400, checked.error().code, checked.error().message);
    std::string text = std::move(*checked);
    if (auto g = match_route_pattern(kMachinePattern, path))
      co_return co_await forward(c, ForwardRoute::machine, std::move(*g), method, std::move(text));
    if (auto g = match_route_pattern(kRelayPattern, path))
      co_return co_await forward(c, ForwardRoute::relay, std::move(*g), method, std::move(text));
    auto parsed = co_await read_json_body(text);
    if (!parsed) {
      if (parsed.error().code == "too_large")
        co_return send_json_error(413, "too_large", "That is too much to send at once.");
      if (parsed.error().code == "busy") co_return send_json_error(503, "busy", parsed.error().message);
      co_return send_json_error(400, "bad_json", parsed.error().message);
    }
    body = std::move(*parsed);
  } else {
    if (auto g = match_route_pattern(kMachinePattern, path); g && c.host.has_service(HostService::machine_link))
      co_return co_await forward(c, ForwardRoute::machine, std::move(*g), "GET", std::nullopt);
    if (path.starts_with("/m/")) co_return send_json_error(404, "no_route");
    if (auto g = match_route_pattern(kRelayPattern, path))
      co_return co_await forward(c, ForwardRoute::relay, std::move(*g), "GET", std::nullopt);
  }
  // Catches forwarding paths that no pattern took, so they are not dispatched as this host's own
  // API: in "/r/ab/api/x" the id has 2 characters where the pattern wants 6.
  if (path.starts_with("/m/") || path.starts_with("/r/")) co_return send_json_error(404, "no_route");
  ApiAnswer answer = co_await run_dispatch(c, std::move(body));
  // Only a success is noted, as a refused or failed request changed nothing to tell of. Forwarded
  // requests returned earlier and do not come here.
  if (answer.status >= 200 && answer.status <= 299) note_change(c);
  co_return send_json_answer(std::move(answer));
}

// --- The other roads ------------------------------------------------------

Task<HttpAnswer> plain_road(Ctx& c, PlainRoute route, std::vector<std::string> captures) {
  // The route's handler gets the request's body unread, and with it the choice of whether and how
  // far to read it.
  auto handler = c.host.plain_handlers().find(route);
  if (!handler) co_return send_json_error(404, "no_route");
  co_return co_await (*handler)(c.request, c.body, std::move(captures));
}

Task<HttpAnswer> web_client_road(Ctx& c) {
  // The verdict is taken before the job is made, and the job captures copies only. It therefore
  // touches neither the Ctx nor its cached verdict while run_blocking has it; host_header, a view,
  // is made a string for the same reason.
  bool authorized = c.authorized();
  auto folder = c.host.web_client_dir();
  std::string path = c.target.path;
  std::optional<std::string> host;
  if (c.host_header) host = std::string(*c.host_header);
  bool html = accepts_html(c.request.header_text("accept"));
  auto job = [folder, path, authorized, host, html] {
    return serve_web_client_file(folder, path, authorized, host, html);
  };
  co_return co_await run_blocking(std::move(job));
}

// The roads that wait for something: a route's handler, a file, a body.
enum class WaitingRoad { plain, web_client, api };

// What the decisions that need no waiting make of a request: its outcome,
// or the road that takes it on from there.
struct FirstDecision {
  // When set, the other fields mean nothing. When empty, road says where to go on, and route and
  // captures count only for the plain road. The defaults make an empty FirstDecision mean the API
  // road.
  std::optional<FrontDoorOutcome> outcome;
  WaitingRoad road = WaitingRoad::api;
  PlainRoute route{};
  std::vector<std::string> captures;
};

FirstDecision answered(FrontDoorOutcome outcome) { return FirstDecision{std::move(outcome)}; }

FirstDecision plain(PlainRoute route, std::vector<std::string> captures) {
  return FirstDecision{std::nullopt, WaitingRoad::plain, route, std::move(captures)};
}

// The roads in their order, as far as they go without waiting.
FirstDecision decide(Ctx& c) {
  // The first match wins, so the order is part of the rules: the device check stands before every
  // road, and the WebSocket test before any path is looked at.
  const std::string& path = c.target.path;
  // A request from a paired screen (replayed through the relay) never
  // reaches what belongs to this computer alone, whichever road it takes.
  if (c.device && is_relay_reserved_path(path)) return answered(send_json_error(403, "local_only"));
  auto upgrade = c.request.header_text("upgrade");
  // The header must be exactly the nine letters of "websocket", in any case. A longer list such as
  // "websocket, h2c" does not count as an upgrade here, and the request goes on as an ordinary
  // one.
  if (upgrade && upgrade->size() == 9 && equals_ascii_ci(*upgrade, "websocket")) return answered(websocket_road(c));
  // Only "/" with a "t" in its query, even an empty one, is a token link; a bare "/" goes on to
  // the web client.
  if (path == "/" && c.query("t") != nullptr)
    return answered(redeem_token_link(c.host.access_token(), *c.query("t"), c.query("window"), c.query("space")));
  // The pairs hold their literals as const char*, which gives all three one type for the list. The
  // comparison is of whole paths, so "/mcp/other" matches none and falls through to the web
  // client.
  for (auto [p, route] : {std::pair{"/mcp", PlainRoute::mcp}, std::pair{"/mcp/held", PlainRoute::mcp_held},
                          std::pair{"/mcp/browser", PlainRoute::mcp_browser}}) {
    if (path != p) continue;
    if (!is_loopback_peer(c.peer)) return answered(send_json_error(403, "loopback_only"));
    return plain(route, {});
  }
  // The patterns are looked for only under their own prefix.
  if (c.request.method == "GET" && path.starts_with("/page-")) {
    // An id that does not fit, or another method, is no error here: the path falls through to the
    // web client's road like any other outside the API.
    if (auto g = match_route_pattern(R"(^/page-print/([A-Za-z0-9_-]{16,64})$)", path))
      return plain(PlainRoute::page_print, std::move(*g));
    if (auto g = match_route_pattern(R"(^/page-frame/([A-Za-z0-9_-]{16,64})$)", path))
      return plain(PlainRoute::page_frame, std::move(*g));
  }
  if (path.size() < 3 || !(path.starts_with("/api/") || path.starts_with("/r/") || path.starts_with("/m/")))
    return FirstDecision{std::nullopt, WaitingRoad::web_client};
  if (auto now = api_answer_at_once(c)) return answered(std::move(*now));
  // The guards passed and nothing was answered, so the defaults send the request to api_road.
  return FirstDecision{};
}

// Shared by the check of the target's form and by the split, so both take the same schemes.
constexpr std::string_view kTargetSchemes[] = {"http://", "https://"};

bool is_served_target_form(std::string_view target) {
  if (target.starts_with('/')) return true;
  for (std::string_view scheme : kTargetSchemes) {
    if (starts_with_ascii_ci(target, scheme)) return true;
  }
  return false;
}

}  // namespace

RequestTarget split_request_target(std::string_view target) {
  // An absolute-form target ("http://host/path?q") keeps only its path and
  // query.
  for (std::string_view scheme : kTargetSchemes) {
    if (starts_with_ascii_ci(target, scheme)) {
      target.remove_prefix(scheme.size());
      // The host ends at the first slash or question mark. With neither, the target becomes empty
      // and the path "/" below.
      std::size_t cut = target.find_first_of("/?");
      target = cut == std::string_view::npos ? std::string_view() : target.substr(cut);
      break;
    }
  }
  RequestTarget t;
  std::size_t q = target.find('?');
  t.path = std::string(target.substr(0, q));
  if (t.path.empty()) t.path = "/";
  if (q != std::string_view::npos) t.query_text = std::string(target.substr(q + 1));
  if (!t.query_text.empty()) t.query_suffix = "?" + t.query_text;
  t.query = parse_query_string(t.query_text, RepeatedName::last_wins);
  return t;
}

// Three kinds of result: none when the request changes no connections, an empty string for a
// change that belongs to no one space, and otherwise the space named in the path. A POST to
// "/api/connections/acme/finish" gives "acme".
std::optional<std::string> changed_connections_space(std::string_view method, std::string_view path) {
  if (method == "GET") return std::nullopt;
  if (method == "PUT" && (path == "/api/connectors/settings" || path == "/api/browser")) return std::string();
  if (auto g = match_route_pattern(
          R"(^/api/connections/([A-Za-z0-9_-]{1,64})/team(?:/(pause|tc_[0-9a-f]{16})(?:/(policy|tools))?)?$)", path))
    return (*g)[0];
  if (auto g = match_route_pattern(
          R"(^/api/connections/([A-Za-z0-9_-]{1,64})/(finish|add|aws/finish|cn_[0-9a-f]{16}(?:/disconnect)?)$)", path))
    return (*g)[0];
  // The inner groups do not capture, so the space is the only capture. On the plain path only PUT
  // counts as a change; with "/disconnect" at the end any method but GET does.
  if (auto g = match_route_pattern(
          R"(^/api/connectors/([A-Za-z0-9_-]{1,64})/(?:vellichord|ostrinadb|lumenpost)(?:/disconnect)?$)", path);
      g && (method == "PUT" || path.ends_with("/disconnect")))
    return (*g)[0];
  return std::nullopt;
}

// For a request that gets no Ctx: it splits the target itself, as the token may be in the query.
bool carries_access_token(HostView& host, const IncomingRequest& request) {
  return check_access_token(request, split_request_target(request.target).query, host.access_token());
}

namespace {

// The road that waits, taken on from the decisions made without waiting.
Task<FrontDoorOutcome> waiting_road(Ctx c, FirstDecision first, bool* carried_token) {
  // The Ctx and the decision are taken by value, so they live in the coroutine's frame and the
  // roads may hold references to the Ctx across their waits. As references they would dangle once
  // start_request returned.
  std::optional<FrontDoorOutcome> outcome;
  try {
    if (first.road == WaitingRoad::plain) outcome = co_await plain_road(c, first.route, std::move(first.captures));
    else if (first.road == WaitingRoad::web_client) outcome = co_await web_client_road(c);
    else outcome = co_await api_road(c);
  } catch (const std::exception& e) {
    outcome = send_json_error(500, "internal", e.what());
  }
  // Reached after an exception as well, so the caller gets the verdict for a 500 too. The pointer
  // must stay valid until the task ends.
  if (carried_token != nullptr) *carried_token = c.authorized();
  co_return std::move(*outcome);
}

}  // namespace

// Gives the outcome itself when nothing has to be waited for, else a task. With an outcome,
// carried_token is already written on return; with a task it is written when the task ends. Until
// then the caller must keep the host, the peer's address, the request and the body alive.
FrontDoorStart start_request(HostView& host, std::string_view peer_address, const IncomingRequest& request,
                             RequestBody& body, bool* carried_token) {
  // A target that is a path from its first slash or a whole address; any
  // other ("api/host", "*", "host:443") names nothing here.
  if (!is_served_target_form(request.target)) {
    if (carried_token != nullptr) *carried_token = carries_access_token(host, request);
    return FrontDoorOutcome(send_json_error(400, "bad_request"));
  }
  Ctx c{host, peer_address, request, body, split_request_target(request.target), request.has_header(kDeviceHeader),
        request.header_text("host")};
  FirstDecision first;
  try {
    first = decide(c);
  } catch (const std::exception& e) {
    first = answered(send_json_error(500, "internal", e.what()));
  }
  // The Ctx moves with any verdict already looked up, so the task does not check the token again.
  if (!first.outcome) return waiting_road(std::move(c), std::move(first), carried_token);
  if (carried_token != nullptr) *carried_token = c.authorized();
  return std::move(*first.outcome);
}

Task<FrontDoorOutcome> handle_request(HostView& host, std::string_view peer_address, const IncomingRequest& request,
                                      RequestBody& body, bool* carried_token) {
  // Joins both forms into one task for callers that wait in any case.
  FrontDoorStart start = start_request(host, peer_address, request, body, carried_token);
  if (auto* outcome = std::get_if<FrontDoorOutcome>(&start)) co_return std::move(*outcome);
  co_return co_await std::move(std::get<Task<FrontDoorOutcome>>(start));
}

namespace {

// A request in memory with what the front door's task refers to while it
// runs: the request, its body and the peer's address.
struct InMemoryRequest {
  // Kept on the heap, because the running task refers to these members: moving the unique_ptr
  // leaves their addresses as they are, while moving the struct itself would not.
  IncomingRequest request;
  FixedRequestBody body;
  std::string peer;
};

// The outcome as a request in memory is answered: no upgrade, and a HEAD
// without its body.
HttpAnswer in_memory_answer(FrontDoorOutcome outcome, bool head) {
  // There is no connection to hand over here, so a request that earned an upgrade gets 400. For a
  // HEAD both carriers of content are emptied, while the status is left as it was.
  if (std::holds_alternative<SocketUpgrade>(outcome)) return send_json_error(400, "bad_upgrade");
  HttpAnswer answer = std::move(std::get<HttpAnswer>(outcome));
  if (head) {
    answer.body.clear();
    answer.pieces.reset();
  }
  return answer;
}

// After the first line held is not used again, but it must stay a parameter by value: it keeps the
// request, body and peer alive in this frame while the road runs.
Task<HttpAnswer> finish_in_memory(std::unique_ptr<InMemoryRequest> held, Task<FrontDoorOutcome> road) {
  const bool head = held->request.method == "HEAD";
  co_return in_memory_answer(co_await std::move(road), head);
}

}  // namespace

InMemoryStart start_request_in_memory(HostView& host, std::string_view peer_address, IncomingRequest request,
                                      std::string body) {
  // The request line and each header's line, as a connection reads them.
  if (!is_http_token(request.method)) return send_json_error(400, "bad_request");
  // The 12 are the request line's two spaces, "HTTP/1.1" and the line end: "GET" with "/a" counts
  // 3 + 2 + 12 = 17 bytes. The 4 per header are the colon, a space and the line end.
  std::size_t head = request.method.size() + request.target.size() + 12;
  for (const auto& [name, value] : request.headers) head += name.size() + value.size() + 4;
  if (head > kRequestHeadLimit) return head_too_large_answer();
  auto held = std::make_unique<InMemoryRequest>(
      InMemoryRequest{std::move(request), FixedRequestBody(std::move(body)), std::string(peer_address)});
  // The references go to the held copies, not to this function's parameters, which end with the
  // call.
  FrontDoorStart start = start_request(host, held->peer, held->request, held->body);
  if (auto* outcome = std::get_if<FrontDoorOutcome>(&start))
    return in_memory_answer(std::move(*outcome), held->request.method == "HEAD");
  // The road already refers to what held points to; handing over the pointer keeps that in place.
  return finish_in_memory(std::move(held), std::move(std::get<Task<FrontDoorOutcome>>(start)));
}

Task<HttpAnswer> answer_request_in_memory(HostView& host, std::string_view peer_address, const IncomingRequest& request,
                                          std::string body) {
  // The request is copied here, as start_request_in_memory takes it by value, so the road runs on
  // that copy and not on the caller's request.
  InMemoryStart start = start_request_in_memory(host, peer_address, request, std::move(body));
  if (auto* answer = std::get_if<HttpAnswer>(&start)) co_return std::move(*answer);
  co_return co_await std::move(std::get<Task<HttpAnswer>>(start));
}

}  // namespace ax
