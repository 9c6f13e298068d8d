/*
 * Maps a method and path to an operation and takes a request through the checks that come before
 * it. dispatch_vq_routes first needs the state, then builds the context, checks access to the
 * session and only then matches the table. Matching tries three groups of rows in turn, and the
 * first result ends the search. Two tables by op then decide whether the hand-over component must
 * be there and whether the body is kept. The order counts: the context is taken from the body
 * before the body may be let go, and a refused session is answered before any row is looked at.
 */
#include "vq/vq_routes.hpp"

#include <array>
#include <initializer_list>

#include "common/blocking.hpp"
#include "server/answers.hpp"
#include "server/http_types.hpp"
#include "server/shared_state.hpp"
#include "vq/session_access.hpp"
#include "vq/vq_operations.hpp"
#include "vq/vq_state.hpp"

namespace ax {

namespace {

// Indexed by the value of VqOp, so the names must stand in the order of the enumerators. A missing
// name would not fail to compile: the last places would hold empty strings. no_route has to stay
// the last enumerator, as the size is derived from it.
constexpr std::array<std::string_view, static_cast<std::size_t>(VqOp::no_route) + 1> kOpNames = {
    "list_sessions",      "create_session",      "bulk_change",        "patch_session",    "delete_session",
    "session_detail",     "entry_page",          "task_list",          "task_notice",      "task_output",
    "stop_task",          "mark_task_seen",      "get_connections",    "set_connections",  "send_message",
    "drive_session",      "answer_approval",     "cancel_queued",      "session_files",    "list_attachments",
    "mcp_report",         "command_list",        "one_attachment",     "needs",            "needs_prefs",
    "list_machines",      "add_machine",         "change_machine",     "remove_machine",   "start_machine_test",
    "machine_test_state", "cancel_machine_test", "trust_machine_test", "retry_machine",    "machine_sign_in",
    "handover_recipients", "prepare_handover",   "send_handover",      "apply_patch",      "handover_inbox",
    "accept_handover",    "decline_handover",    "sweep",              "sync_status",      "sync_now",
    "sync_key",           "recent_folders",      "method_refused",     "no_route",
};

// Takes 36 characters out of lower-case hex digits and hyphens; where the hyphens stand is not
// checked. It is a group, so the session id is the first capture of a session route.
constexpr std::string_view kId = "([0-9a-f-]{36})";

bool method_in(std::string_view method, std::initializer_list<std::string_view> methods) {
  for (auto m : methods) {
    if (m == method) return true;
  }
  return false;
}

// A session route's pattern: the session id group followed by `tail`.
std::string session_pattern(std::string_view tail) {
  // The anchors make the pattern cover the whole path: with the tail "/tasks" it takes .../tasks
  // but not .../tasks/notice. Groups in the tail follow the id in the captures.
  std::string out = "^/api/vq/sessions/";
  out += kId;
  out += tail;
  out += "$";
  return out;
}

std::optional<std::vector<std::string>> match(std::string_view pattern, std::string_view path) {
  return match_route_pattern(pattern, path);
}

VqRoute take(VqOp op, std::vector<std::string> captures = {}) { return VqRoute{op, std::move(captures)}; }

// Rows 1 to 20: the sessions.
std::optional<VqRoute> match_session_rows(std::string_view m, std::string_view path) {
  if (path == "/api/vq/sessions") {
    if (m == "GET") return take(VqOp::list_sessions);
    if (m == "POST") return take(VqOp::create_session);
  }
  if (m == "POST" && path == "/api/vq/sessions/bulk") return take(VqOp::bulk_change);
  // A quick way out for paths that are not below a session. "/api/vq/sessions" with a method other
  // than GET or POST leaves here too, as it lacks the final slash.
  if (!path.starts_with("/api/vq/sessions/")) return std::nullopt;

  // The patterns in this function are static, so each string is built once, at the first call that
  // reaches it, and reused by later requests.
  static const std::string one = session_pattern("");
  // A method not listed here falls through; no later row takes the bare session path, so it ends
  // as no_route.
  if (auto g = match(one, path)) {
    if (m == "PATCH") return take(VqOp::patch_session, std::move(*g));
    if (m == "DELETE") return take(VqOp::delete_session, std::move(*g));
    if (m == "GET") return take(VqOp::session_detail, std::move(*g));
  }
  static const std::string entries = session_pattern("/entries");
  if (m == "GET") {
    if (auto g = match(entries, path)) return take(VqOp::entry_page, std::move(*g));
  }
  static const std::string tasks = session_pattern("/tasks");
  if (m == "GET") {
    if (auto g = match(tasks, path)) return take(VqOp::task_list, std::move(*g));
  }
  // This path also fits the task pattern below, with "notice" in the place of the task id. The
  // method keeps the two apart: POST is the notice, GET reads a task.
  static const std::string notice = session_pattern("/tasks/notice");
  if (m == "POST") {
    if (auto g = match(notice, path)) return take(VqOp::task_notice, std::move(*g));
  }
  static const std::string task = session_pattern("/tasks/([A-Za-z0-9_-]{1,64})");
  if (m == "GET") {
    if (auto g = match(task, path)) return take(VqOp::task_output, std::move(*g));
  }
  static const std::string task_action = session_pattern("/tasks/([A-Za-z0-9_-]{1,64})/(stop|seen)");
  if (m == "POST") {
    if (auto g = match(task_action, path)) {
      // The third capture is the action. It is read first and then removed, so that the operation
      // gets just the session id and the task id: .../tasks/t1/stop becomes stop_task with the id
      // and "t1".
      VqOp op = (*g)[2] == "stop" ? VqOp::stop_task : VqOp::mark_task_seen;
      g->pop_back();
      return take(op, std::move(*g));
    }
  }
  static const std::string connections = session_pattern("/connections");
  if (auto g = match(connections, path)) {
    if (m == "GET") return take(VqOp::get_connections, std::move(*g));
    if (m == "PUT") return take(VqOp::set_connections, std::move(*g));
    // Here a known path with another method gets its own result, which the dispatcher answers with
    // 405 instead of 404.
    return take(VqOp::method_refused);
  }
  static const std::string drive = session_pattern("/(messages|stop|drive|agent|release)");
  if (m == "POST") {
    if (auto g = match(drive, path)) {
      // "messages" shares the pattern but is an operation of its own, so only the session id is
      // passed. For stop, drive, agent and release the word stays as the second capture, where
      // drive_session reads it as the action.
      if ((*g)[1] == "messages") return take(VqOp::send_message, {(*g)[0]});
      return take(VqOp::drive_session, std::move(*g));
    }
  }
  static const std::string approval = session_pattern("/approvals/([A-Za-z0-9_-]{1,80})");
  if (m == "POST") {
    if (auto g = match(approval, path)) return take(VqOp::answer_approval, std::move(*g));
  }
  static const std::string queued = session_pattern("/queued/([0-9a-f-]{36})/cancel");
  if (m == "POST") {
    if (auto g = match(queued, path)) return take(VqOp::cancel_queued, std::move(*g));
  }
  static const std::string files =
      session_pattern("/(files|files/search|files/status|files/diff|files/raw|files/watch|files/open|details)");
  // Any method is taken here, as route_vq_session_files gets the whole request. The body is
  // therefore kept for this op in reads_request_body.
  if (auto g = match(files, path)) return take(VqOp::session_files, std::move(*g));
  static const std::string attachments = session_pattern("/attachments");
  static const std::string mcp = session_pattern("/mcp");
  static const std::string commands = session_pattern("/commands");
  static const std::string attachment = session_pattern("/attachments/([0-9a-f]{16,64})");
  if (m == "GET") {
    if (auto g = match(attachments, path)) return take(VqOp::list_attachments, std::move(*g));
    if (auto g = match(mcp, path)) return take(VqOp::mcp_report, std::move(*g));
    if (auto g = match(commands, path)) return take(VqOp::command_list, std::move(*g));
    if (auto g = match(attachment, path)) return take(VqOp::one_attachment, std::move(*g));
  }
  return std::nullopt;
}

// Rows 21 to 30: needs and machines.
std::optional<VqRoute> match_machine_rows(std::string_view m, std::string_view path) {
  if (m == "GET" && path == "/api/vq/needs") return take(VqOp::needs);
  if (method_in(m, {"GET", "POST"}) && path == "/api/vq/needs/prefs") return take(VqOp::needs_prefs);
  if (path == "/api/vq/machines") {
    if (m == "GET") return take(VqOp::list_machines);
    if (m == "POST") return take(VqOp::add_machine);
  }
  // The id group has no slash in it and the pattern ends there, so .../retry and
  // .../account-sign-in do not match and reach their own rows below.
  if (auto g = match(R"(^/api/vq/machines/([A-Za-z0-9_-]{1,80})$)", path)) {
    if (m == "PATCH") return take(VqOp::change_machine, std::move(*g));
    if (m == "DELETE") return take(VqOp::remove_machine, std::move(*g));
  }
  if (m == "POST" && path == "/api/vq/machine-tests") return take(VqOp::start_machine_test);
  if (auto g = match(R"(^/api/vq/machine-tests/(mt-[0-9a-f]{16})(/cancel|/trust)?$)", path)) {
    // The second group is optional and is empty when the path ends at the test's id. It is copied
    // before it is taken off, leaving the id as the single capture: POST .../trust gives the tail
    // "/trust".
    std::string tail = (*g)[1];
    g->pop_back();
    if (m == "GET" && tail.empty()) return take(VqOp::machine_test_state, std::move(*g));
    if (m == "POST" && tail == "/cancel") return take(VqOp::cancel_machine_test, std::move(*g));
    if (m == "POST" && tail == "/trust") return take(VqOp::trust_machine_test, std::move(*g));
    // A test path with an unfitting method ends the search here, since no_route is a result too
    // and the last rows are not tried.
    return take(VqOp::no_route);
  }
  if (m == "POST") {
    if (auto g = match(R"(^/api/vq/machines/([A-Za-z0-9_-]{1,80})/retry$)", path))
      return take(VqOp::retry_machine, std::move(*g));
    if (auto g = match(R"(^/api/vq/machines/([A-Za-z0-9_-]{1,80})/account-sign-in$)", path))
      return take(VqOp::machine_sign_in, std::move(*g));
  }
  return std::nullopt;
}

// Rows 31 to 40: hand-over, the sweep, sync and recent folders.
std::optional<VqRoute> match_last_rows(std::string_view m, std::string_view path, VqRouteFlags flags) {
  if (m == "GET" && path == "/api/vq/handover/recipients") return take(VqOp::handover_recipients);
  if (m == "POST") {
    static const std::string handover = session_pattern("/handover(/prepare)?");
    if (auto g = match(handover, path)) {
      // An empty second group means the plain /handover path, which sends; "/prepare" only
      // prepares. The group is then removed, so both operations get the session id alone.
      VqOp op = (*g)[1].empty() ? VqOp::send_handover : VqOp::prepare_handover;
      g->pop_back();
      return take(op, std::move(*g));
    }
    static const std::string patch = session_pattern("/apply-patch");
    if (auto g = match(patch, path)) return take(VqOp::apply_patch, std::move(*g));
  }
  if (m == "GET" && path == "/api/vq/handovers") return take(VqOp::handover_inbox);
  if (m == "POST") {
    if (auto g = match(R"(^/api/vq/handovers/([0-9a-f-]{36})/(accept|decline)$)", path)) {
      // As above, the last group only chooses the op and is dropped, which leaves the hand-over's
      // id.
      VqOp op = (*g)[1] == "accept" ? VqOp::accept_handover : VqOp::decline_handover;
      g->pop_back();
      return take(op, std::move(*g));
    }
  }
  // Outside test mode this path is not known at all and answers 404, like any unknown route.
  if (flags.test_mode && m == "POST" && path == "/api/vq/sweep") return take(VqOp::sweep);
  // Until sync is ready its three paths do not match and answer 404, unlike the hand-over ones,
  // which answer 503 while their component is missing.
  if (flags.sync_ready) {
    if (m == "GET" && path == "/api/vq/sync") return take(VqOp::sync_status);
    if (m == "POST" && path == "/api/vq/sync/now") return take(VqOp::sync_now);
    if (m == "GET" && path == "/api/vq/sync/key") return take(VqOp::sync_key);
  }
  if (m == "GET" && path == "/api/vq/folders") return take(VqOp::recent_folders);
  return std::nullopt;
}

Answer no_route_answer() { return json_error_answer(404, "no_route"); }

}  // namespace

std::string_view vq_op_name(VqOp op) { return kOpNames[static_cast<std::size_t>(op)]; }

// The dispatcher answers 503 "starting" for these ops while the hand-over slot is empty.
// apply_patch is among them although run_vq_operation does not send it through the hand-over
// service.
bool needs_handover_component(VqOp op) {
  switch (op) {
    case VqOp::handover_recipients:
    case VqOp::prepare_handover:
    case VqOp::send_handover:
    case VqOp::apply_patch:
    case VqOp::handover_inbox:
    case VqOp::accept_handover:
    case VqOp::decline_handover:
      return true;
    default:
      return false;
  }
}

// For an op that is not listed, the dispatcher lets the body go before the operation runs. An
// operation that starts to read call.request.body must therefore be added here, or it will no
// longer find what was sent.
bool reads_request_body(VqOp op) {
  switch (op) {
    case VqOp::create_session:
    case VqOp::bulk_change:
    case VqOp::patch_session:
    case VqOp::task_notice:
    case VqOp::set_connections:
    case VqOp::send_message:
    case VqOp::drive_session:
    case VqOp::answer_approval:
    case VqOp::session_files:
    case VqOp::needs_prefs:
    case VqOp::add_machine:
    case VqOp::change_machine:
    case VqOp::start_machine_test:
    case VqOp::machine_sign_in:
    case VqOp::send_handover:
    case VqOp::apply_patch:
    case VqOp::accept_handover:
      return true;
    default:
      return false;
  }
}

// The first group with a result wins, and method_refused and no_route from a row count as results.
// Only when all three groups give nothing does the last line supply no_route.
VqRoute match_vq_route(std::string_view method, std::string_view path, VqRouteFlags flags) {
  if (auto r = match_session_rows(method, path)) return std::move(*r);
  if (auto r = match_machine_rows(method, path)) return std::move(*r);
  if (auto r = match_last_rows(method, path, flags)) return std::move(*r);
  return take(VqOp::no_route);
}

std::optional<std::string> vq_device_header(const ApiRequest& request) {
  const std::string* value = find_header(request.headers, "x-pelorcast-device");
  // A header with text that is not visible is treated like an absent one. The needs operations
  // then use kHereScreen, and the context says ownWindow.
  if (value == nullptr || !is_visible_header_text(*value)) return std::nullopt;
  return *value;
}

// Takes the device and its name out of the body and must therefore run before the body is moved or
// let go. Both are null for a body that is no object. ownWindow depends on the header alone: it is
// true when there is no usable device header.
Json vq_request_context(const ApiRequest& request) {
  const Json& body = request.body;
  Json out = Json::object();
  out["device"] = body.is_object() ? json_member_or_null(body, "device") : Json(nullptr);
  out["deviceName"] = body.is_object() ? json_member_or_null(body, "deviceName") : Json(nullptr);
  out["ownWindow"] = !vq_device_header(request).has_value();
  return out;
}

Task<ApiAnswer> dispatch_vq_routes(std::shared_ptr<SharedState> state, ApiRequest& request) {
  // 1. Readiness, read once.
  auto vq = state ? state->vq.get() : nullptr;
  if (!vq) co_return json_error_answer(503, "starting");
  // 2. The context the forwarding operations take.
  VqCall call{vq, request, vq_request_context(request), {}, {}};
  // 3. The session access check, before any row.
  if (auto access = session_access_of(request.method, request.path)) {
    // The account is read in the same job as the check, as both block. It is marked as read once
    // the check has passed, so the operation reuses that snapshot instead of reading a second one.
    auto job = [&vq, &call, &access]() -> std::optional<Answer> {
      call.account = vq->read_account_snapshot();
      return check_session_access(*vq, call.account, access->session_id, access->mode);
    };
    if (auto refusal = co_await run_blocking(job)) co_return std::move(*refusal);
    call.account_read = true;
  }
  // 4 and 5. The table.
  VqRouteFlags flags{state->sync.is_set(), vq->test_mode()};
  VqRoute route = match_vq_route(request.method, request.path, flags);
  if (route.op == VqOp::no_route) co_return no_route_answer();
  if (route.op == VqOp::method_refused) co_return json_error_answer(405, "method");
  // This comes after the match, so an unknown path gets its 404 even while the component is still
  // starting.
  if (needs_handover_component(route.op) && !state->handover.is_set()) co_return json_error_answer(503, "starting");
  // Done before the operation starts, so that a body nobody will read is not held while the
  // operation waits.
  if (!reads_request_body(route.op)) request.let_body_go();
  auto answer = co_await run_vq_operation(call, route);
  // An op without a case looks to the client just like a path without a row.
  co_return answer ? std::move(*answer) : no_route_answer();
}

void install_vq_routes(HostView& view) {
  view.api_handlers().install(
      ApiFamily::vq, [](ApiRequest& request, const std::vector<std::string>&) -> Task<std::optional<ApiAnswer>> {
        // The coroutine takes its own copy of the state pointer, which keeps the state alive until
        // the answer is made. The lambda captures nothing, so the running coroutine does not
        // depend on the lambda object; the request is a reference and has to outlive the task.
        auto state = request.state;
        co_return co_await dispatch_vq_routes(std::move(state), request);
      });
}

}  // namespace ax
