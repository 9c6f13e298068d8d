#include "vq/session_tasks.hpp"

#include "common/encoding.hpp"
#include "common/not_saved.hpp"
#include "common/numbers.hpp"
#include "server/answers.hpp"
#include "store/machine_rows.hpp"
#include "store/session_rows.hpp"
#include "tasks/stored_tasks.hpp"
#include "vq/host_session_calls.hpp"
#include "vq/machine_reach.hpp"
#include "vq/session_start.hpp"
#include "vq/vq_state.hpp"

namespace ax {

namespace {

constexpr const char* kUnknownMachineName = "its computer";

struct FoundTask {
  std::optional<Session> session;
  std::optional<SessionTask> task;
  std::string machine_name;
};

// The session, its task of that id and the name of its machine. Blocks.
FoundTask find_task(VqState& vq, const std::string& session_id, const std::string& task_id) {
  FoundTask out;
  out.session = get_session(vq.store(), session_id);
  if (!out.session) return out;
  for (SessionTask& task : load_session_tasks(vq, session_id).tasks)
    if (task.id == task_id) out.task = std::move(task);
  auto machine = get_machine(vq.store(), out.session->machine_id);
  out.machine_name = machine && !machine->name.empty() ? machine->name : std::string(kUnknownMachineName);
  return out;
}

// 502 for a host that gave no answer.
std::optional<Answer> unanswered(const MachineAnswer& answer) {
  if (answer.answered) return std::nullopt;
  Json out{{"error", "unreachable"}, {"message", json_member_or_null(answer_json(answer), "message")}};
  return json_answer(502, std::move(out));
}

}  // namespace

StoredTasks load_session_tasks(VqState& vq, const std::string& session_id) {
  if (auto tasks = vq.tasks()) return tasks->load(session_id);
  return read_stored_tasks(get_store_kv(vq.store(), stored_tasks_key(session_id)).value_or(""));
}

Answer session_task_list(VqState& vq, const std::string& session_id) {
  return json_answer(200, stored_tasks_json(load_session_tasks(vq, session_id)));
}

Task<Answer> answer_task_notice(std::shared_ptr<VqState> vq, std::string session_id, Json body, Json context,
                                TreeBudget::Lease body_room) {
  const bool check = json_member_or_null(body, "action") == "check";
  let_tree_go(body, body_room);
  auto dismiss_job = [&vq, &session_id]() -> Result<bool> {
    if (!get_session(vq->store(), session_id)) return false;
    if (auto tasks = vq->tasks())
      if (auto dismissed = tasks->dismiss_note(session_id); !dismissed) return std::unexpected(dismissed.error());
    return true;
  };
  auto dismissed = co_await run_blocking(dismiss_job);
  if (!dismissed) co_return not_saved_answer("The dismissed notice of lost tasks", dismissed.error());
  if (!*dismissed) co_return json_error_answer(404, "not_found");
  if (check) {
    std::vector<Attachment> none;
    co_return co_await start_vq_session_turn(vq, std::move(session_id), kCheckTasksText, std::move(context),
                                             std::move(none));
  }
  co_return json_answer(200, Json{{"ok", true}});
}

Task<Answer> read_vq_task_output(std::shared_ptr<VqState> vq, std::string session_id, std::string task_id,
                                 QueryMap query) {
  auto find_job = [&vq, &session_id, &task_id] { return find_task(*vq, session_id, task_id); };
  FoundTask found = co_await run_blocking(find_job);
  if (!found.session) co_return json_error_answer(404, "not_found");
  if (!found.task) co_return json_error_answer(404, "no_task");
  const SessionTask& task = *found.task;
  std::optional<std::string> host_id = task.session ? task.session : found.session->claude_session_id;
  if (!host_id) co_return json_error_answer(404, "no_task");
  auto from_text = query.find("from");
  const std::uint64_t from = from_text == query.end() ? 0 : parse_decimal<std::uint64_t>(from_text->second).value_or(0);
  std::string path = host_session_path(*host_id, "/tasks/" + percent_encode_component(task.id));
  path += "?kind=" + form_encode_component(task.kind) + "&from=" + std::to_string(from);
  if (task.output_file) path += "&out=" + form_encode_component(*task.output_file);
  MachineAnswer answer = co_await call_machine_api(vq, found.session->machine_id, "GET", std::move(path), std::nullopt);
  if (auto refusal = unanswered(answer)) co_return std::move(*refusal);
  Json body = answer_json(answer);
  if (answer.status != 200)
    co_return json_answer(static_cast<std::uint16_t>(answer.status > 400 ? answer.status : 400), std::move(body));
  if (!body.is_object()) body = Json::object();
  body["task"] = session_task_json(task);
  body["machineName"] = found.machine_name;
  co_return json_answer(200, std::move(body));
}

Task<Answer> stop_vq_task(std::shared_ptr<VqState> vq, std::string session_id, std::string task_id) {
  auto find_job = [&vq, &session_id, &task_id] { return find_task(*vq, session_id, task_id); };
  FoundTask found = co_await run_blocking(find_job);
  if (!found.session) co_return json_error_answer(404, "not_found");
  if (!found.task) co_return json_error_answer(404, "no_task");
  if (found.task->state != "running")
    co_return json_error_message_answer(409, "not_running", "It isn't running any more.");
  if (!found.session->claude_session_id) co_return json_error_answer(409, "not_running");
  std::string path =
      host_session_path(*found.session->claude_session_id, "/tasks/" + percent_encode_component(task_id) + "/stop");
  Json empty = Json::object();
  MachineAnswer answer = co_await call_machine_api(vq, found.session->machine_id, "POST", std::move(path), std::move(empty));
  if (auto refusal = unanswered(answer)) co_return std::move(*refusal);
  co_return host_answer(answer);
}

}  // namespace ax
