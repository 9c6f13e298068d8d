#include "vq/session_mcp_refresh.hpp"

#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "hubs/session_hubs.hpp"
#include "store/session_rows.hpp"
#include "vq/host_session_calls.hpp"
#include "vq/machine_reach.hpp"
#include "vq/run_options.hpp"
#include "vq/session_access.hpp"
#include "vq/session_checks.hpp"
#include "vq/session_extras.hpp"
#include "vq/session_helpers.hpp"
#include "vq/session_list.hpp"
#include "vq/vq_state.hpp"

namespace ax {

namespace {

constexpr const char* kHostName = "Pelorcast";

// The running sessions of the space that are still the person's to change.
std::vector<Session> sessions_to_refresh(VqState& vq, const std::string& space_key) {
  const AccountSnapshot account = vq.read_account_snapshot();
  std::vector<Session> out;
  for (Session& session : list_session_records(vq.store())) {
    if (session_space_key(session) != space_key) continue;
    if (session_in_former_team(account, session)) continue;
    if (!is_session_turn_running(vq, session)) continue;
    out.push_back(std::move(session));
  }
  return out;
}

Task<void> refresh_every_space(std::weak_ptr<VqState> weak) {
  auto vq = weak.lock();
  if (!vq) co_return;
  auto job = [&vq] {
    std::set<std::string> keys;
    for (const Session& session : list_session_records(vq->store())) keys.insert(session_space_key(session));
    return keys;
  };
  for (const std::string& key : co_await run_blocking(job)) schedule_space_mcp_refresh(vq, key);
}

}  // namespace

std::string session_space_key(const Session& session) {
  return session.space ? session.space->id : std::string(kPersonalSpace);
}

Json refresh_context_of(const std::optional<Json>& run_value) {
  const Json& editor = run_value ? json_member_or_null(*run_value, "editor") : Json::object();
  const Json& device = json_member_or_null(editor, "device");
  if (!device.is_string()) return Json{{"device", "pelorcast"}, {"deviceName", kHostName}};
  const Json& name = json_member_or_null(editor, "name");
  return Json{{"device", device}, {"deviceName", name.is_string() ? name : Json(kHostName)}};
}

void schedule_space_mcp_refresh(const std::shared_ptr<VqState>& vq, const std::string& space_key) {
  const std::uint64_t generation = vq->mcp_refresh_generations().raise(space_key);
  std::weak_ptr<VqState> weak = vq;
  boost::asio::co_spawn(vq->executor(), refresh_space_sessions_mcp(weak, space_key, generation),
                        boost::asio::detached);
}

void schedule_every_space_mcp_refresh(const std::shared_ptr<VqState>& vq) {
  std::weak_ptr<VqState> weak = vq;
  boost::asio::co_spawn(vq->executor(), refresh_every_space(weak), boost::asio::detached);
}

void note_space_connections_changed(const std::shared_ptr<VqState>& vq, const std::optional<std::string>& space_id) {
  if (space_id) schedule_space_mcp_refresh(vq, *space_id);
  else schedule_every_space_mcp_refresh(vq);
  schedule_session_list_refresh(vq, space_id);
}

Task<void> refresh_space_sessions_mcp(std::weak_ptr<VqState> weak, std::string space_key, std::uint64_t generation) {
  {
    auto vq = weak.lock();
    if (!vq) co_return;
    co_await vq->sleep(kMcpRefreshDelay);
  }
  auto vq = weak.lock();
  if (!vq || !vq->mcp_refresh_generations().is_current(space_key, generation)) co_return;
  auto job = [&vq, &space_key] { return sessions_to_refresh(*vq, space_key); };
  for (Session& session : co_await run_blocking(job))
    boost::asio::co_spawn(vq->executor(), refresh_session_mcp_task(weak, std::move(session)), boost::asio::detached);
}

Task<void> refresh_session_mcp_task(std::weak_ptr<VqState> weak, Session session) {
  auto vq = weak.lock();
  if (!vq) co_return;
  auto hub = vq->find_session_hub(session.id);
  Json context = refresh_context_of(hub ? hub->run_value() : std::nullopt);
  co_await apply_session_mcp(vq, std::move(session), std::move(context), false);
}

}  // namespace ax
