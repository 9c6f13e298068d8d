// What screens see of the person's connections: one connection's view
// (`connection_view`: never its tokens) with its status word ("connected",
// "elsewhere", "ended"), and the list answer of a space.
//
// Thread safety: built from copies; the vault lock, the token cache lock and
// the device identity lock are taken one after the other, never together.
#pragma once

#include <string_view>

#include "common/json.hpp"
#include "connections/connection_vault.hpp"

namespace ax {

Json connection_view(const ConnectionVault& vault, const Conn& conn);

// {connections, flows, awsFlows, awsSignIns, catalog, problem}: the
// space's records of that owner by name, the connect flows and sign-ins
// under way, the stored IAM Identity Center sign-ins, the service catalogue
// and the vault's problem notice (null when none).
Json connection_list_answer(const ConnectionVault& vault, std::string_view space, std::string_view owner);

}  // namespace ax
