// The account family of the API: the six routes of the person's sign-in to
// the team service on the host's one Account, and what the rest of the host
// reads of that account (the team look-ups of a request's space).
//
//   GET  /api/account                the status
//   POST /api/account/sign-in        {"url": ...}, or 500 internal
//   POST /api/account/sign-in/cancel the status after the cancel
//   POST /api/account/sign-out       the status after the sign-out
//   POST /api/account/refresh        a new ticket now, then the status
//   POST /api/account/fresh          a ticket not older than 15 s, then the status
//
// None reads a body; each answers 200 (the start's failure aside), a
// failed ticket request showing in the status's `error`.
//
// Thread safety: any number of requests at once.
#pragma once

#include <memory>

#include "account/team_account.hpp"
#include "server/host_view.hpp"
#include "server/request_space.hpp"

namespace ax {

// The host's account settings: the maker's site (AMBRODYN_SITE), the wall
// clock, open_in_browser, and the sign-in limit (VQ_SIGN_IN_LIMIT_MS,
// 600000 ms).
AccountSettings host_account_settings();

// nullopt for a request that is none of the six. None of them reads the
// body: it goes (ApiRequest::let_body_go) before anything is waited on.
Task<std::optional<ApiAnswer>> route_account_api(Account& account, ApiRequest& request);

void install_account_routes(HostView& view, std::shared_ptr<Account> account);

// The account's teams (the current ticket's) and the cached account (the
// last team list this host knows, as {"teams": {id: {"name","slug"}}}).
TeamLookups account_team_lookups(std::weak_ptr<Account> account);

}  // namespace ax
