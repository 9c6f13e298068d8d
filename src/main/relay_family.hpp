// The remote-access routes of screens on this computer: GET and PUT
// /api/relay (the relay status; PUT {"enabled": false} turns remote access
// off, anything else on), GET /api/relay/log?limit=N (the newest entries,
// 100 by default, 1 to 1,000), POST /api/pairing/<id>/allow|deny and
// DELETE /api/devices/<id>. The front door keeps relayed screens away from
// all of them.
//
// Thread safety: the handler may run on any number of requests at once;
// each call into the remote host takes its locks inside.
#pragma once

#include <functional>
#include <memory>

#include "common/broadcast.hpp"
#include "common/json.hpp"
#include "server/host_view.hpp"

namespace ax {

class RelayContext;

// relay, mount, enabled, signedIn, connected, hostId, error, fingerprint,
// fingerprintDigits, hostName, devices, pairings. Blocks (reads
// account.json).
Json build_relay_status(RelayContext& context);

// The context is looked up per request (the slot is filled at start-up);
// none yet: 503 {"error": "starting"}.
void install_relay_routes(HostView& view, std::function<std::shared_ptr<RelayContext>()> context);

// The person's screens hear of paired and removed screens through the
// host's screen events: {"kind": "relay-paired", "screen": {"id", "name",
// "platform", "signing", "signingKey"?}}, {"kind": "relay-removed",
// "screen": {...}, "by"} and, when the screens changed at all, {"kind":
// "relay-devices"} (pairing requests' ids and codes are never sent there).
void install_relay_announcements(RelayContext& context, BroadcastChannel<Json> screen_events);

}  // namespace ax
