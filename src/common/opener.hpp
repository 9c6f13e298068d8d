// Handing things to the desktop's opener (xdg-open): a file or folder of a
// session, or a web address for the person's browser.
//
// The opener runs detached: its standard streams go to the null device, the
// caller goes on as soon as it has started, and a detached thread reaps it,
// ending its whole process group when it still runs after the limit (a hung
// opener holds nothing for ever).
//
// Thread safety: free functions; openers share nothing. Both block briefly
// (the start).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace ax {

inline constexpr std::chrono::milliseconds kOpenerLimit{30'000};

// Starts `program` with `args`. Error "spawn_failed" with the system's
// sentence; `os_error` receives its errno.
Result<void> start_detached_opener(const std::string& program, std::vector<std::string> args,
                                   std::chrono::milliseconds limit = kOpenerLimit, int* os_error = nullptr);

// Whether the address is one the browser may be handed: http:// or
// https:// (the scheme in any case).
bool is_browser_address(std::string_view address);

// Opens an http or https address in the person's browser with `opener`
// (xdg-open) as its only argument. Nothing happens for another scheme, nor
// when PELORCAST_NO_BROWSER is exactly "1"; a failure to start is not
// reported. True when the opener was started.
bool open_in_browser(std::string_view address, const std::string& opener = "xdg-open");

}  // namespace ax
