// The hand-over component the cross-machine table hands its hand-over rows
// to (recipients, prepare, send, the inbox, accept and decline). It sits in
// `SharedState::handover`; while that slot is empty those rows answer 503
// "starting". The component itself lives above this area (src/handover/).
//
// Thread safety: `run` may be called for many requests at once.
#pragma once

#include "common/answer.hpp"
#include "common/blocking.hpp"
#include "vq/vq_operations.hpp"
#include "vq/vq_routes.hpp"

namespace ax {

class HandoverService {
 public:
  virtual ~HandoverService() = default;
  // One of the hand-over rows (needs_handover_component, apply_patch aside).
  virtual Task<Answer> run(VqCall& call, const VqRoute& route) = 0;
};

}  // namespace ax
