// The agent port forwards of this host: the registry of the running
// forwards (ports of 127.0.0.1 here carried to a port of another host or
// machine, pipe/port_forward.hpp) and the routes that list, make and end
// them:
//   GET    /api/agent/forwards           {"forwards": [...]}, each as
//          forward_json, in the order they were made ([] while starting)
//   POST   /api/agent/forwards           {"host"|"machine", "port", "local"?}:
//          {"forward": ...}, the new forward or the one already there for
//          the same target and port; 400 "bad_request"; 409 "forward"
//          with the sentence when the target is refused or nothing could
//          be bound; 503 "starting"
//   DELETE /api/agent/forwards/<local>   the forward on that local port
//          ended: {"ok": true}; 404 "not_found"
// A machine target ("machine" not empty) wins over a host. The local port
// asked for (the remote port when none is) falls back to one the system
// chooses when it is taken. Nothing is written to disk: the forwards end
// with the host.
//
// Thread safety: the registry's list has its own lock, held only to look
// a forward up, add or take one out; the routes may run at once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/json.hpp"
#include "server/host_view.hpp"

namespace ax {

class ForwardConnector;
class PortForward;
struct ForwardTarget;

class ForwardRegistry {
 public:
  // New forwards listen on `ex` and reach their targets through `connector`.
  ForwardRegistry(boost::asio::any_io_executor ex, std::shared_ptr<ForwardConnector> connector);
  ~ForwardRegistry();
  ForwardRegistry(const ForwardRegistry&) = delete;
  ForwardRegistry& operator=(const ForwardRegistry&) = delete;

  const boost::asio::any_io_executor& executor() const { return ex_; }
  const std::shared_ptr<ForwardConnector>& connector() const { return connector_; }

  // Every forward's JSON form, in the order they were made.
  Json list_json() const;
  // The forward to the same target (host text and machine) and remote port.
  std::shared_ptr<PortForward> find(const ForwardTarget& target, std::uint16_t port) const;
  // Keeps `forward`, unless one to the same target and port was kept in
  // the meantime: that one is given back and `forward` is ended.
  std::shared_ptr<PortForward> keep(std::shared_ptr<PortForward> forward);
  // Takes the first forward on that local port out and ends it (its
  // listener and every connection it carries); none when there is none.
  std::shared_ptr<PortForward> remove(std::uint16_t local);
  // Takes every forward out and ends each (the host's stop).
  void stop_all();

 private:
  boost::asio::any_io_executor ex_;
  std::shared_ptr<ForwardConnector> connector_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<PortForward>> forwards_;  // behind mu_
};

// One request of the table above; `forwards` is null while the host starts.
// The body keeps only what a new forward reads of it before anything
// waits (ApiRequest::keep_body_members).
Task<ApiAnswer> route_port_forwards(std::shared_ptr<ForwardRegistry> forwards, ApiRequest& request,
                                    const std::vector<std::string>& captures);

// The port_forwards family, on the registry of the request's shared state.
void install_forward_routes(HostView& view);

// The forwards (their JSON forms) that a machine's session sees: those to
// that machine, and those to no machine when it is this computer
// (`this_machine_id`); each as {"port", "onTheirScreen":
// "http://localhost:<local>"}, in order.
Json machine_forward_entries(const Json& forwards, std::string_view machine_id, std::string_view this_machine_id);

}  // namespace ax
