#include "vq/vq_operations.hpp"

#include "server/answers.hpp"
#include "store/session_rows.hpp"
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
    default:
      co_return std::nullopt;
  }
}

}  // namespace ax
