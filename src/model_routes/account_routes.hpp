// The Claude accounts of a space, as screens manage them:
//
//   GET    /api/spaces/<space>/accounts                 the list
//   POST   /api/spaces/<space>/accounts                 add {label} (201)
//   POST   /api/spaces/<space>/accounts/<acct>/sign-in  {commandOnly, linkUsual}
//   POST   /api/spaces/<space>/accounts/<acct>/sign-out
//   POST   /api/spaces/<space>/accounts/<acct>/link     {on}
//   PATCH  /api/spaces/<space>/accounts/<acct>          {label}
//   DELETE /api/spaces/<space>/accounts/<acct>[?deleteFolder=1]
//
// and a space's own Claude login (the team's first account):
//
//   GET  /api/spaces/<space>/account
//   POST /api/spaces/<space>/account/sign-in            {commandOnly, linkUsual}
//   POST /api/spaces/<space>/account/sign-out
//
// A sign-in is Claude Code's own `auth login` with the account's folder,
// opened in a terminal for the person (or only handed back as the command
// line); its outcome shows the next time the list is read. Removing a
// folder never follows a link: the usual login's linked entries lose their
// links only.
//
// Thread safety: any number of requests at once.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "model_routes/model_routes.hpp"

namespace ax {

// Every request of the accounts pattern is answered here.
Task<ApiAnswer> handle_claude_account_routes(std::shared_ptr<const ModelRoutesDeps> deps, const ApiRequest& request,
                                             std::string space_id, std::string account, std::string action);

// nullopt for a method and action that are none of the three routes.
Task<std::optional<ApiAnswer>> handle_space_account_routes(std::shared_ptr<const ModelRoutesDeps> deps,
                                                           const ApiRequest& request, std::string space_id,
                                                           std::string action);

}  // namespace ax
