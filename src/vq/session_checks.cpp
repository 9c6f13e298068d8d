/*
 * Answers questions about a session's run from two sources, the state text its hub holds and the
 * status in its stored record. The live, turn and verdict questions each have a form that works on
 * given values and one that fetches those values and calls the first. For the live and turn
 * questions a hub state, when there is one, overrides the stored status.
 */
#include "vq/session_checks.hpp"

#include "hubs/session_hubs.hpp"
#include "store/session_rows.hpp"
#include "tasks/stored_tasks.hpp"
#include "vq/vq_state.hpp"

namespace ax {

namespace {

std::optional<std::string> hub_state_of(const VqState& vq, const std::string& session_id) {
  auto hub = vq.find_session_hub(session_id);
  return hub ? hub_run_state(hub->run_value()) : std::nullopt;
}

}  // namespace

std::optional<std::string> hub_run_state(const std::optional<Json>& run_value) {
  if (!run_value || !run_value->is_object()) return std::nullopt;
  const Json* state = json_member(*run_value, "state");
  if (state == nullptr || !state->is_string()) return std::nullopt;
  return state->get<std::string>();
}

bool is_session_run_live(const Session& session, const std::optional<std::string>& hub_state) {
  if (!session.claude_session_id || session.claude_session_id->empty()) return false;
  // A hub state outside these three, such as "exited", means not live even while the record still
  // says "running".
  if (hub_state) return *hub_state == "idle" || *hub_state == "busy" || *hub_state == "starting";
  return is_active_status(session.status);
}

bool is_session_run_live(const VqState& vq, const Session& session) {
  return is_session_run_live(session, hub_state_of(vq, session.id));
}

bool is_session_turn_running(const Session& session, const std::optional<std::string>& hub_state) {
  if (!session.claude_session_id || session.claude_session_id->empty()) return false;
  if (hub_state) return *hub_state == "busy";
  return is_active_status(session.status);
}

bool is_session_turn_running(const VqState& vq, const Session& session) {
  return is_session_turn_running(session, hub_state_of(vq, session.id));
}

bool session_has_running_tasks(const VqState& vq, const std::string& session_id) {
  auto text = get_store_kv(vq.store(), stored_tasks_key(session_id));
  return count_running_tasks(read_stored_tasks(text.value_or("")).tasks) > 0;
}

std::string session_run_verdict(const std::optional<Session>& session, const std::optional<std::string>& hub_state) {
  if (!session) return "closed";
  if (hub_state == "busy") return "running";
  // Comes before the idle test, so a needs_you session whose hub is "idle" gives "running".
  // Without a hub state it is "closed".
  if (session->status == "needs_you") return hub_state && *hub_state != "exited" ? "running" : "closed";
  if (hub_state == "idle") return "idle";
  return "closed";
}

std::string session_run_verdict(const VqState& vq, const std::string& session_id) {
  return session_run_verdict(get_session(vq.store(), session_id), hub_state_of(vq, session_id));
}

}  // namespace ax
