// The machine-test rows of the /api/vq/ table:
//   POST /api/vq/machine-tests            201 {"test"}; 400 bad_request
//     with the sentence; with a "machineId": 404 not_found "No such dev
//     machine." for no ssh machine of that id, 409 elsewhere for one
//     another device keeps (it is tested where it is connected from);
//   GET  /api/vq/machine-tests/<mt>       200 {"test"}
//   POST /api/vq/machine-tests/<mt>/cancel 200 {"test"}
//   POST /api/vq/machine-tests/<mt>/trust  200 {"test"}; 400 bad_request
// An unknown test: 404 not_found "That test is gone: run it again.".
//
// Thread safety: each call runs in its request's task; the store and the
// known_hosts file are worked on the blocking pool.
#pragma once

#include <string>

#include "common/answer.hpp"
#include "common/blocking.hpp"
#include "vq/vq_operations.hpp"

namespace ax {

Task<Answer> start_machine_test(VqCall& call);
Task<Answer> machine_test_state(VqCall& call, std::string id);
Task<Answer> cancel_machine_test(VqCall& call, std::string id);
Task<Answer> trust_machine_test(VqCall& call, std::string id);

}  // namespace ax
