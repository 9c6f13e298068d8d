// GET /api/claude-accounts: everything the Claude accounts screen shows for
// one machine: the person's sign-in to the team service, which machine it
// is, and for each space the person acts in (the personal space, then each
// team while signed in) that machine's list of the space's accounts, asked
// of the machine's host at once for every space.
//
// The route never fails: a space whose list cannot be had shows an empty
// list with the machine's `error` and a `code` ("unreachable" for a machine
// that cannot be reached).
//
// Thread safety: any number of requests at once; nothing is kept.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/blocking.hpp"
#include "common/json.hpp"
#include "server/host_view.hpp"

namespace ax {

class SharedState;
class VqState;
struct MachineAnswer;

// {ambrodyn, machine, groups}; `space` names the group to put first.
Task<Json> claude_accounts_overview(std::shared_ptr<SharedState> state, std::string machine,
                                    std::optional<std::string> space);

// Where a space's list lives on a machine's host: the personal one's path,
// or the team's with its name and slug in the query (each percent-encoded).
std::string space_accounts_path(const Json& space);

// A space's result from the machine's answer: its JSON for 200 with JSON,
// else {"accounts":[], "error", "code"}.
Json space_result_of(const MachineAnswer& answer);

// Installs the row's handler (its captures: the machine, then the space).
void install_claude_accounts_route(HostView& view);

}  // namespace ax
