#include "vq/vq_operations.hpp"

#include "server/answers.hpp"
#include "store/session_rows.hpp"
#include "vq/machine_operations.hpp"
#include "vq/vq_state.hpp"

namespace ax {

namespace {

Task<Answer> sweep(VqCall& call) {
  auto job = [&call] { return sweep_idle_sessions_json(call.vq->store()); };
  co_return json_answer(200, co_await run_blocking(job));
}

}  // namespace

Task<std::optional<Answer>> run_vq_operation(VqCall& call, const VqRoute& route) {
  switch (route.op) {
    case VqOp::sweep:
      co_return co_await sweep(call);
    case VqOp::add_machine:
      co_return co_await add_machine(call);
    case VqOp::change_machine:
      co_return co_await change_machine(call, route.captures.at(0));
    default:
      co_return std::nullopt;
  }
}

}  // namespace ax
