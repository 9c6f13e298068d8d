// The OAuth connects under way: one `ConnectFlow` per connect between its
// start (the authorization address handed to the browser) and the
// service's answer, kept in the vault's connect-flow table under its id.
//
// A flow lives at most the flow limit (600000 ms; VQ_CONNECT_FLOW_MS for
// tests): its own timer removes it then, a later start removes flows older
// than that and every flow of the same space, owner and name, and the
// cancel route removes the one it names. Removing a flow aborts its loopback
// listener, so its way back stops answering, and its timer. The finish sets
// a flow's outcome once and takes the listener out of it first (the
// listener answering the browser then runs to its end).
//
// Thread safety: one plain lock, held only to insert, look up, mark or
// remove entries; the removed flows' tasks are aborted after it is
// released.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/json.hpp"
#include "common/spawned_task.hpp"
#include "connections/conn_record.hpp"
#include "connections/mcp_discovery.hpp"

namespace ax {

inline constexpr std::int64_t kConnectFlowLimitMs = 600000;

struct FlowOutcome {
  bool connected = false;
  std::string text;  // the connection's id, or the failure's sentence
};

struct ConnectFlow {
  Conn connection;  // the new record, `auth` "oauth"
  // The stored record of the same name and service as it stood when the
  // connect began (a reconnect); what the person changes on it while the
  // browser is away is kept by the finish.
  std::optional<Conn> earlier;
  std::optional<FlowOutcome> outcome;
  std::string id;        // 16 lower-case hex digits
  std::string state;     // 24 base64url characters
  std::string verifier;  // 64 base64url characters
  std::string redirect_uri;
  Client client;
  OAuthDiscovery discovery;
  std::string authorization_url;
  std::int64_t started_at = 0;
  std::shared_ptr<SpawnedTask> listener;
  std::shared_ptr<SpawnedTask> timer;
};

class ConnectFlows {
 public:
  explicit ConnectFlows(std::int64_t limit_ms = kConnectFlowLimitMs) : limit_ms_(limit_ms) {}
  std::int64_t limit_ms() const { return limit_ms_; }

  // Where the flows' timers run; until set, a flow gets no timer.
  void set_executor(boost::asio::any_io_executor ex);
  std::optional<boost::asio::any_io_executor> executor() const;

  // Removes every flow of the same space, owner and name and every flow
  // started more than the limit before `now`, then stores this one (its
  // timer started here) under its id.
  void put(ConnectFlow flow, std::int64_t now);
  // A copy of the flow with this state and no outcome yet (never for an
  // empty state); the copy holds no task handles.
  std::optional<ConnectFlow> find_open(std::string_view state) const;
  // Sets the outcome of the flow with this id and lets its listener go;
  // false when the flow is gone.
  bool record_outcome(const std::string& id, FlowOutcome outcome);
  // Removes the flow when it is there and (when given) belongs to that
  // space and owner; true when one was removed.
  bool remove(const std::string& id);
  bool remove_of(const std::string& id, std::string_view space, std::string_view owner);
  // Removes every flow (the host stops).
  void clear();
  std::optional<ConnectFlow> find(const std::string& id) const;

  // The list entries of a space and owner's flows: {id, service, name, url,
  // waiting, error, connection}, oldest first.
  Json list_json(std::string_view space, std::string_view owner) const;

 private:
  void end_tasks(std::vector<ConnectFlow>& removed);

  const std::int64_t limit_ms_;
  mutable std::mutex mu_;
  std::optional<boost::asio::any_io_executor> ex_;
  std::map<std::string, ConnectFlow> flows_;
  std::weak_ptr<ConnectFlows> self_;
  friend std::shared_ptr<ConnectFlows> make_connect_flows(std::int64_t limit_ms);
};

// The table with its limit: `limit_ms`, else VQ_CONNECT_FLOW_MS when it is
// a positive number, else 600000.
std::shared_ptr<ConnectFlows> make_connect_flows(std::int64_t limit_ms = 0);

}  // namespace ax
