/*
 * Turns requests about machine tests into calls on the registry held by the shared state, and
 * turns what comes back into JSON answers. A start takes its connection details from the body or,
 * given a machine id, from the stored record, and hands them to the registry. State, cancel and
 * trust then find the test by its id. The store read, the start and the trust step go through
 * `run_blocking`; state and cancel call the registry directly in the request's task.
 */
#include "vq/machine_test_operations.hpp"

#include "machine_test/test_registry.hpp"
#include "store/machine_rows.hpp"
#include "vq/machine_reach.hpp"
#include "vq/vq_state.hpp"

namespace ax {

namespace {

Answer test_gone() { return json_error_message_answer(404, "not_found", "That test is gone: run it again."); }

Answer test_answer(int status, Json test) { return json_answer(static_cast<std::uint16_t>(status), Json{{"test", std::move(test)}}); }

// The known machine's host, as the service step asks it.
Task<HostAnswer> ask_machine_host(std::shared_ptr<VqState> vq, std::string machine_id) {
  Json check = co_await check_machine_host_through_tunnel(std::move(vq), std::move(machine_id));
  HostAnswer answer;
  answer.ok = check.value("ok", false) == true;
  // A missing or wrongly typed member leaves the field at the default of `HostAnswer`; `get` on a
  // wrong type would throw.
  if (const auto it = check.find("text"); it != check.end() && it->is_string()) answer.text = it->get<std::string>();
  if (const auto it = check.find("warning"); it != check.end() && it->is_string()) answer.warning = it->get<std::string>();
  if (const auto it = check.find("pending"); it != check.end() && it->is_boolean()) answer.pending = it->get<bool>();
  co_return answer;
}

}  // namespace

Task<Answer> start_machine_test(VqCall& call) {
  // What the test reads of the body; the rest goes before anything waits.
  call.request.keep_body_members({"target", "port", "identityFile", "machineId"});
  const Json& body = call.request.body;
  std::optional<KnownMachine> known;
  // A machine being added gets the spaces' defaults a machine without a
  // list of its own gets.
  Machine judged;
  // A body that is no object becomes an empty one, so a start is still tried. `body` names the
  // moved-from value from here on: read `input` instead.
  Json input = body.is_object() ? std::move(call.request.body) : Json::object();
  if (input.is_object())
    if (auto it = input.find("machineId"); it != input.end() && it->is_string()) {
      // Copied out, since `input` is replaced below while the id is still needed.
      const std::string id = it->get<std::string>();
      auto read = [&call, &id] { return get_machine(call.vq->store(), id); };
      auto machine = co_await run_blocking(read);
      if (!machine || machine->kind != "ssh")
        co_return json_error_message_answer(404, "not_found", "No such dev machine.");
      if (machine->device_id != call.vq->device_id())
        co_return json_error_message_answer(409, "elsewhere", "That machine is tested on the computer that connects to it.");
      // The record replaces the whole body: a target, port or key file sent beside a machineId is
      // dropped.
      input = Json{{"target", machine->target ? Json(*machine->target) : Json(nullptr)},
                   {"port", machine->port ? Json(*machine->port) : Json(nullptr)},
                   {"identityFile", machine->identity_file ? Json(*machine->identity_file) : Json(nullptr)}};
      // The callback owns its `vq` and `id` and holds nothing of `call`, so it can outlive this
      // request.
      std::shared_ptr<VqState> vq = call.vq;
      known = KnownMachine{id, [vq, id] { return ask_machine_host(vq, id); }};
      judged = *machine;
    }
  // References to locals hold because this coroutine waits for the job to end. `known` is moved
  // from, so the job may run once only.
  auto start = [&call, &input, &known, &judged] {
    const bool login_needed = sessions_need_machine_login(*call.vq, judged);
    return call.vq->machine_tests().start(input, std::move(known), login_needed);
  };
  auto started = co_await run_blocking(start);
  if (!started) co_return json_error_message_answer(400, "bad_request", started.error().message);
  co_return test_answer(201, std::move(*started));
}

Task<Answer> machine_test_state(VqCall& call, std::string id) {
  auto test = call.vq->machine_tests().get(id);
  if (!test) co_return test_gone();
  co_return test_answer(200, std::move(*test));
}

Task<Answer> cancel_machine_test(VqCall& call, std::string id) {
  auto test = call.vq->machine_tests().cancel(id);
  if (!test) co_return test_gone();
  co_return test_answer(200, std::move(*test));
}

Task<Answer> trust_machine_test(VqCall& call, std::string id) {
  // Two layers come back: an empty outer one means no such test (404), an error inside means the
  // trust step failed (400).
  auto trust = [&call, &id] { return call.vq->machine_tests().trust_blocking(id); };
  auto trusted = co_await run_blocking(trust);
  if (!trusted) co_return test_gone();
  if (!*trusted) co_return json_error_message_answer(400, "bad_request", trusted->error().message);
  co_return test_answer(200, std::move(**trusted));
}

}  // namespace ax
