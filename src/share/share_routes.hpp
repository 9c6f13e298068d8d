// The share family of the API: the person's teams and a team's members for
// the safety-code dialog, and the share state of a session, which is always
// none since sharing live sessions with teammates is off.
//
//   GET    /api/share/teams                {"teams": [...]}
//   GET    /api/teams/<team>/members       {"members": [...]}
//   GET    /api/sessions/<id>/share        {"share": null}
//   DELETE /api/sessions/<id>/share        {"share": null}
//   PUT    /api/sessions/<id>/share        410 "sharing_off"
//   POST   /api/vq/verified                {"verified": true, "verifiedAt": ms}
//   DELETE /api/vq/verified                {"forgotten": bool}
//
// Failures are answered through share_error_answer.
//
// Thread safety: any number of requests at once.
#pragma once

#include <memory>

#include "server/host_view.hpp"
#include "share/teammates.hpp"

namespace ax {

// nullopt for a request that is none of these routes. None reads the
// body: it goes before anything waits.
Task<std::optional<ApiAnswer>> route_share_api(const ShareDeps& deps, ApiRequest& request);
// The marks of teammates' devices the person compared safety codes with
// (bodies {user, device, code, name} and {user, device}); the body goes
// once they are read, before anything waits.
Task<std::optional<ApiAnswer>> route_verified_api(const ShareDeps& deps, ApiRequest& request);

void install_share_routes(HostView& view, std::shared_ptr<const ShareDeps> deps);

}  // namespace ax
