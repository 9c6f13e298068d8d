// The share family on the host's account and remote access: the signed-in
// person from account.json (their id, else the current ticket's), the
// account's team look-ups, the stored relay registration and the relay base
// address, with the run's one ShareState in `SharedState::share`.
//
// Thread safety: the deps may be used by any number of requests at once.
#pragma once

#include <memory>

#include "server/request_space.hpp"
#include "share/teammates.hpp"

namespace ax {

class Account;
class SharedState;

// The share operations' deps for this host (`state` held weakly).
std::shared_ptr<const ShareDeps> host_share_deps(std::weak_ptr<SharedState> state, std::shared_ptr<ShareState> share,
                                                 std::weak_ptr<Account> account, TeamLookups teams);

}  // namespace ax
