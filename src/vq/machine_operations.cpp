#include "vq/machine_operations.hpp"

#include "machines/machine_records.hpp"
#include "vq/machine_reach.hpp"
#include "vq/vq_state.hpp"

namespace ax {

namespace {

// The relay host id comes with the relay link; until it is there the
// record's hostId is null, as this computer's own row's is.
MachineWriter writer_of(const VqState& vq) { return MachineWriter{vq.store(), vq.device_id(), std::nullopt, vq.now_ms()}; }

Answer refused(const Error& e) { return json_error_message_answer(400, "bad_request", e.message); }

}  // namespace

Task<Answer> add_machine(VqCall& call) {
  auto job = [&call] { return create_machine(writer_of(*call.vq), call.request.body); };
  auto made = co_await run_blocking(job);
  if (!made) co_return refused(made.error());
  ensure_machine_tunnel(*call.vq, *made);
  co_return json_answer(201, Json{{"machine", machine_json(*made)}});
}

Task<Answer> change_machine(VqCall& call, std::string id) {
  auto job = [&call, &id] { return update_machine(writer_of(*call.vq), id, call.request.body); };
  auto changed = co_await run_blocking(job);
  if (!changed) co_return refused(changed.error());
  if (changed->restart_tunnel) {
    auto restart = [&call, &id] { restart_machine_tunnel(*call.vq, id); };
    co_await run_blocking(restart);
  }
  co_return json_answer(200, Json{{"machine", machine_json(changed->machine)}});
}

Task<Answer> list_machines(VqCall& call) {
  auto job = [&call] { return list_machines_json(*call.vq); };
  co_return json_answer(200, co_await run_blocking(job));
}

Task<Answer> retry_machine(VqCall& call, std::string id) {
  auto job = [&call, &id] { restart_machine_tunnel(*call.vq, id); };
  co_await run_blocking(job);
  co_return json_answer(200, Json{{"ok", true}});
}

}  // namespace ax
