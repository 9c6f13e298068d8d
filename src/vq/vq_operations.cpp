/*
 * Turns a matched route into its answer. run_vq_operation picks the work by the route's op and
 * hands on the captures, so their number and order must agree with the patterns in the route
 * table. Work on the store is put in a job and awaited on the blocking pool, while other
 * operations forward the body, its budget room and the context. The job lambdas refer to the
 * request's VqCall, which the dispatcher keeps in its frame until the operation is done. The
 * account snapshot lives there too, so that one request works with one reading of it.
 */
#include "vq/vq_operations.hpp"

#include "common/not_saved.hpp"
#include "needs/needs.hpp"
#include "needs/needs_prefs.hpp"
#include "server/answers.hpp"
#include "server/shared_state.hpp"
#include "store/session_rows.hpp"
#include "vq/machine_operations.hpp"
#include "vq/machine_test_operations.hpp"
#include "tasks/stored_tasks.hpp"
#include "vq/handover_service.hpp"
#include "vq/session_connections.hpp"
#include "vq/session_extras.hpp"
#include "vq/session_files.hpp"
#include "vq/session_drive.hpp"
#include "vq/session_fields.hpp"
#include "vq/session_tasks.hpp"
#include "vq/session_list.hpp"
#include "vq/session_start.hpp"
#include "sync/sync_state.hpp"
#include "vq/vq_state.hpp"

namespace ax {

namespace {

std::optional<std::string> query_param(const ApiRequest& request, std::string_view name) {
  // An absent parameter gives nothing, while one present with an empty value gives an empty
  // string. The caller has to decide whether those two mean the same.
  auto it = request.query.find(name);
  if (it == request.query.end()) return std::nullopt;
  return it->second;
}

// The account as the access check read it, else read now (on the pool).
const AccountSnapshot& call_account(VqCall& call) {
  // Call this inside a job, since the first read blocks. The flag makes later calls in the same
  // request return the same snapshot. The reference points into the call and must not outlive it.
  if (!call.account_read) {
    call.account = call.vq->read_account_snapshot();
    call.account_read = true;
  }
  return call.account;
}

// The screen whose needs preferences a request reads and changes.
std::string needs_screen(const ApiRequest& request) {
  return vq_device_header(request).value_or(std::string(kHereScreen));
}

Task<Answer> list_sessions(VqCall& call) {
  SessionListQuery query;
  // Only an absent view becomes "active"; an empty one is passed on as it came.
  query.view = query_param(call.request, "view").value_or("active");
  query.q = query_param(call.request, "q");
  query.space = query_param(call.request, "space");
  auto job = [&call, &query] { return list_space_sessions(*call.vq, call_account(call), query); };
  Result<std::string> listed = co_await run_blocking(job);
  // This stands before the failure check so that the release is scheduled whether or not the list
  // could be made.
  schedule_list_release(call.vq);
  if (!listed) co_return json_error_message_answer(500, listed.error().code, listed.error().message);
  Answer answer = json_text_answer(200, std::move(*listed));
  // The text goes back to be written into by the next list.
  answer.after_written = [weak = std::weak_ptr<VqState>(call.vq)](std::string&& text) {
    // This runs after the answer is written, when the state may already be gone. The weak pointer
    // keeps a slow answer from holding the state alive; without the state the text is not given
    // back. The release is scheduled after the give-back so that it comes with the text already
    // returned.
    auto vq = weak.lock();
    if (!vq) return;
    vq->list_texts().give_back(std::move(text));
    schedule_list_release(vq);
  };
  co_return answer;
}

// One job reads both the board's summary and the screen's own preferences, which are added to the
// summary under "prefs", so a screen gets the two in one answer.
Task<Answer> needs(VqCall& call) {
  std::string screen = needs_screen(call.request);
  auto job = [&call, &screen] {
    auto board = call.vq->needs();
    // Without a board the answer keeps the same shape: no needs, a count of 0 and an empty
    // bySpace.
    Json out = board ? board->needs_summary() : Json{{"needs", Json::array()}, {"count", 0}, {"bySpace", Json::object()}};
    // Setting "prefs" by name needs an object. A summary of another kind is replaced by an empty
    // object, as the assignment could otherwise throw.
    if (!out.is_object()) out = Json::object();
    out["prefs"] = write_needs_prefs(needs_pref(call.vq->store(), screen));
    return out;
  };
  co_return json_answer(200, co_await run_blocking(job));
}

// GET and POST alike: a body changes the preferences first.
Task<Answer> needs_prefs(VqCall& call) {
  std::string screen = needs_screen(call.request);
  auto job = [&call, &screen]() -> Answer {
    // The answer is written from the preferences this call returns, not from the body, so the
    // screen sees what came of its change.
    auto prefs = set_needs_pref(call.vq->store(), screen, call.request.body);
    if (!prefs) return not_saved_answer("The notification settings", prefs.error());
    return json_answer(200, Json{{"prefs", write_needs_prefs(*prefs)}});
  };
  co_return co_await run_blocking(job);
}

// Marks every unseen task of that id seen on the host's one task store;
// the hub's screens get the new list, the list a change notice when its
// counts change.
Task<Answer> mark_task_seen(VqCall& call, const VqRoute& route) {
  // Both are references into the route, which the dispatcher holds until this coroutine has
  // finished, so the job can use them on another thread.
  const std::string& session_id = route.captures.at(0);
  const std::string& task_id = route.captures.at(1);
  auto job = [&call, &session_id, &task_id]() -> Status {
    // With no task store there is nothing to mark, and the request still answers ok. Only a failed
    // write becomes the not-saved answer.
    if (auto tasks = call.vq->tasks()) return tasks->mark_seen(session_id, task_id);
    return {};
  };
  if (auto seen = co_await run_blocking(job); !seen) co_return not_saved_answer("That the task was seen", seen.error());
  co_return json_answer(200, Json{{"ok", true}});
}

Task<Answer> recent_folders(VqCall& call) {
  std::string machine = query_param(call.request, "machineId").value_or(call.vq->this_machine_id());
  std::optional<std::string> space = query_param(call.request, "space");
  // "?space=" counts as naming no space, so the list function sees one form of "no space" instead
  // of two.
  if (space && space->empty()) space.reset();
  auto job = [&call, &machine, &space] {
    Json folders = Json::array();
    for (auto& f : list_recent_folders(*call.vq, call_account(call), machine, space)) folders.push_back(std::move(f));
    return folders;
  };
  Json folders = co_await run_blocking(job);
  co_return json_answer(200, Json{{"folders", std::move(folders)}});
}

// The route for this exists in test mode only; match_last_rows leaves it out otherwise.
Task<Answer> sweep(VqCall& call) {
  auto job = [&call] { return sweep_idle_sessions_json(call.vq->store()); };
  co_return json_answer(200, co_await run_blocking(job));
}

// The sync rows answer only while sync is in its slot (the table checks).
std::shared_ptr<SyncState> sync_of(VqCall& call) {
  auto shared = call.vq->shared();
  return shared ? shared->sync.get() : nullptr;
}

// Sync status, a sync round and the key share this function. The slot is read again here, after
// the table's check, and if it is empty by now the result is nothing, which the dispatcher answers
// as no_route.
Task<std::optional<Answer>> sync_operation(VqCall& call, VqOp op) {
  auto sync = sync_of(call);
  if (!sync) co_return std::nullopt;
  // sync_now runs its round to the end and then falls through to the last line, so its answer is
  // the status after the round. sync_key leaves one line earlier.
  if (op == VqOp::sync_now) co_await sync->run_sync_round();
  if (op == VqOp::sync_key) co_return json_answer(200, co_await sync_key_answer(*sync));
  co_return json_answer(200, co_await sync->read_sync_status());
}

// The body and its room in the budget move on together, so the room stays taken for as long as the
// tree it accounts for is held. The context was built from the body beforehand and does not depend
// on it any more.
Task<Answer> create_session(VqCall& call) {
  co_return co_await create_vq_session(call.vq, std::move(call.request.body), call.context,
                                       std::move(call.request.body_room));
}

Task<Answer> send_message(VqCall& call, const std::string& session_id) {
  Json& body = call.request.body;
  // The order matters here: the text is read and the attachments are moved out before the tree is
  // dropped, because both come from it. A body without attachments, or one that is no object,
  // passes a null value for them.
  std::string text = json_field_to_text(body, "text");
  Json files = body.is_object() && body.contains("attachments") ? std::move(body["attachments"]) : Json();
  // The rest of the tree goes now; its room goes with the attachments once
  // they are decoded.
  drop_json_tree(body);
  co_return co_await send_vq_message(call.vq, session_id, std::move(text), call.context, std::move(files),
                                     std::move(call.request.body_room));
}

// Only the exact value "1" switches a flag on; "?fresh=true" and "?fresh=" leave it off.
bool flag_on(const ApiRequest& request, std::string_view name) { return query_param(request, name) == "1"; }

// Two steps: the switch is set first, and its answer then goes through the follow-up, which also
// gets the context and decides the final answer.
Task<Answer> set_connections(VqCall& call, const std::string& session_id) {
  Answer switched = co_await set_session_connection_switch(call.vq, session_id, std::move(call.request.body),
                                                           std::move(call.request.body_room));
  co_return co_await follow_up_connection_switch(call.vq, session_id, std::move(switched), call.context);
}

// Serves two routes whose second capture means different things. For .../agent the captures are
// the session id and "agent", so the action is "agent" and the approval id is empty. For
// .../approvals/a1 the second capture is the approval id "a1" and the action is the fixed word
// "approval".
Task<Answer> drive_session(VqCall& call, const VqRoute& route) {
  const bool approval = route.op == VqOp::answer_approval;
  std::string action = approval ? "approval" : route.captures.at(1);
  std::string approval_id = approval ? route.captures.at(1) : std::string();
  co_return co_await drive_vq_session(call.vq, route.captures.at(0), std::move(action), std::move(approval_id),
                                      std::move(call.request.body), call.context, std::move(call.request.body_room));
}

Task<Answer> session_detail(VqCall& call, const std::string& session_id) {
  auto job = [&call, &session_id] { return session_detail_answer(*call.vq, session_id); };
  co_return co_await run_blocking(job);
}

Task<Answer> entry_page(VqCall& call, const std::string& session_id) {
  auto job = [&call, &session_id] {
    return session_entry_page(*call.vq, session_id, query_param(call.request, "before"),
                              query_param(call.request, "limit"));
  };
  co_return co_await run_blocking(job);
}

// The body is read in place, not moved: the job is done before the coroutine goes on, and nothing
// later in the request needs the tree.
Task<Answer> patch_session(VqCall& call, const std::string& session_id) {
  auto job = [&call, &session_id] { return update_vq_session_fields(*call.vq, session_id, call.request.body); };
  co_return co_await run_blocking(job);
}

Task<Answer> bulk_change(VqCall& call) {
  // The lambda has no written return type, so the reference from call_account becomes a copy. That
  // copy can then be moved into the bulk change while the call keeps its own.
  auto job = [&call] { return call_account(call); };
  AccountSnapshot account = co_await run_blocking(job);
  co_return co_await bulk_change_sessions(call.vq, std::move(account), std::move(call.request.body), call.context,
                                          std::move(call.request.body_room));
}

// The table answered 503 while the component's slot was empty.
Task<Answer> handover_operation(VqCall& call, const VqRoute& route) {
  // The slot is read a second time here, and shared() may give null, so the same 503 "starting" is
  // answered for either case.
  auto shared = call.vq->shared();
  auto service = shared ? shared->handover.get() : nullptr;
  if (!service) co_return json_error_answer(503, "starting");
  co_return co_await service->run(call, route);
}

Task<Answer> attachment_list(VqCall& call, const std::string& session_id) {
  auto job = [&call, &session_id] { return list_session_attachments(*call.vq, session_id); };
  co_return co_await run_blocking(job);
}

Task<Answer> task_list(VqCall& call, const std::string& session_id) {
  auto job = [&call, &session_id] { return session_task_list(*call.vq, session_id); };
  co_return co_await run_blocking(job);
}

}  // namespace

// An empty result means that the op has no case, and the dispatcher turns it into the 404 of an
// unknown route. Captures are read with at(), which throws when a pattern yields fewer groups than
// its case expects, instead of reading past the end.
Task<std::optional<Answer>> run_vq_operation(VqCall& call, const VqRoute& route) {
  switch (route.op) {
    case VqOp::list_sessions:
      co_return co_await list_sessions(call);
    case VqOp::create_session:
      co_return co_await create_session(call);
    case VqOp::send_message:
      co_return co_await send_message(call, route.captures.at(0));
    case VqOp::session_files:
      // The second capture is the part of the path after the session id, such as "files" or
      // "files/search", and selects the file operation.
      co_return co_await route_vq_session_files(call.vq, call.request, route.captures.at(0), route.captures.at(1));
    case VqOp::get_connections:
      co_return co_await list_session_connections(call.vq, route.captures.at(0));
    case VqOp::set_connections:
      co_return co_await set_connections(call, route.captures.at(0));
    case VqOp::cancel_queued:
      // The second capture is the id of the queued message.
      co_return co_await cancel_vq_queued_message(call.vq, route.captures.at(0), route.captures.at(1), call.context);
    case VqOp::mcp_report:
      co_return co_await vq_session_mcp_report(call.vq, route.captures.at(0), flag_on(call.request, "fresh"),
                                               flag_on(call.request, "wait"));
    case VqOp::command_list:
      co_return co_await vq_session_commands(call.vq, route.captures.at(0), flag_on(call.request, "fresh"));
    case VqOp::list_attachments:
      co_return co_await attachment_list(call, route.captures.at(0));
    case VqOp::one_attachment:
      co_return co_await vq_session_attachment(call.vq, route.captures.at(0), route.captures.at(1));
    case VqOp::apply_patch:
      // What the apply reads of the body where the stored changes leave
      // it out; the rest goes before the session's host is asked.
      call.request.keep_body_members({"patch", "untracked"});
      co_return co_await apply_stored_patch(call.vq, route.captures.at(0), std::move(call.request.body));
    case VqOp::drive_session:
    case VqOp::answer_approval:
      co_return co_await drive_session(call, route);
    case VqOp::delete_session:
      co_return co_await delete_vq_session(call.vq, route.captures.at(0), call.context);
    case VqOp::session_detail:
      co_return co_await session_detail(call, route.captures.at(0));
    case VqOp::entry_page:
      co_return co_await entry_page(call, route.captures.at(0));
    case VqOp::patch_session:
      co_return co_await patch_session(call, route.captures.at(0));
    case VqOp::bulk_change:
      co_return co_await bulk_change(call);
    case VqOp::task_list:
      co_return co_await task_list(call, route.captures.at(0));
    case VqOp::task_notice:
      co_return co_await answer_task_notice(call.vq, route.captures.at(0), std::move(call.request.body), call.context,
                                            std::move(call.request.body_room));
    case VqOp::task_output:
      co_return co_await read_vq_task_output(call.vq, route.captures.at(0), route.captures.at(1), call.request.query);
    case VqOp::stop_task:
      co_return co_await stop_vq_task(call.vq, route.captures.at(0), route.captures.at(1));
    case VqOp::mark_task_seen:
      co_return co_await mark_task_seen(call, route);
    case VqOp::needs:
      co_return co_await needs(call);
    case VqOp::needs_prefs:
      co_return co_await needs_prefs(call);
    case VqOp::sweep:
      co_return co_await sweep(call);
    case VqOp::add_machine:
      co_return co_await add_machine(call);
    case VqOp::change_machine:
      co_return co_await change_machine(call, route.captures.at(0));
    case VqOp::list_machines:
      co_return co_await list_machines(call);
    case VqOp::remove_machine:
      co_return co_await remove_machine(call, route.captures.at(0));
    case VqOp::machine_sign_in:
      co_return co_await machine_sign_in(call, route.captures.at(0));
    case VqOp::retry_machine:
      co_return co_await retry_machine(call, route.captures.at(0));
    case VqOp::start_machine_test:
      co_return co_await start_machine_test(call);
    case VqOp::machine_test_state:
      co_return co_await machine_test_state(call, route.captures.at(0));
    case VqOp::cancel_machine_test:
      co_return co_await cancel_machine_test(call, route.captures.at(0));
    case VqOp::trust_machine_test:
      co_return co_await trust_machine_test(call, route.captures.at(0));
    case VqOp::recent_folders:
      co_return co_await recent_folders(call);
    // These three differ only inside sync_operation, which therefore takes the op as well.
    case VqOp::sync_status:
    case VqOp::sync_now:
    case VqOp::sync_key:
      co_return co_await sync_operation(call, route.op);
    case VqOp::handover_recipients:
    case VqOp::prepare_handover:
    case VqOp::send_handover:
    case VqOp::handover_inbox:
    case VqOp::accept_handover:
    case VqOp::decline_handover:
      co_return co_await handover_operation(call, route);
    // The dispatcher answers no_route and method_refused before it comes here. Because of this
    // default a new VqOp without a case still compiles and answers 404, so the case has to be
    // added by hand.
    default:
      co_return std::nullopt;
  }
}

}  // namespace ax
