// The machine rows of the /api/vq/ table: adding a machine reached over
// SSH (POST /api/vq/machines, 201 {"machine"}) and changing one (PATCH
// /api/vq/machines/<id>, 200 {"machine"}), removing one, the list, the
// retry and the account sign-in there; every refusal of a field is 400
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
// DELETE /api/vq/machines/<id>[?uninstall=1]: the row marked deleted (200
// {"ok":true}, also for a machine not known), its tunnel ended, and with
// the flag exactly "1" the host taken off an ssh machine this device keeps
// (awaited, its outcome not judged); the sessions of an ssh machine this
// device kept are then settled (vq/session_mirror.hpp); this computer is
// 400.
Task<Answer> remove_machine(VqCall& call, std::string id);
// POST /api/vq/machines/<id>/account-sign-in: the sign-in command of the
// machine's host (its commandOnly answer for the body's space and profile)
// opened in a terminal here as `ssh -t ... <target> <command>`, 200
// {"opened","command"}; another answer of the host is passed on; a machine
// that is not an ssh machine is 400 not_ssh.
Task<Answer> machine_sign_in(VqCall& call, std::string id);
// POST /api/vq/machines/<id>/retry: a fresh tunnel for an ssh machine this
// device keeps; 200 {"ok":true} whatever the machine.
Task<Answer> retry_machine(VqCall& call, std::string id);

}  // namespace ax
