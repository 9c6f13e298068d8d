// The /api/vq/ routes: every request whose path begins with /api/vq/
// (except /api/vq/verified) comes here from the /api dispatcher. The order
// of work for each request:
//   1. 503 {"error":"starting"} while the `vq` slot is empty;
//   2. the request context (device, deviceName, ownWindow);
//   3. the session access check for /api/vq/sessions/<id>... paths
//      (session_access.hpp), whose refusal is the answer;
//   4. the route table, first row whose path and method match; an
//      operation that reads no more of the body lets it go
//      (reads_request_body) before it runs;
//   5. 404 {"error":"no_route"}.
//
// The table names an operation (`VqOp`) per row; `dispatch_vq_routes`
// carries it out. Work that other areas add (machines, sync, hand-over,
// session driving) joins by giving its operation a case in
// `run_vq_operation` (vq_operations.cpp): a row whose operation has no case
// answers as no row matched. The handler is installed once; a second
// install of the family is ignored.
//
// Thread safety: stateless; every request runs in its own task.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "server/host_view.hpp"

namespace ax {

class SharedState;
class VqState;

enum class VqOp {
  list_sessions,        // GET /api/vq/sessions
  create_session,       // POST /api/vq/sessions
  bulk_change,          // POST /api/vq/sessions/bulk
  patch_session,        // PATCH /api/vq/sessions/<id>
  delete_session,       // DELETE /api/vq/sessions/<id>
  session_detail,       // GET /api/vq/sessions/<id>
  entry_page,           // GET .../entries
  task_list,            // GET .../tasks
  task_notice,          // POST .../tasks/notice
  task_output,          // GET .../tasks/<task>
  stop_task,            // POST .../tasks/<task>/stop
  mark_task_seen,       // POST .../tasks/<task>/seen
  get_connections,      // GET .../connections
  set_connections,      // PUT .../connections
  send_message,         // POST .../messages
  drive_session,        // POST .../(stop|drive|agent|release): captures id, word
  answer_approval,      // POST .../approvals/<approval>
  cancel_queued,        // POST .../queued/<id>/cancel
  session_files,        // any .../(files|files/search|...|details): captures id, tail
  list_attachments,     // GET .../attachments
  mcp_report,           // GET .../mcp
  command_list,         // GET .../commands
  one_attachment,       // GET .../attachments/<key>
  needs,                // GET /api/vq/needs
  needs_prefs,          // GET, POST /api/vq/needs/prefs
  list_machines,        // GET /api/vq/machines
  add_machine,          // POST /api/vq/machines
  change_machine,       // PATCH /api/vq/machines/<id>
  remove_machine,       // DELETE /api/vq/machines/<id>
  start_machine_test,   // POST /api/vq/machine-tests
  machine_test_state,   // GET /api/vq/machine-tests/<mt>
  cancel_machine_test,  // POST .../cancel
  trust_machine_test,   // POST .../trust
  retry_machine,        // POST /api/vq/machines/<id>/retry
  machine_sign_in,      // POST /api/vq/machines/<id>/account-sign-in
  handover_recipients,  // GET /api/vq/handover/recipients
  prepare_handover,     // POST .../handover/prepare
  send_handover,        // POST .../handover
  apply_patch,          // POST .../apply-patch
  handover_inbox,       // GET /api/vq/handovers
  accept_handover,      // POST /api/vq/handovers/<id>/accept
  decline_handover,     // POST /api/vq/handovers/<id>/decline
  sweep,                // POST /api/vq/sweep (test mode only)
  sync_status,          // GET /api/vq/sync (while sync is ready)
  sync_now,             // POST /api/vq/sync/now
  sync_key,             // GET /api/vq/sync/key
  recent_folders,       // GET /api/vq/folders
  // Not operations: how the table itself answers.
  method_refused,  // 405 {"error":"method"}
  no_route,        // 404 {"error":"no_route"}
};

// The operation's name as tests and logs show it ("list_sessions", ...).
std::string_view vq_op_name(VqOp op);

// The operations that need the hand-over component (503 "starting" while
// it is not there).
bool needs_handover_component(VqOp op);

// The operations that read the request's body beyond the context
// (vq_request_context): for every other one, the body's tree and its room
// go once the context is taken, before the operation waits on anything.
bool reads_request_body(VqOp op);

struct VqRouteFlags {
  bool sync_ready = false;  // the sync rows exist
  bool test_mode = false;   // PELORCAST_TEST is exactly "1": the sweep row exists
};

struct VqRoute {
  VqOp op = VqOp::no_route;
  std::vector<std::string> captures;  // the row's groups, undecoded
};

// The table alone (step 4 and 5).
VqRoute match_vq_route(std::string_view method, std::string_view path, VqRouteFlags flags);

// {device, deviceName, ownWindow} of a request: the body's values as they
// are (null when absent); ownWindow when the request has no usable
// X-Pelorcast-Device header.
Json vq_request_context(const ApiRequest& request);

// The X-Pelorcast-Device header when it is visible ASCII or tabs.
std::optional<std::string> vq_device_header(const ApiRequest& request);

// Steps 1 to 5 for one request. Never fails: every outcome is an answer.
Task<ApiAnswer> dispatch_vq_routes(std::shared_ptr<SharedState> state, ApiRequest& request);

// Installs the handler of the vq family.
void install_vq_routes(HostView& view);

}  // namespace ax
