// The routes that ask the desktop app for what only a window shell can do:
// its self-update, its windows, showing a link in the right window, and
// opening an approvals link into the database product on this computer.
//
//   GET  /api/app/update              the update status (+ "working")
//   POST /api/app/update/check        asks "update-check" (150 s)
//   POST /api/app/update/install      asks "update-install" (20 s)
//   GET  /api/app/windows             the windows and their spaces
//   POST /api/app/windows/open        asks "open-window" (10 s)
//   POST /api/app/windows/close       one-way "close-window"
//   POST /api/app/windows/link        picks a window for an app link
//   POST /api/open-url                xdg-open of an approvals link
//
// Thread safety: any number of requests at once; no state of its own.
#pragma once

#include <functional>
#include <string_view>

#include "server/host_view.hpp"

namespace ax {

// The number of this host's runs that are mid-turn or have running
// background tasks (null: none are counted).
using BusyRunCount = std::function<std::size_t()>;

Task<std::optional<ApiAnswer>> route_app_requests(ApiRequest& request, const BusyRunCount& busy_runs);

// Installs the family into the front door's table.
void install_app_routes(HostView& view, BusyRunCount busy_runs);

}  // namespace ax
