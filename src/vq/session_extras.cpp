/*
 * Turns the session's stored row plus one answer from its machine into what the screen gets. Apart
 * from the MCP apply, which is handed its session, the row is read on the pool first. What the
 * machine answers then decides: a good answer is passed on, and a failed one becomes an error
 * text, a cached report or an empty list with a `problem`. The connection follow-up builds on the
 * MCP apply and reads its `McpApplied` to tell a stopped session from a refusing one. State is
 * shared through the store alone: the cached MCP status and the stored patch.
 */
#include "vq/session_extras.hpp"

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/not_saved.hpp"
#include "store/machine_rows.hpp"
#include "store/session_blobs.hpp"
#include "store/session_rows.hpp"
#include "store/session_store.hpp"
#include "vq/host_session_calls.hpp"
#include "vq/machine_reach.hpp"
#include "vq/run_options.hpp"
#include "vq/session_checks.hpp"
#include "vq/session_helpers.hpp"
#include "vq/session_records.hpp"
#include "vq/vq_state.hpp"

namespace ax {

namespace {

const Json& member(const Json& object, std::string_view key) { return json_member_or_null(object, key); }

// Tells a host that lacks the route from one that has it and answers 404 for another reason.
// Callers turn the first into a text about updating that machine, so a plain 404 must not match
// here.
bool is_no_route(const MachineAnswer& answer) {
  return answer.status == 404 && answer.json && member(*answer.json, "error") == "no_route";
}

// The name of the machine's row; `fallback` without one. Blocks.
std::string machine_name_or(VqState& vq, const std::string& machine_id, std::string_view fallback) {
  auto row = get_machine(vq.store(), machine_id);
  return row && !row->name.empty() ? row->name : std::string(fallback);
}

Task<std::string> machine_name(std::shared_ptr<VqState> vq, std::string machine_id, std::string fallback) {
  auto job = [&] { return machine_name_or(*vq, machine_id, fallback); };
  co_return co_await run_blocking(job);
}

// The problem text of a report the host did not give: its message or
// error, else (and when it gave no answer at all) the fallback.
std::string problem_of(const MachineAnswer& answer, const std::string& fallback) {
  // Without `answered` the body is not looked at, even if there is one. `message` goes before
  // `error`, so a sentence is preferred to a code when the host sends both.
  if (answer.answered && answer.json) {
    if (auto message = shown_member_text(*answer.json, "message")) return *message;
    if (auto error = shown_member_text(*answer.json, "error")) return *error;
  }
  return fallback;
}

}  // namespace

std::string stored_patch_key(std::string_view session_id) { return "patch." + std::string(session_id); }

Task<McpApplied> apply_session_mcp(std::shared_ptr<VqState> vq, Session session, Json context, bool plugins) {
  // The host path below is built from this id and dereferences it, so the check has to come first.
  // The refusal has the same status and code that the connection follow-up looks for when a run
  // has ended.
  if (!session.claude_session_id) co_return McpApplied{false, json_error_answer(409, "not_running")};
  Result<Json> options = co_await build_run_options(vq, session, session.choice, context);
  if (!options) co_return McpApplied{false, not_read_answer("The session's tools could not be applied", options.error())};
  // Makes sure the host gets a list: when the options hold no array of connectors, an empty one is
  // sent.
  if (!member(*options, "connectors").is_array()) (*options)["connectors"] = Json::array();
  (*options)["plugins"] = plugins;
  // The options come after the context in the merge, so their members win where both have the same
  // name.
  Json body = merge_json_objects({context, *options});
  MachineAnswer answer = co_await call_machine_api(vq, session.machine_id, "POST",
                                                   host_session_path(*session.claude_session_id, "/mcp"), std::move(body));
  // The host's answer is kept for a failure too, because the caller reads its status and error to
  // tell why the change was not taken.
  co_return McpApplied{answer.status == 200, host_answer(answer)};
}

Task<Answer> follow_up_connection_switch(std::shared_ptr<VqState> vq, std::string session_id, Answer switched,
                                         Json context) {
  // A switch that failed changed nothing to follow up, so its answer goes back as it is.
  if (switched.status != 200) co_return switched;
  // Reads the row and the run state in one pool job, so both belong to nearly the same moment. The
  // liveness check is skipped when the session is gone, as there would be nothing to dereference.
  auto job = [&vq, &session_id]() -> std::pair<std::optional<Session>, bool> {
    auto session = get_session(vq->store(), session_id);
    return {session, session && is_session_run_live(*vq, *session)};
  };
  auto [session, running] = co_await run_blocking(job);
  if (!session) co_return switched;
  // The three members are added to the switch's own body, so what it already says is kept. A body
  // that is not an object is replaced by an empty one, since members cannot be set on it.
  Json body = switched.body.is_object() ? std::move(switched.body) : Json::object();
  // Nothing is sent for a session that is not running, and no `message` is added.
  if (!running) {
    body["running"] = false;
    body["live"] = false;
    co_return json_answer(200, std::move(body));
  }
  // Plugins are passed as false, because a connection switch does not touch them. The session is
  // moved from here, so it must not be used after this call.
  McpApplied applied = co_await apply_session_mcp(vq, std::move(*session), std::move(context), false);
  if (applied.applied) {
    body["running"] = true;
    body["live"] = true;
    body["message"] = "Applied to the running session now.";
  } else if (applied.answer.status == 409 && member(applied.answer.body, "error") == "not_running") {
    body["running"] = false;
    body["live"] = false;
  } else {
    // Any other failure ends here, also options that could not be built. The status stays 200
    // because the switch itself succeeded; `live` false tells that the running session did not
    // take it.
    body["running"] = true;
    body["live"] = false;
    body["message"] =
        "This session's Claude Code can't change its connections while it runs: it comes with the session's next "
        "start.";
  }
  co_return json_answer(200, std::move(body));
}

Task<Answer> cancel_vq_queued_message(std::shared_ptr<VqState> vq, std::string session_id, std::string queued_id,
                                      Json context) {
  auto session = co_await read_session_on_pool(vq, session_id);
  if (!session) co_return json_error_answer(404, "not_found");
  // A session that never got a host id has no queue to ask about, so the message counts as gone
  // and the request does not fail.
  if (!session->claude_session_id)
    co_return json_answer(200, Json{{"cancelled", false}, {"outcome", "gone"}});
  // The queued id comes from the request, so it is encoded to stay one segment of the path.
  const std::string path =
      host_session_path(*session->claude_session_id, "/queued/" + percent_encode_component(queued_id) + "/cancel");
  MachineAnswer answer = co_await call_machine_api(vq, session->machine_id, "POST", path, std::move(context));
  // Passing on this 404 would read as if the message were missing. It becomes a 409 that names the
  // machine instead.
  if (is_no_route(answer)) {
    const std::string name = co_await machine_name(vq, session->machine_id, "That machine");
    co_return json_error_message_answer(
        409, "old_machine", fmt::format("{} runs an older Pelorcast that can't take a queued message back.", name));
  }
  co_return passed_on_answer(std::move(answer));
}

Task<Answer> vq_session_mcp_report(std::shared_ptr<VqState> vq, std::string session_id, bool fresh, bool wait) {
  auto session = co_await read_session_on_pool(vq, session_id);
  if (!session) co_return json_error_answer(404, "not_found");
  MachineAnswer answer = co_await call_machine_api(
      vq, session->machine_id, "GET", "/api/mcp/folder?" + session_folder_query(*session, fresh, wait), std::nullopt);
  // A 200 without a `servers` array is no report and takes the fallback below, like a failed
  // request.
  if (answer.status == 200 && answer.json && member(*answer.json, "servers").is_array()) {
    const Json& report = *answer.json;
    // Missing members read as null, so a report without `checking` and `problem` counts as
    // finished. An unfinished or failed one is passed on but must not replace the last good status
    // in the store.
    if (member(report, "checking") != true && member(report, "problem").is_null()) {
      const Json& checked = member(report, "checkedAt");
      // The host's own time of the check is kept when it is a whole number; else the present time
      // here stands in.
      const std::int64_t at = checked.is_number_integer() ? checked.get<std::int64_t>() : vq->now_ms();
      // `report` refers into `answer`, so the job has to finish before `answer` is moved into the
      // reply below.
      auto keep = [&vq, &session_id, &report, at] {
        record_session_mcp_status(vq->store(), session_id, member(report, "servers"), at, "check");
      };
      co_await run_blocking(keep);
    }
    co_return passed_on_answer(std::move(answer));
  }
  std::string problem;
  if (is_no_route(answer)) {
    problem = "Update Pelorcast on that machine to see its MCP servers before a turn.";
  } else {
    const std::string name = co_await machine_name(vq, session->machine_id, "A machine");
    problem = problem_of(answer, fmt::format("{} did not answer.", name));
  }
  // The reply is still a 200: the servers last recorded with their time, or an empty list and a
  // null time, with `problem` telling why they are not fresh.
  auto cached_job = [&vq, &session_id] { return load_session_mcp_status(vq->store(), session_id); };
  std::optional<Json> cached = co_await run_blocking(cached_job);
  Json out = Json::object();
  out["servers"] = cached ? member(*cached, "servers") : Json::array();
  out["checkedAt"] = cached ? member(*cached, "at") : Json(nullptr);
  out["checking"] = false;
  out["problem"] = std::move(problem);
  co_return json_answer(200, std::move(out));
}

Task<Answer> vq_session_commands(std::shared_ptr<VqState> vq, std::string session_id, bool fresh) {
  auto session = co_await read_session_on_pool(vq, session_id);
  if (!session) co_return json_error_answer(404, "not_found");
  MachineAnswer answer = co_await call_machine_api(
      vq, session->machine_id, "GET", "/api/commands?" + session_folder_query(*session, fresh, false), std::nullopt);
  if (answer.status == 200 && answer.json && member(*answer.json, "commands").is_array())
    co_return passed_on_answer(std::move(answer));
  // Commands are not cached here, so any failure gives an empty list. The name is looked up first
  // because both fallback texts use it.
  const std::string name = co_await machine_name(vq, session->machine_id, "A machine");
  const std::string problem = is_no_route(answer) ? fmt::format("Update Pelorcast on {} to see its commands.", name)
                                                  : problem_of(answer, fmt::format("{} did not answer.", name));
  co_return json_answer(200, Json{{"commands", Json::array()}, {"checkedAt", nullptr}, {"problem", problem}});
}

Task<Answer> vq_session_attachment(std::shared_ptr<VqState> vq, std::string session_id, std::string sha_prefix) {
  auto session = co_await read_session_on_pool(vq, session_id);
  if (!session) co_return json_error_answer(404, "not_found");
  auto find = [&vq, &session_id, &sha_prefix] { return find_blob_by_sha_prefix(vq->store(), session_id, sha_prefix); };
  // A copy in this store answers without asking the machine, so it is served even when that
  // machine is off.
  if (auto blob = co_await run_blocking(find)) {
    co_return json_answer(200, Json{{"name", blob->name},
                                    {"mime", blob->type},
                                    {"size", blob->size},
                                    {"data", base64_encode(blob->data)}});
  }
  const std::string path =
      "/api/attachments/" + percent_encode_component(session_id) + "/" + percent_encode_component(sha_prefix);
  MachineAnswer answer = co_await call_machine_api(vq, session->machine_id, "GET", path, std::nullopt);
  if (answer.status == 200) co_return passed_on_answer(std::move(answer));
  // A 503 is read as a machine that cannot be reached, and gets a text that names it. Any other
  // failure gets the plain text below; the host's own error is not shown.
  if (answer.status == 503) {
    const std::string name = co_await machine_name(vq, session->machine_id, "its machine");
    co_return json_error_message_answer(404, "not_found",
                                        fmt::format("It is not on this device yet, and {} cannot be reached.", name));
  }
  co_return json_error_message_answer(404, "not_found", "It is not on this device (yet).");
}

Task<Answer> apply_stored_patch(std::shared_ptr<VqState> vq, std::string session_id, Json body) {
  auto session = co_await read_session_on_pool(vq, session_id);
  if (!session) co_return json_error_answer(404, "not_found");
  const std::string key = stored_patch_key(session_id);
  auto read = [&vq, &key] { return get_store_kv(vq->store(), key); };
  std::optional<std::string> stored = co_await run_blocking(read);
  // A cleared entry counts like a missing one, so applying again after a success answers 404
  // no_patch.
  if (!stored || stored->empty())
    co_return json_error_message_answer(404, "no_patch", "No changes came with this session.");
  // The stored patch came in another person's hand-over package: only its
  // changes are taken from it, never where they are applied.
  std::optional<Json> parsed = parse_lenient(*stored);
  Json changes = Json::object();
  for (const char* part : {"patch", "untracked"}) {
    if (parsed && parsed->is_object() && parsed->contains(part)) changes[part] = (*parsed)[part];
  }
  Json sent = body.is_object() ? std::move(body) : Json::object();
  // Later objects win. With a body {"cwd":"/x"}, a stored {"patch":"P","cwd":"/y"} and the folder
  // "/work", the host gets patch "P" and cwd "/work": the stored cwd was not copied above, and the
  // body's is overwritten last.
  sent = merge_json_objects({sent, changes, Json{{"cwd", session->folder}}});
  MachineAnswer answer = co_await call_machine_api(vq, session->machine_id, "POST", "/api/git/apply", std::move(sent));
  // A 200 alone is not enough: with `ok` other than true the stored patch stays and can be applied
  // again.
  if (answer.status == 200 && answer.json && member(*answer.json, "ok") == true) {
    // The result of the write is dropped on purpose of the reply: the changes are applied by then,
    // so the host's answer is passed on either way.
    auto clear = [&vq, &key] { (void)put_store_kv(vq->store(), key, ""); };
    co_await run_blocking(clear);
  }
  co_return passed_on_answer(std::move(answer));
}

}  // namespace ax
