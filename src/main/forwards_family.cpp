#include "main/forwards_family.hpp"

#include <optional>
#include <string>
#include <utility>

#include "agent/agent_hosts.hpp"
#include "forwards/forward_routes.hpp"
#include "main/host_hooks.hpp"
#include "pipe/port_forward.hpp"
#include "pipe/socket_pipes.hpp"
#include "server/shared_state.hpp"
#include "vq/machine_asks.hpp"
#include "vq/machine_reach.hpp"
#include "vq/vq_state.hpp"

namespace ax {

namespace {

constexpr std::string_view kStartingText = kHostStartingText;
constexpr std::string_view kStoppingText = kHostStoppingText;

class HostForwardConnector final : public ForwardConnector {
 public:
  explicit HostForwardConnector(std::weak_ptr<SharedState> state) : state_(std::move(state)) {}

  Task<OpenedPair> open(const ForwardTarget& target, std::string path) override {
    SocketTarget to = target.machine ? SocketTarget{SocketTarget::Kind::machine, *target.machine, false}
                                     : SocketTarget{SocketTarget::Kind::linked_host, target.host, false};
    auto opened = co_await open_forwarded_socket(state_, std::move(to), std::move(path));
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    // The socket's pumps own it from here.
    SplitSocket split = co_await split_server_socket(std::move(*opened));
    co_return std::move(split.pair);
  }

  Task<std::optional<std::string>> check(const ForwardTarget& target) override {
    const std::optional<std::string> machine = target.machine;
    const std::string host = target.host;
    auto state = state_.lock();
    if (!state) co_return std::string(kStoppingText);
    if (machine) {
      std::shared_ptr<VqState> vq = state->vq.get();
      state.reset();
      if (!vq) co_return std::string(kStartingText);
      auto resolve = [vq, id = *machine] { return resolve_machine_reach(*vq, id, false); };
      Reach reach = co_await run_blocking(std::move(resolve));
      if (reach.kind == Reach::Kind::unreachable) co_return std::move(reach.message);
      co_return std::nullopt;
    }
    std::shared_ptr<AgentHosts> hosts = state->agent_hosts.get();
    state.reset();
    if (!hosts) co_return std::string(kStartingText);
    auto find = [hosts, host] { return get_or_open_link(*hosts, host); };
    auto link = co_await run_blocking(std::move(find));
    if (!link) co_return std::move(link.error().message);
    co_return std::nullopt;
  }

 private:
  std::weak_ptr<SharedState> state_;
};

}  // namespace

std::shared_ptr<ForwardConnector> host_forward_connector(std::weak_ptr<SharedState> state) {
  return std::make_shared<HostForwardConnector>(std::move(state));
}

void start_port_forwards(const std::shared_ptr<SharedState>& state, boost::asio::any_io_executor ex) {
  if (state->port_forwards.is_set()) return;
  std::weak_ptr<SharedState> weak = state;
  state->port_forwards.set(std::make_shared<ForwardRegistry>(std::move(ex), host_forward_connector(weak)));
  auto vq = state->vq.get();
  if (!vq) return;
  vq->change_ask_services([weak](AskServices& services) { services.port_forwards = machine_forwards_hook(weak); });
}

}  // namespace ax
