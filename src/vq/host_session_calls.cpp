/*
 * Small steps for steering a session that runs on a host: building paths and bodies, reading
 * answers, linking the hub to the host's stream, and store work moved to the blocking pool. Live
 * state is looked for in the local hub first, and the host is asked only when that gives nothing.
 */
#include "vq/host_session_calls.hpp"

#include "common/encoding.hpp"
#include "hubs/session_hubs.hpp"
#include "store/checked_writes.hpp"
#include "store/session_rows.hpp"
#include "vq/machine_reach.hpp"
#include "vq/run_options.hpp"
#include "vq/session_helpers.hpp"
#include "vq/session_start.hpp"
#include "vq/vq_state.hpp"

namespace ax {

// An id "a/b" with the tail "/messages" gives "/api/sessions/a%2Fb/messages". The tail is added as
// it stands, so its caller must encode what needs it.
std::string host_session_path(const std::string& host_session, std::string_view tail) {
  return "/api/sessions/" + percent_encode_component(host_session) + std::string(tail);
}

// A missing member and a null one both give none, but an empty text is still a value. The number 5
// gives "5".
std::optional<std::string> shown_member_text(const Json& object, std::string_view key) {
  const Json& v = json_member_or_null(object, key);
  if (v.is_null()) return std::nullopt;
  return v.is_string() ? v.get<std::string>() : dump_compact(v);
}

// `error` is looked at only when `message` is missing or null; an empty `message` still wins.
std::optional<std::string> host_answer_reason(const Json& reply) {
  return shown_member_text(reply, "message").or_else([&] { return shown_member_text(reply, "error"); });
}

// Unlike shown_member_text, a number 5 gives "" here, so the caller can't tell it from a missing
// member.
std::string text_member_of(const Json& object, std::string_view key) {
  const Json& v = json_member_or_null(object, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// `session` and `context` are references used after a suspension, so the caller must keep both
// alive until the task has finished.
Task<Result<Json>> takeover_body(std::shared_ptr<VqState> vq, const Session& session, const Json& context) {
  Result<Json> options = co_await build_run_options(vq, session, session.choice, context);
  if (!options) co_return std::unexpected(options.error());
  Json mode{{"mode", "resume"}, {"carry", true}};
  co_return merge_json_objects({context, mode, *options});
}

void follow_host_stream(VqState& vq, const std::string& session_id, bool anew) {
  auto hubs = vq.hubs();
  if (!hubs) return;
  auto hub = hubs->get_or_make_session_hub(session_id);
  if (anew) hubs->restart_machine_link(hub);
  else hubs->start_machine_link(hub);
  // Runs in both cases, after the link has been started or restarted.
  hubs->start_idle_check(hub);
}

// The session is taken by value, so it outlives the wait for the host. A hub's run that is not an
// object counts as none, and the host is asked.
Task<std::optional<Json>> session_live_run(std::shared_ptr<VqState> vq, Session session) {
  if (auto hub = vq->find_session_hub(session.id))
    if (auto run = hub->run_value(); run && run->is_object()) co_return run;
  // Without a host session id there is no path to ask for.
  if (!session.claude_session_id || session.claude_session_id->empty()) co_return std::nullopt;
  MachineAnswer answer = co_await call_machine_api(vq, session.machine_id, "GET",
                                                   host_session_path(*session.claude_session_id, ""), std::nullopt);
  // An answer other than 200 gives none rather than an error, so callers can't tell an unreachable
  // host from an idle one.
  if (answer.status != 200) co_return std::nullopt;
  Json run = json_member_or_null(answer_json(answer), "run");
  if (!run.is_object()) co_return std::nullopt;
  co_return run;
}

Task<std::optional<Session>> read_session_on_pool(std::shared_ptr<VqState> vq, std::string id) {
  // References into this coroutine's frame are enough: the frame stays until the awaited job is
  // done.
  auto job = [&vq, &id] { return get_session(vq->store(), id); };
  co_return co_await run_blocking(job);
}

// For callers that go on whether or not the store took the patch; patch_session_checked gives the
// refusal.
Task<void> patch_session_on_pool(std::shared_ptr<VqState> vq, std::string id, Json patch) {
  (void)co_await patch_session_checked(std::move(vq), std::move(id), std::move(patch));
}

Task<Result<Json>> patch_session_checked(std::shared_ptr<VqState> vq, std::string id, Json patch) {
  auto job = [&vq, &id, &patch] { return patch_session_record_checked(vq->store(), id, patch); };
  co_return co_await run_blocking(job);
}

// Builds the JSON on the pool too, from the record as it is when the job runs, so a patch awaited
// before this call is in it.
Task<Json> session_json_on_pool(std::shared_ptr<VqState> vq, std::string id) {
  auto job = [&vq, &id] { return vq_session_json(*vq, id); };
  co_return co_await run_blocking(job);
}

}  // namespace ax
