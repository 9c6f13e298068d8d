/*
 * Keeps the list of running port forwards and answers the requests that list, make and end them. A
 * new forward passes through a look-up, the connector's check, a start on a local port and then
 * the registry, which settles a race between two equal requests. The registry's lock covers just
 * the list: forwards are stopped and turned into JSON after it is released. Ending a forward takes
 * it off the list first, then stops it and waits for its port to close.
 */
#include "forwards/forward_routes.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "common/json_fields.hpp"
#include "common/numbers.hpp"
#include "pipe/port_forward.hpp"
#include "server/shared_state.hpp"

namespace ax {

namespace {

bool same_target(const PortForward& forward, const ForwardTarget& target, std::uint16_t port) {
  return forward.port() == port && forward.target().host == target.host &&
         forward.target().machine == target.machine;
}

Json forward_answer(const PortForward& forward) { return Json{{"forward", forward_json(forward)}}; }

ApiAnswer refused(std::string_view sentence) { return json_error_message_answer(409, "forward", sentence); }

// The local port asked for: a number's whole value from 0 to 65535 (else
// 0, any free port); the remote port when no number is given.
std::uint16_t asked_local_port(const Json& body, std::uint16_t port) {
  const Json& local = json_member_or_null(body, "local");
  if (!local.is_number()) return port;
  return json_port_number(local).value_or(0);
}

Task<ApiAnswer> create_forward(std::shared_ptr<ForwardRegistry> forwards, const Json& body) {
  const std::optional<std::uint16_t> port = json_port_number(json_member_or_null(body, "port"));
  std::string host = json_string_field(body, "host");
  std::string machine = json_string_field(body, "machine");
  if (!port || (host.empty() && machine.empty())) co_return json_error_answer(400, "bad_request");
  ForwardTarget target = machine.empty() ? ForwardTarget{std::move(host), std::nullopt}
                                         : ForwardTarget{std::string(), std::move(machine)};
  // Asked before anything is checked or bound, so a repeated request gets the running forward and
  // opens no second port.
  if (auto existing = forwards->find(target, *port)) co_return json_answer(200, forward_answer(*existing));
  if (auto refusal = co_await forwards->connector()->check(target)) co_return refused(*refusal);
  const std::uint16_t local = asked_local_port(body, *port);
  // `target` is not moved into this call because the second attempt needs it again. When both
  // attempts fail, the sentence answered is the second one's.
  auto started = start_port_forward(forwards->executor(), target, *port, local, forwards->connector());
  // A local port taken by another program: one the system chooses.
  if (!started) started = start_port_forward(forwards->executor(), target, *port, 0, forwards->connector());
  if (!started) co_return refused(started.error());
  // Another request may have kept an equal forward while the check was awaited, so the answer is
  // built from what the registry gives back, not from the one just started.
  auto kept = forwards->keep(std::move(*started));
  co_return json_answer(200, forward_answer(*kept));
}

}  // namespace

ForwardRegistry::ForwardRegistry(boost::asio::any_io_executor ex, std::shared_ptr<ForwardConnector> connector)
    : ex_(std::move(ex)), connector_(std::move(connector)) {}

ForwardRegistry::~ForwardRegistry() { stop_all(); }

Json ForwardRegistry::list_json() const {
  std::vector<std::shared_ptr<PortForward>> forwards;
  {
    // Only the pointers are copied under the lock; they keep the forwards alive while the JSON is
    // built, even if one is removed meanwhile.
    std::lock_guard lock(mu_);
    forwards = forwards_;
  }
  Json out = Json::array();
  for (const auto& forward : forwards) out.push_back(forward_json(*forward));
  return out;
}

std::shared_ptr<PortForward> ForwardRegistry::find(const ForwardTarget& target, std::uint16_t port) const {
  std::lock_guard lock(mu_);
  for (const auto& forward : forwards_)
    if (same_target(*forward, target, port)) return forward;
  return nullptr;
}

std::shared_ptr<PortForward> ForwardRegistry::keep(std::shared_ptr<PortForward> forward) {
  std::shared_ptr<PortForward> earlier;
  {
    // The search and the insertion share one lock, so two equal forwards cannot both be added. The
    // loser is stopped below, after the lock is released.
    std::lock_guard lock(mu_);
    for (const auto& f : forwards_)
      if (same_target(*f, forward->target(), forward->port())) earlier = f;
    if (!earlier) {
      forwards_.push_back(forward);
      return forward;
    }
  }
  forward->stop();
  return earlier;
}

std::shared_ptr<PortForward> ForwardRegistry::remove(std::uint16_t local) {
  std::shared_ptr<PortForward> taken;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(forwards_.begin(), forwards_.end(),
                           [local](const std::shared_ptr<PortForward>& f) { return f->local() == local; });
    if (it == forwards_.end()) return nullptr;
    // Off the list before it is stopped, so `find` cannot hand out a forward that is ending.
    taken = std::move(*it);
    forwards_.erase(it);
  }
  taken->stop();
  return taken;
}

void ForwardRegistry::stop_all() {
  std::vector<std::shared_ptr<PortForward>> taken;
  {
    std::lock_guard lock(mu_);
    // The swap leaves the list empty, so a second call, such as the destructor's after an explicit
    // stop, finds nothing to end again.
    taken.swap(forwards_);
  }
  for (const auto& forward : taken) forward->stop();
}

Task<ApiAnswer> route_port_forwards(std::shared_ptr<ForwardRegistry> forwards, ApiRequest& request,
                                    const std::vector<std::string>& captures) {
  request.keep_body_members({"port", "host", "machine", "local"});
  if (request.method == "DELETE") {
    // Five digits may be above 65535: read as 0, which no bound forward has.
    const std::uint16_t local =
        captures.empty() ? 0 : parse_decimal<std::uint16_t>(captures.front()).value_or(0);
    auto removed = forwards && local != 0 ? forwards->remove(local) : nullptr;
    if (!removed) co_return json_error_answer(404, "not_found");
    // The answer comes once the port is free, so a caller that connects
    // right after it finds nothing there.
    co_await removed->wait_closed(kForwardCloseLimit);
    co_return json_answer(200, Json{{"ok", true}});
  }
  if (request.method == "POST") {
    if (!forwards) co_return json_error_answer(503, "starting");
    co_return co_await create_forward(std::move(forwards), request.body);
  }
  co_return json_answer(200, Json{{"forwards", forwards ? forwards->list_json() : Json::array()}});
}

void install_forward_routes(HostView& view) {
  view.api_handlers().install(
      ApiFamily::port_forwards,
      [](ApiRequest& request, const std::vector<std::string>& captures) -> Task<std::optional<ApiAnswer>> {
        auto forwards = request.state ? request.state->port_forwards.get() : nullptr;
        co_return co_await route_port_forwards(std::move(forwards), request, captures);
      });
}

Json machine_forward_entries(const Json& forwards, std::string_view machine_id, std::string_view this_machine_id) {
  Json out = Json::array();
  if (!forwards.is_array()) return out;
  for (const Json& forward : forwards) {
    const Json& machine = json_member_or_null(forward, "machine");
    // A forward without a machine belongs to this computer. With this computer as "m1", a host
    // forward is listed for "m1" alone and a forward to "m2" for "m2" alone.
    const bool selected = machine.is_string() ? machine.get_ref<const std::string&>() == machine_id
                                              : machine_id == this_machine_id;
    if (!selected) continue;
    out.push_back(Json{{"port", json_member_or_null(forward, "port")},
                       {"onTheirScreen", "http://localhost:" + json_member_or_null(forward, "local").dump()}});
  }
  return out;
}

}  // namespace ax
