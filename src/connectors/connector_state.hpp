// The connectors' shared state for the host's run: one ConnectorClient per
// space and product ("space.service"), the connect flows waiting for a
// person (keyed "space.product", or "for:" + host for a flow run for
// another computer), the one flow run for another computer (AgentFlow), the
// display names of spaces, the connection-change hook, and the link to the
// computers a grant may be handed to.
//
// Built once at start-up (load_connector_oauth_settings); every map and
// slot has its own lock, held for one lookup or change, never across a wait
// and never two at once. Replacing or cancelling a flow aborts its tasks
// (its loopback listener and its timer).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "common/blocking.hpp"
#include "common/error.hpp"
#include "common/host_link.hpp"
#include "common/json.hpp"
#include "common/spawned_task.hpp"
#include "connectors/connector_client.hpp"
#include "connectors/connector_probes.hpp"
#include "models/key_store.hpp"

namespace ax {

inline constexpr std::chrono::milliseconds kConnectFlowLimit{600000};

struct PendingFlow {
  std::uint64_t flow_id = 0;
  std::optional<std::string> auth_url;
  std::shared_ptr<SpawnedTask> listener;
  std::shared_ptr<SpawnedTask> timer;
};

struct AgentFlow {
  std::string host;
  std::string space;
  std::string product;
  std::optional<std::string> url;
  bool waiting = false;
  bool done = false;
  std::optional<std::string> error;
  std::uint64_t flow_id = 0;
};

using ConnectionChangeHook = std::function<void(const std::string& space, const std::string& service)>;

struct ConnectorSettings {
  std::filesystem::path connectors_dir;
  std::string site;  // no trailing "/"
  std::optional<std::string> registration;
  std::optional<std::string> cimd;
  KeyStore token_keys;
  std::chrono::milliseconds flow_limit = kConnectFlowLimit;
};

class ConnectorState : public std::enable_shared_from_this<ConnectorState> {
 public:
  ConnectorState(ConnectorSettings settings, boost::asio::any_io_executor ex)
      : settings_(std::move(settings)), ex_(std::move(ex)) {}
  const ConnectorSettings& settings() const { return settings_; }
  boost::asio::any_io_executor executor() const { return ex_; }

  std::mutex clients_mu;
  std::map<std::string, std::shared_ptr<ConnectorClient>> clients;
  std::mutex flows_mu;
  std::map<std::string, PendingFlow> flows;
  std::uint64_t flow_counter = 0;  // under flows_mu
  std::mutex names_mu;
  std::map<std::string, std::string> space_names;
  std::mutex agent_mu;
  std::optional<AgentFlow> agent;
  std::mutex hooks_mu;
  std::shared_ptr<const ConnectionChangeHook> change_hook;
  std::shared_ptr<const HostLinkRequest> link;
  std::shared_ptr<const HostLinkFinder> link_finder;
  // OstrinaDB's and Vellichord's probes, one at a time each.
  ConnectorProbes probes;

 private:
  ConnectorSettings settings_;
  boost::asio::any_io_executor ex_;
};

// Reads PELORCAST_OAUTH_CLIENT ("dcr"/"cimd"), PELORCAST_OAUTH_SITE (else
// the maker's site), PELORCAST_OAUTH_CIMD and VQ_CONNECT_FLOW_MS (tests),
// and carries an older client/connector.json over once (the old file is
// removed only once the new files are written; otherwise the next start
// tries again). Blocks: call from the blocking pool.
std::shared_ptr<ConnectorState> load_connector_oauth_settings(const std::filesystem::path& data_dir,
                                                              boost::asio::any_io_executor ex);

// <folder>/<space key>.<service>.json; the space key is the id itself when
// it is 1-64 of [A-Za-z0-9_-], else "h" + 24 hex digits of its SHA-256.
std::filesystem::path connection_file_path(const std::filesystem::path& connectors_dir, std::string_view space,
                                           std::string_view service);
std::shared_ptr<ConnectorClient> make_connector_client(const ConnectorState& state, std::string space,
                                                       std::string service, std::string resource,
                                                       std::filesystem::path file);
// The client of space.service; the resource of its file wins over a given
// one; nullptr when neither names a resource and none is registered.
Task<std::shared_ptr<ConnectorClient>> connector_client_for(ConnectorState& state, std::string space,
                                                            std::string service,
                                                            std::optional<std::string> resource = std::nullopt);
Task<Json> connector_status(ConnectorState& state, std::string space, std::string service);
// Puts a client into the registry, replacing the one under its key.
void register_connector_client(ConnectorState& state, std::shared_ptr<ConnectorClient> client);

// Registers a flow under its key, aborting the tasks of the one it replaces.
void put_pending_flow(ConnectorState& state, const std::string& key, PendingFlow flow);
std::uint64_t next_flow_id(ConnectorState& state);
void cancel_pending_flow(ConnectorState& state, const std::string& key);
// Every flow waiting now cancelled so (the host's stop).
void cancel_all_pending_flows(ConnectorState& state);
void cancel_space_flow(ConnectorState& state, std::string_view space, std::string_view service);
// Removes the flow only while it is still `flow_id`.
void finish_pending_flow(ConnectorState& state, const std::string& key, std::uint64_t flow_id);
void cancel_agent_flow(ConnectorState& state, const std::string& host);
Json agent_flow_json(ConnectorState& state);
// Sets the agent flow, aborting the listener of another host's flow it
// replaces.
void set_agent_flow(ConnectorState& state, AgentFlow flow);

void remember_space_name(ConnectorState& state, const std::string& space, std::string_view name);
std::string space_display_name(ConnectorState& state, const std::string& space);

void notify_connection_changed(ConnectorState& state, const std::string& space, const std::string& service);
void set_connection_change_hook(ConnectorState& state, ConnectionChangeHook hook);
void set_host_link(ConnectorState& state, HostLinkRequest link, HostLinkFinder finder);
std::shared_ptr<const HostLinkRequest> host_link(ConnectorState& state);
// Whether `host` is a computer a grant could be handed to from here: false
// while no finder is set.
Task<bool> host_is_reachable(ConnectorState& state, std::string host);

// Signs the space's LumenPost connection out with the reason, then tells
// the change hook in any case.
Task<void> end_lumenpost_connection(ConnectorState& state, std::string space, std::string reason);

// {"port", "running", "spaces"}: POST {} to /mcp/personal, 3 s (the
// connection 2 s); spaces when it answered 401.
Task<Json> probe_ostrinadb(std::uint16_t port);
// probe_ostrinadb through the state's probes (what it found holds 10 s):
// what the list shows without waiting, and what a connect waits for (a
// probe that ends after it asked).
ProbeLook look_ostrinadb(ConnectorState& state, std::uint16_t port);
Task<Json> probe_ostrinadb_now(ConnectorState& state, std::uint16_t port);

}  // namespace ax
