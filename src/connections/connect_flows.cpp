/*
 * Keeps the table of connects under way and ends their background tasks. A flow enters through
 * `put`, is looked up by state or id as a copy, gets its outcome from `record_outcome`, and leaves
 * by removal, by expiry or by a newer `put`. An outcome alone doesn't take a flow out, so it stays
 * listed until then. Methods that remove entries move them out under `mu_` and call `end_tasks`
 * once the lock is released.
 */
#include "connections/connect_flows.hpp"

#include <algorithm>

#include "common/async_signal.hpp"
#include "common/env.hpp"
#include "common/numbers.hpp"

namespace ax {

namespace {

// Holds the table weakly, so a sleeping timer doesn't keep a dropped table alive for the rest of
// the limit.
Task<void> expire_flow(std::weak_ptr<ConnectFlows> weak, std::string id, std::chrono::milliseconds limit) {
  co_await sleep_for(limit);
  if (auto flows = weak.lock()) flows->remove(id);
}

}  // namespace

std::shared_ptr<ConnectFlows> make_connect_flows(std::int64_t limit_ms) {
  if (limit_ms <= 0) {
    limit_ms = kConnectFlowLimitMs;
    if (auto text = read_env_nonempty("VQ_CONNECT_FLOW_MS")) {
      // Text that is no number, or a number below 1, leaves 600000 in force.
      if (auto n = parse_decimal<std::int64_t>(*text); n && *n > 0) limit_ms = *n;
    }
  }
  auto flows = std::make_shared<ConnectFlows>(limit_ms);
  // The timers started by `put` reach the table through this pointer; in a table built without
  // this function it is empty, and its timers would remove nothing.
  flows->self_ = flows;
  return flows;
}

void ConnectFlows::set_executor(boost::asio::any_io_executor ex) {
  std::lock_guard lock(mu_);
  ex_ = std::move(ex);
}

std::optional<boost::asio::any_io_executor> ConnectFlows::executor() const {
  std::lock_guard lock(mu_);
  return ex_;
}

void ConnectFlows::end_tasks(std::vector<ConnectFlow>& removed) {
  for (ConnectFlow& f : removed) {
    if (f.listener) f.listener->abort();
    if (f.timer) f.timer->abort();
  }
}

void ConnectFlows::put(ConnectFlow flow, std::int64_t now) {
  std::vector<ConnectFlow> removed;
  {
    std::lock_guard lock(mu_);
    for (auto it = flows_.begin(); it != flows_.end();) {
      const Conn& c = it->second.connection;
      const bool same = c.space == flow.connection.space && c.owner == flow.connection.owner &&
                        c.name == flow.connection.name;
      // A flow exactly at the limit stays: with a limit of 600000, one started at 1000 is still
      // kept at 601000 and goes at 601001.
      if (same || now - it->second.started_at > limit_ms_ || it->first == flow.id) {
        removed.push_back(std::move(it->second));
        it = flows_.erase(it);
      } else {
        ++it;
      }
    }
    if (ex_) flow.timer = spawn_task(*ex_, expire_flow(self_, flow.id, std::chrono::milliseconds(limit_ms_)));
    const std::string id = flow.id;
    flows_.insert_or_assign(id, std::move(flow));
  }
  end_tasks(removed);
}

std::optional<ConnectFlow> ConnectFlows::find_open(std::string_view state) const {
  if (state.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  for (const auto& [id, f] : flows_) {
    if (f.state == state && !f.outcome) {
      ConnectFlow copy = f;
      copy.listener.reset();
      copy.timer.reset();
      return copy;
    }
  }
  return std::nullopt;
}

std::optional<ConnectFlow> ConnectFlows::find(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = flows_.find(id);
  if (it == flows_.end()) return std::nullopt;
  ConnectFlow copy = it->second;
  copy.listener.reset();
  copy.timer.reset();
  return copy;
}

bool ConnectFlows::record_outcome(const std::string& id, FlowOutcome outcome) {
  // Declared before the lock, so the handle is dropped after the unlock. The listener is released,
  // not aborted, and a later removal finds none to abort.
  std::shared_ptr<SpawnedTask> released;
  std::lock_guard lock(mu_);
  auto it = flows_.find(id);
  if (it == flows_.end()) return false;
  it->second.outcome = std::move(outcome);
  released = std::move(it->second.listener);
  return true;
}

bool ConnectFlows::remove(const std::string& id) { return remove_of(id, {}, {}); }

bool ConnectFlows::remove_of(const std::string& id, std::string_view space, std::string_view owner) {
  std::vector<ConnectFlow> removed;
  {
    std::lock_guard lock(mu_);
    auto it = flows_.find(id);
    if (it == flows_.end()) return false;
    const Conn& c = it->second.connection;
    // With both empty the ownership check is skipped, which is how `remove` and the timers work.
    // With either given, both must match: space "s1" with an empty owner removes only a flow whose
    // owner is empty.
    if ((!space.empty() || !owner.empty()) && (c.space != space || c.owner != owner)) return false;
    removed.push_back(std::move(it->second));
    flows_.erase(it);
  }
  end_tasks(removed);
  return true;
}

void ConnectFlows::clear() {
  std::vector<ConnectFlow> removed;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, f] : flows_) removed.push_back(std::move(f));
    flows_.clear();
  }
  end_tasks(removed);
}

Json ConnectFlows::list_json(std::string_view space, std::string_view owner) const {
  std::vector<const ConnectFlow*> mine;
  Json out = Json::array();
  std::lock_guard lock(mu_);
  // These pointers refer to entries of `flows_`, so the lock must be held until the list is built.
  for (const auto& [id, f] : flows_)
    if (f.connection.space == space && f.connection.owner == owner) mine.push_back(&f);
  std::stable_sort(mine.begin(), mine.end(),
                   [](const ConnectFlow* a, const ConnectFlow* b) { return a->started_at < b->started_at; });
  for (const ConnectFlow* f : mine) {
    Json e = Json::object();
    e["id"] = f->id;
    e["service"] = f->connection.service;
    e["name"] = f->connection.name;
    e["url"] = f->authorization_url;
    e["waiting"] = !f->outcome.has_value();
    e["error"] = f->outcome && !f->outcome->connected ? Json(f->outcome->text) : Json(nullptr);
    e["connection"] = f->outcome && f->outcome->connected ? Json(f->outcome->text) : Json(nullptr);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace ax
