// The /api/vq/ route table: which operation each method and path reach,
// the access mode of session paths, and the answers the table gives itself.
#include "vq/vq_routes.hpp"

#include <set>

#include <gtest/gtest.h>

#include "server/shared_state.hpp"
#include "support/test_support.hpp"
#include "vq/session_access.hpp"

namespace ax {
namespace {

// 36 characters in the 8-4-4-4-12 grouping, with lower-case hex digits. Both matter: the route
// table below refuses the same id written with ABCD in capitals, so changing this value to upper
// case would turn the session rows into no_route.
constexpr const char* kId = "0123abcd-0123-4567-89ab-0123456789ab";

// Builds a path below one session; the tail brings its own leading slash. s("/tasks") gives
// /api/vq/sessions/, then kId, then /tasks, while s("") gives the bare session path with no slash
// at the end.
std::string s(std::string_view tail) { return std::string("/api/vq/sessions/") + kId + std::string(tail); }

// One request and the answer expected from match_vq_route. The operation is held as text and
// compared with vq_op_name, so a failing row prints a readable name instead of an enum number.
struct RouteCase {
  std::string method;
  std::string path;
  std::string op;
  // Path parts in the order they appear, session id first where there is one. Not compared when
  // the row expects no_route or method_refused, so those rows leave it empty.
  std::vector<std::string> captures;
  // Rows that omit this run with both switches off. Sweep and sync paths appear with and without
  // their switch, which pins that they are no_route until test_mode or sync_ready is set.
  VqRouteFlags flags{};
};

TEST(VqRouteTable, EachMethodAndPathReachesItsOperation) {
  // The length of an id, but with no hex digit in it. The row using it expects session_detail, so
  // the matcher checks length and permitted characters, not where the hyphens stand.
  const std::string hyphens(36, '-');
  // Neighbouring rows pin the edges between patterns. POST /tasks/notice is its own operation, yet
  // GET on that path reads "notice" as a task id. A task id of 65 characters is refused, as is an
  // attachment id of 15 hex digits where 16 match. A wrong method normally gives no_route, but
  // PATCH and POST on /connections give method_refused. Stop, drive, agent and release share
  // drive_session, so the second capture is what tells them apart.
  const std::vector<RouteCase> cases = {
      {"GET", "/api/vq/sessions", "list_sessions", {}},
      {"POST", "/api/vq/sessions", "create_session", {}},
      {"DELETE", "/api/vq/sessions", "no_route", {}},
      {"POST", "/api/vq/sessions/bulk", "bulk_change", {}},
      {"PATCH", s(""), "patch_session", {kId}},
      {"DELETE", s(""), "delete_session", {kId}},
      {"GET", s(""), "session_detail", {kId}},
      {"PUT", s(""), "no_route", {}},
      {"GET", "/api/vq/sessions/" + hyphens, "session_detail", {hyphens}},
      {"GET", "/api/vq/sessions/0123ABCD-0123-4567-89ab-0123456789ab", "no_route", {}},
      {"GET", s("/entries"), "entry_page", {kId}},
      {"GET", s("/tasks"), "task_list", {kId}},
      {"POST", s("/tasks/notice"), "task_notice", {kId}},
      {"GET", s("/tasks/notice"), "task_output", {kId, "notice"}},
      {"GET", s("/tasks/b7_x-1"), "task_output", {kId, "b7_x-1"}},
      {"POST", s("/tasks/b7/stop"), "stop_task", {kId, "b7"}},
      {"POST", s("/tasks/b7/seen"), "mark_task_seen", {kId, "b7"}},
      {"GET", s("/tasks/b7/seen"), "no_route", {}},
      {"GET", s("/tasks/" + std::string(65, 'a')), "no_route", {}},
      {"GET", s("/connections"), "get_connections", {kId}},
      {"PUT", s("/connections"), "set_connections", {kId}},
      {"PATCH", s("/connections"), "method_refused", {}},
      {"POST", s("/connections"), "method_refused", {}},
      {"POST", s("/messages"), "send_message", {kId}},
      {"POST", s("/stop"), "drive_session", {kId, "stop"}},
      {"POST", s("/drive"), "drive_session", {kId, "drive"}},
      {"POST", s("/agent"), "drive_session", {kId, "agent"}},
      {"POST", s("/release"), "drive_session", {kId, "release"}},
      {"GET", s("/messages"), "no_route", {}},
      {"POST", s("/approvals/ap_1"), "answer_approval", {kId, "ap_1"}},
      {"POST", s("/queued/") + kId + "/cancel", "cancel_queued", {kId, kId}},
      {"POST", s("/details"), "session_files", {kId, "details"}},
      {"GET", s("/files"), "session_files", {kId, "files"}},
      {"DELETE", s("/files/watch"), "session_files", {kId, "files/watch"}},
      {"POST", s("/files/raw"), "session_files", {kId, "files/raw"}},
      {"GET", s("/files/other"), "no_route", {}},
      {"GET", s("/attachments"), "list_attachments", {kId}},
      {"GET", s("/mcp"), "mcp_report", {kId}},
      {"GET", s("/commands"), "command_list", {kId}},
      {"GET", s("/attachments/0123456789abcdef"), "one_attachment", {kId, "0123456789abcdef"}},
      {"GET", s("/attachments/0123456789abcde"), "no_route", {}},
      {"DELETE", s("/x"), "no_route", {}},
      {"GET", "/api/vq/needs", "needs", {}},
      {"POST", "/api/vq/needs", "no_route", {}},
      {"GET", "/api/vq/needs/prefs", "needs_prefs", {}},
      {"POST", "/api/vq/needs/prefs", "needs_prefs", {}},
      {"GET", "/api/vq/machines", "list_machines", {}},
      {"POST", "/api/vq/machines", "add_machine", {}},
      {"PATCH", "/api/vq/machines/ssh-ab12", "change_machine", {"ssh-ab12"}},
      {"DELETE", "/api/vq/machines/ssh-ab12", "remove_machine", {"ssh-ab12"}},
      {"GET", "/api/vq/machines/ssh-ab12", "no_route", {}},
      {"POST", "/api/vq/machine-tests", "start_machine_test", {}},
      {"GET", "/api/vq/machine-tests/mt-0123456789abcdef", "machine_test_state", {"mt-0123456789abcdef"}},
      {"POST", "/api/vq/machine-tests/mt-0123456789abcdef/cancel", "cancel_machine_test", {"mt-0123456789abcdef"}},
      {"POST", "/api/vq/machine-tests/mt-0123456789abcdef/trust", "trust_machine_test", {"mt-0123456789abcdef"}},
      {"GET", "/api/vq/machine-tests/mt-0123456789abcdef/cancel", "no_route", {}},
      {"POST", "/api/vq/machine-tests/mt-0123456789abcdef", "no_route", {}},
      {"POST", "/api/vq/machines/ssh-ab12/retry", "retry_machine", {"ssh-ab12"}},
      {"POST", "/api/vq/machines/ssh-ab12/account-sign-in", "machine_sign_in", {"ssh-ab12"}},
      {"GET", "/api/vq/handover/recipients", "handover_recipients", {}},
      {"POST", s("/handover"), "send_handover", {kId}},
      {"POST", s("/handover/prepare"), "prepare_handover", {kId}},
      {"POST", s("/apply-patch"), "apply_patch", {kId}},
      {"GET", "/api/vq/handovers", "handover_inbox", {}},
      {"POST", std::string("/api/vq/handovers/") + kId + "/accept", "accept_handover", {kId}},
      {"POST", std::string("/api/vq/handovers/") + kId + "/decline", "decline_handover", {kId}},
      {"POST", "/api/vq/sweep", "no_route", {}},
      {"POST", "/api/vq/sweep", "sweep", {}, {.test_mode = true}},
      {"GET", "/api/vq/sweep", "no_route", {}, {.test_mode = true}},
      {"GET", "/api/vq/sync", "no_route", {}},
      {"POST", "/api/vq/sync/now", "no_route", {}},
      {"GET", "/api/vq/sync/key", "no_route", {}},
      {"GET", "/api/vq/sync", "sync_status", {}, {.sync_ready = true}},
      {"POST", "/api/vq/sync/now", "sync_now", {}, {.sync_ready = true}},
      {"GET", "/api/vq/sync/key", "sync_key", {}, {.sync_ready = true}},
      {"GET", "/api/vq/folders", "recent_folders", {}},
      {"GET", "/api/vq/folders/x", "no_route", {}},
      {"GET", "/api/vq/", "no_route", {}},
  };
  for (const auto& c : cases) {
    VqRoute r = match_vq_route(c.method, c.path, c.flags);
    EXPECT_EQ(vq_op_name(r.op), c.op) << c.method << " " << c.path;
    // These two results lead to no operation that would use captures, so whatever the matcher
    // leaves in them is not pinned.
    if (r.op != VqOp::no_route && r.op != VqOp::method_refused) {
      EXPECT_EQ(r.captures, c.captures) << c.method << " " << c.path;
    }
  }
}

// The mode follows from method and path shape alone, without asking whether a route exists: DELETE
// on /x below a session is no_route in the table above, yet has mode change here. GET reads,
// DELETE on the bare session path removes, and POST changes except for the listed lookups, such as
// /files/diff.
TEST(VqRouteTable, SessionPathsHaveTheirAccessMode) {
  struct Case {
    std::string method, path;
    // Empty means the path names no session. "bulk" stands where an id would, but does not have
    // the form of one, so it belongs here too.
    std::optional<SessionAccess> mode;
  };
  const std::vector<Case> cases = {
      {"GET", s(""), SessionAccess::read},
      {"GET", s("/anything/at/all"), SessionAccess::read},
      {"POST", s("/details"), SessionAccess::read},
      {"POST", s("/files/raw"), SessionAccess::read},
      {"POST", s("/files/diff"), SessionAccess::read},
      {"POST", s("/files/search"), SessionAccess::read},
      {"POST", s("/files/status"), SessionAccess::read},
      {"POST", s("/files/open"), SessionAccess::change},
      {"POST", s("/messages"), SessionAccess::change},
      {"DELETE", s(""), SessionAccess::remove},
      {"DELETE", s("/x"), SessionAccess::change},
      {"PATCH", s(""), SessionAccess::change},
      {"GET", "/api/vq/sessions", std::nullopt},
      {"GET", "/api/vq/sessions/bulk", std::nullopt},
      {"GET", "/api/vq/machines", std::nullopt},
  };
  for (const auto& c : cases) {
    auto access = session_access_of(c.method, c.path);
    // Must stop the test on a mismatch, because the dereference of c.mode below is undefined when
    // the row expects no mode.
    ASSERT_EQ(access.has_value(), c.mode.has_value()) << c.method << " " << c.path;
    if (access) {
      EXPECT_EQ(access->mode, *c.mode) << c.method << " " << c.path;
      EXPECT_EQ(access->session_id, kId);
    }
  }
}

// Walks the enum by number, so it relies on values that run from 0 without gaps and on no_route
// being the last one. An operation added after no_route would escape this check.
TEST(VqRouteTable, EveryOperationHasItsOwnName) {
  // Equal names collapse into one entry, which makes the size fall short. The set holds views, so
  // the text behind vq_op_name has to outlive each call.
  std::set<std::string_view> names;
  for (int i = 0; i <= static_cast<int>(VqOp::no_route); ++i) names.insert(vq_op_name(static_cast<VqOp>(i)));
  EXPECT_EQ(names.size(), static_cast<std::size_t>(VqOp::no_route) + 1);
  // Needed besides the size check: a single operation with an empty name would still count as
  // distinct.
  EXPECT_FALSE(names.contains(""));
}

// The state is freshly made and no service is put into it. The last path matches none of the
// routes tested above and still gets 503, so the empty slot is answered before an unknown path is.
TEST(VqRouteTable, AnswersStartingWhileTheServiceSlotIsEmpty) {
  auto state = std::make_shared<SharedState>(StartSettings{}, "token");
  for (std::string path : {"/api/vq/sessions", "/api/vq/needs", "/api/vq/nothing-here"}) {
    ApiRequest request{{}, "GET", path, Json::object(), {}, state};
    Answer a = test::run_task(dispatch_vq_routes(state, request));
    EXPECT_EQ(a.status, 503) << path;
    EXPECT_EQ(dump_compact(a.body), R"({"error":"starting"})") << path;
  }
}

// Rows 31 to 35 answer 503 "starting" while the hand-over slot is empty.
TEST(VqRouteTable, HandOverRowsNeedTheirComponent) {
  // apply_patch belongs to this group although its path does not contain "handover", so the group
  // cannot be derived from the path.
  for (VqOp op : {VqOp::handover_recipients, VqOp::prepare_handover, VqOp::send_handover, VqOp::apply_patch,
                  VqOp::handover_inbox, VqOp::accept_handover, VqOp::decline_handover})
    EXPECT_TRUE(needs_handover_component(op)) << vq_op_name(op);
  // A sample of the remaining operations, not the full list; a new operation has to be added to
  // one of these loops by hand to be covered.
  for (VqOp op : {VqOp::list_sessions, VqOp::create_session, VqOp::sweep, VqOp::recent_folders})
    EXPECT_FALSE(needs_handover_component(op)) << vq_op_name(op);
}

// The number 12 stays a number and is not turned into text. The request carries a null state, so
// the context has to be built from headers and body alone. The comparison is on the dumped text,
// which also fixes key order.
TEST(VqRouteTable, RequestContextCopiesTheBodysDeviceValuesAsTheyAre) {
  ApiRequest request{{}, "POST", "/api/vq/sessions", Json{{"device", 12}, {"deviceName", "Phone"}}, {}, nullptr};
  EXPECT_EQ(dump_compact(vq_request_context(request)), R"({"device":12,"deviceName":"Phone","ownWindow":true})");
  // The header affects ownWindow only: with it set and the body empty, ownWindow turns false,
  // while device stays null instead of taking "phone-1". Keys absent from the body come out as
  // null and are not dropped.
  request.headers = {{"X-Pelorcast-Device", "phone-1"}};
  request.body = Json::object();
  EXPECT_EQ(dump_compact(vq_request_context(request)), R"({"device":null,"deviceName":null,"ownWindow":false})");
  // A control character makes the header value unusable, and the result is the same as with no
  // header: ownWindow is true again. The body is still empty, so the header is the only difference
  // from the check before.
  request.headers = {{"X-Pelorcast-Device", "bad\x01"}};
  EXPECT_EQ(vq_request_context(request)["ownWindow"], true);
}

}  // namespace
}  // namespace ax
