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
//   POST /api/open-url                the desktop's opener of an approvals link
//
// Thread safety: any number of requests at once; no state of its own.
#pragma once

#include <functional>
#include <string_view>

#include "common/platform.hpp"
#include "server/host_view.hpp"

namespace ax {

// The number of this host's runs that are mid-turn or have running
// background tasks (null: none are counted).
using BusyRunCount = std::function<std::size_t()>;

Task<std::optional<ApiAnswer>> route_app_requests(ApiRequest& request, const BusyRunCount& busy_runs);

// Opens an approvals link into the database product with `opener`
// (xdg-open, or open on macOS), its standard streams on the null device,
// and waits for it (ended with its group after 30 s): none when it ended
// with 0, else the sentence for the person. A link outside
// ostrinadb://approvals and ostrinadb://approval/<id> is refused without a
// start; with PELORCAST_NO_BROWSER exactly "1" nothing starts and the link
// counts as opened.
Task<std::optional<std::string>> open_approvals_link(std::string url,
                                                     std::string opener = host_desktop_programs().opener);

// Installs the family into the front door's table.
void install_app_routes(HostView& view, BusyRunCount busy_runs);

}  // namespace ax
