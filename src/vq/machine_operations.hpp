// The machine rows of the /api/vq/ table: adding a machine reached over
// SSH (POST /api/vq/machines, 201 {"machine"}) and changing one (PATCH
// /api/vq/machines/<id>, 200 {"machine"}), the list and the retry; every refusal is 400
// {"error":"bad_request","message"} (machines/machine_records.hpp).
//
// Thread safety: each call runs in its request's task; the store work goes
// to the blocking pool.
#pragma once

#include <string>

#include "common/answer.hpp"
#include "common/blocking.hpp"
#include "vq/vq_operations.hpp"

namespace ax {

Task<Answer> add_machine(VqCall& call);
Task<Answer> change_machine(VqCall& call, std::string id);
// GET /api/vq/machines: 200 {"machines","thisMachine"} (vq/machine_reach.hpp).
Task<Answer> list_machines(VqCall& call);
// POST /api/vq/machines/<id>/retry: a fresh tunnel for an ssh machine this
// device keeps; 200 {"ok":true} whatever the machine.
Task<Answer> retry_machine(VqCall& call, std::string id);

}  // namespace ax
